// llm_key_plan and llm_director_plan from outside, through reelbinder-invoke
// with a key file and the providers moved to a loopback fake.
#include <gtest/gtest.h>

#include <string>

#include "llm/key_limits.h"
#include "story/story_invoke.h"
#include "support/fake_http_server.h"

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ReadFile;
using testing::StoryInvokeTest;

// Compared as text, so field order and the explicit nulls are part of what the command must print.
const std::string kUnknown = R"({"tier":"unknown","tpm":null,"rpd":null,"checkedAt":null})";

// Each call runs the command as its own process, so what one call leaves for the next, such as
// stored limits, has to pass through files. The server lives in the test and keeps its queue and
// request count across those runs.
class PlanInvokeTest : public StoryInvokeTest {
 protected:
  std::vector<std::string> Bases() const {
    return {"groq=" + server_.Url(), "openai=" + server_.Url(), "deepseek=" + server_.Url(),
            "gemini=" + server_.Url()};
  }
  ProcessOutcome KeyPlan(const Json& args) { return Run("llm_key_plan", args, Bases()); }

  FakeHttpServer server_;
};

// Puts limits on any status, since a refusal can carry them too. The daily limit is fixed at 1000,
// the rpd that the tests expect.
FakeResponse Limited(int status, std::string tpm) {
  FakeResponse response = FakeResponse::Text(status, "{}");
  response.headers = {{"x-ratelimit-limit-tokens", std::move(tpm)},
                      {"x-ratelimit-limit-requests", "1000"}};
  return response;
}

// Ollama and Gemini are pointed at the server and given an address or key, so a request to either
// would be counted; the zero at the end means that none was tried. Exit code 0 shows that asking
// for a probe is not an error for them.
TEST_F(PlanInvokeTest, ProvidersWithoutAProbeModelSendNothing) {
  Keys({{"GEMINI_API_KEY", "gm-key"}, {"OLLAMA_URL", server_.Url()}});
  struct Row {
    const char* name;
    Json args;
  };
  const Row rows[] = {
      {"ollama", {{"provider", "ollama"}, {"model", "llama3"}, {"probeNow", true}}},
      {"unknown id", {{"provider", "mistral"}, {"model", "m"}, {"probeNow", true}}},
      {"gemini", {{"provider", "gemini"}, {"model", "gemini-2.5"}, {"probeNow", true}}},
      {"gemini without model", {{"provider", "gemini"}, {"model", nullptr}, {"probeNow", true}}},
      {"blank model", {{"provider", "ollama"}, {"model", " \u2003"}, {"probeNow", true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessOutcome outcome = KeyPlan(row.args);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_text << outcome.stderr_text;
    EXPECT_EQ(outcome.stdout_text, kUnknown + "\n");
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(PlanInvokeTest, ProbeLearnsTheTier) {
  Keys({{"GROQ_API_KEY", "gsk-1"}});
  // Without probeNow nothing is sent and nothing is known.
  EXPECT_EQ(KeyPlan({{"provider", "groq"}, {"probeNow", false}}).stdout_text, kUnknown + "\n");
  EXPECT_EQ(server_.RequestCount(), 0u);

  // The 429 still teaches the limits: 30001 is one over the last free value, so the tier is paid.
  server_.Enqueue(Limited(429, "30001"));
  // A model of blanks counts as none given, and the command falls back to its own choice for the
  // provider, which the body check below names.
  const ProcessOutcome outcome = KeyPlan({{"provider", "groq"}, {"model", " "}, {"probeNow", true}});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stdout_text;
  const Json answer = ParseJson(outcome.stdout_text).value();
  EXPECT_EQ(answer["tier"], "paid");
  EXPECT_EQ(answer["tpm"], 30001);
  EXPECT_EQ(answer["rpd"], 1000);
  // The stamp comes from the other process's clock and cannot be predicted, so its type is all
  // that is checked.
  EXPECT_TRUE(answer["checkedAt"].is_number_unsigned());
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_NE(server_.Requests()[0].body.find(R"("model":"openai/gpt-oss-120b")"), std::string::npos);

  // A stored record of another model of the same key stands in.
  const ProcessOutcome other = KeyPlan({{"provider", "groq"}, {"model", "m2"}, {"probeNow", false}});
  EXPECT_NE(other.stdout_text.find(R"("tier":"paid","tpm":30001)"), std::string::npos);
}

TEST_F(PlanInvokeTest, RefusedKeyStoresLimitsThenFails) {
  Keys({{"OPENAI_API_KEY", "sk-1"}});
  server_.Enqueue(Limited(401, "30000"));
  // The limits are stored although the key is refused: this call fails with exit code 1 and a JSON
  // string on stdout, yet the next one, without a probe, finds tier free.
  const ProcessOutcome outcome = KeyPlan({{"provider", "openai"}, {"model", "gpt-4o"}, {"probeNow", true}});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.stdout_text, "\"OpenAI refused this key (401).\"\n");
  const ProcessOutcome after = KeyPlan({{"provider", "openai"}, {"model", "gpt-4o"}, {"probeNow", false}});
  EXPECT_NE(after.stdout_text.find(R"("tier":"free","tpm":30000,"rpd":1000)"), std::string::npos);
}

TEST_F(PlanInvokeTest, MissingKeyFailsOnlyWithProbeNow) {
  EXPECT_EQ(KeyPlan({{"provider", "deepseek"}, {"probeNow", false}}).stdout_text, kUnknown + "\n");
  const ProcessOutcome outcome = KeyPlan({{"provider", "deepseek"}, {"probeNow", true}});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.stdout_text, "\"DEEPSEEK_API_KEY is not set — add it in Settings\"\n");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(PlanInvokeTest, KeyWithALineBreakIsNeverSent) {
  Keys({{"GROQ_API_KEY", "gsk-secret\r\n"}});
  const ProcessOutcome outcome = KeyPlan({{"provider", "groq"}, {"model", "m"}, {"probeNow", true}});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(outcome.stdout_text.starts_with("\"request to Groq failed: ")) << outcome.stdout_text;
  EXPECT_EQ(outcome.stdout_text.find("gsk-secret"), std::string::npos);
  // Both streams are searched, because a key kept out of the answer could still show up in a
  // diagnostic message.
  EXPECT_EQ(outcome.stderr_text.find("gsk-secret"), std::string::npos);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// The fields are nested one level down because the command takes a single argument called query.
Json PlanQuery(bool probe) {
  return Json{{"query",
               {{"provider", "groq"},
                {"model", "llama-3.3-70b"},
                {"scenes", 120},
                {"chars", 96000},
                {"bible", true},
                {"probe", probe}}}};
}

TEST_F(PlanInvokeTest, DirectorPlanProbesOnlyWhenAskedAndUnknown) {
  Keys({{"GROQ_API_KEY", "gsk-1"}});
  ProcessOutcome outcome = Run("llm_director_plan", PlanQuery(false), Bases());
  // With 5 scenes a batch, 120 scenes make 24 batches, so 8 of the 32 calls are for other work. At
  // 6000 tokens a minute, further down, the batch falls to 1, and 141 calls are 120 batches and 21
  // more.
  EXPECT_EQ(outcome.stdout_text,
            R"({"tier":"unknown","tpm":null,"batch":5,"parallel":1,"calls":32,"countedTokens":155900})"
            "\n");
  EXPECT_EQ(server_.RequestCount(), 0u);

  // A failing probe is dropped.
  server_.Enqueue(FakeResponse::Text(401, "{}"));
  // No limits came with this refusal, so the tier stays unknown and the next run probes again. The
  // plan itself succeeds, unlike llm_key_plan on the same status.
  outcome = Run("llm_director_plan", PlanQuery(true), Bases());
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_NE(outcome.stdout_text.find(R"("tier":"unknown")"), std::string::npos);

  server_.Enqueue(Limited(200, "6000"));
  outcome = Run("llm_director_plan", PlanQuery(true), Bases());
  EXPECT_EQ(outcome.stdout_text,
            R"({"tier":"free","tpm":6000,"batch":1,"parallel":1,"calls":141,"countedTokens":239692})"
            "\n");
  ASSERT_EQ(server_.RequestCount(), 2u);
  // The query's own model is probed.
  EXPECT_NE(server_.Requests()[1].body.find(R"("model":"llama-3.3-70b")"), std::string::npos);
  // Known now: no further probe.
  Run("llm_director_plan", PlanQuery(true), Bases());
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(PlanInvokeTest, DirectorPlanRefusesMalformedQueries) {
  struct Row {
    const char* name;
    Json query;
    const char* want;
  };
  // Each row breaks one field and leaves out probe, which is optional and draws no complaint.
  // 4294967296 is 2^32, one more than a u32 holds. The message is printed inside a JSON string, so
  // the quotes around yes arrive escaped.
  const Row rows[] = {
      {"missing chars", {{"provider", "groq"}, {"model", "m"}, {"scenes", 1}, {"bible", false}},
       "missing field `chars`"},
      {"scenes too large",
       {{"provider", "groq"}, {"model", "m"}, {"scenes", 4294967296}, {"chars", 1}, {"bible", false}},
       "invalid value: integer `4294967296`, expected u32"},
      {"negative chars",
       {{"provider", "groq"}, {"model", "m"}, {"scenes", 1}, {"chars", -1}, {"bible", false}},
       "invalid value: integer `-1`, expected u64"},
      {"bible as text",
       {{"provider", "groq"}, {"model", "m"}, {"scenes", 1}, {"chars", 1}, {"bible", "yes"}},
       "invalid type: string \\\"yes\\\", expected a boolean"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessOutcome outcome = Run("llm_director_plan", Json{{"query", row.query}});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.stdout_text, std::string("\"invalid args `query` for command "
                                               "`llm_director_plan`: ") +
                                       row.want + "\"\n");
  }
  // Positional form, "probe" left to its default.
  const ProcessOutcome positional =
      Run("llm_director_plan", Json{{"query", Json::array({"ollama", "m", 0, 0, false})}});
  // An array is read in field order: provider, model, scenes, chars, bible. Zero scenes and zero
  // chars are accepted.
  EXPECT_EQ(positional.exit_code, 0) << positional.stdout_text;
}

}  // namespace
}  // namespace rb
