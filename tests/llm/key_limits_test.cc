/*
 * Checks how rate-limit figures travel from HTTP headers into a table held in memory and mirrored
 * in a JSON file. The first tests parse header values and build the id from provider, model and
 * key fingerprint; the later ones store and load records through a KeyLimitsTable that writes into
 * a temporary directory. The current time is passed in, so ages are exact.
 */
#include "llm/key_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace rb {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kHour = 3600;

// Leaves the other limits at their defaults. In the freshness test each tpm is different, which
// tells which entry a Load returned.
KeyLimits Limits(std::optional<std::uint32_t> tpm, std::uint64_t checked_at) {
  KeyLimits record;
  record.tpm = tpm;
  record.checkedAt = checked_at;
  return record;
}

TEST(KeyLimitsTest, HeaderNumber) {
  struct Row {
    const char* name;
    std::string value;
    std::optional<std::uint32_t> want;
  };
  // Fractions are cut off, not rounded, and whole numbers beyond 4294967295, the largest 32-bit
  // value, stop there. Trailing text gives nothing rather than a partial read, so "6000 tokens" is
  // not 6000.
  const std::vector<Row> rows = {
      {"whole", "6000", 6000},
      {"plus sign", "+6000", 6000},
      {"fraction dropped", "6000.9", 6000},
      {"decimal form of a whole number", "1200.0", 1200},
      {"exponent", "6e3", 6000},
      {"trimmed blanks and tabs", " \t42\t ", 42},
      {"largest whole", "4294967295", 4294967295u},
      {"too large whole is capped", "99999999999", 4294967295u},
      {"leading dot", ".5", 0},
      {"negative", "-1", std::nullopt},
      {"negative zero reads as zero", "-0", 0},
      {"lone sign", "+", std::nullopt},
      {"two signs", "++5", std::nullopt},
      {"text", "many", std::nullopt},
      {"unit", "6000 tokens", std::nullopt},
      {"infinity", "inf", std::nullopt},
      {"not a number", "NaN", std::nullopt},
      {"hexadecimal", "0x10", std::nullopt},
      {"empty", "", std::nullopt},
      {"control character", "60\x01", std::nullopt},
      {"non-ASCII", "6000\xc2\xa0", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Names match whatever their case, and the first match decides: when its value is unusable the
    // result is empty, not the 7 from the second header.
    const HttpHeaders headers = {{"X-RateLimit-Limit-Tokens", row.value},
                                 {"x-ratelimit-limit-tokens", "7"}};
    EXPECT_EQ(header_number(headers, "x-ratelimit-limit-tokens"), row.want);
  }
}

TEST(KeyLimitsTest, ReadRateLimitHeaders) {
  // A remaining count alone makes no record, while the single limit header below is enough.
  EXPECT_EQ(read_rate_limit_headers({{"x-ratelimit-remaining-tokens", "5"}}, kNow), std::nullopt);
  const auto only_requests =
      read_rate_limit_headers({{"x-ratelimit-limit-requests", "1000"}}, kNow);
  ASSERT_TRUE(only_requests);
  EXPECT_EQ(*only_requests, (KeyLimits{std::nullopt, 1000, std::nullopt, std::nullopt, kNow}));
  // An unreadable value empties only its own field; the other three still stand.
  const auto all = read_rate_limit_headers({{"x-ratelimit-limit-tokens", "6000"},
                                            {"x-ratelimit-limit-requests", "14400"},
                                            {"x-ratelimit-remaining-tokens", "5800"},
                                            {"x-ratelimit-remaining-requests", "bad"}},
                                           kNow);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (KeyLimits{6000, 14400, 5800, std::nullopt, kNow}));
}

TEST(KeyLimitsTest, FingerprintAndId) {
  EXPECT_EQ(key_fingerprint("abc"), "ba7816bf8f01cfea");  // SHA-256 of "abc"
  // Whitespace around a key is dropped before hashing, so a key pasted with a line break finds the
  // same entry.
  EXPECT_EQ(key_fingerprint(" abc\n"), key_fingerprint("abc"));
  EXPECT_EQ(key_limits_id("groq", "llama", "abc"), "groq|llama|ba7816bf8f01cfea");
}

TEST(KeyLimitsTest, FreshnessAndTheAnyModelFallback) {
  TempDir dir;
  KeyLimitsTable table([&] { return dir / "key_limits.json"; });
  table.Store("groq", "a", "key", Limits(100, kNow - 23 * kHour));
  table.Store("groq", "b", "key", Limits(200, kNow - 25 * kHour));
  table.Store("groq", "c", "key", Limits(300, kNow - 2 * kHour));
  table.Store("groq", "d", "key", Limits(400, kNow - 1 * kHour));
  // Both are newer than the groq entries for "key", so a fallback that ignored the provider or the
  // key would return 500 or 600 instead of 400.
  table.Store("openai", "b", "key", Limits(500, kNow));
  table.Store("groq", "b", "other key", Limits(600, kNow));

  EXPECT_EQ(table.Load("groq", "a", "key", kNow)->tpm, 100u) << "23 hours old is fresh";
  // 25 hours old is passed over for the freshest entry of the same provider
  // and key under another model.
  EXPECT_EQ(table.Load("groq", "b", "key", kNow)->tpm, 400u);
  EXPECT_EQ(table.Load("groq", "unseen", " key ", kNow)->tpm, 400u);
  EXPECT_EQ(table.Load("deepseek", "b", "key", kNow), std::nullopt);
  // By then the entries for this provider and key are 49 to 73 hours old, so the fallback finds
  // nothing fresh either.
  EXPECT_EQ(table.Load("groq", "a", "key", kNow + 48 * kHour), std::nullopt);
}

TEST(KeyLimitsTest, StoreReplacesWholeAndWritesTheFile) {
  TempDir dir;
  const auto path = dir / "key_limits.json";
  KeyLimitsTable table([&] { return path; });
  table.Store("groq", "m", "key", KeyLimits{6000, 1000, 10, 20, kNow});
  // The second record replaces the first as a unit; merging would keep the old tpm of 6000.
  table.Store("groq", "m", "key", KeyLimits{std::nullopt, 900, std::nullopt, std::nullopt, kNow});
  EXPECT_EQ(*table.Load("groq", "m", "key", kNow),
            (KeyLimits{std::nullopt, 900, std::nullopt, std::nullopt, kNow}));
  EXPECT_EQ(ReadFile(path),
            "{\"groq|m|2c70e12b7a0646f9\":{\"tpm\":null,\"rpd\":900,\"tpmLeft\":null,"
            "\"rpdLeft\":null,\"checkedAt\":1800000000}}");

  // Memory is the truth once loaded: a deleted file changes no answer, and the
  // next store writes every entry again.
  std::filesystem::remove(path);
  EXPECT_TRUE(table.Load("groq", "m", "key", kNow));
  table.Store("groq", "n", "key", Limits(1, kNow));
  EXPECT_EQ(ReadKeyLimitsFile(ReadFile(path))->size(), 2u);
}

TEST(KeyLimitsTest, FileIsReadOnceAndMalformedMeansEmpty) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t entries;  // after one more store
  };
  // A good file adds its two entries to the stored one, giving 3. One bad entry discards the whole
  // file, including the valid one beside it, which leaves 1. Unknown members and an absent rpd are
  // accepted.
  const std::vector<Row> rows = {
      {"good",
       R"({"groq|m|x":{"tpm":1,"checkedAt":5},"groq|m|y":{"tpm":null,"rpd":2,"checkedAt":6,"extra":true}})",
       3},
      {"an entry without checkedAt", R"({"groq|m|x":{"tpm":1,"checkedAt":5},"groq|m|y":{"tpm":1}})",
       1},
      {"not JSON", "{", 1},
      {"an array", "[]", 1},
      {"a negative limit", R"({"groq|m|x":{"tpm":-1,"checkedAt":5}})", 1},
      {"torn", R"({"groq|m|x":{"tpm":1,"chec)", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto path = dir / "key_limits.json";
    WriteFile(path, row.text);
    KeyLimitsTable table([&] { return path; });
    table.Store("groq", "new", "key", Limits(7, kNow));
    const auto written = ReadKeyLimitsFile(ReadFile(path));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), row.entries);
  }
  // A later member with the same id replaces an earlier one.
  const auto twice =
      ReadKeyLimitsFile(R"({"a":{"tpm":1,"checkedAt":5},"a":{"tpm":2,"checkedAt":6}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->at("a").tpm, 2u);
}

TEST(KeyLimitsTest, ConcurrentStoresLeaveAParsableFileWithEveryRecord) {
  TempDir dir;
  const auto path = dir / "key_limits.json";
  KeyLimitsTable table([&] { return path; });
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run. Each thread uses its own model
    // name, so the 160 ids are distinct.
    threads.emplace_back([&table, t] {
      for (int i = 0; i < kEach; ++i) {
        table.Store("groq", "m" + std::to_string(t), "key" + std::to_string(i), Limits(i, kNow));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Runs after the joins, so no other store overlaps the write that is read next. It brings the
  // total to 8 * 20 + 1 = 161.
  table.Store("groq", "last", "key", Limits(1, kNow));
  const auto written = ReadKeyLimitsFile(ReadFile(path));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), static_cast<std::size_t>(kThreads * kEach + 1));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "key_limits.json") << "no temporary file is left behind";
  }
}

}  // namespace
}  // namespace rb
