// The one reader behind every record the interface sends: a render job and
// its scenes, layers and captions today, and any request record that follows
// the same rules. A record is described by a table of fields (key, type, and
// either "required" or the value an absent key takes); the reader walks a
// JSON value by that table and either answers the record or the first fault
// in the JSON reader's words ("invalid type: ...", "missing field `x`", ...).
//
// Two layers:
//  - The engine (ReadValue) works on plain descriptions (ValueType, FieldSpec,
//    RecordDesc) and answers a normalized Json: every record an object with
//    all of its fields in table order, absent ones filled in, numbers in the
//    width of their type. It never throws and never descends into values the
//    table does not name, so its depth is bounded by the record tree.
//  - The typed layer (RecordSpec<T>, Read<T>) lets a C++ struct declare its
//    table with member pointers; the field types are deduced from the members
//    (std::string is text, std::optional<X> is "X or null", std::vector<X> a
//    list, a struct with a static Spec() a nested record) and the normalized
//    value is decoded into the struct.
//
// Declaring a record:
//   struct PenClipSpec {
//     std::string path;
//     std::uint64_t startMs = 0;
//     static const RecordSpec<PenClipSpec>& Spec();
//   };
//   const RecordSpec<PenClipSpec>& PenClipSpec::Spec() {
//     static const RecordSpec<PenClipSpec> spec("PenClipSpec", {
//         Required("path", &PenClipSpec::path),
//         Defaulted("startMs", &PenClipSpec::startMs, std::uint64_t{0}),
//     });
//     return spec;
//   }
//   Result<PenClipSpec> clip = Read<PenClipSpec>(json);
//
// Object keys are taken in byte order of their names (the command layer's
// objects count a key written twice once, with its last value). Records read
// straight from JSON text (ParseJsonTextDocument, then Read) take keys in the
// order written and refuse a field written twice with "duplicate field `x`".
//
// Thread-safe: descriptions are immutable once built; Spec() tables are
// function-local statics.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace rb {

// --- Descriptions -----------------------------------------------------------

enum class ValueKind : std::uint8_t {
  kText,    // a JSON string
  kBool,    // true or false
  kU32,     // integer 0 .. 4294967295
  kU64,     // integer 0 .. 18446744073709551615
  kI64,     // any 64-bit signed integer
  kF32,     // any number, to the nearest float
  kF64,     // any number, to the nearest double
  kList,    // array of `element`
  kRecord,  // object or positional array of `record`
};

struct RecordDesc;

struct ValueType {
  ValueKind kind = ValueKind::kText;
  bool nullable = false;               // "X or null": null means none
  const ValueType* element = nullptr;  // kList only
  const RecordDesc& (*record)() = nullptr;  // kRecord only; a function so tables may refer to each other
};

struct FieldSpec {
  std::string_view key;
  ValueType type;
  bool required = true;
  Json absent_value;  // the value an absent key takes when not required
};

struct RecordDesc {
  std::string_view name;
  std::vector<FieldSpec> fields;  // declared order: positional order, missing-field order
};

// What a value of this type is called in the reader's texts: "a string",
// "u32", "a sequence", "struct RenderScene", ...
std::string ExpectedText(const ValueType& type);

// "missing field `{}`"
std::string MissingFieldText(std::string_view key);
// "duplicate field `{}`"
std::string DuplicateFieldText(std::string_view key);

// --- The engine ---------------------------------------------------------------

// Reads a value by its type under the command layer's rules (keys in byte
// order). Answers the normalized value, or the first fault's text.
Result<Json> ReadValue(const Json& value, const ValueType& type);

// JSON text parsed with every object keeping its keys in the order written.
// A key written again in the same object is noted, and its later value
// dropped: read as a record field it is a fault before anything after it is
// looked at, and an unknown key is skipped whatever its value.
// Not copyable: the notes point into the parsed tree.
struct JsonTextDocument {
  struct Repeat {
    std::size_t position;  // distinct keys of the object written before it
    std::string key;
  };
  Json value;
  std::unordered_map<const Json::object_t*, std::vector<Repeat>> repeats;

  JsonTextDocument() = default;
  JsonTextDocument(JsonTextDocument&&) = default;
  JsonTextDocument& operator=(JsonTextDocument&&) = default;
  JsonTextDocument(const JsonTextDocument&) = delete;
  JsonTextDocument& operator=(const JsonTextDocument&) = delete;
};

// Failure: the parser's description (log-level detail; callers word the sentence).
Result<JsonTextDocument> ParseJsonTextDocument(std::string_view text);

// Reads a parsed text by its type: keys in written order, a record field
// written twice refused with "duplicate field `x`".
Result<Json> ReadValue(const JsonTextDocument& document, const ValueType& type);

// --- The typed layer ------------------------------------------------------------

template <typename T>
class RecordSpec;

// How a C++ member type maps to a value type and back from a normalized value.
template <typename M, typename = void>
struct FieldCodec;  // no codec: the member type is not a record value

template <>
struct FieldCodec<std::string> {
  static ValueType Type() { return {ValueKind::kText}; }
  static std::string Decode(const Json& v) { return v.get<std::string>(); }
  static Json Encode(const std::string& v) { return v; }
};
template <>
struct FieldCodec<bool> {
  static ValueType Type() { return {ValueKind::kBool}; }
  static bool Decode(const Json& v) { return v.get<bool>(); }
  static Json Encode(bool v) { return v; }
};
template <>
struct FieldCodec<std::uint32_t> {
  static ValueType Type() { return {ValueKind::kU32}; }
  static std::uint32_t Decode(const Json& v) { return static_cast<std::uint32_t>(v.get<std::uint64_t>()); }
  static Json Encode(std::uint32_t v) { return static_cast<std::uint64_t>(v); }
};
template <>
struct FieldCodec<std::uint64_t> {
  static ValueType Type() { return {ValueKind::kU64}; }
  static std::uint64_t Decode(const Json& v) { return v.get<std::uint64_t>(); }
  static Json Encode(std::uint64_t v) { return v; }
};
template <>
struct FieldCodec<std::int64_t> {
  static ValueType Type() { return {ValueKind::kI64}; }
  static std::int64_t Decode(const Json& v) { return v.get<std::int64_t>(); }
  static Json Encode(std::int64_t v) { return v; }
};
template <>
struct FieldCodec<float> {
  static ValueType Type() { return {ValueKind::kF32}; }
  static float Decode(const Json& v) { return static_cast<float>(v.get<double>()); }
  static Json Encode(float v) { return static_cast<double>(v); }
};
template <>
struct FieldCodec<double> {
  static ValueType Type() { return {ValueKind::kF64}; }
  static double Decode(const Json& v) { return v.get<double>(); }
  static Json Encode(double v) { return v; }
};

template <typename X>
struct FieldCodec<std::optional<X>> {
  static ValueType Type() {
    ValueType type = FieldCodec<X>::Type();
    type.nullable = true;
    return type;
  }
  static std::optional<X> Decode(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return FieldCodec<X>::Decode(v);
  }
};

template <typename X>
struct FieldCodec<std::vector<X>> {
  static const ValueType* Element() {
    static const ValueType element = FieldCodec<X>::Type();
    return &element;
  }
  static ValueType Type() { return {ValueKind::kList, false, Element()}; }
  static std::vector<X> Decode(const Json& v) {
    std::vector<X> out;
    out.reserve(v.size());
    for (const Json& item : v) out.push_back(FieldCodec<X>::Decode(item));
    return out;
  }
};

// A nested record: any struct with `static const RecordSpec<T>& Spec()`.
template <typename T>
struct FieldCodec<T, std::void_t<decltype(T::Spec())>> {
  static const RecordDesc& Desc() { return T::Spec().desc(); }
  static ValueType Type() { return {ValueKind::kRecord, false, nullptr, &Desc}; }
  static T Decode(const Json& v) { return T::Spec().Decode(v); }
};

// The value type of a C++ type, kept for the life of the program.
template <typename M>
const ValueType& TypeOf() {
  static const ValueType type = FieldCodec<M>::Type();
  return type;
}

template <typename M>
inline constexpr bool kIsList = false;
template <typename X>
inline constexpr bool kIsList<std::vector<X>> = true;
template <typename M>
inline constexpr bool kIsOptional = false;
template <typename X>
inline constexpr bool kIsOptional<std::optional<X>> = true;

// One row of a typed record table.
template <typename T>
struct FieldBinding {
  FieldSpec spec;
  std::function<void(T&, const Json&)> assign;
};

// A field that ends the reading with "missing field `key`" when absent.
template <typename T, typename M>
FieldBinding<T> Required(std::string_view key, M T::*member) {
  return {FieldSpec{key, FieldCodec<M>::Type(), true, Json()},
          [member](T& out, const Json& v) { out.*member = FieldCodec<M>::Decode(v); }};
}

// A field that takes `absent` when its key is absent. Lists default to empty
// and "X or null" to none; other types name their value.
template <typename T, typename M>
FieldBinding<T> Defaulted(std::string_view key, M T::*member) {
  Json absent;
  if constexpr (kIsList<M>) {
    absent = Json::array();
  } else {
    static_assert(kIsOptional<M>, "name the value an absent key takes");
  }
  return {FieldSpec{key, FieldCodec<M>::Type(), false, std::move(absent)},
          [member](T& out, const Json& v) { out.*member = FieldCodec<M>::Decode(v); }};
}
template <typename T, typename M, typename V>
FieldBinding<T> Defaulted(std::string_view key, M T::*member, V absent) {
  return {FieldSpec{key, FieldCodec<M>::Type(), false, FieldCodec<M>::Encode(M(std::move(absent)))},
          [member](T& out, const Json& v) { out.*member = FieldCodec<M>::Decode(v); }};
}

// The table of a record and its decoder into T.
template <typename T>
class RecordSpec {
 public:
  RecordSpec(std::string_view name, std::vector<FieldBinding<T>> fields) {
    desc_.name = name;
    for (FieldBinding<T>& field : fields) {
      desc_.fields.push_back(std::move(field.spec));
      assign_.push_back(std::move(field.assign));
    }
  }
  const RecordDesc& desc() const { return desc_; }

  // `normalized` must come from ReadValue with this record's type.
  T Decode(const Json& normalized) const {
    T out{};
    for (std::size_t i = 0; i < assign_.size(); ++i) {
      assign_[i](out, normalized.at(std::string(desc_.fields[i].key)));
    }
    return out;
  }

 private:
  RecordDesc desc_;
  std::vector<std::function<void(T&, const Json&)>> assign_;
};

// Reads a value into M (a record, a list of records, an optional record, ...).
// Failure: the reader's text of the first fault.
template <typename M>
Result<M> Read(const Json& value) {
  Json normalized = TRY(ReadValue(value, TypeOf<M>()));
  return FieldCodec<M>::Decode(normalized);
}

// Reads M from a parsed text, with keys in written order and fields written
// twice refused.
template <typename M>
Result<M> Read(const JsonTextDocument& document) {
  Json normalized = TRY(ReadValue(document, TypeOf<M>()));
  return FieldCodec<M>::Decode(normalized);
}

}  // namespace rb
