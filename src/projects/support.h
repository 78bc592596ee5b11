// The diagnostics report a user copies and sends with a problem: version,
// install kind, system, encoder, library and the tail of the newest log, with
// the home folder shortened and anything that looks like a key hidden. It
// only reads and never fails. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"

namespace rb {

std::string build_support_report(const AppContext& app, std::string_view version,
                                 const std::optional<std::filesystem::path>& log_dir);

// Hides labelled secrets and words that look like API keys as "[hidden]".
std::string redact_report(std::string_view text);

// The value of the PRETTY_NAME= line of os-release text; "Linux" when none.
std::string PrettyNameFromOsRelease(const std::optional<std::string>& text);

// Replaces every occurrence of the home folder by "~" (both slash forms).
std::string ShortenHome(std::string text, const std::optional<std::string>& home);

}  // namespace rb
