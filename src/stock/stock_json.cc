/*
 * Turns loosely typed JSON fields into plain values, and checks and encodes text for request
 * paths; an unusable field gives an empty or zero value instead of an error.
 */
#include "stock/stock_json.h"

#include <charconv>
#include <cstdlib>

namespace rb {

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and index
    // outside `kHex`. As it is, 0xC3 becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '/' ||
                      c == '_' || c == '~';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

bool has_dot_segment(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view segment =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Whole segments are compared: "a/../b" is caught, "a..b" is not.
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::vector<std::string> json_text_items(const Json& array) {
  std::vector<std::string> items;
  if (!array.is_array()) return items;
  for (const Json& item : array) {
    if (item.is_string()) items.push_back(item.get<std::string>());
  }
  return items;
}

std::string json_text_or_list(const Json* value) {
  if (value == nullptr) return "";
  if (value->is_string()) return value->get<std::string>();
  std::string joined;
  // A flag rather than a test for an empty `joined`: with ["", "a"] the blank is still added,
  // giving " a".
  bool first = true;
  for (const std::string& item : json_text_items(*value)) {
    if (!first) joined += ' ';
    joined += item;
    first = false;
  }
  return joined;
}

double json_number_or_text(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return 0;
  const std::string& text = value->get_ref<const std::string&>();
  double parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The whole string must be a number: "12.5" gives 12.5, while "12.5 s", a leading blank or an
  // out-of-range value gives 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return parsed;
}

}  // namespace rb
