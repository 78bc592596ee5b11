/*
 * Checks update_check and update_download against a fake HTTP server on this machine. The fixture
 * points the program's "update" service at that server; a test sets the reply for the version
 * path, invokes the command and compares the JSON answer or the error sentence. The tables
 * separate three outcomes: a usable object, which is read whatever the status; JSON of the wrong
 * shape; and a body that isn't JSON, where the status decides the wording. Other tests look at the
 * request as the server recorded it, at an address where nothing listens, and at downloads, which
 * are refused without any request.
 */
#include "projects/update.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_table.h"
#include "core/json.h"
#include "support/fake_http_server.h"
#include "support/invoke.h"
#include "support/test_program.h"
#include "support/temp_dir.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::FakeHttpServer;
using rb::testing::FakeResponse;
using rb::testing::TempDir;

// Used both to set the fake server's reply and to check the path that was requested.
constexpr const char* kPath = "/api/app/version";
// For a body that parses as JSON but isn't an object with a latest_version key. The status plays
// no part: a 404 with an array gets this sentence too.
constexpr const char* kUnreadable = "The update server gave an answer this version can't read.";
// For status 429, but only when the body isn't JSON. A 429 that carries a usable object is read
// like any other answer.
constexpr const char* kRateLimited =
    "The update server is limiting requests right now. Try again in a moment.";

class UpdateTest : public ::testing::Test {
 protected:
  // The constructor body runs once both members exist, so the server's address is already known
  // when the service is pointed at it.
  UpdateTest() { program_.SetServiceBase("update", server_.Url()); }

  // The arguments default to an empty object and not to null, which suits update_check because it
  // is called without any.
  Result<Json> Invoke(std::string_view name, Json args = Json::object()) {
    return program_.Invoke(name, std::move(args));
  }

  // Answers one check whose server replies with `response`.
  Result<Json> CheckAnswering(FakeResponse response) {
    // The reply is captured by copy, since the handler is kept by the server after this function's
    // parameter is gone. Tables call this once for each row with the same path, so they depend on
    // the newest reply taking the place of the earlier one.
    server_.Route(kPath, [response](const auto&) { return response; });
    return Invoke("update_check");
  }

  // Declared before program_ and therefore destroyed after it, so the server outlives the program
  // that talks to it.
  FakeHttpServer server_;
  rb::testing::TestProgram program_;
};

// A body that isn't JSON, as a proxy or error page would send. It leaves the command with nothing
// but the status to report.
FakeResponse Html(int status) {
  FakeResponse response = FakeResponse::Text(status, "<html><body>nope</body></html>");
  response.headers = {{"Content-Type", "text/html"}};
  return response;
}

// The answer's fields that a row cares about; everything else is checked by
// the full-answer test.
TEST_F(UpdateTest, ReadsTheServersAnswerLeniently) {
  // Flags count as set for true, "1", "true" and non-zero integers that fit a signed 64-bit
  // number: 9223372036854775807 is set, 9223372036854775808 is not. Other spellings such as "TRUE"
  // or " 1", and fractions even when whole like 1.0, are not. For supported, a missing key means
  // supported, but a null that is present does not, and so makes the update mandatory.
  struct Row {
    const char* name;
    // The server's object. Only latest_version has to be there, and even it may be null or a bool,
    // which is answered as null. Numbers become text in their shortest form that still shows a
    // fraction: 5 gives "5", 3.0 gives "3.0" and 1e21 stays "1e21".
    Json body;
    // The answer's own name in camel case, not the server's: file_size is looked up as fileSize.
    const char* key;
    // Blank means white space in the Unicode sense, so U+00A0 and U+3000 alone also turn release
    // notes into null. Text that isn't blank keeps its outer spaces, and a blocked reason is
    // passed on even when it is blank.
    Json want;
  } rows[] = {
      // latest_version as text
      {"version string", {{"latest_version", "4.6.0"}}, "latestVersion", "4.6.0"},
      {"version integer", {{"latest_version", 5}}, "latestVersion", "5"},
      {"version negative", {{"latest_version", -5}}, "latestVersion", "-5"},
      {"version null is accepted", {{"latest_version", nullptr}}, "latestVersion", nullptr},
      {"version bool is accepted", {{"latest_version", true}}, "latestVersion", nullptr},
      {"version fraction", {{"latest_version", 4.5}}, "latestVersion", "4.5"},
      {"version whole fraction", {{"latest_version", 3.0}}, "latestVersion", "3.0"},
      {"version large fraction", {{"latest_version", 1e21}}, "latestVersion", "1e21"},
      {"version tiny fraction", {{"latest_version", 1.5e-7}}, "latestVersion", "1.5e-7"},
      {"version shortest round trip", {{"latest_version", 0.1}}, "latestVersion", "0.1"},
      // update_available as a flag
      {"available true", {{"latest_version", "x"}, {"update_available", true}}, "available", true},
      {"available false", {{"latest_version", "x"}, {"update_available", false}}, "available", false},
      {"available missing", {{"latest_version", "x"}}, "available", false},
      {"available \"1\"", {{"latest_version", "x"}, {"update_available", "1"}}, "available", true},
      {"available \"true\"", {{"latest_version", "x"}, {"update_available", "true"}}, "available", true},
      {"available 2", {{"latest_version", "x"}, {"update_available", 2}}, "available", true},
      {"available -1", {{"latest_version", "x"}, {"update_available", -1}}, "available", true},
      {"available 0", {{"latest_version", "x"}, {"update_available", 0}}, "available", false},
      {"available \"yes\"", {{"latest_version", "x"}, {"update_available", "yes"}}, "available", false},
      {"available \"TRUE\"", {{"latest_version", "x"}, {"update_available", "TRUE"}}, "available", false},
      {"available \" 1\"", {{"latest_version", "x"}, {"update_available", " 1"}}, "available", false},
      {"available 0.5", {{"latest_version", "x"}, {"update_available", 0.5}}, "available", false},
      {"available 1.0", {{"latest_version", "x"}, {"update_available", 1.0}}, "available", false},
      {"available null", {{"latest_version", "x"}, {"update_available", nullptr}}, "available", false},
      {"available array", {{"latest_version", "x"}, {"update_available", {1}}}, "available", false},
      {"available object", {{"latest_version", "x"}, {"update_available", {{"a", 1}}}}, "available", false},
      {"available beyond signed range",
       {{"latest_version", "x"}, {"update_available", 9223372036854775808ull}}, "available", false},
      {"available top of signed range",
       {{"latest_version", "x"}, {"update_available", 9223372036854775807ll}}, "available", true},
      // supported decides mandatory
      {"supported false", {{"latest_version", "x"}, {"supported", false}}, "mandatory", true},
      {"supported null", {{"latest_version", "x"}, {"supported", nullptr}}, "mandatory", true},
      {"supported missing", {{"latest_version", "x"}}, "mandatory", false},
      {"supported true", {{"latest_version", "x"}, {"supported", true}}, "mandatory", false},
      {"supported \"1\"", {{"latest_version", "x"}, {"supported", "1"}}, "mandatory", false},
      {"supported \"yes\"", {{"latest_version", "x"}, {"supported", "yes"}}, "mandatory", true},
      // blocked_reason is answered as it came
      {"blocked empty stays", {{"latest_version", "x"}, {"blocked_reason", ""}}, "blockedReason", ""},
      {"blocked blank stays", {{"latest_version", "x"}, {"blocked_reason", "  "}}, "blockedReason", "  "},
      {"blocked number", {{"latest_version", "x"}, {"blocked_reason", 7}}, "blockedReason", "7"},
      {"blocked missing", {{"latest_version", "x"}}, "blockedReason", nullptr},
      // blank texts become null; others stay untrimmed
      {"url three spaces", {{"latest_version", "x"}, {"download_url", "   "}}, "downloadUrl", nullptr},
      {"url untrimmed", {{"latest_version", "x"}, {"download_url", " https://a.example/x "}},
       "downloadUrl", " https://a.example/x "},
      {"url bool", {{"latest_version", "x"}, {"download_url", false}}, "downloadUrl", nullptr},
      {"notes untrimmed", {{"latest_version", "x"}, {"release_notes", "\n- fixes\n"}},
       "releaseNotes", "\n- fixes\n"},
      {"notes tabs and breaks", {{"latest_version", "x"}, {"release_notes", "\t\r\n"}},
       "releaseNotes", nullptr},
      {"notes no-break space", {{"latest_version", "x"}, {"release_notes", "\u00a0\u3000"}},
       "releaseNotes", nullptr},
      {"notes empty", {{"latest_version", "x"}, {"release_notes", ""}}, "releaseNotes", nullptr},
      {"size number", {{"latest_version", "x"}, {"file_size", 123456789}}, "fileSize", "123456789"},
      {"size largest", {{"latest_version", "x"}, {"file_size", 18446744073709551615ull}},
       "fileSize", "18446744073709551615"},
      {"size fraction", {{"latest_version", "x"}, {"file_size", 1.5}}, "fileSize", "1.5"},
      {"size string", {{"latest_version", "x"}, {"file_size", "95 MB"}}, "fileSize", "95 MB"},
      {"size empty", {{"latest_version", "x"}, {"file_size", ""}}, "fileSize", nullptr},
      {"size null", {{"latest_version", "x"}, {"file_size", nullptr}}, "fileSize", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Json> info = CheckAnswering(FakeResponse::JsonBody(200, row.body));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ((*info)[row.key], row.want);
    // Holds for each row, whatever the server sent: the update is never offered for automatic
    // installation, and the current version is the program's own.
    EXPECT_EQ((*info)["autoInstall"], false);
    EXPECT_EQ((*info)["currentVersion"], "4.5.0");
  }
}

// Compares the answer as text, so the order of the keys, the nulls for absent fields and the type
// of each value all count. The second row sends its keys in another order than the answer has,
// which shows that the order isn't copied from the server.
TEST_F(UpdateTest, AnswersEveryFieldInOrder) {
  struct Row {
    // The rows with status 500 and 429 show that a usable object outweighs the status. In the last
    // row the body repeats a key, and the later value "2" is the one that counts.
    const char* name;
    FakeResponse response;
    const char* want;
  } rows[] = {
      {"offered update",
       FakeResponse::JsonBody(200, {{"latest_version", "4.6.0"},
                                    {"update_available", true},
                                    {"download_url", "   "}}),
       R"({"currentVersion":"4.5.0","latestVersion":"4.6.0","available":true,)"
       R"("mandatory":false,"blockedReason":null,"downloadUrl":null,"releaseNotes":null,)"
       R"("fileSize":null,"autoInstall":false})"},
      {"everything given",
       FakeResponse::JsonBody(200, {{"file_size", 1048576},
                                    {"release_notes", "Faster renders"},
                                    {"blocked_reason", "too old"},
                                    {"download_url", "https://a.example/r.AppImage"},
                                    {"supported", false},
                                    {"update_available", "1"},
                                    {"latest_version", "5.0.0"}}),
       R"({"currentVersion":"4.5.0","latestVersion":"5.0.0","available":true,)"
       R"("mandatory":true,"blockedReason":"too old",)"
       R"("downloadUrl":"https://a.example/r.AppImage","releaseNotes":"Faster renders",)"
       R"("fileSize":"1048576","autoInstall":false})"},
      {"status 500 with a usable object",
       FakeResponse::JsonBody(500, {{"latest_version", "4.5.0"}, {"update_available", false}}),
       R"({"currentVersion":"4.5.0","latestVersion":"4.5.0","available":false,)"
       R"("mandatory":false,"blockedReason":null,"downloadUrl":null,"releaseNotes":null,)"
       R"("fileSize":null,"autoInstall":false})"},
      {"status 429 with a usable object",
       FakeResponse::JsonBody(429, {{"latest_version", nullptr}}),
       R"({"currentVersion":"4.5.0","latestVersion":null,"available":false,)"
       R"("mandatory":false,"blockedReason":null,"downloadUrl":null,"releaseNotes":null,)"
       R"("fileSize":null,"autoInstall":false})"},
      {"later value of a doubled key",
       FakeResponse::Text(200, R"({"latest_version":"1","latest_version":"2"})"),
       R"({"currentVersion":"4.5.0","latestVersion":"2","available":false,)"
       R"("mandatory":false,"blockedReason":null,"downloadUrl":null,"releaseNotes":null,)"
       R"("fileSize":null,"autoInstall":false})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Json> info = CheckAnswering(row.response);
    ASSERT_TRUE(info) << info.error().message;
    // A size sent as the number 1048576 has to appear here in quotes, because the answer gives
    // sizes as text.
    EXPECT_EQ(WriteJsonCompact(*info), row.want);
  }
}

// The body is judged first. If it isn't JSON, the status makes the sentence, with 429 having its
// own; if it is JSON of the wrong shape, the status is ignored. The text "null" is valid JSON, so
// it belongs to the second kind.
TEST_F(UpdateTest, RefusesAnswersItCannotUse) {
  struct Row {
    const char* name;
    FakeResponse response;
    // The status sentence holds the code and its reason phrase. 599 has no phrase, so the sentence
    // goes on directly after the number, with no gap or placeholder.
    std::string want;
  } rows[] = {
      {"429 with html", Html(429), kRateLimited},
      {"429 with empty body", FakeResponse::Text(429, ""), kRateLimited},
      {"404 with html", Html(404),
       "The update server answered 404 Not Found and gave no usable answer."},
      {"502 with empty body", FakeResponse::Text(502, ""),
       "The update server answered 502 Bad Gateway and gave no usable answer."},
      {"200 with text", FakeResponse::Text(200, "latest_version: 5"),
       "The update server answered 200 OK and gave no usable answer."},
      {"status without a reason phrase", Html(599),
       "The update server answered 599 and gave no usable answer."},
      {"array", FakeResponse::JsonBody(200, Json::array({{{"latest_version", "5"}}})),
       kUnreadable},
      {"string", FakeResponse::JsonBody(200, "4.6.0"), kUnreadable},
      {"null", FakeResponse::Text(200, "null"), kUnreadable},
      {"object without latest_version",
       FakeResponse::JsonBody(200, {{"update_available", true}, {"version", "5"}}), kUnreadable},
      {"404 with an array", FakeResponse::JsonBody(404, Json::array()), kUnreadable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Json> info = CheckAnswering(row.response);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message, row.want);
  }
}

TEST_F(UpdateTest, SendsThePlainVersionRequest) {
  // Set before the check, because it decides the platform text: the request below must say
  // linux-appimage.
  program_.app().environment.appimage = true;
  ASSERT_TRUE(CheckAnswering(FakeResponse::JsonBody(200, {{"latest_version", "4.5.0"}})));
  const std::vector<rb::testing::RecordedRequest> requests = server_.Requests();
  // A single check must make a single request, with no retry or second lookup. The ASSERT also
  // guards the access to requests[0].
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kPath);
  // Header gives a pointer that is null for a header that wasn't sent, so this is checked before
  // the value is read. For user-agent below, null is the wanted result.
  ASSERT_NE(request.Header("content-type"), nullptr);
  EXPECT_EQ(*request.Header("content-type"), "application/json");
  EXPECT_EQ(request.Header("user-agent"), nullptr);
  // The raw body is compared, which also settles the order of the three keys and the lack of
  // spaces between them.
  EXPECT_EQ(request.body,
            R"({"version":"4.5.0","platform":"linux-appimage","os_info":"linux x86_64"})");
}

TEST_F(UpdateTest, NamesTheServerItCouldNotReach) {
  // Started only to obtain an address with a real port, then stopped. The address is read before
  // Stop, and connecting to it is refused at once because nothing listens there any more.
  FakeHttpServer closed;
  const std::string base = closed.Url();
  closed.Stop();
  // Replaces the address that the fixture's constructor set, so the check goes to the stopped
  // server and not to server_.
  program_.SetServiceBase("update", base);
  Result<Json> info = Invoke("update_check");
  ASSERT_FALSE(info);
  // The sentence names the address that was tried and ends with libcurl's own text for a failed
  // connection.
  EXPECT_EQ(info.error().message,
            "Couldn't reach the update server at " + base + ": Couldn't connect to server");
}

// Any request with both arguments gets the same refusal, whether the address is real or empty.
// Empty texts count as given; only a missing key stops earlier, with the sentence about invalid
// arguments.
TEST_F(UpdateTest, DownloadRefusesAndWritesNothing) {
  struct Row {
    const char* name;
    Json args;
    std::string want;
  } rows[] = {
      {"installer address",
       {{"url", server_.Url("/Reelbinder-4.6.0.AppImage")}, {"version", "4.6.0"}},
       "This update has to be downloaded from the website."},
      {"empty texts", {{"url", ""}, {"version", ""}},
       "This update has to be downloaded from the website."},
      {"version missing", {{"url", "https://a.example/x"}},
       "invalid args `version` for command `update_download`: "
       "command update_download missing required key version"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Json> answer = Invoke("update_download", row.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, row.want);
  }
  // Checked once after the loop, so it covers all the rows: no request reached the server, and the
  // program's folder is still empty.
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_TRUE(fs::is_empty(program_.root()));
}

}  // namespace
}  // namespace rb
