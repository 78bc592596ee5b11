/*
 * Tests the client for a self-hosted image server: first the pure rules for its address, key,
 * sizes, error sentences and results, then the health check command, then whole image jobs. A job
 * is posted to /v1/jobs, polled under its id until it ends, and its picture is stored in the
 * project. The fixtures build on each other: the check fixture owns the fake server and stores its
 * address, and the job fixture adds requests and helpers. Setting a route again replaces its
 * handler, which the row loops rely on.
 */
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/text.h"
#include "picture/fixtures.h"
#include "picture/picture.h"
#include "support/fake_http_server.h"
#include "visuals/image_server.h"
#include "visuals_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ReadFile;
using testing::RecordedRequest;
using testing::WriteFile;

TEST(ImageServerTest, BaseUrl) {
  const std::pair<const char*, const char*> rows[] = {
      {"server:7861", "http://server:7861/v1"},
      {"  https://server/v1//  ", "https://server/v1"},
      {"http://server/api/", "http://server/api/v1"},
      {"HTTP://server", "http://HTTP://server/v1"},
      {"", "http:///v1"},
      {"  host:1//  ", "http://host:1/v1"},
      {"https://h/v1/v1/", "https://h/v1/v1"},
      {"\u00a0https://h\u2003", "https://h/v1"},
  };
  for (const auto& [address, base] : rows) {
    SCOPED_TRACE(address);
    EXPECT_EQ(image_server_base_url(address), base);
  }
}

// A key made of blanks alone counts as no key, but a blank in front of a real key is kept and
// sent.
TEST(ImageServerTest, ApiKeyRule) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> key;
  };
  const Row rows[] = {
      {"missing", std::nullopt, std::nullopt},
      {"blank", " \t", std::nullopt},
      {"leading blank kept", " k", " k"},
      {"plain", "k", "k"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto keys = std::make_shared<MemoryKeyStore>();
    if (row.stored) {
      ASSERT_TRUE(keys->Set("REELBINDER_IMAGE_API_KEY", *row.stored));
    }
    EXPECT_EQ(image_server_api_key(keys), row.key);
  }
}

// Only 16:9 gives the wide form, so 1:1 comes out upright. Model names are matched by case: Fast
// is not fast and gets the 1344 x 768 of hd.
TEST(ImageServerTest, SizesByModelAndOrientation) {
  EXPECT_EQ(image_server_size("fast", "9:16"), (ImageSize{576, 1024}));
  EXPECT_EQ(image_server_size("full-hd", "16:9"), (ImageSize{1920, 1088}));
  EXPECT_EQ(image_server_size("full-hd", "1:1"), (ImageSize{1088, 1920}));
  EXPECT_EQ(image_server_size("hd", "16:9"), (ImageSize{1344, 768}));
  EXPECT_EQ(image_server_size("Fast", "16:9"), (ImageSize{1344, 768}));
}

// Status 401 is looked at before the code in the body, and the code before the other statuses:
// timeout with status 500 gives the timeout sentence, not the one for a failed engine. Codes must
// match in case, so Timeout falls to the general sentence. Where a sentence quotes the server's
// message, it is trimmed and the brackets are left out if it is empty. A key repeated by the
// server is blanked out.
TEST(ImageServerTest, ErrorTextRulesInOrder) {
  auto body = [](const char* code, const char* message) {
    return WriteJsonCompact(Json{{"error", {{"code", code}, {"message", message}}}});
  };
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string text;
  };
  const Row rows[] = {
      {"401 wins", 401, body("queue_full", "x"),
       "Reelbinder Image Server: wrong or missing API key — copy it again from the server window "
       "into Settings."},
      {"timeout", 500, body("timeout", ""),
       "Reelbinder Image Server took too long on this image — on a CPU-only machine, pick the Fast "
       "size."},
      {"queue full", 429, body("queue_full", ""),
       "Reelbinder Image Server is busy with a full queue — try again in a moment."},
      {"cancelled", 499, body("cancelled", ""),
       "The image was cancelled on the Reelbinder Image Server."},
      {"out of memory", 500, body("out_of_memory", "  CUDA out of memory  "),
       "Reelbinder Image Server ran out of GPU memory — pick a smaller size, or close GPU-heavy "
       "apps (CUDA out of memory)."},
      {"no model", 503, body("no_model_installed", ""),
       "Reelbinder Image Server has no model installed yet — run install.bat on that machine."},
      {"500 no body", 500, "",
       "Reelbinder Image Server failed on this image — it restarts itself; try again, and check "
       "logs/engine.log if it keeps happening."},
      {"engine crashed", 502, body("engine_crashed", "boom"),
       "Reelbinder Image Server failed on this image (boom) — it restarts itself; try again, and "
       "check logs/engine.log if it keeps happening."},
      {"code case", 502, body("Timeout", "m"), "Reelbinder Image Server returned 502 (m)"},
      {"429 no code", 429, "busy", "Reelbinder Image Server returned 429"},
      {"key quoted", 400, body("bad", "key sk-00000001 refused"),
       "Reelbinder Image Server returned 400 (key [redacted] refused)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(image_server_error_text(row.status, row.body, "sk-00000001"), row.text);
  }
}

// Both forms come back as one URL, with base64 wrapped as a data URL, so the caller can treat them
// alike. A null pointer is accepted and gives an ordinary failure.
TEST(ImageServerTest, ResultPrefersTheAddress) {
  const Json both = {{"data", Json::array({{{"url", "http://x/a.png"}, {"b64_json", "AAAA"}}})}};
  EXPECT_EQ(*image_server_result_url(&both), "http://x/a.png");
  const Json b64 = {{"data", Json::array({{{"b64_json", "AAAA"}}})}};
  EXPECT_EQ(*image_server_result_url(&b64), "data:image/png;base64,AAAA");
  const Json empty = {{"data", Json::array()}};
  EXPECT_EQ(image_server_result_url(&empty).error().message,
            "Reelbinder Image Server finished the job but sent no image");
  EXPECT_FALSE(image_server_result_url(nullptr));
}

class ImageServerCheckTest : public testing::VisualsTest {
 protected:
  void SetUp() override {
    VisualsTest::SetUp();
    ASSERT_TRUE(program_.keys().Set("REELBINDER_IMAGE_URL", server_.Url()));
  }
  Json Check(FakeResponse health) {
    // The handler holds its own copy of the answer because the server keeps the handler after this
    // call has returned.
    server_.Route("/v1/health", [health](const RecordedRequest&) { return health; });
    auto answer = program_.Invoke("reelbinder_image_check");
    EXPECT_TRUE(answer) << answer.error().message;
    return answer.value_or(Json());
  }
  // detail and warning are Json and not text, because the check tells null, for nothing to say,
  // from an empty string, as the 404 row shows.
  static Json Answer(bool ok, const char* headline, Json detail, Json warning) {
    return Json{{"ok", ok}, {"headline", headline}, {"detail", detail}, {"warning", warning}};
  }
  FakeHttpServer server_;
};

// The detail joins the GPU name and the model with a dot and is null if neither is known. There is
// room for one warning, and the CPU one wins over the one about a newer API: the idle cpu row has
// reasons for both.
TEST_F(ImageServerCheckTest, VerdictsByStatus) {
  const std::string cpu = "Running on the CPU (no CUDA) — each image takes minutes.";
  const std::string newer =
      "This server speaks a newer API than this app knows — update Reelbinder if images fail.";
  struct Row {
    const char* name;
    FakeResponse health;
    Json answer;
  };
  auto ok = [](const char* body) {
    FakeResponse response = FakeResponse::Text(200, body);
    return response;
  };
  // Only a non-negative whole number other than 1 brings the version warning: 2 and 0 do, while
  // -1, 2.0, 1e0 and text do not, since a JSON number with a point or an exponent is read as
  // floating point. An empty default_model still hides the engine's model, because the field is
  // present. A refusal body of 250 characters is cut to 200.
  const Row rows[] = {
      {"ready", ok(R"({"status":"ready","hardware":{"gpus":[{"name":"RTX 4090"}]},"default_model":"flux"})"),
       Answer(true, "Connected — ready", "RTX 4090 · flux", nullptr)},
      {"ready only", ok(R"({"status":"ready"})"), Answer(true, "Connected — ready", nullptr, nullptr)},
      {"idle cpu", ok(R"({"status":"idle","engine":{"model":"sdxl","cpu_fallback_reason":"no CUDA"},"api_version":2})"),
       Answer(true, "Connected — the model loads on the first image (a few seconds)", "sdxl", cpu)},
      {"idle version 2", ok(R"({"status":"idle","engine":{"cpu_fallback_reason":""},"api_version":2})"),
       Answer(true, "Connected — the model loads on the first image (a few seconds)", nullptr, newer)},
      {"version 1", ok(R"({"status":"loading","api_version":1})"),
       Answer(true, "Connected — loading the model…", nullptr, nullptr)},
      {"version 1.0", ok(R"({"status":"loading","api_version":1.0})"),
       Answer(true, "Connected — loading the model…", nullptr, nullptr)},
      {"version 2.0", ok(R"({"status":"loading","api_version":2.0})"),
       Answer(true, "Connected — loading the model…", nullptr, nullptr)},
      {"version 1e0", ok(R"({"status":"loading","api_version":1e0})"),
       Answer(true, "Connected — loading the model…", nullptr, nullptr)},
      {"version 0", ok(R"({"status":"loading","api_version":0})"),
       Answer(true, "Connected — loading the model…", nullptr, newer)},
      {"version -1", ok(R"({"status":"loading","api_version":-1})"),
       Answer(true, "Connected — loading the model…", nullptr, nullptr)},
      {"version text", ok(R"({"status":"loading","api_version":"2"})"),
       Answer(true, "Connected — loading the model…", nullptr, nullptr)},
      {"empty default model hides the engine's",
       ok(R"({"status":"ready","default_model":"","engine":{"model":"sdxl"},"hardware":{"gpus":[{}]}})"),
       Answer(true, "Connected — ready", nullptr, nullptr)},
      {"no model", ok(R"({"status":"no_model","api_version":2})"),
       Answer(false, "No model installed", "Run install.bat on the server machine.", nullptr)},
      {"error", ok(R"({"status":"error","engine":{"last_error":"CUDA died"}})"),
       Answer(false, "The server reports an error", "CUDA died", nullptr)},
      {"error without text", ok(R"({"status":"error"})"),
       Answer(false, "The server reports an error", nullptr, nullptr)},
      {"capital", ok(R"({"status":"Ready","default_model":"flux"})"),
       Answer(false, "Unexpected status \"Ready\"", "flux", nullptr)},
      {"not an object", ok("[1,2]"), Answer(false, "Unexpected status \"\"", nullptr, nullptr)},
      {"401", FakeResponse::Text(401, "whatever"),
       Answer(false, "Wrong API key", "Copy the key from the server window again.", nullptr)},
      {"503", FakeResponse::Text(503, std::string(250, 'b')),
       Answer(false, "The server answered 503", std::string(200, 'b'), nullptr)},
      {"404 empty", FakeResponse::Text(404, ""), Answer(false, "The server answered 404", "", nullptr)},
      {"not json", ok("OK"),
       Answer(false, "That URL isn't a Reelbinder Image Server", server_.Url() + "/v1", nullptr)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WriteJsonCompact(Check(row.health)), WriteJsonCompact(row.answer));
  }
}

// The three checks run without a key, with a leading blank in the key and with a blank key. Only
// the second sends the header; of its two spaces, one follows Bearer and the other belongs to the
// key.
TEST_F(ImageServerCheckTest, KeyHeaderAndUnreachableServer) {
  const auto health = FakeResponse::Text(200, R"({"status":"ready"})");
  Check(health);
  ASSERT_TRUE(program_.keys().Set("REELBINDER_IMAGE_API_KEY", " k1"));
  Check(health);
  ASSERT_TRUE(program_.keys().Set("REELBINDER_IMAGE_API_KEY", "  "));
  Check(health);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/health");
  EXPECT_EQ(requests[0].Header("authorization"), nullptr);
  ASSERT_NE(requests[1].Header("authorization"), nullptr);
  EXPECT_EQ(*requests[1].Header("authorization"), "Bearer  k1");
  EXPECT_EQ(requests[2].Header("authorization"), nullptr);

  // A server that cannot be reached still gives a normal answer, with ok false and a headline to
  // show; a missing address makes the command itself fail. The cause in brackets is left open in
  // the comparison.
  const std::string base = server_.Url() + "/v1";
  server_.Stop();
  auto answer = program_.Invoke("reelbinder_image_check");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ((*answer)["headline"], "Server not running");
  EXPECT_TRUE((*answer)["detail"].get<std::string>().starts_with(
      "Nothing answered at " + base + ". Start runserver.bat on that machine. ("));

  ASSERT_TRUE(program_.keys().Delete("REELBINDER_IMAGE_URL"));
  EXPECT_EQ(program_.Invoke("reelbinder_image_check").error().message, "Add the server URL first.");
}

// Generation against a fake server at REELBINDER_IMAGE_URL.
class ImageServerJobTest : public ImageServerCheckTest {
 protected:
  // The raw prompt is set here so that the prompt in the job is known to the letter.
  Result<Json> Generate(Json extra = Json::object()) {
    Json req{{"projectId", "p"},    {"sceneId", "s1"},           {"provider", "reelbinder"},
             {"model", "fast"},     {"sceneDescription", "a cat"}, {"imageStyle", ""},
             {"aspectRatio", "9:16"}, {"rawPrompt", "cat"}};
    for (auto& [name, value] : extra.items()) req[name] = value;
    return program_.Invoke("image_generate", Json{{"req", req}});
  }
  // Splits submits from polls but keeps the order of arrival, so tests can count and index each
  // kind by itself.
  std::vector<RecordedRequest> Requests(std::string_view method) {
    std::vector<RecordedRequest> found;
    for (RecordedRequest& request : server_.Requests()) {
      if (request.method == method) found.push_back(std::move(request));
    }
    return found;
  }
  static FakeResponse Job(const Json& state) { return FakeResponse::JsonBody(200, state); }
};

// A real PNG signature with plain text behind it: enough to be stored as .png, though it would not
// decode.
const std::string kServedPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

// The id comes from the server and has to stay one path segment, so / and ? are escaped;
// unescaped, this id would lead to another path with a query. The route is written with the plain
// id because it is matched on the unescaped path. The job asks for a url, yet a base64 result is
// taken as well.
TEST_F(ImageServerJobTest, SubmitPollAndStoreTheBase64Picture) {
  ASSERT_TRUE(program_.keys().Set("REELBINDER_IMAGE_API_KEY", "sk-1"));
  server_.Route("/v1/jobs", [](const RecordedRequest&) {
    return FakeResponse::JsonBody(200, Json{{"id", "../admin?x"}});
  });
  int polls = 0;
  server_.Route("/v1/jobs/../admin?x", [&polls](const RecordedRequest&) {
    // Two running answers and then success make three polls with two waits of 700 ms: the first
    // poll comes at once, and success is not followed by a wait.
    if (++polls < 3) return Job({{"status", "running"}});
    return Job({{"status", "succeeded"},
                {"result", {{"data", Json::array({{{"b64_json", encode_base64(kServedPng)}}})}}}});
  });
  auto answer = Generate(Json{{"seed", 7}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(ReadFile(Project("p") / "visuals" / ("s1_" + Ms() + ".png")), kServedPng);
  const auto posts = Requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body,
            R"({"prompt":"cat","size":"576x1024","response_format":"url","output_format":"png","seed":7})");
  EXPECT_EQ(*posts[0].Header("authorization"), "Bearer sk-1");
  const auto gets = Requests("GET");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0].target, "/v1/jobs/..%2Fadmin%3Fx");
  EXPECT_EQ(program_.clock().Sleeps(), std::vector<std::chrono::nanoseconds>(2, 700ms));
}

// An id of two dots holds nothing that ordinary escaping would touch, yet as a path segment it
// means the parent, so here the dots themselves are escaped. The picture is fetched without the
// key although its address is on the same server.
TEST_F(ImageServerJobTest, AFinishedAddressIsFetchedWithoutTheKey) {
  ASSERT_TRUE(program_.keys().Set("REELBINDER_IMAGE_API_KEY", "sk-1"));
  server_.Route("/v1/jobs", [](const RecordedRequest&) {
    return FakeResponse::JsonBody(200, Json{{"id", ".."}});
  });
  server_.Route("/v1/jobs/..", [this](const RecordedRequest&) {
    return Job({{"status", "succeeded"},
                {"result", {{"data", Json::array({{{"url", server_.Url("/out.png")}}})}}}});
  });
  server_.Route("/out.png", [](const RecordedRequest&) { return FakeResponse::Text(200, kServedPng); });
  auto answer = Generate();
  ASSERT_TRUE(answer) << answer.error().message;
  const auto gets = Requests("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].target, "/v1/jobs/%2E%2E");
  EXPECT_EQ(gets[1].path, "/out.png");
  EXPECT_EQ(gets[1].Header("authorization"), nullptr);
}

// A 429 on submit is tried again after waits that double from 2 s up to 30 s, without jitter:
// seven requests and 90 s in all. The last answer then goes through the error rules, where the
// queue sentence needs the code and not just the status.
TEST_F(ImageServerJobTest, BusyQueueWaitsSixTimesThenUsesTheErrorRules) {
  struct Row {
    const char* name;
    std::string body;
    std::string failure;
  };
  const Row rows[] = {
      {"queue full", R"({"error":{"code":"queue_full","message":"x"}})",
       "Reelbinder Image Server is busy with a full queue — try again in a moment."},
      {"no code", "busy", "Reelbinder Image Server returned 429"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new program for each row starts with an empty list of sleeps. The server is shared by the
    // rows, so its requests are counted as a difference.
    testing::TestProgram program;
    ASSERT_TRUE(program.keys().Set("REELBINDER_IMAGE_URL", server_.Url()));
    const std::size_t before = server_.RequestCount();
    server_.Route("/v1/jobs", [&row](const RecordedRequest&) { return FakeResponse::Text(429, row.body); });
    Json req{{"projectId", "p"},    {"sceneId", "s1"},           {"provider", "reelbinder"},
             {"model", "fast"},     {"sceneDescription", "a cat"}, {"imageStyle", ""},
             {"aspectRatio", "9:16"}};
    auto answer = program.Invoke("image_generate", Json{{"req", req}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, row.failure);
    EXPECT_EQ(server_.RequestCount() - before, 7u);
    EXPECT_EQ(program.clock().Sleeps(),
              (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s, 16s, 30s, 30s}));
  }
}

// Failed jobs and refused polls end in the same sentences as the error rules above. The cancelled
// status alone gives the sentence for a failed engine; it takes the code cancelled to get the
// cancelled one. Success without a result is a failure too.
TEST_F(ImageServerJobTest, FailedJobsAndRefusedPolls) {
  struct Row {
    const char* name;
    FakeResponse poll;
    std::string failure;
  };
  const Row rows[] = {
      {"out of memory",
       Job({{"status", "failed"}, {"error", {{"code", "out_of_memory"}, {"message", " CUDA out of memory "}}}}),
       "Reelbinder Image Server ran out of GPU memory — pick a smaller size, or close GPU-heavy "
       "apps (CUDA out of memory)."},
      {"cancelled without error", Job({{"status", "cancelled"}}),
       "Reelbinder Image Server failed on this image — it restarts itself; try again, and check "
       "logs/engine.log if it keeps happening."},
      {"cancelled code", Job({{"status", "cancelled"}, {"error", {{"code", "cancelled"}}}}),
       "The image was cancelled on the Reelbinder Image Server."},
      {"401 poll", FakeResponse::Text(401, R"({"error":{"code":"timeout"}})"),
       "Reelbinder Image Server: wrong or missing API key — copy it again from the server window "
       "into Settings."},
      {"poll not json", FakeResponse::Text(200, "nope"), "Reelbinder Image Server: "},
      {"succeeded without picture", Job({{"status", "succeeded"}}),
       "Reelbinder Image Server finished the job but sent no image"},
  };
  server_.Route("/v1/jobs", [](const RecordedRequest&) {
    return FakeResponse::JsonBody(200, Json{{"id", "j1"}});
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The handler refers to row instead of copying it, which works because the row outlives the
    // call that polls.
    server_.Route("/v1/jobs/j1", [&row](const RecordedRequest&) { return row.poll; });
    auto answer = Generate();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message.starts_with(row.failure)) << answer.error().message;
  }
  // Without an id there is nothing to poll, so the call ends after the submit. The folder check
  // below covers this case and all the rows before it.
  server_.Route("/v1/jobs", [](const RecordedRequest&) { return FakeResponse::Text(200, "{}"); });
  EXPECT_EQ(Generate().error().message, "Reelbinder Image Server sent a job without an id");
  EXPECT_EQ(Names(Project("p") / "visuals"), std::vector<std::string>{});
}

// The time limit follows the program's clock. 1286 waits of 0.7 s reach 900.2 s, the first value
// above 900, and the poll at 0 makes 1287. The job is then cancelled by one post with an empty
// body; the 500 it gets neither changes the message nor leads to another try.
TEST_F(ImageServerJobTest, TheFifteenMinuteLimitCancelsTheJobOnce) {
  server_.Route("/v1/jobs", [](const RecordedRequest&) {
    return FakeResponse::JsonBody(200, Json{{"id", "j1"}});
  });
  server_.Route("/v1/jobs/j1", [](const RecordedRequest&) { return Job({{"status", "running"}}); });
  server_.Route("/v1/jobs/j1/cancel", [](const RecordedRequest&) { return FakeResponse::Text(500, ""); });
  auto answer = Generate();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "Reelbinder Image Server took more than 15 minutes on this image — is it running on the "
            "CPU?");
  // Polls at 0, 0.7, ..., 899.5 s wait again; the one at 900.2 s is past the limit.
  EXPECT_EQ(Requests("GET").size(), 1287u);
  const auto posts = Requests("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].path, "/v1/jobs/j1/cancel");
  EXPECT_EQ(posts[1].body, "");
}

// The pictures are transparent and above the pixel limit, so each must be both shrunk and blended
// onto white. 2000 x 1000 becomes 1448 x 724, which is 1'048'352 pixels and within 1'048'576. Six
// are given and four are sent.
TEST_F(ImageServerJobTest, ReferencesGoAsTheFirstFourJpegs) {
  Json refs = Json::array();
  for (int i = 0; i < 6; ++i) {
    const fs::path path = temp_.path() / fmt::format("ref{}.png", i);
    WriteFile(path, testing::EncodePng(testing::SolidPicture(2000 + i, 1000, {0, 0, 0, 0})));
    refs.push_back(Json{{"path", path.string()}});
  }
  server_.Route("/v1/jobs", [](const RecordedRequest&) {
    return FakeResponse::JsonBody(200, Json{{"id", "j1"}});
  });
  server_.Route("/v1/jobs/j1", [](const RecordedRequest&) {
    return Job({{"status", "succeeded"},
                {"result", {{"data", Json::array({{{"b64_json", encode_base64(kServedPng)}}})}}}});
  });
  auto answer = Generate(Json{{"referenceImages", refs}});
  ASSERT_TRUE(answer) << answer.error().message;
  const auto posts = Requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  // A body that does not parse becomes null and fails the next check. That check must come before
  // the lookup, because [] with a missing name is undefined on a const Json.
  const Json body = ParseJson(posts[0].body).value_or(Json());
  ASSERT_TRUE(body.contains("images"));
  ASSERT_EQ(body["images"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string url = body["images"][i].get<std::string>();
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(url.starts_with(prefix));
    auto picture = DecodePicture(decode_base64(url.substr(prefix.size())).value_or(""));
    ASSERT_TRUE(picture);
    // Widening one side before the multiplication keeps the product from wrapping round in 32
    // bits.
    EXPECT_LE(std::uint64_t{picture->width} * picture->height, 1'048'576u);
    EXPECT_EQ(picture->width, ShrinkToPixelCount(2000 + i, 1000, 1'048'576).width);
    // Fully white would be 255; the margin allows for the loss in JPEG.
    EXPECT_GE(picture->rgba[0], 250);
    EXPECT_GE(picture->rgba[2], 250);
  }
}

}  // namespace
}  // namespace rb
