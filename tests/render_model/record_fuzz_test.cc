// Random jobs, seeded and bounded: the reader must answer every one, with a
// record or with one of the reader's texts, and never crash or hang.
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/record_reader.h"
#include "render_model/render_request.h"

namespace rb {
namespace {

// Builds random jobs by walking the reader's own type description, so a field added there is
// covered with no change here. Value follows the type and calls Record for records, while Random
// ignores the type. Both draw from one random stream, so adding or moving a draw changes the jobs
// that come after it, even with the same seed.
class JobGenerator {
 public:
  // The body runs once all members exist, so CollectKeys can fill keys_ and seen_ though they are
  // declared after rng_.
  explicit JobGenerator(std::uint64_t seed) : rng_(seed) { CollectKeys(TypeOf<RenderRequest>()); }

  // Mostly shaped like the type (so deep records are reached), with random
  // values and random shapes mixed in at every level.
  Json Value(const ValueType* type, int depth) {
    if (type == nullptr || Chance(noise_)) return Random(depth);
    // At depth 0 a nullable value becomes null and a list stays empty, which ends the recursion. A
    // record still writes its fields there, since an object without its required ones would be
    // refused.
    if (type->nullable && (depth <= 0 || Chance(0.2))) return Json();
    switch (type->kind) {
      case ValueKind::kList: {
        Json out = Json::array();
        const int n = depth <= 0 ? 0 : Pick(0, 3);
        for (int i = 0; i < n; ++i) out.push_back(Value(type->element, depth - 1));
        return out;
      }
      case ValueKind::kRecord:
        return Record(type->record(), depth - 1);
      default:
        return Chance(noise_) ? Scalar() : Fit(type->kind);
    }
  }

  Json Random(int depth) {
    switch (depth <= 0 ? 0 : Pick(0, 5)) {
      case 4: {
        Json out = Json::array();
        const int n = Pick(0, 20);
        for (int i = 0; i < n; ++i) out.push_back(Random(depth - 1));
        return out;
      }
      case 5: {
        Json out = Json::object();
        const int n = Pick(0, 6);
        for (int i = 0; i < n; ++i) out[Key()] = Random(depth - 1);
        return out;
      }
      default:
        return Scalar();
    }
  }

  // How often a value breaks its type, for the jobs that follow.
  void SetNoise(double noise) { noise_ = noise; }

  std::mt19937_64& rng() { return rng_; }

 private:
  Json Record(const RecordDesc& desc, int depth) {
    if (Chance(0.1)) {  // positional, short or long now and then
      Json out = Json::array();
      const std::size_t size = desc.fields.size();
      // At noise 0.05 a quarter of the positional records get a random length, from no items to
      // one more than there are fields; at noise 0 the length is exact. The item past the last
      // field has no type, so Value makes it random.
      const int n = Chance(noise_ * 5) ? Pick(0, size + 1) : static_cast<int>(size);
      for (int i = 0; i < n; ++i) {
        const ValueType* type =
            i < static_cast<int>(desc.fields.size()) ? &desc.fields[static_cast<std::size_t>(i)].type : nullptr;
        out.push_back(Value(type, depth));
      }
      return out;
    }
    Json out = Json::object();
    for (const FieldSpec& field : desc.fields) {
      if (Chance(field.required ? 1 - noise_ : 0.6)) out[std::string(field.key)] = Value(&field.type, depth);
    }
    // Key mostly returns real field names, so this can overwrite a good field as well as add an
    // unknown one. Jobs made at noise 0 can therefore still be refused.
    if (Chance(0.2)) out[Key()] = Random(depth);
    return out;
  }

  // A value the kind accepts.
  Json Fit(ValueKind kind) {
    switch (kind) {
      case ValueKind::kBool: return Json(Chance(0.5));
      case ValueKind::kU32:
      case ValueKind::kU64: return Json(static_cast<std::uint64_t>(Pick(0, 100000)));
      case ValueKind::kI64: return Json(static_cast<std::int64_t>(Pick(0, 2000)) - 1000);
      case ValueKind::kF32:
      case ValueKind::kF64: return Json(std::uniform_real_distribution<double>(-2, 2)(rng_));
      default: return Json(Key());
    }
  }

  Json Scalar() {
    // Values at the borders of the number types: the largest 32-bit unsigned value and the one
    // after it, the lowest signed and highest unsigned 64-bit values, a whole number held as a
    // double, and negative zero.
    static const Json kEdges[] = {
        Json(), Json(true), Json(false), Json(0), Json(-1), Json(std::uint64_t{4294967295u}),
        Json(std::uint64_t{4294967296u}), Json(std::numeric_limits<std::int64_t>::min()),
        Json(std::numeric_limits<std::uint64_t>::max()), Json(30.0), Json(-0.0), Json(1e21),
        Json(0.1), Json(""), Json("video"), Json(std::numeric_limits<double>::max()),
    };
    switch (Pick(0, 3)) {
      case 0: return kEdges[Pick(0, std::size(kEdges) - 1)];
      case 1: return Json(static_cast<std::int64_t>(rng_()));
      case 2: return Json(std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
      default: return Json(Key());
    }
  }

  std::string Key() {
    // A known name four times out of five; otherwise up to four printable ASCII characters,
    // perhaps none, and perhaps a quote or backslash that the writer has to escape.
    if (!keys_.empty() && Chance(0.8)) return keys_[Pick(0, keys_.size() - 1)];
    std::string key;
    const int n = Pick(0, 4);
    for (int i = 0; i < n; ++i) key.push_back(static_cast<char>(Pick(0x20, 0x7e)));
    return key;
  }

  void CollectKeys(const ValueType& type) {
    if (type.kind == ValueKind::kList) CollectKeys(*type.element);
    if (type.kind != ValueKind::kRecord) return;
    const RecordDesc& desc = type.record();
    // Stops at a record already visited, which keeps a type that contains itself from recursing
    // forever.
    if (!seen_.insert(desc.name).second) return;
    for (const FieldSpec& field : desc.fields) {
      keys_.emplace_back(field.key);
      CollectKeys(field.type);
    }
  }

  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  int Pick(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<int>(static_cast<int>(lo), static_cast<int>(hi))(rng_);
  }

  std::mt19937_64 rng_;
  double noise_ = 0.02;
  std::vector<std::string> keys_;
  std::set<std::string_view> seen_;
};

bool IsReaderText(const std::string& text) {
  for (const char* prefix : {"invalid type: ", "invalid value: ", "invalid length ", "missing field `"}) {
    if (text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(RecordReaderFuzz, RandomJobsAreAnsweredConsistently) {
  JobGenerator gen(0x5eed);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    // The four noise levels take turns, 750 jobs each. Low ones let more whole jobs through, high
    // ones exercise the refusals.
    gen.SetNoise(std::array{0.0, 0.002, 0.01, 0.05}[static_cast<std::size_t>(i % 4)]);
    const Json job = gen.Value(&TypeOf<RenderRequest>(), 6);
    const std::string text = WriteJsonCompact(job);
    SCOPED_TRACE(text);
    auto normalized = ReadValue(job, TypeOf<RenderRequest>());
    if (normalized) {
      ++accepted;
      // Reading the reader's own answer gives it back unchanged.
      auto again = ReadValue(*normalized, TypeOf<RenderRequest>());
      ASSERT_TRUE(again.has_value()) << again.error().message;
      EXPECT_EQ(WriteJsonCompact(*again), WriteJsonCompact(*normalized));
      EXPECT_TRUE(ReadRenderRequest(job).has_value());
    } else {
      EXPECT_TRUE(IsReaderText(normalized.error().message)) << normalized.error().message;
    }
    // Read from the text, keys in written order: without repeated keys it
    // accepts exactly what the byte-order reading accepts.
    auto document = ParseJsonTextDocument(text);
    ASSERT_TRUE(document.has_value()) << document.error().message;
    auto from_text = ReadValue(*document, TypeOf<RenderRequest>());
    // Must stop here on a mismatch, because the comparison below dereferences normalized whenever
    // from_text holds a value.
    ASSERT_EQ(from_text.has_value(), normalized.has_value());
    if (from_text) {
      EXPECT_EQ(WriteJsonCompact(*from_text), WriteJsonCompact(*normalized));
    }
  }
  // The generator reaches whole jobs, not only early refusals.
  EXPECT_GT(accepted, 500);
}

TEST(RecordReaderFuzz, DamagedTextNeverCrashes) {
  JobGenerator gen(0xda7a);
  auto& rng = gen.rng();
  for (int i = 0; i < 1500; ++i) {
    std::string text = WriteJsonCompact(gen.Value(&TypeOf<RenderRequest>(), 5));
    const int damage = std::uniform_int_distribution<int>(1, 4)(rng);
    // Erasing can empty the text, and size() - 1 would then wrap to a huge index.
    for (int d = 0; d < damage && !text.empty(); ++d) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng);
      switch (rng() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, "{}[],:\"0-e.x"[rng() % 12]); break;
        default: text[at] = static_cast<char>(rng() % 256); break;
      }
    }
    auto document = ParseJsonTextDocument(text);
    if (document) {
      auto read = ReadValue(*document, TypeOf<RenderRequest>());
      if (!read) {
        const std::string& message = read.error().message;
        // A repeated key can arise here, since damage may turn one key into another; a generated
        // Json object holds each key once.
        EXPECT_TRUE(IsReaderText(message) || message.rfind("duplicate field `", 0) == 0) << message;
      }
    }
    auto parsed = ParseJson(text);
    if (parsed) (void)ReadRenderRequest(*parsed);
  }
}

}  // namespace
}  // namespace rb
