/*
 * Checks how a key's tier is read from stored rate limits and how a probe learns those limits.
 * Lookups go through director_tier and probes through probe_key_limits, and both work on one
 * KeyLimitsTable kept in a temporary directory. The groq and openai addresses are moved to a
 * loopback server, so a test queues an answer, probes, and then inspects the recorded request and
 * the table. Records are stamped from the program's own clock, which a test can move.
 */
#include "story/key_tier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/json.h"
#include "llm/chat.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::TempDir;
using testing::TestProgram;
using testing::TestProgramOptions;

const std::string kKey = "gsk-probe-key-7";

// The remaining counts are fixed at values unlike the limits used by the tests, so a probe that
// read them in place of the limits would fail the comparisons.
testing::FakeHeaders LimitHeaders(std::string tpm, std::string rpd) {
  return {{"x-ratelimit-limit-tokens", std::move(tpm)},
          {"x-ratelimit-limit-requests", std::move(rpd)},
          {"x-ratelimit-remaining-tokens", "100"},
          {"x-ratelimit-remaining-requests", "9"}};
}

KeyLimits Limits(std::optional<std::uint32_t> tpm, std::optional<std::uint32_t> rpd,
                 std::uint64_t checked_at) {
  KeyLimits limits;
  limits.tpm = tpm;
  limits.rpd = rpd;
  limits.checkedAt = checked_at;
  return limits;
}

class KeyTierTest : public ::testing::Test {
 protected:
  KeyTierTest() : program_(Options()), table_([this] { return dir_ / "key_limits.json"; }) {
    program_.SetServiceBase("groq", server_.Url());
    program_.SetServiceBase("openai", server_.Url());
  }

  static TestProgramOptions Options() {
    TestProgramOptions options;
    options.keys = {{"GROQ_API_KEY", kKey}, {"OPENAI_API_KEY", "sk-open"}};
    return options;
  }

  std::uint64_t Now() { return program_.clock().UnixSecs(); }

  Result<void> Probe(std::string_view provider, std::string_view model) {
    return probe_key_limits(program_.app(), table_, provider, model, CancelToken::Never());
  }

  // Members are built in this order and destroyed in reverse, so the directory and the server
  // exist before the program and table that use them and outlive both.
  TempDir dir_;
  FakeHttpServer server_;
  TestProgram program_;
  KeyLimitsTable table_;
};

TEST_F(KeyTierTest, TierFromTheStoredTpm) {
  struct Row {
    const char* name;
    std::optional<std::uint32_t> tpm;
    std::optional<std::uint32_t> rpd;
    KeyTier want;
  };
  // The tier turns on tokens per minute: 30000 is the last free value, and a daily request limit
  // without it decides nothing.
  const Row rows[] = {
      {"30000 is free", 30000, 1000, KeyTier::kFree},
      {"30001 is paid", 30001, std::nullopt, KeyTier::kPaid},
      {"rpd only is unknown", std::nullopt, 1000, KeyTier::kUnknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const KeyLimits stored = Limits(row.tpm, row.rpd, Now());
    // Each row overwrites the record of the same model and key, so the equality check also shows
    // that a newer record replaces the old one, its missing fields included.
    table_.Store("groq", "m", kKey, stored);
    const TierLimits known = director_tier(program_.app(), table_, "groq", "m");
    EXPECT_EQ(known.tier, row.want);
    ASSERT_TRUE(known.limits);
    EXPECT_EQ(*known.limits, stored);
  }
}

TEST_F(KeyTierTest, UnknownWithoutRowKeyOrFreshRecord) {
  // One second more than 24 hours old, so the lookup treats it as absent and gives no limits.
  table_.Store("groq", "old", kKey, Limits(90000, std::nullopt, Now() - 24 * 3600 - 1));
  EXPECT_FALSE(director_tier(program_.app(), table_, "groq", "old").limits);
  // A fresh record of another model of the same key stands in.
  table_.Store("groq", "other", kKey, Limits(90000, std::nullopt, Now()));
  EXPECT_EQ(director_tier(program_.app(), table_, "groq", "old").tier, KeyTier::kPaid);
  EXPECT_FALSE(director_tier(program_.app(), table_, "ollama", "old").limits);
  EXPECT_FALSE(director_tier(program_.app(), table_, "deepseek", "old").limits);  // no key
  // Provider ids are case-sensitive: the fresh record just stored gives a paid tier under "groq"
  // and nothing here.
  EXPECT_EQ(director_tier(program_.app(), table_, "Groq", "old").tier, KeyTier::kUnknown);
}

TEST_F(KeyTierTest, ProbeSendsOneMinimalRequest) {
  struct Row {
    const char* provider;
    const char* model;
    const char* path;
    const char* key;
    const char* token_field;
  };
  // The length field depends on the model name, not the provider: GPT-5-mini and o4-mini get
  // max_completion_tokens of 16, the other two max_tokens of 1. The capitals in GPT-5-mini show
  // that the name is matched without regard to case.
  const Row rows[] = {
      {"groq", "llama-3.3-70b", "/openai/v1/chat/completions", "gsk-probe-key-7",
       R"("max_tokens":1)"},
      {"groq", "GPT-5-mini", "/openai/v1/chat/completions", "gsk-probe-key-7",
       R"("max_completion_tokens":16)"},
      {"openai", "o4-mini", "/v1/chat/completions", "sk-open", R"("max_completion_tokens":16)"},
      {"openai", "gpt-4o", "/v1/chat/completions", "sk-open", R"("max_tokens":1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    const std::size_t before = server_.RequestCount();
    server_.Enqueue(FakeResponse::Text(200, "{}"));
    ASSERT_TRUE(Probe(row.provider, row.model));
    ASSERT_EQ(server_.RequestCount(), before + 1);
    const auto request = server_.Requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, row.path);
    // Compared as text, so the order of the fields and the lack of spaces are part of the
    // expectation.
    EXPECT_EQ(request.body, std::string(R"({"model":")") + row.model +
                                R"(","messages":[{"role":"user","content":"ok"}],)" +
                                row.token_field + "}");
    ASSERT_NE(request.Header("authorization"), nullptr);
    EXPECT_EQ(*request.Header("authorization"), std::string("Bearer ") + row.key);
    EXPECT_EQ(request.Header("user-agent"), nullptr);
    ASSERT_NE(request.Header("content-type"), nullptr);
    EXPECT_EQ(*request.Header("content-type"), "application/json");
  }
}

TEST_F(KeyTierTest, ProbeStatusesAndHeaders) {
  struct Row {
    const char* name;
    int status;
    bool headers;
    const char* error;  // empty: success
  };
  // Of these statuses, just 401 and 403 fail the probe; a 429 or 503 still counts as an answer.
  // Limits are stored even when the key is refused, as the 401 row shows.
  const Row rows[] = {
      {"200 with limits", 200, true, ""},
      {"200 without limits", 200, false, ""},
      {"429 with limits", 429, true, ""},
      {"503 without limits", 503, false, ""},
      {"401 with limits", 401, true, "Groq refused this key (401)."},
      {"403 without limits", 403, false, "Groq refused this key (403)."},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new model per row, so a record found under it with an older stamp must come from an
    // earlier row.
    const std::string model = "model-" + std::to_string(n++);
    FakeResponse response = FakeResponse::Text(row.status, "{\"error\":\"x\"}");
    if (row.headers) response.headers = LimitHeaders("45000", "1000");
    server_.Enqueue(response);
    // Without this step, earlier records would carry the same second as this probe, and the
    // checkedAt comparisons could not tell a new record from one standing in.
    program_.clock().Advance(std::chrono::seconds(5));
    const Result<void> probed = Probe("groq", model);
    if (*row.error == '\0') {
      EXPECT_TRUE(probed) << probed.error().message;
    } else {
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error().message, row.error);
    }
    const std::optional<KeyLimits> stored = table_.Load("groq", model, kKey, Now());
    if (row.headers) {
      ASSERT_TRUE(stored);
      // The record is of this model, stamped now.
      EXPECT_EQ(stored->checkedAt, Now());
      EXPECT_EQ(stored->tpm, 45000u);
      EXPECT_EQ(stored->rpd, 1000u);
    } else if (stored) {
      EXPECT_LT(stored->checkedAt, Now());  // another model's record standing in
    }
  }
}

TEST_F(KeyTierTest, ProbeNeverReadsALargeBody) {
  // The body is 4 GiB long. The bound of 64 MiB below leaves room for what the server pushes out
  // before it notices that the client has gone, while still ruling out a full read.
  FakeResponse big = FakeResponse::Stream(std::uint64_t{1} << 32);
  big.headers = LimitHeaders("6000", "14400");
  server_.Enqueue(big);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Probe("groq", "m"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_LT(server_.BytesStreamed(), std::uint64_t{64} << 20);
  EXPECT_EQ(table_.Load("groq", "m", kKey, Now())->tpm, 6000u);
}

TEST_F(KeyTierTest, ProbeFailuresBeforeAnyAnswer) {
  EXPECT_EQ(Probe("gemini-x", "m").error().message, "unknown LLM provider: gemini-x");
  EXPECT_EQ(Probe("deepseek", "m").error().message, "DEEPSEEK_API_KEY is not set — add it in Settings");

  // A key that would end its header line is refused before anything is sent,
  // and no sentence holds it.
  const std::string bad = "gsk-secret\r\nX-Evil: 1";
  ASSERT_TRUE(program_.keys().Set("GROQ_API_KEY", bad));
  const Result<void> probed = Probe("groq", "m");
  ASSERT_FALSE(probed);
  EXPECT_TRUE(probed.error().message.starts_with("request to Groq failed: ")) << probed.error().message;
  EXPECT_EQ(probed.error().message.find("gsk-secret"), std::string::npos);
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Nothing listening.
  ASSERT_TRUE(program_.keys().Set("GROQ_API_KEY", kKey));
  // Stopped last, because the zero request count above means something only while the server could
  // have been reached.
  server_.Stop();
  const Result<void> down = Probe("groq", "m");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("request to Groq failed: ")) << down.error().message;
}

}  // namespace
}  // namespace rb
