/*
 * Reads JSON text into Json values, looks up members and writes values back as text. Parsing runs
 * the syntax check first and hands the library only text that passed, so a syntax fault is told in
 * the checker's words. Both writers share one recursive walk and differ in its pretty and sorted
 * flags; the walk sends strings through the escaper and finite floats through the shortest-digits
 * formatter. The texts that describe a refused value use the same escaper and formatter, so a
 * string or finite number looks the same there as in a document.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace rb {
namespace {

// Splits the shortest scientific form from to_chars ("d.ddde[+-]xx") into its
// digits and the decimal exponent of the first digit.
struct Shortest {
  std::string digits;  // no leading or trailing zeros, at least one digit
  int exponent = 0;    // value = 0.d1d2d3... * 10^(exponent+1)
  bool negative = false;
};

// For 1500.0 to_chars gives "1.5e+03", which becomes digits "15" and exponent 3. The caller must
// have dealt with NaN and infinity, since their text has no digits to split.
template <typename F>
Shortest ShortestDigits(F value) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the conversion fits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Shortest out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  // atoi takes the sign and the leading zero that to_chars writes, so "+03" gives 3 and "-07"
  // gives -7.
  out.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// Lays the digits out by where the decimal point falls (kk). The type of F matters: 0.1f gives
// "0.1", but the same number widened to double gives "0.10000000149011612".
template <typename F>
std::string FormatFloat(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Shortest s = ShortestDigits(value);
  std::string out = s.negative ? "-" : "";
  const int length = static_cast<int>(s.digits.size());
  const int kk = s.exponent + 1;  // position of the decimal point after digit kk
  // Whole number: 1500.0 has digits "15" and kk 4, so two zeros are added and then ".0", which
  // keeps it readable as a float. The limit of 16 makes 1e15 the last power of ten written out;
  // 1e16 has kk 17 and takes the exponent form.
  if (kk >= 1 && kk <= 16 && length <= kk) {
    out += s.digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk >= 1 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, giving "12" and "5".
    out += s.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += s.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fraction: 0.00015 has digits "15" and kk -3, so three zeros follow the point. 1e-5 has
    // kk -4 and still lands here.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += s.digits;
  } else {
    out += s.digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += s.digits.substr(1);
    }
    // kk - 1 is the exponent of the first digit again: 1.5e-7 has kk -6 and ends in "e-7". A
    // single digit gets no point, as in "1e21".
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Looks at the UTF-8 sequence at text[i]. Answers {true, length} for a valid
// sequence, or {false, n} where n is the maximal invalid subpart (at least one
// byte), which is replaced by one U+FFFD as lossy decoders do.
std::pair<bool, std::size_t> Utf8Sequence(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {true, 1};
  std::size_t need;
  // Bounds for the second byte, narrowed below for four lead bytes: after E0 and F0 to refuse
  // overlong forms, after ED to refuse surrogates, after F4 to refuse code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0 and C1 (which could only start overlong forms) and F5 and up
    // cannot begin a sequence.
    return {false, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return {false, k};
    const auto b = static_cast<unsigned char>(text[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    // The offending byte is not counted, so it is looked at afresh: E2 followed by 'A' gives one
    // U+FFFD and then the 'A'.
    if (b < l || b > h) return {false, k};
  }
  return {true, need + 1};
}

// Appends text to out with each invalid UTF-8 subpart replaced by U+FFFD.
void AppendLossy(std::string& out, std::string_view text, std::size_t& i) {
  const auto [valid, n] = Utf8Sequence(text, i);
  if (valid) {
    out.append(text.substr(i, n));
  } else {
    out += "\xEF\xBF\xBD";
  }
  // n is at least 1 even for an invalid sequence, so callers that loop on i reach the end.
  i += n;
}

void WriteString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      AppendLossy(out, text, i);
      // AppendLossy has already moved i past the whole sequence, so the increment at the end of
      // the loop must be skipped.
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void WriteValue(std::string& out, const Json& v, bool pretty, bool sorted, int depth);

void Newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Appends v to out, calling itself for items and members. `depth` is the level v itself stands at
// and affects only the indentation, so compact callers pass 0.
void WriteValue(std::string& out, const Json& v, bool pretty, bool sorted, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no spelling for NaN or infinity, so they are written as null and do not read back
      // as numbers.
      out += std::isfinite(d) ? FormatF64(d) : "null";
      return;
    }
    case Json::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      out += '[';
      // An empty array or object stays on one line as [] or {} even in pretty form.
      if (v.empty()) {
        out += ']';
        return;
      }
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, depth + 1);
        WriteValue(out, item, pretty, sorted, depth + 1);
      }
      // Items sit one level deeper than v, while the closing bracket returns to v's own level.
      if (pretty) Newline(out, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      if (v.empty()) {
        out += '}';
        return;
      }
      // Sorting pointers leaves the value itself in insertion order and copies no member. They
      // stay valid because v is not changed during the walk.
      std::vector<const std::pair<const std::string, Json>*> members;
      members.reserve(v.size());
      for (const auto& member : v.get_ref<const Json::object_t&>()) members.push_back(&member);
      if (sorted) {
        // std::string compares bytes as unsigned, so "B" comes before "a" and non-ASCII keys come
        // after the ASCII ones.
        std::stable_sort(members.begin(), members.end(),
                         [](auto* a, auto* b) { return a->first < b->first; });
      }
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, depth + 1);
        WriteString(out, member->first);
        out += pretty ? ": " : ":";
        WriteValue(out, member->second, pretty, sorted, depth + 1);
      }
      if (pretty) Newline(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (auto fault = JsonSyntaxError(text)) return Fail(Error(std::move(*fault)));
  try {
    // "-0" is not a whole number to the rest of the program: it reads as the
    // float -0.0, so that an argument that must be unsigned refuses it as a
    // float. The parser holds it as a signed integer 0, which no other text
    // gives (a plain 0 is held unsigned).
    return Json::parse(text.begin(), text.end(),
                       [](int, Json::parse_event_t event, Json& parsed) {
                         // The callback sees scalars at every depth, so a -0 inside an array is
                         // changed too. Other negative whole numbers stay integers, and returning
                         // true keeps each value.
                         if (event == Json::parse_event_t::value && parsed.is_number_integer() &&
                             !parsed.is_number_unsigned() && parsed.get<std::int64_t>() == 0) {
                           parsed = -0.0;
                         }
                         return true;
                       });
  } catch (const nlohmann::json::out_of_range&) {
    // A number such as 1e999 is correct syntax but does not fit a double, so it gets past the
    // check and is refused here.
    return Fail(Error("number out of range"));
  } catch (const nlohmann::json::exception& e) {
    // The syntax check does not examine bytes from 0x80 up inside strings, so invalid UTF-8 is
    // refused here in the library's own words.
    return Fail(Error(e.what()));
  }
}

// The pointer leads into `object`: it holds only while that value lives and its members are not
// added to or removed.
const Json* JsonMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Taking a null pointer lets lookups be chained, as in JsonMember(JsonMember(root, "a"), "b"),
// with one test at the end.
const Json* JsonMember(const Json* object, std::string_view key) {
  return object == nullptr ? nullptr : JsonMember(*object, key);
}

// The shared null outlives the call, so the reference is valid when the member is missing. A
// missing member and one holding null look alike to the caller.
const Json& JsonMemberOrNull(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* member = JsonMember(object, key);
  return member == nullptr ? kNull : *member;
}

std::optional<std::uint64_t> JsonWholeNumber(const Json* value) {
  if (!value) return std::nullopt;
  // Unsigned must be tested first: is_number_integer is true for it as well, and a value above the
  // int64 range would turn negative when read as signed.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Numbers built in code from a signed int are held as signed, so Json(5) arrives here and is
  // accepted, while -3 gives none.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::string WriteJsonCompact(const Json& value) {
  std::string out;
  WriteValue(out, value, false, false, 0);
  return out;
}

std::string WriteJsonDocumentText(const Json& value) {
  std::string out;
  WriteValue(out, value, true, true, 0);
  return out;
}

std::string FormatF64(double value) { return FormatFloat(value); }
std::string FormatF32(float value) { return FormatFloat(value); }

// Goes by way of text: 0.1f becomes "0.1" and then the double nearest to 0.1, which is written as
// "0.1" again. A non-finite float is kept as it is, and the writers turn it into null.
Json JsonF32(float value) {
  if (!std::isfinite(value)) return Json(static_cast<double>(value));
  return Json(std::strtod(FormatF32(value).c_str(), nullptr));
}

std::string DescribeJsonValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", FormatF64(value.get<double>()));
    case Json::value_t::string: {
      std::string out = "string ";
      // Uses the JSON escaper, so a quote or line break in the value cannot break up the sentence
      // around it.
      WriteString(out, value.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  return "null";
}

std::string InvalidTypeText(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", DescribeJsonValue(found), expected);
}

std::string InvalidValueText(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", DescribeJsonValue(found), expected);
}

std::string InvalidLengthText(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string LossyUtf8(std::string_view bytes) {
  std::string out;
  // A first guess at the size: the text can outgrow it, as one invalid byte becomes the three
  // bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) AppendLossy(out, bytes, i);
  return out;
}

}  // namespace rb
