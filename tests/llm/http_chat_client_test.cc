/*
 * Drives HttpChatClient against loopback servers and checks the requests it sends, the replies and
 * errors it makes of the answers, and its retries, learned key limits and trace lines. The fixture
 * points the program's openai address at a fake server; a test queues answers, calls Run, then
 * looks at the result and the recorded requests. Waits go to a virtual clock that lists them, so
 * five minutes of retrying take no real time and can be checked wait by wait. Errors are compared
 * by message and by the marks final and too_large. Tests that need other keys, tracing or an empty
 * list of waits build a program of their own.
 */
#include "llm/http_chat_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http_peer.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

using std::chrono::seconds;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::TempDir;
using testing::TestProgram;
using testing::TestProgramOptions;

// Has more than the eight characters a secret needs to be redacted, which the tests looking for
// [redacted] rely on.
constexpr const char* kKey = "sk-test-0123456789";

// An answer in the chat completions form. The three token counts differ, so a reply that mixes up
// the fields is caught. A finish of "length" makes the reply count as cut off.
std::string Answer(const Json& content, const char* finish = "stop") {
  Json body = {
      {"choices",
       Json::array({Json{{"message", Json{{"content", content}}}, {"finish_reason", finish}}})},
      {"usage", Json{{"prompt_tokens", 12},
                     {"completion_tokens", 3},
                     {"prompt_tokens_details", Json{{"cached_tokens", 4}}}}}};
  return WriteJsonCompact(body);
}

// Also wraps bodies that are no usable answer, since a status of 200 alone does not make a reply.
FakeResponse Ok(const std::string& body) {
  FakeResponse response = FakeResponse::Text(200, body);
  response.headers = {{"Content-Type", "application/json"}};
  return response;
}

// Tests compare whole request bodies with these messages and numbers in them, so a change of a
// default here must be made in those strings too.
ChatRequest Request(std::string provider = "openai", std::string model = "gpt-4o") {
  ChatRequest request;
  request.provider = std::move(provider);
  request.model = std::move(model);
  request.messages = {{"system", "Answer in JSON."}, {"user", "Say hi."}};
  request.temperature = 0.6f;
  request.max_tokens = 800;
  return request;
}

// The program with an OpenAI key, OpenAI at a loopback fake, a virtual clock
// and a key-limits table of its own.
class ChatClientTest : public ::testing::Test {
 protected:
  // The service address is set in the body and not in the initializer list, because it needs both
  // the finished program_ and the running server_.
  explicit ChatClientTest(std::map<std::string, std::string, std::less<>> keys = {{"OPENAI_API_KEY",
                                                                                   kKey}})
      : program_(Options(std::move(keys))),
        limits_([this] { return dir_ / "key_limits.json"; }),
        client_(program_.app(), &limits_) {
    program_.SetServiceBase("openai", server_.Url());
  }

  // Static, because the constructor calls it before program_ exists. Tests also use it to set up
  // further programs.
  static TestProgramOptions Options(std::map<std::string, std::string, std::less<>> keys) {
    TestProgramOptions options;
    options.keys = std::move(keys);
    return options;
  }

  // Uses a token that is never cancelled; the test of stopping calls Complete itself with its own
  // token.
  ChatResult<ChatReply> Run(const ChatRequest& request = Request()) {
    return client_.Complete(request, CancelToken::Never());
  }

  // The order of these members matters, as they are built from top to bottom and destroyed in
  // reverse. client_ takes program_.app() and a pointer to limits_, so both must come before it,
  // and limits_ finds its file through dir_.
  FakeHttpServer server_;
  TestProgram program_;
  TempDir dir_;
  KeyLimitsTable limits_;
  HttpChatClient client_;
};

TEST_F(ChatClientTest, SuccessSendsTheRequestAndReadsTheAnswer) {
  server_.Enqueue(Ok(Answer("{\"a\":1}")));
  auto reply = Run();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->content, "{\"a\":1}");
  EXPECT_FALSE(reply->cut_off);
  EXPECT_EQ(reply->prompt_tokens, 12u);
  EXPECT_EQ(reply->cached_tokens, 4u);
  EXPECT_EQ(reply->completion_tokens, 3u);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(*requests[0].Header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(*requests[0].Header("content-type"), "application/json");
  EXPECT_EQ(requests[0].Header("user-agent"), nullptr);
  // The body is compared as one string, so the order of the members counts as well as their
  // values. The temperature is a float written as a double, hence the long digits for 0.6.
  EXPECT_EQ(requests[0].body,
            "{\"model\":\"gpt-4o\",\"response_format\":{\"type\":\"json_object\"},\"messages\":["
            "{\"role\":\"system\",\"content\":\"Answer in JSON.\"},{\"role\":\"user\",\"content\":"
            "\"Say hi.\"}],\"temperature\":0.6000000238418579,\"max_tokens\":800}");
}

// Checks three choices made from the model name: the name of the token limit, whether a
// temperature is sent, and the reasoning effort. Model names are matched without regard to case,
// as GPT-5-mini and Qwen3-32B show.
TEST_F(ChatClientTest, BodyPerModelFamily) {
  struct Row {
    const char* model;
    float temperature;
    std::uint32_t max_tokens;
    std::string tail;  // the body after "messages"
  };
  // Reasoning models get 1024 tokens on top of the limit asked for, so 800 becomes 1824, while
  // llama keeps 800. The o3, o4 and GPT-5 rows use max_completion_tokens and send no temperature.
  // For o3 the sum 4294967295 + 1024 = 4294968319 no longer fits 32 bits, so it must be taken in a
  // wider type. A NaN or infinite temperature is written as null.
  const std::vector<Row> rows = {
      {"o4-luna", 0.6f, 800, R"("max_completion_tokens":1824,"reasoning_effort":"low"})"},
      {"GPT-5-mini", 0.6f, 800, R"("max_completion_tokens":1824,"reasoning_effort":"low"})"},
      {"gemini-3.5-flash", 0.6f, 800,
       R"("temperature":0.6000000238418579,"max_tokens":1824,"reasoning_effort":"low"})"},
      {"deepseek-r1-lite", 0.7f, 800,
       R"("temperature":0.699999988079071,"max_tokens":1824,"reasoning_effort":"none"})"},
      {"deepseek-flash", 0.6f, 800,
       R"("temperature":0.6000000238418579,"max_tokens":1824,"reasoning_effort":"none"})"},
      {"qwen/qwen3.8-27b", 0.6f, 800,
       R"("temperature":0.6000000238418579,"max_tokens":1824,"reasoning_effort":"none"})"},
      {"Qwen3-32B", 0.6f, 800,
       R"("temperature":0.6000000238418579,"max_tokens":1824,"reasoning_effort":"none"})"},
      {"llama-3.3-70b", 0.6f, 800, R"("temperature":0.6000000238418579,"max_tokens":800})"},
      {"openai/gpt-oss-test", 0.6f, 800,
       R"("temperature":0.6000000238418579,"max_tokens":1824,"reasoning_effort":"low"})"},
      {"o3", 0.5f, 4294967295u, R"("max_completion_tokens":4294968319,"reasoning_effort":"low"})"},
      {"llama-3.3-70b", std::numeric_limits<float>::quiet_NaN(), 1,
       R"("temperature":null,"max_tokens":1})"},
      {"llama-3.3-70b", std::numeric_limits<float>::infinity(), 1,
       R"("temperature":null,"max_tokens":1})"},
      // A name that only looks like a family's is not one of it.
      {"o\xe2\x80\x8b"
       "1",
       1.0f, 5, R"("temperature":1.0,"max_tokens":5})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    server_.Enqueue(Ok(Answer("{}")));
    ChatRequest request = Request("openai", row.model);
    request.messages = {{"user", "x"}};
    request.temperature = row.temperature;
    request.max_tokens = row.max_tokens;
    ASSERT_TRUE(Run(request).has_value());
    const std::string head = std::string("{\"model\":") + WriteJsonCompact(Json(row.model)) +
                             ",\"response_format\":{\"type\":\"json_object\"},\"messages\":[{"
                             "\"role\":\"user\",\"content\":\"x\"}],";
    // One server serves all the rows, so the last recorded request is the one for this row.
    EXPECT_EQ(server_.Requests().back().body, head + row.tail);
  }
}

// One case of the table below: the answers to queue and what must become of them.
struct FailureRow {
  const char* name;
  std::vector<FakeResponse> answers;
  // Empty when the row must end in a reply; the two marks are then not looked at.
  std::string message;
  bool final;
  bool too_large;
  // The number of tries the server must have seen; 1 shows that the answer was not retried.
  std::size_t requests;
};

// Takes the answer by value and hands it back, so calls can be nested to add several headers.
FakeResponse WithHeader(FakeResponse response, std::string name, std::string value) {
  response.headers.emplace_back(std::move(name), std::move(value));
  return response;
}

// Statuses 400, 401 and 413 end the call after one request, as does a 200 that has no content or
// cannot be read. A 408 or 500 is tried again, unless its body says that the account has no
// credit.
TEST_F(ChatClientTest, AnswersAndTheirMarks) {
  const std::string long_body(1000, 'x');
  // The é takes bytes 300 and 301, so a cut at 300 bytes would split it. The snippet must then end
  // after the 299 letters.
  const std::string multibyte_body = std::string(299, 'a') + "\xc3\xa9" + std::string(50, 'b');
  // The no-credit texts are found regardless of case and win over the status, so even a 500 ends
  // at once with final set. A Retry-After of 120 s is also final without a single wait. too_large
  // is set only when a 413 mentions rate_limit_exceeded; the limit goes into the sentence if the
  // body names one, and the sentence does without it otherwise.
  const std::vector<FailureRow> rows = {
      {"no choices", {Ok(R"({"choices":[]})")}, "openai returned no content", false, false, 1},
      {"null content",
       {Ok(R"({"choices":[{"message":{"content":null}}]})")},
       "openai returned no content",
       false,
       false,
       1},
      {"absent content",
       {Ok(R"({"choices":[{"message":{}}]})")},
       "openai returned no content",
       false,
       false,
       1},
      {"not an answer",
       {Ok("<html>")},
       "unexpected openai response: expected value at line 1 column 1",
       false,
       false,
       1},
      {"choices missing",
       {Ok(R"({"id":1})")},
       "unexpected openai response: missing field `choices`",
       false,
       false,
       1},
      {"plain refusal",
       {FakeResponse::Text(400, "bad  request\n here")},
       "openai returned 400: bad  request\n here",
       false,
       false,
       1},
      {"long refusal cut at 300 bytes",
       {FakeResponse::Text(400, long_body)},
       "openai returned 400: " + std::string(300, 'x') + "…",
       false,
       false,
       1},
      {"cut moves back to a character start",
       {FakeResponse::Text(400, multibyte_body)},
       "openai returned 400: " + std::string(299, 'a') + "…",
       false,
       false,
       1},
      {"401 is not retried",
       {FakeResponse::Text(401, "no")},
       "openai returned 401: no",
       false,
       false,
       1},
      {"no credit on a 429",
       {FakeResponse::Text(429, "You have InSufficient Balance")},
       "OpenAI says this key has no credit left. Add credit to the account, or switch to another "
       "provider in Settings.",
       true,
       false,
       1},
      {"no credit on a 500",
       {FakeResponse::Text(500, "{\"code\":\"insufficient_quota\"}")},
       "OpenAI says this key has no credit left. Add credit to the account, or switch to another "
       "provider in Settings.",
       true,
       false,
       1},
      {"a long Retry-After gives up at once",
       {WithHeader(FakeResponse::Text(429, "slow"), "Retry-After", "120")},
       "OpenAI's rate limit is spent: it asked to be left alone for 2m 0s, which is a daily "
       "allowance rather than a short burst. Wait it out, or switch to another provider in "
       "Settings.",
       true,
       false,
       1},
      {"413 without rate_limit_exceeded",
       {FakeResponse::Text(413, "too big")},
       "openai returned 413: too big",
       false,
       false,
       1},
      {"413 naming a limit",
       {FakeResponse::Text(413, "rate_limit_exceeded: Limit 6000, Requested 9000")},
       "This request is larger than your OpenAI plan allows per minute (6000 tokens). It will be "
       "sent in smaller pieces.",
       false,
       true,
       1},
      {"413 naming no limit",
       {FakeResponse::Text(413, "{\"code\":\"rate_limit_exceeded\"}")},
       "This request is larger than your OpenAI plan allows per minute. It will be sent in smaller "
       "pieces.",
       false,
       true,
       1},
      {"a 500 then success",
       {FakeResponse::Text(500, "oops"), Ok(Answer("fine"))},
       "",
       false,
       false,
       2},
      {"a 408 then success",
       {FakeResponse::Text(408, "slow"), Ok(Answer("fine"))},
       "",
       false,
       false,
       2},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server for each row starts the request count at zero and leaves no unused answers from
    // the row before.
    FakeHttpServer server;
    program_.SetServiceBase("openai", server.Url());
    for (const FakeResponse& answer : row.answers) server.Enqueue(answer);
    auto reply = Run();
    // Checked ahead of the branch below, so the count is tested for rows that succeed as well as
    // for rows that fail.
    EXPECT_EQ(server.RequestCount(), row.requests);
    if (row.message.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      continue;
    }
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, row.message);
    EXPECT_EQ(reply.error().final, row.final);
    EXPECT_EQ(reply.error().too_large, row.too_large);
  }
}

// Nulls and unknown members do not spoil an answer: a null usage or a null count reads as 0, and a
// null finish_reason is not a cut. Empty content is a valid reply, whereas null content is an
// error in the table above. The three answers are queued first and used up in this order by the
// three calls.
TEST_F(ChatClientTest, RepliesReadTolerantly) {
  server_.Enqueue(
      Ok(R"(  {"choices":[{"message":{"content":""},"finish_reason":null}],"usage":null,"x":1}
)"));
  server_.Enqueue(Ok(Answer("partial", "length")));
  server_.Enqueue(
      Ok(R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":null}})"));
  auto empty = Run();
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(empty->prompt_tokens + empty->cached_tokens + empty->completion_tokens, 0u);
  auto cut = Run();
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->cut_off);
  auto nulls = Run();
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message;
  EXPECT_EQ(nulls->prompt_tokens, 0u);
}

// Checks how long the client goes on when the refusal never changes, and that the wait asked for
// by the service replaces the usual 5 s.
TEST_F(ChatClientTest, RetryCountsAndWaits) {
  struct Row {
    const char* name;
    FakeResponse answer;
    std::size_t requests;
    seconds each_wait;
    std::string message;
  };
  // The waits together may reach 300 s but not pass it. At 5 s that is 60 waits and 61 requests;
  // at 7 s it is 42 waits, or 294 s, because one more would make 301; at 20 s it is 15 waits. A
  // wait of 250 ms counts as a full second, which caps the tries at 301 instead of letting them
  // run four times as often.
  const std::vector<Row> rows = {
      {"steady 500", FakeResponse::Text(500, "down"), 61, seconds(5),
       "OpenAI kept answering 500 — it was still failing after 300s of retrying."},
      {"Retry-After 7", WithHeader(FakeResponse::Text(429, "wait"), "Retry-After", "7"), 43,
       seconds(7),
       "OpenAI is rate limiting this key: still refusing after 294s of waiting and retrying. Give "
       "it a few minutes, or switch to another provider in Settings."},
      {"body asks for 20 s", FakeResponse::Text(429, "Please try again in 20s."), 16, seconds(20),
       "OpenAI is rate limiting this key: still refusing after 300s of waiting and retrying. Give "
       "it a few minutes, or switch to another provider in Settings."},
      {"a sub-second wait counts as one second", FakeResponse::Text(503, "try again in 250ms"), 301,
       seconds(1), "OpenAI kept answering 503 — it was still failing after 300s of retrying."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHttpServer server;
    // The route holds a reference to row, which stays valid because the server is destroyed in the
    // same pass of the loop.
    server.Route("/v1/chat/completions",
                 [&row](const testing::RecordedRequest&) { return row.answer; });
    // The program is new for each row, so its clock lists this row's waits and no others.
    TestProgram program(Options({{"OPENAI_API_KEY", kKey}}));
    program.SetServiceBase("openai", server.Url());
    HttpChatClient client(program.app(), &limits_);
    auto reply = client.Complete(Request(), CancelToken::Never());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, row.message);
    EXPECT_TRUE(reply.error().final);
    EXPECT_FALSE(reply.error().too_large);
    EXPECT_EQ(server.RequestCount(), row.requests);
    const auto sleeps = program.clock().Sleeps();
    // One wait fewer than requests: the client does not wait after the last try.
    EXPECT_EQ(sleeps.size(), row.requests - 1);
    for (const auto& sleep : sleeps) EXPECT_EQ(sleep, row.each_wait);
  }
}

TEST_F(ChatClientTest, SendFailuresAreRetriedEveryFiveSeconds) {
  FakeHttpServer gone;
  // The address is read while the server still runs. After Stop nothing listens there, so each try
  // fails to connect.
  const std::string origin = gone.Url();
  gone.Stop();
  program_.SetServiceBase("openai", origin);
  auto reply = Run();
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().message.starts_with("request to openai failed: "))
      << reply.error().message;
  // Running out of retries on a failed connection is not final, whereas running out on refusals by
  // the service is.
  EXPECT_FALSE(reply.error().final);
  EXPECT_FALSE(reply.error().too_large);
  const auto sleeps = program_.clock().Sleeps();
  // 60 waits of 5 s use up the 300 s, the same budget as for a steady 500.
  EXPECT_EQ(sleeps.size(), 60u);
  for (const auto& sleep : sleeps) EXPECT_EQ(sleep, seconds(5));
}

// The head came, then the body broke off: no retry.
TEST_F(ChatClientTest, BrokenBodyIsAReadFailure) {
  // The head promises 100 bytes but only six follow before the connection ends.
  testing::RawHttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"choi");
  ASSERT_TRUE(peer.listening());
  program_.SetServiceBase("openai", peer.Url());
  auto reply = Run();
  peer.Request();
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().message.starts_with("failed to read response: "))
      << reply.error().message;
  EXPECT_FALSE(reply.error().final);
  // An empty list of waits shows that the client did not go on to a second try.
  EXPECT_TRUE(program_.clock().Sleeps().empty());
}

TEST_F(ChatClientTest, StopEndsATransferAtOnce) {
  FakeResponse slow = Ok(Answer("late"));
  // Far longer than the 5 s allowed below, so the test can pass only if the transfer is broken off
  // and not waited for.
  slow.delay = std::chrono::milliseconds(20000);
  server_.Enqueue(slow);
  CancelToken stop;
  // Stopped once the request has reached the service.
  std::thread stopper([this, stop] {
    while (server_.RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The thread cancels its own copy of the token, so this works through state that the copies
    // share.
    stop.Cancel();
  });
  // Measured on the real clock, because the transfer runs in real time and the virtual clock sees
  // only the client's waits.
  const auto started = std::chrono::steady_clock::now();
  auto reply = client_.Complete(Request(), stop);
  // The join has to come before the first ASSERT: a failed ASSERT returns from the test, and
  // destroying a thread that can still be joined ends the whole process.
  stopper.join();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message, "cancelled");
  EXPECT_FALSE(reply.error().final);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  server_.Stop();
}

// Provider names are matched exactly, so "OpenAI" is unknown although "openai" works.
TEST_F(ChatClientTest, ProviderAndKeyResolution) {
  auto unknown = Run(Request("OpenAI"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown LLM provider: OpenAI");

  // Must run before the loop below, which stores a groq key. The missing key is reported without
  // sending a request, and the message names the setting to fill in.
  auto no_key = Run(Request("groq", "llama-3.3-70b"));
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().message, "GROQ_API_KEY is not set — add it in Settings");
  EXPECT_FALSE(no_key.error().final);
  EXPECT_EQ(server_.RequestCount(), 0u);

  struct Row {
    const char* provider;
    const char* key_name;
    const char* path;
  };
  // The paths differ per provider even though only the base address is replaced, so the path is
  // not part of that base.
  const std::vector<Row> rows = {
      {"groq", "GROQ_API_KEY", "/openai/v1/chat/completions"},
      {"gemini", "GEMINI_API_KEY", "/v1beta/openai/chat/completions"},
      {"deepseek", "DEEPSEEK_API_KEY", "/chat/completions"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.provider);
    FakeHttpServer server;
    server.Enqueue(Ok(Answer("{}")));
    // The key is set after the client was built and is still used, so the client looks it up at
    // the time of the call.
    ASSERT_TRUE(program_.keys().Set(row.key_name, "k-" + std::string(row.provider)).has_value());
    program_.SetServiceBase(row.provider, server.Url());
    ASSERT_TRUE(Run(Request(row.provider, "m")).has_value());
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].path, row.path);
    EXPECT_EQ(*server.Requests()[0].Header("authorization"),
              "Bearer k-" + std::string(row.provider));
  }
}

// Ollama takes its address from the keys and needs no key of its own: a missing or blank one sends
// no Authorization header instead of failing the call.
TEST_F(ChatClientTest, OllamaAddressAndOptionalKey) {
  struct Row {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> authorization;
  };
  const std::vector<Row> rows = {
      {"no key", std::nullopt, std::nullopt},
      {"blank key", " \n", std::nullopt},
      {"padded key is trimmed", "  ol-key\n", "Bearer ol-key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHttpServer server;
    server.Enqueue(Ok(Answer("{}")));
    // The two slashes at the end must be dropped, or the path checked below would begin with extra
    // ones.
    std::map<std::string, std::string, std::less<>> keys = {{"OLLAMA_URL", server.Url() + "//"}};
    if (row.key) keys["OLLAMA_API_KEY"] = *row.key;
    TestProgram program(Options(keys));
    HttpChatClient client(program.app(), &limits_);
    ASSERT_TRUE(client.Complete(Request("ollama", "llama3"), CancelToken::Never()).has_value());
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].path, "/v1/chat/completions");
    // The recorded requests are answered by value: keep them while the header is read.
    const auto requests = server.Requests();
    const std::string* sent = requests[0].Header("authorization");
    // Turns the pointer into an optional, so one comparison covers both a missing header and a
    // header with the wrong value.
    EXPECT_EQ(sent ? std::optional<std::string>(*sent) : std::nullopt, row.authorization);
  }
}

// Rate limit headers are stored even when the answer is a refusal, here a 400. Only what the
// headers state is filled in: 6000 tokens as the limit and 99 requests left, with the other two
// numbers unset and the time of the answer as the record's age mark.
TEST_F(ChatClientTest, LimitsAreLearnedFromEveryAnswer) {
  const std::uint64_t now = program_.clock().UnixSecs();
  server_.Enqueue(
      WithHeader(WithHeader(FakeResponse::Text(400, "no"), "x-ratelimit-limit-tokens", "6000"),
                 "x-ratelimit-remaining-requests", "99"));
  ASSERT_FALSE(Run().has_value());
  EXPECT_EQ(limits_.Load("openai", "gpt-4o", kKey, now),
            (KeyLimits{6000, std::nullopt, std::nullopt, 99, now}));
}

// Without a record for the model itself, the client falls back on one for another model with the
// same provider and key, and writes the merged result under the model asked for.
TEST_F(ChatClientTest, TooLargeRecordsKeepTheLoadedLimits) {
  const std::uint64_t now = program_.clock().UnixSecs();
  struct Row {
    const char* name;
    std::optional<KeyLimits> stored;  // under another model
    std::string body;
    KeyLimits want;
  };
  // The tpm is chosen in steps. A limit in the body is taken, as with 6000, but 50000 is past
  // 30000 and is stored as 8000. With no number in the body the loaded tpm stays, and with no
  // loaded record either it is 8000. A record 60 s old is loaded, one of 90000 s, which is 25
  // hours, is not. The stored time becomes now in each case.
  const std::vector<Row> rows = {
      {"limit in the body", KeyLimits{9000, 500, 10, 20, now - 60},
       "rate_limit_exceeded Limit 6000", KeyLimits{6000, 500, 10, 20, now}},
      {"limit past 30000 stores 8000", std::nullopt, "rate_limit_exceeded Limit 50000",
       KeyLimits{8000, std::nullopt, std::nullopt, std::nullopt, now}},
      {"no number keeps the stored tpm", KeyLimits{7000, 1, 2, 3, now - 60}, "rate_limit_exceeded",
       KeyLimits{7000, 1, 2, 3, now}},
      {"no number and no record", std::nullopt, "rate_limit_exceeded",
       KeyLimits{8000, std::nullopt, std::nullopt, std::nullopt, now}},
      {"a stale record is not loaded", KeyLimits{7000, 1, 2, 3, now - 90000}, "rate_limit_exceeded",
       KeyLimits{8000, std::nullopt, std::nullopt, std::nullopt, now}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own folder, or the record written by one row would be loaded as the other
    // model's limits in the next.
    TempDir dir;
    KeyLimitsTable limits([&] { return dir / "key_limits.json"; });
    if (row.stored) limits.Store("openai", "other-model", kKey, *row.stored);
    HttpChatClient client(program_.app(), &limits);
    server_.Enqueue(FakeResponse::Text(413, row.body));
    auto reply = client.Complete(Request(), CancelToken::Never());
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().too_large);
    EXPECT_EQ(limits.Load("openai", "gpt-4o", kKey, now), row.want);
  }
}

// A pasted key ending in a line break never reaches a header line.
TEST_F(ChatClientTest, KeyWithLineBreakFailsAtOnce) {
  // An OpenAI key is used as it was stored, while an Ollama key is trimmed first, so here the line
  // break reaches the check of the header.
  ASSERT_TRUE(program_.keys().Set("OPENAI_API_KEY", std::string(kKey) + "\n").has_value());
  auto reply = Run();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message,
            "request to openai failed: the Authorization header holds a control character");
  EXPECT_FALSE(reply.error().final);
  EXPECT_FALSE(reply.error().too_large);
  EXPECT_EQ(server_.RequestCount(), 0u);
  // Other failures to send are retried for 300 s; this one cannot get better by waiting, so there
  // must be no wait at all.
  EXPECT_TRUE(program_.clock().Sleeps().empty());
}

// Tracing writes a line for each try, and for a refused one a second line with the service's
// words. With tracing off, stderr must stay empty.
TEST_F(ChatClientTest, AttemptAndRefusalLinesWithoutTheKey) {
  struct Row {
    const char* name;
    bool trace;
    bool written;
  };
  const std::vector<Row> rows = {
      {"tracing on", true, true},
      {"tracing off", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHttpServer server;
    // The refusal holds the key and a run of line breaks and blanks. The trace line must show the
    // key as [redacted] and the run as one blank, which keeps it on a single line.
    server.Enqueue(FakeResponse::Text(500, std::string("bad key ") + kKey + "\n\n  again"));
    server.Enqueue(Ok(Answer("{}")));
    TestProgramOptions options = Options({{"OPENAI_API_KEY", kKey}});
    // The flag belongs to the options the program is built from, so each row needs a program of
    // its own.
    options.environment.trace = row.trace;
    TestProgram program(std::move(options));
    program.SetServiceBase("openai", server.Url());
    HttpChatClient client(program.app(), &limits_);
    ::testing::internal::CaptureStderr();
    auto reply = client.Complete(Request(), CancelToken::Never());
    // Fetched before the first ASSERT, so the capture has ended even if that one fails and leaves
    // the test.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply.has_value());
    if (!row.written) {
      EXPECT_EQ(err, "");
      continue;
    }
    // The times come from the virtual clock, which makes the exact text possible: the first try
    // takes 0.0 s, then a wait of 5 s puts the second at 5.0 s. Its token counts are the 12 and 3
    // of Answer.
    EXPECT_EQ(err,
              "llm openai gpt-4o: 0.0 s, try 1, status 500, waited 0.0 s\n"
              "llm openai gpt-4o: refused: bad key [redacted] again\n"
              "llm openai gpt-4o: 5.0 s, try 2, status 200, waited 5.0 s, 12 in / 3 out tokens\n");
  }
}

// The message sent back to the caller passes on the service's words, so the key must be taken out
// there too and not just in the trace.
TEST_F(ChatClientTest, QuotedKeyIsRedactedFromTheSentence) {
  server_.Enqueue(FakeResponse::Text(401, std::string("Incorrect API key provided: ") + kKey));
  auto reply = Run();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message, "openai returned 401: Incorrect API key provided: [redacted]");
}

// The number must follow "Limit" with a capital L and exactly one blank, and the first match
// counts, so "x Limit 12 y Limit 13" gives 12. The result has to fit 32 bits: 4294967295 is taken,
// while 4294967296 gives none and does not wrap round to 0.
TEST(ChatHelpersTest, TokenLimitInBody) {
  struct Row {
    const char* body;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Row> rows = {
      {"Limit 6000, Requested 9000", 6000},
      {"x Limit 12 y Limit 13", 12},
      {"Limit x", std::nullopt},
      {"limit 5", std::nullopt},
      {"Limit 4294967296", std::nullopt},
      {"Limit 4294967295", 4294967295u},
      {"Limit  5", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(token_limit_in_body(row.body), row.want);
  }
}

// Ollama is not in the provider table, so find_llm_provider gives nothing and its label is simply
// the name passed in. Provider names are case-sensitive here, but the model names in the family
// checks are not.
TEST(ChatHelpersTest, ProviderTableAndLabels) {
  EXPECT_EQ(find_llm_provider("groq")->key_name, "GROQ_API_KEY");
  EXPECT_FALSE(find_llm_provider("ollama"));
  EXPECT_FALSE(find_llm_provider("Groq"));
  EXPECT_EQ(llm_provider_label("deepseek"), "DeepSeek");
  EXPECT_EQ(llm_provider_label("ollama"), "ollama");
  EXPECT_TRUE(uses_max_completion_tokens("O1-preview"));
  EXPECT_FALSE(uses_max_completion_tokens("gpt-4o"));
  EXPECT_TRUE(is_reasoning_model("Gemini-2.0"));
  EXPECT_FALSE(is_reasoning_model("llama-3.3-70b"));
  // Exactly 300 bytes is still within the limit, so the text comes back whole and without the
  // ellipsis.
  EXPECT_EQ(error_body_snippet(std::string(300, 'a')), std::string(300, 'a'));
}

}  // namespace
}  // namespace rb
