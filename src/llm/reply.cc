/*
 * Cuts the JSON text out of a model's reply and reads string fields from the parsed value,
 * treating blank text as absent.
 */
#include "llm/reply.h"

#include "core/text.h"

namespace rb {

std::string_view extract_json_object(std::string_view reply) {
  constexpr std::string_view kFence = "```";
  std::string_view text = TrimWhiteSpace(reply);
  if (text.starts_with(kFence)) {
    text.remove_prefix(kFence.size());
    // Another language tag stays in the text here; the brace search below skips it.
    if (text.starts_with("json")) text.remove_prefix(4);
  }
  while (text.ends_with(kFence)) text.remove_suffix(kFence.size());
  text = TrimWhiteSpace(text);
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  // A reply such as "} {" has its last closing brace before the first opening one, and the
  // subtraction would wrap around.
  if (open != std::string_view::npos && close != std::string_view::npos && close >= open) {
    return text.substr(open, close - open + 1);
  }
  return text;
}

std::optional<std::string> json_string_value(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = TrimWhiteSpace(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string TakeChars(std::string_view text, std::size_t count) {
  return std::string(FirstCodePoints(text, count));
}

}  // namespace rb
