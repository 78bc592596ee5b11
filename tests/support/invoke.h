// Calls one command through the real dispatcher, as the page would, and
// answers what the call resolved or rejected with. For inline commands the
// answer is there at once; for task commands this waits for it.
#pragma once

#include <string_view>

#include "core/command.h"
#include "core/json.h"

namespace rb::testing {

// `app` must name its command table; without an app the call goes to a fresh
// TestProgram of its own.
Result<Json> InvokeCommand(std::string_view name, Json args, AppContext* app);

}  // namespace rb::testing
