// Calls one command through the real dispatcher, as the page would, and
// answers what the call resolved or rejected with. For inline commands the
// answer is there at once; for task commands this waits for it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/json.h"
#include "core/process.h"

namespace rb::testing {

// `app` must name its command table; without an app the call goes to a fresh
// TestProgram of its own.
Result<Json> InvokeCommand(std::string_view name, Json args, AppContext* app);

// How to run reelbinder-invoke in a world of its own below `dir`: its HOME,
// XDG_DATA_HOME and TMPDIR are "home", "data" and "tmp" there, tracing is off,
// and `environment` ("NAME=value") is added. The tool's own arguments go
// after the given ones.
ProcessOptions InvokeToolIn(const std::filesystem::path& dir,
                            const std::vector<std::string>& environment = {});

}  // namespace rb::testing
