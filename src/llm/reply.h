// Turning a model's reply into something a JSON reader can take, and reading
// its text fields tolerantly. Models wrap their JSON in code fences and
// sentences; these two rules are shared by every writing tool and planner.
// Thread-safe: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace rb {

// The part of `reply` that should hold the JSON object: trimmed, one opening
// fence dropped ("```json" whole, else only the backticks), closing fences
// dropped repeatedly, trimmed again, then the span from the first "{" to the
// last "}" when both exist in that order, else all of what is left. A view
// into `reply`.
std::string_view extract_json_object(std::string_view reply);

// A JSON string's text trimmed of Unicode white space; none when the value is
// not a string or nothing is left.
std::optional<std::string> json_string_value(const Json& value);

// The first `count` Unicode characters of `text` (never a part of one).
std::string TakeChars(std::string_view text, std::size_t count);

}  // namespace rb
