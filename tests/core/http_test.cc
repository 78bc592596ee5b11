/*
 * Checks the libcurl client, the downloads and the size caps on both against servers on this
 * machine. Most tests queue scripted answers on a FakeHttpServer, send through a client from
 * MakeClient, and then look at both ends: what the caller got and what the server recorded. Error
 * texts are compared whole where the wording is fixed, and by their beginning where a library's
 * words follow. The tests that keep bodies in scratch files share one context and count its open
 * files, so each has to drop its files before the next one counts.
 */
#include "core/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "support/raw_http_peer.h"
#include "support/fake_http_server.h"
#include "support/open_files.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordedRequest;

// For the tests that are not about size, as each Send needs a cap. The name inside a cap is what a
// refusal begins with, as AnswerCapTest shows with "ollama: the answer is larger".
const AnswerCap kTestCap = JsonAnswerCap("test");

constexpr std::uint64_t kCap = kDownloadSizeCap;
// Spelled out and not built with DownloadTooLargeText, so that a change of the wording or of the
// default cap fails a test.
const std::string kTooLarge = "the file is larger than 64 MB, too big to use — pick another";

// Folders of this test binary's own, below a temporary folder removed at
// exit: downloads keep their scratch files in its workspace.
// A context of the test's own: its workspace takes the downloads.
const AppContext& OwnContext() {
  // Made at the first call and kept until exit, so the downloads share one workspace and the
  // counts of open scratch files cover them together.
  static testing::TestContext context;
  return context.app();
}

// A new client for each use, so no connection or setting is carried from one test or row to the
// next. The first argument is where the CA test further down passes its certificate locations.
HttpClient MakeClient() {
  auto client = http_client({}, 30);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

TEST(HttpClientTest, SendsUserAgentAndReadsTheAnswer) {
  FakeHttpServer server;
  FakeResponse answer = FakeResponse::Text(201, "made");
  // Sent in mixed case, as the lookups below use two other spellings.
  answer.headers.emplace_back("X-Request-Id", "abc");
  server.Enqueue(answer);

  HttpClient client = MakeClient();
  auto response = client.Send(HttpRequest::Get(server.Url("/thing")), CancelToken(), kTestCap);
  ASSERT_TRUE(response.has_value()) << error_chain_text(response.error());
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "made");
  // Header answers a pointer that is null when the name is absent, so it is checked before it is
  // followed.
  ASSERT_NE(response->Header("X-REQUEST-ID"), nullptr);
  EXPECT_EQ(*response->Header("x-request-id"), "abc");
  bool lower_case = false;
  // Looks at the stored names directly. The lookup ignores case and would succeed either way; this
  // shows that names are kept in lower case.
  for (const auto& [name, value] : response->headers) lower_case |= name == "x-request-id";
  EXPECT_TRUE(lower_case);

  ASSERT_EQ(server.RequestCount(), 1u);
  const RecordedRequest sent = server.Requests()[0];
  ASSERT_NE(sent.Header("user-agent"), nullptr);
  EXPECT_EQ(*sent.Header("user-agent"), kUserAgent);
  // The comparison above follows the constant wherever it goes; the fixed length is what notices
  // an accidental edit of it.
  EXPECT_EQ(kUserAgent.size(), 62u);
}

TEST(HttpClientTest, SendsMethodsHeadersAndBodies) {
  testing::TempDir dir;
  testing::WriteFile(dir / "clip.wav", "RIFFdata");

  struct Row {
    const char* name;
    // A function and not a finished request, as the URL is known only once the row's own server
    // has its port.
    std::function<HttpRequest(const std::string& url)> make;
    std::string method;
    // Without a value the header must be absent altogether. A prefix is enough because a multipart
    // type goes on with a boundary that is not known beforehand.
    std::optional<std::string> content_type;  // prefix
    std::string body;
    std::vector<testing::RecordedPart> parts;
    std::optional<std::pair<std::string, std::string>> header;
  };
  // The JSON row puts "b" before "a", so a type that sorted its keys would fail it. The multipart
  // row expects no raw body, as its content is compared part by part.
  const std::vector<Row> rows = {
      {"get with a custom header",
       [](const std::string& url) {
         return HttpRequest::Get(url).WithHeader("Authorization", "Bearer k1");
       },
       "GET", std::nullopt, "", {}, std::pair<std::string, std::string>{"authorization", "Bearer k1"}},
      {"json post",
       [](const std::string& url) { return HttpRequest::PostJson(url, Json{{"b", 1}, {"a", "x"}}); },
       "POST", "application/json", R"({"b":1,"a":"x"})", {}, std::nullopt},
      {"form post",
       [](const std::string& url) { return HttpRequest::PostForm(url, "q=a+b&n=1"); }, "POST",
       "application/x-www-form-urlencoded", "q=a+b&n=1", {}, std::nullopt},
      {"multipart with a field and a file",
       [&dir](const std::string& url) {
         // The server must see "clip.wav" as the file name: only the last component of the path is
         // sent, not the local folder.
         return HttpRequest::PostMultipart(
             url, {MultipartPart::Field("name", "My voice"),
                   MultipartPart::File("files", dir / "clip.wav", "audio/wav")});
       },
       "POST",
       "multipart/form-data",
       "",
       {{"name", "", "", "My voice"}, {"files", "clip.wav", "audio/wav", "RIFFdata"}},
       std::nullopt},
      {"delete without a body",
       [](const std::string& url) {
         HttpRequest request = HttpRequest::Get(url);
         request.method = "DELETE";
         return request;
       },
       "DELETE", std::nullopt, "", {}, std::nullopt},
      {"raw put keeps no invented content type",
       [](const std::string& url) {
         HttpRequest request = HttpRequest::Get(url);
         request.method = "PUT";
         // libcurl labels a body as a form of its own accord when no type is given. The client has
         // to suppress that, which the row checks by expecting no content type at all.
         request.body = "raw";
         return request;
       },
       "PUT", std::nullopt, "raw", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHttpServer server;
    server.Enqueue(FakeResponse::Text(200, "ok"));
    HttpClient client = MakeClient();
    // The query is part of the URL sent but is recorded apart from the path, so both halves are
    // checked below.
    auto response = client.Send(row.make(server.Url("/api/v1/thing?x=1")), CancelToken(), kTestCap);
    ASSERT_TRUE(response.has_value()) << error_chain_text(response.error());
    ASSERT_EQ(server.RequestCount(), 1u);
    const RecordedRequest sent = server.Requests()[0];
    EXPECT_EQ(sent.method, row.method);
    EXPECT_EQ(sent.path, "/api/v1/thing");
    EXPECT_EQ(sent.Query("x"), "1");
    EXPECT_EQ(sent.body, row.body);
    if (row.content_type) {
      ASSERT_NE(sent.Header("content-type"), nullptr);
      EXPECT_TRUE(sent.Header("content-type")->starts_with(*row.content_type))
          << *sent.Header("content-type");
    } else {
      EXPECT_EQ(sent.Header("content-type"), nullptr);
    }
    // libcurl can add "Expect: 100-continue" to a request with a body and then pause for a
    // go-ahead that many servers never give. No row may carry it.
    EXPECT_EQ(sent.Header("expect"), nullptr);
    ASSERT_EQ(sent.parts.size(), row.parts.size());
    for (const auto& want : row.parts) {
      const testing::RecordedPart* got = sent.Part(want.name);
      ASSERT_NE(got, nullptr) << want.name;
      EXPECT_EQ(got->filename, want.filename);
      EXPECT_EQ(got->content_type, want.content_type);
      EXPECT_EQ(got->content, want.content);
    }
    if (row.header) {
      ASSERT_NE(sent.Header(row.header->first), nullptr);
      EXPECT_EQ(*sent.Header(row.header->first), row.header->second);
    }
  }
}

// Only 301, 302, 303, 307 and 308 are followed; any other answer that names a
// Location is the answer, with its own status and headers.
TEST(HttpClientTest, WhichRedirectsAreFollowed) {
  struct Row {
    const char* name;
    int status;
    bool followed;
  };
  const Row rows[] = {
      {"301", 301, true},  {"302", 302, true},  {"303", 303, true},  {"307", 307, true},
      {"308", 308, true},  {"300", 300, false}, {"304", 304, false}, {"305", 305, false},
      {"306", 306, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHttpServer server;
    // Each row queues both answers. For a status that is not followed the second stays unused, and
    // the count of one request proves that the client never went to /moved.
    server.Enqueue(FakeResponse::Redirect("/moved", row.status));
    server.Enqueue(FakeResponse::Text(200, "there"));
    HttpClient client = MakeClient();
    auto response = client.Send(HttpRequest::Get(server.Url("/f")), CancelToken(), kTestCap);
    ASSERT_TRUE(response.has_value()) << error_chain_text(response.error());
    if (row.followed) {
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "there");
      EXPECT_EQ(server.RequestCount(), 2u);
    } else {
      EXPECT_EQ(response->status, row.status);
      ASSERT_NE(response->Header("location"), nullptr);
      EXPECT_EQ(*response->Header("location"), "/moved");
      EXPECT_EQ(server.RequestCount(), 1u);
    }
  }
}

TEST(HttpClientTest, StatusMessages) {
  const std::string four_byte = "\xF0\x9F\x8E\xAC";  // U+1F3AC, four bytes in UTF-8
  // 299 letters and the four-byte character are 300 characters in 303 bytes; the "z" is the 301st
  // and must go. A cut after 300 bytes would keep one byte of the character and leave invalid
  // UTF-8.
  const std::string body_301 = std::string(299, 'a') + four_byte + "z";
  const std::string body_300 = std::string(300, 'b');
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // For 401, 402, 403 and 429 the body "secret detail" shows up in none of the expected texts:
  // those statuses have wording of their own. The others quote the body, up to 300 characters and
  // with its blanks untouched.
  const std::vector<Row> rows = {
      {"401 names its number", 401, "secret detail", "ElevenLabs: API key rejected (401)"},
      {"403 names its number", 403, "secret detail", "ElevenLabs: API key rejected (403)"},
      {"402", 402, "secret detail", "ElevenLabs: out of credits"},
      {"429", 429, "secret detail", "ElevenLabs: rate limited — slow down or retry later"},
      {"404 empty body", 404, "", "ElevenLabs returned 404: "},
      {"500 short body", 500, "boom", "ElevenLabs returned 500: boom"},
      {"300 characters whole", 503, body_300, "ElevenLabs returned 503: " + body_300},
      {"four-byte character at the boundary", 400, body_301,
       "ElevenLabs returned 400: " + std::string(299, 'a') + four_byte},
      {"spaces kept as they stand", 422, "  padded  ", "ElevenLabs returned 422:   padded  "},
  };
  FakeHttpServer server;
  HttpClient client = MakeClient();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One server and one client serve the whole table, so each row queues exactly the one answer
    // that its own Send will take.
    server.Enqueue(FakeResponse::Text(row.status, row.body));
    auto response =
        client.Send(HttpRequest::Get(server.Url("/v1/speech")), CancelToken(), kTestCap);
    // An error status is still an answer, so Send succeeds; http_status_message turns the status
    // into words afterwards.
    ASSERT_TRUE(response.has_value()) << error_chain_text(response.error());
    EXPECT_EQ(response->status, row.status);
    EXPECT_EQ(http_status_message("ElevenLabs", response->status, response->body), row.want);
  }
}

TEST(HttpClientTest, ErrorChainText) {
  struct Row {
    const char* name;
    HttpError error;
    std::string want;
  };
  // Each text is told once, at its first place. In the last row "a" is followed by b, c, b, d; the
  // second b is dropped, which leaves "a: b: c: d".
  const std::vector<Row> rows = {
      {"alone", {HttpErrorKind::kTransport, "Timeout was reached", {}}, "Timeout was reached"},
      {"with causes", {HttpErrorKind::kTransport, "a", {"b", "c"}}, "a: b: c"},
      {"cause repeating the error", {HttpErrorKind::kTransport, "a", {"a", "b"}}, "a: b"},
      {"cause repeating an earlier cause", {HttpErrorKind::kTransport, "a", {"b", "c", "b", "d"}},
       "a: b: c: d"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_chain_text(row.error), row.want);
  }
}

TEST(HttpClientTest, RetryBackoffPauses) {
  struct Row {
    std::uint32_t attempt;
    std::chrono::seconds want;
  };
  // The pause starts at 2 seconds and doubles up to 16: attempts 1, 2, 3 and 4 give 2, 4, 8 and
  // 16. Attempt 0 counts like 1, and attempt 100 shows that the doubling stops at the limit and
  // doesn't overflow.
  const Row rows[] = {{0, std::chrono::seconds(2)}, {1, std::chrono::seconds(2)},
                      {2, std::chrono::seconds(4)}, {3, std::chrono::seconds(8)},
                      {4, std::chrono::seconds(16)}, {100, std::chrono::seconds(16)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attempt);
    std::vector<std::chrono::nanoseconds> slept;
    // The sleeping is handed in, so the test records the pause and no time passes. The true
    // returned here is what the call is expected to pass back, and a single call means the pause
    // is not cut into pieces.
    const bool waited = retry_backoff(row.attempt, [&](std::chrono::nanoseconds d) {
      slept.push_back(d);
      return true;
    });
    EXPECT_TRUE(waited);
    ASSERT_EQ(slept.size(), 1u);
    EXPECT_EQ(slept[0], row.want);
  }
}

TEST(DownloadBytesTest, AnswersAndRefusals) {
  struct Row {
    const char* name;
    // Queued in this order; a redirect row uses the first answer for the redirect and the next for
    // its target.
    std::vector<FakeResponse> script;
    std::string path;                 // on the fake server, or a whole URL
    std::optional<std::uint64_t> size;  // success with this many bytes
    std::string error;                // exact failure
    std::string error_prefix;         // failure starting with this
    std::optional<std::uint64_t> streamed_below;  // the server sent fewer bytes
  };
  // The cap is inclusive: kCap bytes pass and one more fails, whether or not the length is stated.
  // A second argument of false makes Stream state its length. The far-over row offers 16 times 64
  // MiB and tolerates up to 4 times, as a server can send ahead before it notices that the client
  // has gone. Schemes other than HTTP are refused both as the first address and as the target of a
  // redirect, so a server's answer can't point the client at a local file.
  const std::vector<Row> rows = {
      {"small body", {FakeResponse::Text(200, "hello")}, "/f", 5, "", "", std::nullopt},
      {"unstated length of exactly the cap", {FakeResponse::Stream(kCap)}, "/f", kCap, "", "",
       std::nullopt},
      {"stated length of exactly the cap", {FakeResponse::Stream(kCap, false)}, "/f", kCap, "",
       "", std::nullopt},
      {"unstated length one byte over", {FakeResponse::Stream(kCap + 1)}, "/f", std::nullopt,
       kTooLarge, "", std::nullopt},
      // Aborted as soon as the total passes the cap: far from all 1 GiB is sent.
      {"unstated length far over", {FakeResponse::Stream(16 * kCap)}, "/f", std::nullopt,
       kTooLarge, "", 4 * kCap},
      // Refused on the stated length, before the body is taken.
      {"stated length one byte over", {FakeResponse::Stream(kCap + 1, false)}, "/f", std::nullopt,
       kTooLarge, "", kCap / 2},
      {"not found", {FakeResponse::Text(404, "nope")}, "/f", std::nullopt, "download returned 404",
       "", std::nullopt},
      {"not modified", {FakeResponse::Text(304, "")}, "/f", std::nullopt, "download returned 304",
       "", std::nullopt},
      {"redirect followed", {FakeResponse::Redirect("/moved"), FakeResponse::Text(200, "there")},
       "/f", 5, "", "", std::nullopt},
      {"file scheme refused", {}, "file:///etc/hostname", std::nullopt, "", "download failed: ",
       std::nullopt},
      {"redirect to a file refused", {FakeResponse::Redirect("file:///etc/hostname")}, "/f",
       std::nullopt, "", "download failed: ", std::nullopt},
      {"ftp redirect refused", {FakeResponse::Redirect("ftp://127.0.0.1/x")}, "/f", std::nullopt,
       "", "download failed: ", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHttpServer server;
    for (const FakeResponse& response : row.script) server.Enqueue(response);
    // A path is completed with the address of the row's server; anything else is a whole URL and
    // goes out as it stands.
    const std::string url = row.path.starts_with("/") ? server.Url(row.path) : row.path;
    auto bytes = download_bytes(OwnContext(), url, CancelToken());
    if (row.size) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
      ASSERT_EQ(bytes->size(), *row.size);
      // A body of the right size could still be shifted or wrong, so both ends are compared with
      // the generator. The script is not empty here: the one row without answers expects no size
      // and never gets this far.
      if (row.script[0].stream_bytes) {
        EXPECT_EQ(bytes->front(), testing::FakeStreamByte(0));
        EXPECT_EQ(bytes->back(), testing::FakeStreamByte(*row.size - 1));
      }
      continue;
    }
    ASSERT_FALSE(bytes.has_value());
    if (!row.error.empty()) {
      EXPECT_EQ(bytes.error().message, row.error);
    }
    if (!row.error_prefix.empty()) {
      EXPECT_TRUE(bytes.error().message.starts_with(row.error_prefix)) << bytes.error().message;
    }
    if (row.streamed_below) {
      // Stopping comes first, so the count can't grow any more while it is read.
      server.Stop();
      EXPECT_LT(server.BytesStreamed(), *row.streamed_below);
    }
  }
}

TEST(DownloadBytesTest, OwnCapForOtherCallers) {
  FakeHttpServer server;
  server.Enqueue(FakeResponse::Stream(1001));
  // The last argument replaces the default cap; the answer is one byte above it.
  auto bytes = download_bytes(OwnContext(), server.Url("/f"), CancelToken(), 1000);
  ASSERT_FALSE(bytes.has_value());
  // MB in these texts means 1024 * 1024 bytes: 262'144'000 / 1'048'576 is 250.
  EXPECT_EQ(DownloadTooLargeText(262'144'000),
            "the file is larger than 250 MB, too big to use — pick another");
  EXPECT_EQ(bytes.error().message, DownloadTooLargeText(1000));
}

// An answer whose body breaks off: the head came, so the failure is in the
// reading. Served by hand, as a well-behaved server never does this.
TEST(DownloadBytesTest, BrokenBodyIsAReadFailure) {
  // The head promises 100 bytes, but only the 5 of "short" follow.
  testing::RawHttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  ASSERT_TRUE(peer.listening());
  auto bytes = download_bytes(OwnContext(), peer.Url() + "/f", CancelToken());
  peer.Request();
  ASSERT_FALSE(bytes.has_value());
  // Differs from the "download failed: " of NoAnswerIsTold, where no head ever came, so the two
  // wordings tell the caller how far the download got.
  EXPECT_TRUE(bytes.error().message.starts_with("failed to read download: "))
      << bytes.error().message;
}

TEST(DownloadBytesTest, NoAnswerIsTold) {
  int port = 0;
  {
    FakeHttpServer gone;
    // Remembers a port that was free a moment ago. When the block closes the server is gone and
    // nothing should be listening there, so the download below gets no answer.
    port = gone.port();
  }
  auto bytes = download_bytes(OwnContext(), "http://127.0.0.1:" + std::to_string(port) + "/f", CancelToken());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(bytes.error().message.starts_with("download failed: ")) << bytes.error().message;
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// An answer with an error status and a body of any size. Stream builds the body and the status is
// put over it afterwards; chunked decides whether the length goes unstated.
FakeResponse Refusal(int status, std::uint64_t bytes, bool chunked) {
  FakeResponse response = FakeResponse::Stream(bytes, chunked);
  response.status = status;
  return response;
}

// Every way an answer can reach past its cap, in memory: the cap is taken
// whole, one byte more is refused, and far more is cut short.
TEST(AnswerCapTest, SendTakesTheCapAndRefusesOneByteMore) {
  const AnswerCap cap{"ollama", kMiB};
  const std::string refused = "ollama: the answer is larger than 1 MB, too big to use";
  struct Row {
    const char* name;
    FakeResponse answer;
    std::optional<std::uint64_t> size;  // taken whole, else refused
    std::optional<std::uint64_t> streamed_below;
  };
  // Only the far-over rows limit the bytes sent: one byte past the cap is too little to show an
  // early stop, while 64 MiB offered and fewer than 16 sent can't be missed. The two error
  // statuses are held to the same cap, so a failing service can't fill the memory with its error
  // text.
  const Row rows[] = {
      {"stated length of exactly the cap", FakeResponse::Stream(kMiB, false), kMiB, std::nullopt},
      {"chunked, exactly the cap", FakeResponse::Stream(kMiB), kMiB, std::nullopt},
      {"stated length one byte over", FakeResponse::Stream(kMiB + 1, false), std::nullopt,
       std::nullopt},
      // Refused on the stated length, before the body is taken.
      {"stated length far over", FakeResponse::Stream(64 * kMiB, false), std::nullopt, 16 * kMiB},
      {"chunked, one byte over", FakeResponse::Stream(kMiB + 1), std::nullopt, std::nullopt},
      {"chunked, far over", FakeResponse::Stream(64 * kMiB), std::nullopt, 16 * kMiB},
      {"a refusal past the cap", Refusal(500, 64 * kMiB, true), std::nullopt, 16 * kMiB},
      {"a refusal stating a length past the cap", Refusal(404, 64 * kMiB, false), std::nullopt,
       16 * kMiB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHttpServer server;
    server.Enqueue(row.answer);
    HttpClient client = MakeClient();
    auto response = client.Send(HttpRequest::Get(server.Url("/f")), CancelToken(), cap);
    if (row.size) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body.size(), *row.size);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().kind, HttpErrorKind::kTooLarge);
      EXPECT_EQ(response.error().message, refused);
      // The helper has to agree with the kind checked above, so that callers can rely on either.
      EXPECT_TRUE(AnswerRefused(response.error()));
    }
    if (row.streamed_below) {
      server.Stop();
      EXPECT_LT(server.BytesStreamed(), *row.streamed_below);
    }
  }
}

TEST(AnswerCapTest, StreamNeverHandsOverThePiecePastTheCap) {
  // The two ways of sending are refused at different moments: a stated length already with the
  // head, a chunked body only when the pieces add up to too much.
  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "stated length");
    FakeHttpServer server;
    server.Enqueue(FakeResponse::Stream(kMiB + 1, chunked));
    HttpClient client = MakeClient();
    std::uint64_t handed = 0;
    bool head_seen = false;
    // Both callbacks answer true to let the transfer go on; in on_head the assignment sets the
    // flag and is the answer at once.
    const HttpReceiver receiver{
        .on_head = [&](const HttpHead&) { return head_seen = true; },
        .on_chunk =
            [&](std::string_view chunk) {
              handed += chunk.size();
              return true;
            },
    };
    auto head = client.Stream(HttpRequest::Get(server.Url("/f")), CancelToken(),
                              AnswerCap{"groq", kMiB}, receiver);
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().message, "groq: the answer is larger than 1 MB, too big to use");
    // The receiver sees the head, so a caller can tell who answered.
    EXPECT_TRUE(head_seen);
    // At most and not exactly the cap: the piece that would pass it is held back whole, so the
    // total handed over may stop short of it.
    EXPECT_LE(handed, kMiB);
    if (!chunked) {
      // A stated length already tells that the body is too big, so not one byte of it may reach
      // the receiver.
      EXPECT_EQ(handed, 0u);
    }
  }
}

TEST(AnswerCapTest, AnswersToAFileKeepSuccessBodiesThereAndRefusalsInMemory) {
  const AnswerCap cap{"elevenlabs", kMiB};
  struct Row {
    const char* name;
    std::uint64_t kept_before;  // bytes already in the file
    FakeResponse answer;
    std::string error;        // the failure, else success
    std::uint64_t file_size;  // after a success
    std::string body;         // the response's body after a success
  };
  const std::string over = "elevenlabs: the answer is larger than 1 MB, too big to use";
  // With kMiB - 1000 bytes in the file there is room for 1000: as many fit exactly and 1001 do
  // not. The body of an error status never goes to the file, so the room left doesn't matter to
  // it; it is held in memory to kJsonAnswerCap, the 16 MB in the last row's text, although the
  // call's own cap is 1 MB.
  const Row rows[] = {
      {"a success goes to the file", 0, FakeResponse::Stream(1000), "", 1000, ""},
      {"a refusal stays in memory", 0, FakeResponse::Text(401, "bad key"), "", 0, "bad key"},
      {"the file's earlier bytes count: up to the cap", kMiB - 1000, FakeResponse::Stream(1000), "",
       kMiB, ""},
      {"the file's earlier bytes count: one more", kMiB - 1000, FakeResponse::Stream(1001), over, 0,
       ""},
      {"a stated length past the room left", kMiB - 1000, FakeResponse::Stream(1001, false), over,
       0, ""},
      {"a refusal is held to the JSON cap", 0, Refusal(500, kJsonAnswerCap + 1, true),
       "elevenlabs: the answer is larger than 16 MB, too big to use", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHttpServer server;
    server.Enqueue(row.answer);
    {
      // Client and file live in this inner block so that both are gone before the count of zero is
      // taken after it.
      HttpClient client = MakeClient();
      Result<ScratchFile> file = ScratchFile::Create(*OwnContext().folders);
      ASSERT_TRUE(file.has_value()) << file.error().message;
      // Stands for what an earlier answer left in the same file.
      ASSERT_TRUE(file->Append(std::string(row.kept_before, 'x')).has_value());
      // Response and error come back side by side here and not as one Result, so success is told
      // by the missing error.
      const ReceivedAnswer answer = ReceiveAnswerToFile(client, HttpRequest::Get(server.Url("/f")),
                                                        CancelToken(), cap, *file);
      if (!row.error.empty()) {
        ASSERT_TRUE(answer.error.has_value());
        EXPECT_EQ(answer.error->kind, HttpErrorKind::kTooLarge);
        EXPECT_EQ(answer.error->message, row.error);
        EXPECT_EQ(answer.response.body, "");
      } else {
        ASSERT_FALSE(answer.error.has_value()) << answer.error->message;
        EXPECT_EQ(file->size(), row.file_size);
        EXPECT_EQ(answer.response.body, row.body);
        // With earlier bytes in the file the first one would be an x, not the generator's. The
        // second condition leaves out the refusal row, whose file stays empty and has no front or
        // back to read.
        if (row.kept_before == 0 && row.file_size > 0) {
          const Result<std::string> kept = file->ReadAll();
          ASSERT_TRUE(kept.has_value());
          EXPECT_EQ(kept->front(), testing::FakeStreamByte(0));
          EXPECT_EQ(kept->back(), testing::FakeStreamByte(row.file_size - 1));
        }
      }
      // The one open file is the row's own; receiving an answer must not leave another one open
      // beside it.
      EXPECT_EQ(testing::OpenScratchFiles(*OwnContext().folders), 1u);
    }
    // A scratch file has no name: dropping it leaves nothing behind.
    EXPECT_EQ(testing::OpenScratchFiles(*OwnContext().folders), 0u);
  }
}

TEST(DownloadFileTest, KeepsTheBodyInAScratchFileAndNothingOnFailure) {
  FakeHttpServer server;
  // Routes answer by path however often they are asked, so the two downloads don't depend on the
  // order of a queue.
  server.Route("/small", [](const RecordedRequest&) { return FakeResponse::Stream(5000); });
  server.Route("/huge", [](const RecordedRequest&) { return FakeResponse::Stream(kCap + 1); });
  {
    const Result<ScratchFile> file = download_file(OwnContext(), server.Url("/small"), CancelToken());
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ(file->size(), 5000u);
    // The generator's first three bytes. Reading just the start is enough to show that the file
    // holds the body from its beginning.
    EXPECT_EQ(file->ReadStart(3).value(), "abc");
  }
  const Result<ScratchFile> refused = download_file(OwnContext(), server.Url("/huge"), CancelToken());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kTooLarge);
  // Covers both downloads: the first file was dropped at the end of the block, and the refused one
  // may not linger after its error.
  EXPECT_EQ(testing::OpenScratchFiles(*OwnContext().folders), 0u);
}

TEST(HttpClientTest, CancelStopsASlowTransfer) {
  struct Row {
    const char* name;
    bool cancel_before;
  };
  const Row rows[] = {{"cancelled while the server holds the answer", false},
                      {"cancelled before sending", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHttpServer server;
    // Copies of a token share one state: the handler below captures a copy, and cancelling it has
    // to stop the client that was given this one.
    CancelToken cancel;
    if (row.cancel_before) cancel.Cancel();
    // The server cancels as the request arrives, then holds its answer far
    // longer than the test may run.
    server.Route("/slow", [cancel](const RecordedRequest&) {
      cancel.Cancel();
      FakeResponse late = FakeResponse::Text(200, "late");
      late.delay = std::chrono::minutes(10);
      return late;
    });
    HttpClient client = MakeClient();
    auto response = client.Send(HttpRequest::Get(server.Url("/slow")), cancel, kTestCap);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::kCancelled);
    // A token cancelled beforehand must keep the request from being sent at all, not just cut it
    // short.
    EXPECT_EQ(server.RequestCount(), row.cancel_before ? 0u : 1u);

    // The token is cancelled in both rows by now and stays so. The download has to report it with
    // the bare word, without the "download failed: " in front of other failures.
    auto bytes = download_bytes(OwnContext(), server.Url("/slow"), cancel);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message, "cancelled");
  }
}

TEST(HttpClientTest, TimeoutIsTold) {
  FakeHttpServer server;
  FakeResponse late = FakeResponse::Text(200, "late");
  late.delay = std::chrono::minutes(10);
  server.Enqueue(late);
  // 200 ms against an answer held back for ten minutes, so only the client's own time limit can
  // end the call.
  auto client = HttpClient::Make({.timeout = std::chrono::milliseconds(200), .user_agent = ""});
  ASSERT_TRUE(client.has_value());
  auto response = client->Send(HttpRequest::Get(server.Url("/late")), CancelToken(), kTestCap);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::kTimeout);
  EXPECT_EQ(server.Requests()[0].Header("user-agent"), nullptr);
}

TEST(FakeHttpServerTest, ServesClientsInParallel) {
  constexpr int kClients = 6;
  FakeHttpServer server;
  std::mutex mu;
  std::condition_variable all_in;
  int arrived = 0;
  // Each answer waits for every client to arrive: serialised clients would
  // never all be in at once.
  server.Route("/together", [&](const RecordedRequest&) {
    // Handlers run on several threads at once, so the counter is touched only under the lock.
    // wait_for gives the lock up while it waits; otherwise the next handler could never get in to
    // be counted.
    std::unique_lock lock(mu);
    ++arrived;
    all_in.notify_all();
    // After 20 seconds without the full number the handler answers 500, so a server that takes
    // clients one at a time fails the test and doesn't hang it.
    const bool met = all_in.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == kClients; });
    return FakeResponse::Text(met ? 200 : 500, "");
  });
  std::vector<int> statuses(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto client = http_client({}, 60);
      auto response =
          client->Send(HttpRequest::Get(server.Url("/together")), CancelToken(), kTestCap);
      // The vector has its full size before any thread starts and each thread writes only its own
      // element, so no lock is needed. -1 marks a client that got no answer.
      statuses[i] = response ? response->status : -1;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(statuses[i], 200) << i;
}

}  // namespace
}  // namespace rb

namespace rb {
namespace {

// A CA folder is only searched during a handshake, so only the file can be
// seen taking effect without a TLS server: the client's options, the shared
// client and a download all trust what the services context's environment
// names, with no process-wide record behind them.
TEST(HttpClientTest, CaFileOfTheClientOptions) {
  FakeHttpServer server;
  // A file that does not exist: libcurl's complaint has to name it, which proves that the setting
  // reached the library. With the setting lost, the failure would be another one and would lack
  // this path.
  const std::string missing = "/nonexistent/reelbinder-test-ca.pem";
  const CertificateLocations certificates{missing, ""};
  // The server only has to accept the connection, so that a refused connection can't be the
  // failure; it need not speak TLS.
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  testing::TestContext context;
  context.app().environment.certificates = certificates;
  // Brings each outcome down to one text, whether the client could not be made or the request
  // failed. "answered" does not hold the path, so an unexpected success fails the check too.
  const auto send = [&](Result<HttpClient> made) -> std::string {
    if (!made) return made.error().message;
    auto response = made->Send(HttpRequest::Get(url), CancelToken(), kTestCap);
    return response ? "answered" : error_chain_text(response.error());
  };
  struct Row {
    const char* name;
    std::function<std::string()> failure;
  } rows[] = {
      {"client options",
       [&] {
         return send(HttpClient::Make(HttpClientOptions{
             .timeout = std::chrono::seconds(30),
             .user_agent = "",
             .connect_timeout = std::nullopt,
             .max_redirects = std::nullopt,
             .head_timeout = std::nullopt,
             .stall_timeout = std::nullopt,
             .certificates = certificates,
         }));
       }},
      {"shared client", [&] { return send(http_client(certificates, 30)); }},
      {"download through the context",
       [&] {
         auto bytes = download_bytes(context.app(), url, CancelToken());
         return bytes ? "answered" : bytes.error().message;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string failure = row.failure();
    EXPECT_NE(failure.find(missing), std::string::npos) << failure;
  }
}

// libcurl sets itself up on the first handle; that is safe from any thread
// only where the library says so.
TEST(HttpClientTest, LibcurlSetsItselfUpThreadSafely) {
  // features is a mask of bits. Without this one, curl_global_init would have to run once before
  // any second thread uses the library, and ServesClientsInParallel makes its clients on six
  // threads.
  EXPECT_NE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE, 0);
}

}  // namespace
}  // namespace rb

namespace rb {
namespace {

// A header line holding a line break could carry headers of its own; such a
// request never leaves, and the refusal names the header but not its value.
TEST(HttpClientTest, HeaderWithControlCharacterIsRefusedBeforeSending) {
  struct Row {
    const char* name;
    std::string header;
    std::string value;
    bool refused;
  };
  // Refused are the control characters, DEL among them, with tab as the exception. Bytes from 0x80
  // up must pass: where char is signed they are negative, and a careless comparison with 0x20
  // would refuse the "é". The NUL row gives its length, as the literal alone would end after "a".
  const std::vector<Row> rows = {
      {"line feed at the end", "Authorization", "Bearer sk-secret\n", true},
      {"carriage return inside", "Authorization", "Bearer sk\r\nX-Evil: 1", true},
      {"NUL", "X-Key", std::string("a\0b", 3), true},
      {"DEL", "X-Key", "a\x7f", true},
      {"control character in the name", "X-\x01Key", "v", true},
      {"tab is allowed", "X-Key", "a\tb", false},
      {"non-ASCII is allowed", "X-Key", "caf\xc3\xa9", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FakeHttpServer server;
    server.Enqueue(testing::FakeResponse::Text(200, "ok"));
    HttpClient client = MakeClient();
    auto answer = client.Send(HttpRequest::Get(server.Url("/h")).WithHeader(row.header, row.value),
                              CancelToken(), kTestCap);
    if (!row.refused) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      // An allowed header must not only pass the check, the request has to reach the server as
      // well.
      EXPECT_EQ(server.RequestCount(), 1u);
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, HttpErrorKind::kInvalidRequest);
    // Header values can be keys and error messages end up where people read them, so no part of
    // the value may be quoted. "Evil" looks for the text behind the line break.
    EXPECT_EQ(answer.error().message.find("secret"), std::string::npos);
    EXPECT_EQ(answer.error().message.find("Evil"), std::string::npos);
    EXPECT_EQ(server.RequestCount(), 0u);
  }
}

}  // namespace
}  // namespace rb

namespace rb {
namespace {

TEST(HttpClientTest, FileBodyIsSentWholeAtEachSend) {
  testing::TempDir dir;
  std::string bytes;
  // Narrowing keeps the low eight bits, and as 7 is odd, each run of 256 bytes goes through every
  // byte value once. NUL and line breaks are among them, so a body handled as text would not
  // arrive whole.
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7);
  testing::WriteFile(dir.path() / "body.bin", bytes);
  FakeHttpServer server;
  server.Enqueue(FakeResponse::Text(200, "one"));
  server.Enqueue(FakeResponse::Text(200, "two"));
  HttpClient client = MakeClient();
  HttpRequest request;
  request.method = "POST";
  request.url = server.Url("/upload");
  request.headers.emplace_back("Content-Type", "audio/mpeg");
  request.body_file = dir.path() / "body.bin";
  // The same request object goes out twice. The file has to be read from its start each time; a
  // kept reading position would leave nothing for the second send.
  for (const char* expected : {"one", "two"}) {
    auto answer = client.Send(request, CancelToken::Never(), kTestCap);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->body, expected);
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& sent : requests) {
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(*sent.Header("content-type"), "audio/mpeg");
    EXPECT_EQ(sent.body, bytes);
  }

  // Connection refused is told apart from other failures.
  const std::string closed = server.Url("/upload");
  server.Stop();
  // The server is already stopped, so kInvalidRequest and not kConnect shows that the file is
  // looked at before any connection is tried.
  request.body_file = dir.path() / "missing.bin";
  auto missing = client.Send(request, CancelToken::Never(), kTestCap);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, HttpErrorKind::kInvalidRequest);
  // With the readable file back in place, the stopped server is the only thing left that can fail.
  request.body_file = dir.path() / "body.bin";
  auto refused = client.Send(request, CancelToken::Never(), kTestCap);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::kConnect);
}

}  // namespace
}  // namespace rb
