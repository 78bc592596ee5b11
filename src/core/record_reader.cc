#include "core/record_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace rb {
namespace {

using Repeats = std::unordered_map<const Json::object_t*, std::vector<JsonTextDocument::Repeat>>;

// How object keys are walked: by byte order of their names (the command
// layer's objects), or as written, with the keys written twice noted.
struct ReadMode {
  const Repeats* repeats = nullptr;  // null: byte order
};

Result<Json> ReadAny(const Json& v, const ValueType& type, const ReadMode& mode);

const char* NumberWord(ValueKind kind) {
  switch (kind) {
    case ValueKind::kU32: return "u32";
    case ValueKind::kU64: return "u64";
    case ValueKind::kI64: return "i64";
    case ValueKind::kF32: return "f32";
    case ValueKind::kF64: return "f64";
    default: return "";
  }
}

// An integer is a JSON number written without fraction or exponent; 30.0 is
// a float even though it is whole, and is the wrong kind, not a wrong value.
Result<Json> ReadInteger(const Json& v, ValueKind kind) {
  const char* word = NumberWord(kind);
  if (!v.is_number_integer()) return Fail(InvalidTypeText(v, word));
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (kind == ValueKind::kU32 && u > std::numeric_limits<std::uint32_t>::max()) {
      return Fail(InvalidValueText(v, word));
    }
    if (kind == ValueKind::kI64) {
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Fail(InvalidValueText(v, word));
      }
      return Json(static_cast<std::int64_t>(u));
    }
    return Json(u);
  }
  // Signed storage: negative text, or a value built in code from a signed int.
  const std::int64_t s = v.get<std::int64_t>();
  if (kind == ValueKind::kI64) return Json(s);
  if (s < 0) return Fail(InvalidValueText(v, word));
  const auto u = static_cast<std::uint64_t>(s);
  if (kind == ValueKind::kU32 && u > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(InvalidValueText(v, word));
  }
  return Json(u);
}

// The IEEE nearest single-precision value; a cast alone is undefined for
// doubles beyond the float range. From FLT_MAX plus half a step up, the
// nearest value is infinity.
float NearestFloat(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    const float edge = std::fabs(d) >= 0x1.ffffffp127 ? std::numeric_limits<float>::infinity()
                                                      : std::numeric_limits<float>::max();
    return std::signbit(d) ? -edge : edge;
  }
  return static_cast<float>(d);
}

// Any number; integers are converted straight to the target width so a
// large integer rounds once.
Result<Json> ReadFloat(const Json& v, ValueKind kind) {
  if (!v.is_number()) return Fail(InvalidTypeText(v, NumberWord(kind)));
  if (kind == ValueKind::kF64) return Json(v.get<double>());
  float f;
  if (v.is_number_unsigned()) {
    f = static_cast<float>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    f = static_cast<float>(v.get<std::int64_t>());
  } else {
    f = NearestFloat(v.get<double>());
  }
  return Json(static_cast<double>(f));
}

Result<Json> ReadList(const Json& v, const ValueType& type, const ReadMode& mode) {
  if (!v.is_array()) return Fail(InvalidTypeText(v, "a sequence"));
  Json out = Json::array();
  for (const Json& item : v) out.push_back(TRY(ReadAny(item, *type.element, mode)));
  return out;
}

const FieldSpec* FindField(const RecordDesc& desc, std::string_view key, std::size_t* index) {
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    if (desc.fields[i].key == key) {
      *index = i;
      return &desc.fields[i];
    }
  }
  return nullptr;
}

// Settles absent fields in table order and lays the record out in that order.
Result<Json> Complete(const RecordDesc& desc, std::vector<std::optional<Json>>& slots) {
  Json out = Json::object();
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    const FieldSpec& field = desc.fields[i];
    if (!slots[i]) {
      if (field.required) return Fail(MissingFieldText(field.key));
      slots[i] = field.absent_value;
    }
    out[std::string(field.key)] = std::move(*slots[i]);
  }
  return out;
}

Result<Json> ReadRecordObject(const Json& v, const RecordDesc& desc, const ReadMode& mode) {
  const auto& members = v.get_ref<const Json::object_t&>();
  std::vector<std::optional<Json>> slots(desc.fields.size());
  if (mode.repeats == nullptr) {
    // Only named keys matter; the others are skipped whatever they hold, so
    // their order is of no account.
    struct Named {
      const std::string* key;
      std::size_t field;
      const Json* value;
    };
    std::vector<Named> named;
    for (const auto& [key, value] : members) {
      std::size_t index;
      if (FindField(desc, key, &index) != nullptr) named.push_back({&key, index, &value});
    }
    std::sort(named.begin(), named.end(),
              [](const Named& a, const Named& b) { return *a.key < *b.key; });
    for (const Named& n : named) {
      slots[n.field] = TRY(ReadAny(*n.value, desc.fields[n.field].type, mode));
    }
    return Complete(desc, slots);
  }

  static const std::vector<JsonTextDocument::Repeat> kNone;
  auto found = mode.repeats->find(&members);
  const auto& repeats = found == mode.repeats->end() ? kNone : found->second;
  std::size_t next_repeat = 0;
  std::size_t position = 0;
  auto refuse_repeats_before = [&](std::size_t pos) -> Result<void> {
    for (; next_repeat < repeats.size() && repeats[next_repeat].position <= pos; ++next_repeat) {
      std::size_t index;
      if (FindField(desc, repeats[next_repeat].key, &index) != nullptr) {
        return Fail(DuplicateFieldText(repeats[next_repeat].key));
      }
    }
    return Ok();
  };
  for (const auto& [key, value] : members) {
    TRY_VOID(refuse_repeats_before(position));
    std::size_t index;
    if (const FieldSpec* field = FindField(desc, key, &index)) {
      slots[index] = TRY(ReadAny(value, field->type, mode));
    }
    ++position;
  }
  TRY_VOID(refuse_repeats_before(position));
  return Complete(desc, slots);
}

// A record written as an array of its values in table order. A short array
// leaves the trailing fields absent; a long one is refused once the fields
// are read.
Result<Json> ReadRecordArray(const Json& v, const RecordDesc& desc, const ReadMode& mode) {
  const std::size_t count = desc.fields.size();
  std::vector<std::optional<Json>> slots(count);
  for (std::size_t i = 0; i < count; ++i) {
    const FieldSpec& field = desc.fields[i];
    if (i < v.size()) {
      slots[i] = TRY(ReadAny(v[i], field.type, mode));
    } else if (field.required) {
      return Fail(InvalidLengthText(i, fmt::format("struct {} with {} elements", desc.name, count)));
    }
  }
  if (v.size() > count) return Fail(InvalidLengthText(v.size(), "fewer elements in array"));
  return Complete(desc, slots);
}

Result<Json> ReadAny(const Json& v, const ValueType& type, const ReadMode& mode) {
  if (type.nullable && v.is_null()) return Json();
  switch (type.kind) {
    case ValueKind::kText:
      if (!v.is_string()) return Fail(InvalidTypeText(v, "a string"));
      return v;
    case ValueKind::kBool:
      if (!v.is_boolean()) return Fail(InvalidTypeText(v, "a boolean"));
      return v;
    case ValueKind::kU32:
    case ValueKind::kU64:
    case ValueKind::kI64:
      return ReadInteger(v, type.kind);
    case ValueKind::kF32:
    case ValueKind::kF64:
      return ReadFloat(v, type.kind);
    case ValueKind::kList:
      return ReadList(v, type, mode);
    case ValueKind::kRecord: {
      const RecordDesc& desc = type.record();
      if (v.is_object()) return ReadRecordObject(v, desc, mode);
      if (v.is_array()) return ReadRecordArray(v, desc, mode);
      return Fail(InvalidTypeText(v, ExpectedText(type)));
    }
  }
  return Fail(InvalidTypeText(v, ExpectedText(type)));
}

// Builds a JsonTextDocument from the parser's events. The value after a
// repeated key is not built at all: it is skipped, nested values included.
class TextDocumentBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit TextDocumentBuilder(JsonTextDocument& document) : document_(document) {}

  bool null() override { return Put(Json()); }
  bool boolean(bool value) override { return Put(value); }
  bool number_integer(number_integer_t value) override { return Put(value); }
  bool number_unsigned(number_unsigned_t value) override { return Put(value); }
  bool number_float(number_float_t value, const string_t&) override { return Put(value); }
  bool string(string_t& value) override { return Put(std::move(value)); }
  bool binary(binary_t& value) override { return Put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& key) override {
    if (skip_depth_ > 0) return true;
    Frame& frame = stack_.back();
    auto& members = frame.value->get_ref<Json::object_t&>();
    if (members.find(key) != members.end()) {
      noted_.push_back({PathOfTop(), {members.size(), key}});
      skip_next_ = true;
      return true;
    }
    frame.key = key;
    slot_ = &(*frame.value)[key];
    return true;
  }

  // Keys the notes by the objects' final places. Objects move while the tree
  // grows (a member list copies its values when it grows), so the notes are
  // taken by path and tied to the object only once the tree is complete.
  void Finish() {
    for (auto& [path, repeat] : noted_) {
      const Json& object = document_.value.at(path);
      document_.repeats[&object.get_ref<const Json::object_t&>()].push_back(std::move(repeat));
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Places a finished scalar; answers where it went (null when skipped).
  Json* Place(Json value) {
    if (stack_.empty()) {
      document_.value = std::move(value);
      return &document_.value;
    }
    Json& parent = *stack_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool Put(Json value) {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    Place(std::move(value));
    return true;
  }

  bool Open(Json empty) {
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    stack_.push_back({Place(std::move(empty)), {}});
    return true;
  }

  bool Close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  struct Frame {
    Json* value;
    std::string key;  // objects: the member being read
  };

  // The path of the innermost open container.
  Json::json_pointer PathOfTop() const {
    Json::json_pointer path;
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& frame = stack_[i];
      if (frame.value->is_array()) {
        path /= frame.value->size() - 1;
      } else {
        path /= frame.key;
      }
    }
    return path;
  }

  JsonTextDocument& document_;
  std::vector<Frame> stack_;
  std::vector<std::pair<Json::json_pointer, JsonTextDocument::Repeat>> noted_;
  Json* slot_ = nullptr;
  bool skip_next_ = false;
  std::size_t skip_depth_ = 0;
  std::string error_;
};

}  // namespace

std::string ExpectedText(const ValueType& type) {
  switch (type.kind) {
    case ValueKind::kText: return "a string";
    case ValueKind::kBool: return "a boolean";
    case ValueKind::kList: return "a sequence";
    case ValueKind::kRecord: return fmt::format("struct {}", type.record().name);
    default: return NumberWord(type.kind);
  }
}

std::string MissingFieldText(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string DuplicateFieldText(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

Result<Json> ReadValue(const Json& value, const ValueType& type) {
  return ReadAny(value, type, ReadMode{});
}

Result<JsonTextDocument> ParseJsonTextDocument(std::string_view text) {
  JsonTextDocument document;
  TextDocumentBuilder builder(document);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  if (!parsed) return Fail(Error(builder.error()));
  builder.Finish();
  return document;
}

Result<Json> ReadValue(const JsonTextDocument& document, const ValueType& type) {
  return ReadAny(document.value, type, ReadMode{&document.repeats});
}

}  // namespace rb
