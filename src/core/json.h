// The JSON layer shared by every subsystem: the value type, the writers and
// the texts the reader uses when it refuses a value.
//
// Json keeps object members in insertion order, so an answer lists its keys in
// the order a handler writes them. Documents written to disk go through
// WriteJsonDocumentText, which sorts keys by bytes. Numbers are written in
// their shortest exact form: "30.0" for a whole float, "1e21" for large ones.
// Thread-safe: everything here is stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace rb {

using Json = nlohmann::ordered_json;

// Parses JSON text. A key written twice counts once, with its last value.
// "-0" reads as the float -0.0, not as a whole number.
// Failure: the reader's description of the first fault, such as
// "expected value at line 1 column 1" (callers word the sentence around it).
Result<Json> ParseJson(std::string_view text);

// The first syntax fault of JSON text in the reader's words, or none.
std::optional<std::string> JsonSyntaxError(std::string_view text);

// The member `key` of an object; null when `object` is not an object or has
// no such member.
const Json* JsonMember(const Json& object, std::string_view key);
// The same, and null when `object` is null.
const Json* JsonMember(const Json* object, std::string_view key);
// The member `key` of an object; a null value when there is none.
const Json& JsonMemberOrNull(const Json& object, std::string_view key);

// A JSON integer of 0 or more; none for anything else (2.0, 2e0, a text) and
// for null.
std::optional<std::uint64_t> JsonWholeNumber(const Json* value);

// Compact JSON, no spaces, non-ASCII characters as they are (invalid UTF-8
// becomes U+FFFD), keys in stored order.
std::string WriteJsonCompact(const Json& value);

// Two-space indented JSON with every object's keys in ascending byte order and
// no line break at the end: the form of settings and project documents.
std::string WriteJsonDocumentText(const Json& value);

// Shortest decimal text that reads back as the same value. Whole values get
// ".0"; magnitudes from 1e16 up or below 1e-5 use an exponent without '+'
// ("1e21", "1.5e-7"). Non-finite values give "NaN", "inf" or "-inf".
std::string FormatF64(double value);
std::string FormatF32(float value);

// A float held in a Json value, carrying a single-precision number so that it
// is written as the shortest text of the float, not of the widened double.
Json JsonF32(float value);

// The JSON reader's words for a value found: "null", "boolean `true`",
// "integer `3`", "floating point `30.0`", "string \"x\"", "sequence", "map".
std::string DescribeJsonValue(const Json& value);

// "invalid type: {found}, expected {expected}"
std::string InvalidTypeText(const Json& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string InvalidValueText(const Json& found, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string InvalidLengthText(std::size_t length, std::string_view expected);

// Text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string LossyUtf8(std::string_view bytes);

}  // namespace rb
