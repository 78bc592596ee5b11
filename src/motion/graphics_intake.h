// Drawn graphics arrive from the page as a recording: each frame a PNG or JPEG
// sent as a raw request body into the job's folder of the workspace
// ("graphics/{clean id}"), the sound a WAV body landed straight in the
// project's visuals folder. The job folder is the whole state of a job; the
// clip encoder (graphics_finish.h) reads it. Thread-safe: no state of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/error.h"

namespace rb {

inline constexpr std::uint32_t kGraphicsFrameLimit = 18000;

// The header's value when present and every byte is printable ASCII or a tab.
// Failure: "missing {} header".
Result<std::string> required_header(const Headers& headers, std::string_view name);

// One optional '+', one or more ASCII digits, at most 4,294,967,295.
std::optional<std::uint32_t> ParseFrameIndex(std::string_view text);

// "png", "jpg" or none, from the first bytes.
std::optional<std::string_view> sniff_frame_format(const RawBody& body);

// "f_{:05}.{ext}".
std::string frame_file_name(std::uint32_t index, std::string_view ext);

// The workspace folder of a job: the id less every character other than
// ASCII letters, digits, '-' and '_', created when missing. Failure: "empty
// graphics job id", workspace_dir's text.
Result<std::filesystem::path> graphics_job_dir(const Folders& folders, std::string_view job);

// "x-keep" decoded: "%" and the next two characters read as an unsigned base-16
// number (an optional '+', one or two digits) become that byte; anything else
// stays; the bytes are then read as UTF-8 with U+FFFD for invalid sequences.
std::string DecodeKeepHeader(std::string_view value);

// The commands. Failure: the sentences of each command (see the .cc).
Result<Json> graphic_frame(const CommandContext& context);
Result<Json> graphic_sound(const CommandContext& context);
Result<Json> graphic_discard(const AppContext& app, std::string_view job);

}  // namespace rb
