// The chat client from outside: reelbinder-invoke --chat, as a developer runs
// it, against a loopback Ollama named by the key file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "llm/key_limits.h"
#include "support/fake_http_server.h"
#include "support/invoke.h"
#include "support/temp_dir.h"

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Long enough to be redacted, so a search for it in the output or in the limits file shows whether
// it got out.
const std::string kOllamaKey = "ol-secret-key-42";

// The content is itself JSON text held in a string, so it comes out of the tool escaped a second
// time. The usage has no count of cached tokens, which the tool then reports as 0.
std::string OllamaAnswer(const std::string& content) {
  return WriteJsonCompact(
      Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})},
           {"usage", Json{{"prompt_tokens", 7}, {"completion_tokens", 2}}}});
}

// The request that goes on the command line after --chat. It names no server: the address comes
// from OLLAMA_URL in the key file.
std::string ChatJson(const std::string& model) {
  return WriteJsonCompact(
      Json{{"provider", "ollama"},
           {"model", model},
           {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
           {"temperature", 0.6},
           {"maxTokens", 100}});
}

// A clean HOME and data folder per test, and the key file the tool reads.
class ChatInvokeTest : public ::testing::Test {
 protected:
  // Call this before Chat or Invoke, which hand the path to the tool. The file is written per test
  // because the fake server's address is known only at run time.
  void Keys(const Json& keys) { WriteFile(dir_ / "keys.json", WriteJsonCompact(keys)); }

  // Appends --keys, then the extra flags, then --chat with its JSON. Each call runs a new process,
  // so whatever a second call knows from the first has gone through files in the test's folder.
  ProcessOutcome Chat(const std::string& model, std::vector<std::string> extra = {},
                      const std::vector<std::string>& environment = {}) {
    ProcessOptions options = testing::InvokeToolIn(dir_.path(), environment);
    options.args.insert(options.args.end(), {"--keys", (dir_ / "keys.json").string()});
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.args.push_back("--chat");
    options.args.push_back(ChatJson(model));
    auto outcome = RunProcess(std::move(options));
    EXPECT_TRUE(outcome.has_value());
    // If the process could not be run, the failure is already recorded, and an empty outcome lets
    // the caller go on without dereferencing nothing.
    return outcome ? *outcome : ProcessOutcome{};
  }

  std::filesystem::path KeyLimitsFile() {
    return dir_ / "data" / "app.reelbinder.desktop" / "key_limits.json";
  }

  TempDir dir_;
  FakeHttpServer server_;
};

TEST_F(ChatInvokeTest, OllamaWithoutAKeySendsNoAuthorization) {
  // The slash at the end of the address must not double up in the request path, which is checked
  // below.
  Keys({{"OLLAMA_URL", server_.Url() + "/"}});
  server_.Enqueue(FakeResponse::Text(200, OllamaAnswer("{\"ok\":true}")));
  const ProcessOutcome outcome = Chat("llama3");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  EXPECT_EQ(outcome.stdout_text,
            "{\"content\":\"{\\\"ok\\\":true}\",\"cutOff\":false,\"promptTokens\":7,"
            "\"cachedTokens\":0,\"completionTokens\":2}\n");
  ASSERT_EQ(server_.RequestCount(), 1u);
  const auto request = server_.Requests()[0];
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.Header("authorization"), nullptr);
  EXPECT_EQ(request.Header("user-agent"), nullptr);
  // The temperature is held as a float and written as a double, so 0.6 goes out with these digits.
  EXPECT_NE(request.body.find("\"temperature\":0.6000000238418579"), std::string::npos);
}

TEST_F(ChatInvokeTest, OllamaKeyIsTrimmedIntoTheBearer) {
  // The blank and the line break are what a pasted key may carry; neither may reach the header.
  Keys({{"OLLAMA_URL", server_.Url()}, {"OLLAMA_API_KEY", " " + kOllamaKey + "\n"}});
  server_.Enqueue(FakeResponse::Text(200, OllamaAnswer("{}")));
  EXPECT_EQ(Chat("llama3").exit_code, 0);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(*server_.Requests()[0].Header("authorization"), "Bearer " + kOllamaKey);
}

// Two processes ask for two models with the same key. The 413 for model-b names only the limit of
// 6000 tokens, so its record takes tpm from the body and the other three numbers from what the
// headers taught under model-a.
TEST_F(ChatInvokeTest, TooLargeKeepsTheLoadedRecordsOtherLimits) {
  Keys({{"OLLAMA_URL", server_.Url()}, {"OLLAMA_API_KEY", kOllamaKey}});
  FakeResponse limited = FakeResponse::Text(200, OllamaAnswer("{}"));
  limited.headers = {{"x-ratelimit-limit-requests", "1000"},
                     {"x-ratelimit-remaining-requests", "998"},
                     {"x-ratelimit-limit-tokens", "20000"},
                     {"x-ratelimit-remaining-tokens", "19000"}};
  server_.Enqueue(limited);
  // An ASSERT, because without the record stored by this run the checks on model-b mean nothing.
  ASSERT_EQ(Chat("model-a").exit_code, 0);
  server_.Enqueue(FakeResponse::Text(413, "{\"error\":\"rate_limit_exceeded: Limit 6000\"}"));
  const ProcessOutcome outcome = Chat("model-b");
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.stdout_text,
            "{\"message\":\"This request is larger than your ollama plan allows per minute (6000 "
            "tokens). It will be sent in smaller pieces.\",\"final\":false,\"tooLarge\":true}\n");
  const auto table = ReadKeyLimitsFile(ReadFile(KeyLimitsFile()));
  ASSERT_TRUE(table);
  const KeyLimits b = table->at(key_limits_id("ollama", "model-b", kOllamaKey));
  EXPECT_EQ(b.tpm, 6000u);
  EXPECT_EQ(b.rpd, 1000u);
  EXPECT_EQ(b.tpmLeft, 19000u);
  EXPECT_EQ(b.rpdLeft, 998u);
  // The record is found through an id made from provider, model and key, but the key text itself
  // must not stand in the file.
  EXPECT_EQ(ReadFile(KeyLimitsFile()).find(kOllamaKey), std::string::npos);
}

TEST_F(ChatInvokeTest, NoKeyTextInAnswersOrTraceLines) {
  Keys({{"OLLAMA_URL", server_.Url()}, {"OLLAMA_API_KEY", kOllamaKey}});
  // The 503 is retried and appears only in the trace, while the 403 ends the run and becomes the
  // message. So the key is quoted once on each of the two ways out.
  server_.Enqueue(FakeResponse::Text(503, "key " + kOllamaKey + " is busy"));
  server_.Enqueue(FakeResponse::Text(403, "{\"error\":\"bad key " + kOllamaKey + "\"}"));
  // Tracing is switched on so that there is a refusal line on stderr to search; --no-wait skips
  // the pause before the second try.
  const ProcessOutcome outcome = Chat("llama3", {"--no-wait"}, {"REELBINDER_TRACE=1"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.stdout_text,
            "{\"message\":\"ollama returned 403: {\\\"error\\\":\\\"bad key [redacted]\\\"}\","
            "\"final\":false,\"tooLarge\":false}\n");
  EXPECT_NE(outcome.stderr_text.find("llm ollama llama3: refused: key [redacted] is busy"),
            std::string::npos)
      << outcome.stderr_text;
  EXPECT_EQ(outcome.stderr_text.find(kOllamaKey), std::string::npos);
}

// The budget is 300 s and each wait counts as 5 s, so 60 waits and the first try make 61 requests.
// With --no-wait the waits are counted but not slept.
TEST_F(ChatInvokeTest, NoWaitCountsTheBudgetWithoutSleeping) {
  Keys({{"OLLAMA_URL", server_.Url()}});
  // A route answers however many requests arrive, so the number of tries is decided by the client
  // and not by a queue running dry.
  server_.Route("/v1/chat/completions",
                [](const testing::RecordedRequest&) { return FakeResponse::Text(500, "down"); });
  const ProcessOutcome outcome = Chat("llama3", {"--no-wait"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.stdout_text,
            "{\"message\":\"Ollama kept answering 500 — it was still failing after 300s of "
            "retrying.\",\"final\":true,\"tooLarge\":false}\n");
  EXPECT_EQ(server_.RequestCount(), 61u);
}

// Like Chat, but for a named command with its JSON argument. The key file lies directly in the
// test's folder, so its parent is the folder to run the tool in.
ProcessOutcome Invoke(const std::filesystem::path& keys, const std::string& name,
                      const std::string& args, const std::vector<std::string>& environment = {}) {
  ProcessOptions options = testing::InvokeToolIn(keys.parent_path(), environment);
  options.args.insert(options.args.end(), {"--keys", keys.string(), name, args});
  auto outcome = RunProcess(std::move(options));
  EXPECT_TRUE(outcome.has_value());
  return outcome ? *outcome : ProcessOutcome{};
}

// The local commands from outside: an empty key file, OLLAMA_URL from the
// environment.
TEST_F(ChatInvokeTest, ScriptReadAndModelListFromOutside) {
  Keys(Json::object());
  // The capital extension is accepted and the byte order mark is removed, but the CR LF line end
  // is kept as it is.
  WriteFile(dir_ / "script.TXT", "\xEF\xBB\xBFOnce.\r\n");
  const ProcessOutcome script = Invoke(dir_ / "keys.json", "script_read",
                                       WriteJsonCompact(Json{{"path", (dir_ / "script.TXT").string()}}));
  EXPECT_EQ(script.exit_code, 0) << script.stderr_text;
  EXPECT_EQ(script.stdout_text, "\"Once.\\r\\n\"\n");
  // This file is never created: the extension is refused, and reported, without the missing file
  // being noticed.
  const ProcessOutcome docx = Invoke(dir_ / "keys.json", "script_read",
                                     WriteJsonCompact(Json{{"path", (dir_ / "a.docx").string()}}));
  EXPECT_EQ(docx.exit_code, 1);
  EXPECT_EQ(docx.stdout_text,
            "\"unsupported script file type: .docx (expected txt, md, srt, text)\"\n");

  // The models are sent as b, a and expected as a, b, so the tool sorts them. A size of 1048576
  // bytes is shown as 1 MB, and a model without a size gets an empty description.
  server_.Enqueue(FakeResponse::Text(200, R"({"models":[{"name":"b","size":1048576},{"name":"a"}]})"));
  const ProcessOutcome models = Invoke(dir_ / "keys.json", "ollama_list_models", "{}",
                                        {"OLLAMA_URL=" + server_.Url() + "///"});
  EXPECT_EQ(models.exit_code, 0) << models.stderr_text;
  EXPECT_EQ(models.stdout_text,
            "[{\"id\":\"a\",\"label\":\"a\",\"description\":\"\"},{\"id\":\"b\",\"label\":\"b\","
            "\"description\":\"1 MB\"}]\n");
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].path, "/api/tags");
  EXPECT_EQ(server_.Requests()[0].Header("authorization"), nullptr);
  // Unlike the chat request, this one does carry a user-agent header.
  EXPECT_NE(server_.Requests()[0].Header("user-agent"), nullptr);
}

}  // namespace
}  // namespace rb
