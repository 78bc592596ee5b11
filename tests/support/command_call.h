// Runs one call of the interface through the real dispatcher and waits for
// its answer, as the page would see it.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/command.h"

namespace rb::testing {

// None when the name is not in the table (the call is then left unanswered
// and the framework would reject it). Otherwise the answer, waited for.
std::optional<Result<Json>> CallCommand(std::string name,
                                        std::variant<Json, RawBody> payload = Json::object(),
                                        AppContext* app = nullptr);

}  // namespace rb::testing
