/*
 * Checks the AI33, Replicate and Runware image services at two levels. The pure helpers for model
 * ids, ratios, task ids and request bodies are called directly with tables of inputs. The rest
 * runs the real image_generate command through program_.Invoke, with the service addresses pointed
 * at a loopback server. Those tests register routes, call Generate, then compare the error text,
 * the recorded requests and the waits noted by the program's clock. Requests and waits pile up for
 * the whole test, so tests that loop over rows and count them subtract what was there before the
 * row.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/fake_http_server.h"
#include "visuals/dispatch.h"
#include "visuals/models.h"
#include "visuals_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ReadFile;
using testing::RecordedRequest;

// The PNG signature followed by plain text. It is no decodable picture, but the download test only
// needs bytes it can compare with the stored file.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

TEST(Ai33ImageTest, ModelIdSplitsAtTheFirstAt) {
  struct Row {
    const char* id;
    const char* base;
    std::optional<std::string> variant;
  };
  // The cut needs text after the @: "gpt-image@" has none, so the whole id stays the base and
  // there is no variant. With two signs, the second belongs to the variant.
  const Row rows[] = {
      {"gpt-image@hd", "gpt-image", "hd"},
      {"gpt-image@", "gpt-image@", std::nullopt},
      {"a@b@c", "a", "b@c"},
      {"plain", "plain", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const Ai33ModelId id = split_ai33_model_id(row.id);
    EXPECT_EQ(id.base, row.base);
    EXPECT_EQ(id.variant, row.variant);
  }
}

TEST(Ai33ImageTest, AspectRatioMatching) {
  auto entry = [](std::vector<std::string> ratios) {
    Ai33ImageModel model;
    model.aspect_ratios = std::move(ratios);
    return model;
  };
  // For a request of 16:9 (logarithm 0.575) this entry tells two measures apart. By logarithm 21:9
  // is 0.272 away and 4:3 is 0.288, so 21:9 wins; by plain difference 4:3 would win, at 0.444
  // against 0.556.
  const Ai33ImageModel wide = entry({"auto", "4:3", "21:9"});
  const Ai33ImageModel only_auto = entry({"auto"});
  // Both ratios lie equally far from 1:1, one at minus 0.693 and one at plus 0.693 by logarithm,
  // so list order decides.
  const Ai33ImageModel tie = entry({"1:2", "2:1"});
  const Ai33ImageModel exact = entry({"x", "16:9"});
  struct Row {
    const char* name;
    const char* requested;
    const Ai33ImageModel* entry;
    // The requested text comes back unchanged when there is no entry, no usable ratio in the list,
    // or a request that isn't a ratio itself. "0:9" falls in the last group, since a zero side has
    // no logarithm.
    const char* sent;
  };
  const Row rows[] = {
      {"no entry", "16:9", nullptr, "16:9"},
      {"nearest by logarithm", "16:9", &wide, "21:9"},
      {"only auto", "16:9", &only_auto, "16:9"},
      {"not a ratio", "wide", &wide, "wide"},
      {"tie keeps the earlier", "1:1", &tie, "1:2"},
      {"exact text", "16:9", &exact, "16:9"},
      {"blanks around sides", " 16 : 9 ", &wide, "21:9"},
      {"zero side", "0:9", &wide, "0:9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ai33_aspect_ratio(row.requested, row.entry), row.sent);
  }
  EXPECT_NEAR(*aspect_ratio_value("16:9"), 16.0 / 9.0, 1e-12);
  // An empty result covers both a missing second side and a negative one, so callers must test it
  // before reading the number.
  EXPECT_FALSE(aspect_ratio_value("16"));
  EXPECT_FALSE(aspect_ratio_value("-1:2"));
}

TEST(Ai33ImageTest, ModelParametersAreSortedAndCompact) {
  // Without a catalogue entry there is nothing to say what the variant means, and it is sent as
  // the resolution.
  EXPECT_EQ(ai33_model_parameters("16:9", "2k", nullptr), R"({"aspect_ratio":"16:9","resolution":"2k"})");
  Ai33ImageModel model;
  model.variant = std::make_pair(std::string("quality"), std::vector<std::string>{"hd"});
  // Listed out of order on purpose of the check: the output must come back sorted by key. The
  // variant "hd" is one of the values of "quality", so it replaces the default "standard", while
  // "resolution" keeps its default "1K".
  model.defaults = {{"resolution", "1K"}, {"quality", "standard"}, {"creativity", "low"}};
  EXPECT_EQ(ai33_model_parameters("1:1", "hd", &model),
            R"({"aspect_ratio":"1:1","creativity":"low","quality":"hd","resolution":"1K"})");
}

TEST(RunwareTest, TaskUuidFromNanoseconds) {
  EXPECT_EQ(runware_task_uuid(0), "00000000-0000-4000-8000-000000000000");
  // The shift pushes the value past 64 bits, so the cast to the wider type has to come first or
  // the top bits would be lost.
  const RunwareNanos n = (static_cast<RunwareNanos>(0x0123456789ABCDEFull) << 8) | 0x42;
  // In hex n is 012345678 9ABCDEF42 written together. The low 32 bits give abcdef42, the next 16
  // give 6789, the next 12 give 345 behind the version digit 4, the bits from 60 up give 012
  // behind the variant digit 8, and the low 48 bits are repeated as the last group.
  EXPECT_EQ(runware_task_uuid(n), "abcdef42-6789-4345-8012-6789abcdef42");
  EXPECT_EQ(runware_task_uuid(1'767'225'600'123'456'789ull), runware_task_uuid(1'767'225'600'123'456'789ull));
}

TEST(RunwareTest, TaskFollowsTheModelsRow) {
  ImageCall call;
  call.model = "bfl:3@1";
  // The prompt, the seed and the six references each exceed some limit, so one call shows the
  // prompt cut to 3000 characters, the seed held at 2147483647 and the references trimmed to the
  // row's own limit.
  call.prompt = std::string(3500, 'p');
  call.aspect_ratio = "16:9";
  call.seed = 5'000'000'000ull;
  call.references = {"data:a", "data:b", "data:c", "data:d", "data:e", "data:f"};
  const auto row = runware_model_by_id("bfl:3@1");
  ASSERT_TRUE(row);
  Json task = runware_task(call, "u");
  EXPECT_EQ(task["width"], row->long_side);
  EXPECT_EQ(task["height"], row->short_side);
  EXPECT_EQ(task["positivePrompt"].get<std::string>().size(), 3000u);
  // This ratio stays set for the loop below, which is why the rows without their own size are
  // expected to be 768 wide there.
  call.aspect_ratio = "9:16";
  task = runware_task(call, "u");
  EXPECT_EQ(task["width"], row->short_side);

  struct Expect {
    std::uint8_t kind;
    bool steps;
    bool negative;
  };
  // Walks the real model table, so a new row is checked as soon as it is added. The fields sent
  // must follow from the row: steps for every kind but 2, a negative prompt for kind 0 alone, and
  // a seed or references where the row takes them.
  for (const RunwareModel& model : runware_models()) {
    SCOPED_TRACE(std::string(model.id));
    call.model = std::string(model.id);
    task = runware_task(call, "u");
    EXPECT_EQ(task.contains("steps"), model.kind != 2);
    EXPECT_EQ(task.contains("negativePrompt"), model.kind == 0);
    if (model.kind != 2) {
      EXPECT_EQ(task["steps"], model.default_steps);
    }
    EXPECT_EQ(task.contains("seed"), model.takes_seed);
    if (model.takes_seed) {
      EXPECT_EQ(task["seed"], 2147483647u);
    }
    if (model.reference_limit > 0) {
      // Six references were supplied, so a row with a limit of 4 sends four and a row with a limit
      // of 10 sends all six.
      EXPECT_EQ(task["inputs"]["referenceImages"].size(),
                std::min<std::size_t>(6, model.reference_limit));
    } else {
      EXPECT_FALSE(task.contains("inputs"));
    }
    if (!model.own_size) {
      EXPECT_EQ(task["width"], 768u);
    }
  }

  // A model outside the table still gets a full task: shared sizes, 20 steps, a negative prompt
  // and a seed. The references are dropped, as no row states a limit for them.
  call.model = "someone/unknown";
  call.aspect_ratio = "16:9";
  task = runware_task(call, "u");
  // Sixty characters reach into the model value and stop before the shorter object's closing
  // brace. The comparison therefore pins the order of the first three keys without listing the
  // rest of the task.
  EXPECT_EQ(WriteJsonCompact(task).substr(0, 60),
            WriteJsonCompact(Json{{"taskType", "imageInference"}, {"taskUUID", "u"}, {"model", "someone/unknown"}}).substr(0, 60));
  EXPECT_EQ(task["width"], 1344u);
  EXPECT_EQ(task["height"], 768u);
  EXPECT_EQ(task["steps"], 20u);
  EXPECT_EQ(task["negativePrompt"],
            "text, words, letters, writing, captions, labels, watermark, signature, logo");
  EXPECT_FALSE(task.contains("inputs"));
  EXPECT_EQ(task["seed"], 2147483647u);
}

TEST(ReplicateTest, OutputAndPath) {
  EXPECT_EQ(*replicate_output_url(Json{{"output", "u"}}), "u");
  EXPECT_EQ(*replicate_output_url(Json{{"output", {"a", "b"}}}), "a");
  EXPECT_EQ(replicate_output_url(Json{{"output", Json::array()}}).error().message,
            "replicate: empty output array");
  // A first element that is not a string gets the same message as an array with no elements.
  EXPECT_EQ(replicate_output_url(Json{{"output", {1}}}).error().message,
            "replicate: empty output array");
  EXPECT_EQ(replicate_output_url(Json{{"output", 3}}).error().message, "replicate: no output");
  EXPECT_EQ(replicate_predictions_path("black-forest-labs/flux-schnell"),
            "/v1/models/black-forest-labs/flux-schnell/predictions");
  // The id is split at its first slash. The owner is exactly "..", so its dots are escaped;
  // everything after it becomes one segment with the question mark and the second slash escaped.
  // The dots at the end can stay, because that segment is more than dots.
  EXPECT_EQ(replicate_predictions_path("../x?y/.."), "/v1/models/%2E%2E/x%3Fy%2F../predictions");
}

// The three services through the real command against loopback fakes.
class ImageServicesTest : public testing::VisualsTest {
 protected:
  // The three keys have different texts, so a test can tell which one went into a header and can
  // see it replaced by [redacted] in a message.
  void SetUp() override {
    VisualsTest::SetUp();
    for (const char* id : {"ai33", "replicate", "runware"}) program_.SetServiceBase(id, server_.Url());
    ASSERT_TRUE(program_.keys().Set("AI33_API_KEY", "ak-secret"));
    ASSERT_TRUE(program_.keys().Set("REPLICATE_API_TOKEN", "rt-secret"));
    ASSERT_TRUE(program_.keys().Set("RUNWARE_API_KEY", "rw-secret"));
    server_.Route("/pic.png", [](const RecordedRequest&) { return FakeResponse::Text(200, kPng); });
    // The AI33 catalogue behind the expected forms. Its limit of 5 cuts "a red fox" to "a red",
    // and its ratio list turns 16:9 into 21:9, so changing this entry changes what the submit test
    // must expect.
    server_.Route("/v1i/models", [](const RecordedRequest&) {
      return FakeResponse::JsonBody(200, *ParseJson(R"({"models":[
        {"model_id":"flux","aspect_ratios":["auto","4:3","21:9"],"resolutions":["1K","2K"],
         "default_resolution":"1K","qualities":["hd"],"default_quality":"hd","max_prompt_length":5}]})"));
    });
  }
  // Runs one image_generate for project "p" and scene "s". Fields in extra are written last, so
  // they replace a default of the same name or add a new one, such as a seed.
  Result<Json> Generate(const std::string& provider, const std::string& model,
                        Json extra = Json::object()) {
    Json req{{"projectId", "p"},      {"sceneId", "s"},        {"provider", provider},
             {"model", model},        {"sceneDescription", "x"}, {"imageStyle", ""},
             {"aspectRatio", "16:9"}, {"rawPrompt", "a red fox"}};
    for (auto& [name, value] : extra.items()) req[name] = value;
    return program_.Invoke("image_generate", Json{{"req", req}});
  }
  // Matches the decoded path; the request's target still holds the text as it was sent. Moving the
  // requests out is sound only as long as Requests() hands over a fresh list, because tests call
  // this again for the same path and compare the counts.
  std::vector<RecordedRequest> Paths(std::string_view path) {
    std::vector<RecordedRequest> found;
    for (RecordedRequest& request : server_.Requests()) {
      if (request.path == path) found.push_back(std::move(request));
    }
    return found;
  }
  std::vector<std::chrono::nanoseconds> Sleeps() { return program_.clock().Sleeps(); }
  FakeHttpServer server_;
};

// The smallest submit answer that counts as accepted: success must be the boolean true and task_id
// a string, as the rejected rows of the retry test show.
FakeResponse Accepted(const std::string& task) {
  return FakeResponse::JsonBody(200, Json{{"success", true}, {"task_id", task}});
}
FakeResponse TaskDone(const std::string& url) {
  return FakeResponse::JsonBody(
      200, Json{{"status", "done"}, {"metadata", {{"result_images", Json::array({{{"imageUrl", url}}})}}}});
}

TEST_F(ImageServicesTest, Ai33SubmitsTheFormAndPollsTheEncodedTask) {
  // A task id with slashes and dots shows that the client escapes it into one path segment. The
  // server decodes it again, so the route below is registered under the plain form.
  server_.Route("/v1i/task/generate-image", [](const RecordedRequest&) { return Accepted("t/../1"); });
  int polls = 0;
  server_.Route("/v1/task/t/../1", [&](const RecordedRequest&) {
    return ++polls < 2 ? FakeResponse::JsonBody(200, Json{{"status", "processing"}})
                       : TaskDone(server_.Url("/pic.png"));
  });
  // "2K" is one of the catalogue's resolutions and not a quality, so the variant must end up as
  // the resolution while the quality falls back to its default "hd".
  auto answer = Generate("ai33", "flux@2K");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(ReadFile(Project("p") / "visuals" / ("s_" + Ms() + ".png")), kPng);
  const auto submits = Paths("/v1i/task/generate-image");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(*submits[0].Header("xi-api-key"), "ak-secret");
  EXPECT_EQ(submits[0].Part("prompt")->content, "a red");
  EXPECT_EQ(submits[0].Part("model_id")->content, "flux");
  EXPECT_EQ(submits[0].Part("generations_count")->content, "1");
  EXPECT_EQ(submits[0].Part("model_parameters")->content,
            R"({"aspect_ratio":"21:9","quality":"hd","resolution":"2K"})");
  const auto task_polls = Paths("/v1/task/t/../1");
  ASSERT_EQ(task_polls.size(), 2u);
  EXPECT_EQ(task_polls[0].target, "/v1/task/t%2F..%2F1");
  // The picture is fetched from an address the service supplied, and that request must not carry
  // the API key.
  EXPECT_EQ(Paths("/pic.png")[0].Header("xi-api-key"), nullptr);
  // Two polls and two waits of 3 s: a wait comes before every poll, the first included.
  EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{3s, 3s}));
}

TEST_F(ImageServicesTest, Ai33SubmitRetries) {
  struct Row {
    const char* name;
    // Answers in the order they are served; once they run out, the last one repeats.
    std::vector<FakeResponse> answers;
    // Compared as a prefix, so the JSON parser's own wording after "parse failed: " is left open.
    std::string failure;
    std::size_t submits;
    std::vector<std::chrono::nanoseconds> waits;
  };
  // 429 and 503 are worth another try: three submits with waits of 2 s and 4 s between them, and
  // the last answer is the one reported. A 422, or a 200 whose body is a refusal or unusable, ends
  // after one submit.
  const Row rows[] = {
      {"429 three times", {FakeResponse::Text(429, "a"), FakeResponse::Text(429, "b"), FakeResponse::Text(429, "c")},
       "ai33: rate limited or the queue is full — retry shortly", 3, {2s, 4s}},
      {"503 then the body", {FakeResponse::Text(503, "x"), FakeResponse::Text(503, "y"), FakeResponse::Text(503, "key ak-secret z")},
       "ai33 returned 503: key [redacted] z", 3, {2s, 4s}},
      {"422", {FakeResponse::Text(422, "bad ratio")}, "ai33: the model rejected those parameters — bad ratio", 1, {}},
      {"rejected", {FakeResponse::JsonBody(200, Json{{"success", false}, {"message", "no credits"}})}, "ai33: no credits", 1, {}},
      {"rejected without message", {FakeResponse::JsonBody(200, Json{{"success", "yes"}})}, "ai33: request rejected", 1, {}},
      {"no task id", {FakeResponse::JsonBody(200, Json{{"success", true}, {"task_id", 4}})}, "ai33 returned no task_id", 1, {}},
      {"not json", {FakeResponse::Text(200, "<html>")}, "ai33 image parse failed: ", 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = Paths("/v1i/task/generate-image").size();
    const std::size_t slept = Sleeps().size();
    // The handler stays registered after this pass of the loop ends, so it shares ownership of the
    // list and the position instead of pointing at locals.
    auto queue = std::make_shared<std::vector<FakeResponse>>(row.answers);
    auto next = std::make_shared<std::size_t>(0);
    server_.Route("/v1i/task/generate-image", [queue, next](const RecordedRequest&) {
      return (*queue)[std::min((*next)++, queue->size() - 1)];
    });
    auto answer = Generate("ai33", "flux");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message.starts_with(row.failure)) << answer.error().message;
    EXPECT_EQ(Paths("/v1i/task/generate-image").size() - before, row.submits);
    const auto sleeps = Sleeps();
    // Looks only at the waits added by this row; an empty list for the single-submit rows proves
    // that no pause was made at all.
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>(sleeps.begin() + slept, sleeps.end()), row.waits);
  }
}

TEST_F(ImageServicesTest, Ai33RefusedConnectionsAreRetriedThenReported) {
  FakeHttpServer closed;
  // The address has to be read while the server is up. After Stop nothing listens on that port, so
  // connections are refused rather than answered.
  const std::string url = closed.Url();
  closed.Stop();
  program_.SetServiceBase("ai33", url);
  auto answer = Generate("ai33", "flux");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("ai33 request failed: ")) << answer.error().message;
  // Two waits mean three attempts, the same schedule as for a 429 or 503.
  EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 4s}));
}

TEST_F(ImageServicesTest, Ai33PollMissesAndLimits) {
  server_.Route("/v1i/task/generate-image", [](const RecordedRequest&) { return Accepted("t1"); });
  struct Row {
    const char* name;
    std::vector<FakeResponse> polls;  // the last one repeats
    std::string failure;
    std::size_t poll_count;
  };
  // Five misses in a row end the task, and a 502, a 429 or a blank body each count as one. In the
  // second row four 502s are followed by a "running" answer that resets the count, then five 429s:
  // 4 + 1 + 5 = 10 polls. A 404 or a final status ends it on the first poll.
  const Row rows[] = {
      {"five 502s", {FakeResponse::Text(502, "bad gateway")},
       "ai33 returned 502: bad gateway (after 5 tries, task t1)", 5},
      {"a good poll resets the count",
       {FakeResponse::Text(502, "a"), FakeResponse::Text(502, "a"), FakeResponse::Text(502, "a"),
        FakeResponse::Text(502, "a"), FakeResponse::JsonBody(200, Json{{"status", "running"}}),
        FakeResponse::Text(429, "")},
       "ai33: rate limited or the queue is full — retry shortly (after 5 tries, task t1)", 10},
      {"404 ends at once", {FakeResponse::Text(404, "nope")}, "ai33 returned 404: nope", 1},
      {"empty", {FakeResponse::Text(200, "  ")}, "ai33 poll came back empty (after 5 tries, task t1)", 5},
      {"failed", {FakeResponse::JsonBody(200, Json{{"status", "failed"}, {"error_message", "nsfw"}})},
       "ai33: nsfw", 1},
      {"error without message", {FakeResponse::JsonBody(200, Json{{"status", "error"}})},
       "ai33: image generation failed", 1},
      {"done without image", {FakeResponse::JsonBody(200, Json{{"status", "done"}})},
       "ai33 finished the task without an image", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = Paths("/v1/task/t1").size();
    auto queue = std::make_shared<std::vector<FakeResponse>>(row.polls);
    auto next = std::make_shared<std::size_t>(0);
    server_.Route("/v1/task/t1", [queue, next](const RecordedRequest&) {
      return (*queue)[std::min((*next)++, queue->size() - 1)];
    });
    auto answer = Generate("ai33", "flux");
    ASSERT_FALSE(answer);
    // An exact match here, because the try count and the task id at the end of the message are
    // part of what is checked.
    EXPECT_EQ(answer.error().message, row.failure);
    EXPECT_EQ(Paths("/v1/task/t1").size() - before, row.poll_count);
  }
}

TEST_F(ImageServicesTest, Ai33GivesUpAfterSixHundredSecondsOfPolls) {
  server_.Route("/v1i/task/generate-image", [](const RecordedRequest&) { return Accepted("t9"); });
  server_.Route("/v1/task/t9", [](const RecordedRequest&) {
    return FakeResponse::JsonBody(200, Json{{"status", "processing"}});
  });
  auto answer = Generate("ai33", "flux");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "ai33: image was still generating after 600s (task t9). It may yet finish and use "
            "credits — check your AI33 history before retrying");
  // With 3 s before each poll, 600 s allow 200 polls.
  EXPECT_EQ(Paths("/v1/task/t9").size(), 200u);
}

TEST_F(ImageServicesTest, Ai33RedirectToAnotherOriginIsNotFollowed) {
  FakeHttpServer other;
  other.Route("/steal", [](const RecordedRequest&) { return FakeResponse::Text(200, "{}"); });
  // A 307 asks the client to repeat the same method and body at the new address, so following it
  // would hand the form to another origin. A different port is enough to make it one.
  server_.Route("/v1i/task/generate-image", [&](const RecordedRequest&) {
    return FakeResponse::Redirect(other.Url("/steal"), 307);
  });
  auto answer = Generate("ai33", "flux");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("ai33 returned 307: ")) << answer.error().message;
  EXPECT_EQ(other.RequestCount(), 0u);
}

TEST_F(ImageServicesTest, ReplicateCreatesWaitsAndPolls) {
  server_.Route("/v1/models/owner/model/predictions", [this](const RecordedRequest&) {
    return FakeResponse::JsonBody(
        201, Json{{"status", "starting"}, {"urls", {{"get", server_.Url("/v1/predictions/p1")}}}});
  });
  int polls = 0;
  server_.Route("/v1/predictions/p1", [&](const RecordedRequest&) {
    // The first poll answers with HTTP 500 but a readable body. The status inside the body
    // decides, so polling goes on.
    if (++polls < 2) {
      return FakeResponse::JsonBody(500, Json{{"status", "processing"},
                                              {"urls", {{"get", server_.Url("/v1/predictions/p1")}}}});
    }
    return FakeResponse::JsonBody(200, Json{{"status", "succeeded"},
                                            {"output", {server_.Url("/pic.png"), "second"}}});
  });
  auto answer = Generate("replicate", "owner/model");
  ASSERT_TRUE(answer) << answer.error().message;
  const auto creates = Paths("/v1/models/owner/model/predictions");
  ASSERT_EQ(creates.size(), 1u);
  // The header asks the service to hold the create request until the prediction is done; polls are
  // sent without it.
  EXPECT_EQ(*creates[0].Header("prefer"), "wait");
  EXPECT_EQ(*creates[0].Header("authorization"), "Bearer rt-secret");
  EXPECT_EQ(creates[0].body,
            R"({"input":{"prompt":"a red fox","aspect_ratio":"16:9","output_format":"png","num_inference_steps":4,"disable_safety_checker":true}})");
  const auto poll_requests = Paths("/v1/predictions/p1");
  ASSERT_EQ(poll_requests.size(), 2u);
  EXPECT_EQ(poll_requests[0].Header("prefer"), nullptr);
  EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{1200ms, 1200ms}));
}

TEST_F(ImageServicesTest, ReplicateFailures) {
  // A second server on its own port, used to offer a poll address away from the API host. Its
  // request count must still be zero at the end, so the address is checked before anything is sent
  // there.
  FakeHttpServer elsewhere;
  struct Row {
    const char* name;
    FakeResponse create;
    // Served on /v1/predictions/p2, so it matters only in the rows whose create answer names that
    // address.
    FakeResponse poll;
    std::string failure;
  };
  const Row rows[] = {
      {"succeeded at once", FakeResponse::JsonBody(201, Json{{"status", "succeeded"}, {"output", Json::array()}}),
       FakeResponse::Text(500, ""), "replicate: empty output array"},
      {"failed with null error", FakeResponse::JsonBody(201, Json{{"status", "failed"}, {"error", nullptr}}),
       FakeResponse::Text(500, ""), "replicate generation failed: unknown"},
      {"canceled", FakeResponse::JsonBody(201, Json{{"status", "canceled"}, {"error", "by user"}}),
       FakeResponse::Text(500, ""), "replicate generation canceled: by user"},
      {"refused", FakeResponse::Text(401, "token rt-secret invalid"), FakeResponse::Text(500, ""),
       "replicate 401: token [redacted] invalid"},
      {"not json", FakeResponse::Text(201, "<html>"), FakeResponse::Text(500, ""), "replicate parse failed: "},
      {"no poll url", FakeResponse::JsonBody(201, Json{{"status", "starting"}}), FakeResponse::Text(500, ""),
       "replicate: missing poll url"},
      {"poll url on another port",
       FakeResponse::JsonBody(201, Json{{"status", "starting"}, {"urls", {{"get", elsewhere.Url("/v1/predictions/p1")}}}}),
       FakeResponse::Text(500, ""), "replicate: poll url is not on the API host"},
      {"poll answer without status or urls",
       FakeResponse::JsonBody(201, Json{{"status", "starting"}, {"urls", {{"get", server_.Url("/v1/predictions/p2")}}}}),
       FakeResponse::JsonBody(500, Json{{"detail", "x"}}), "replicate: missing poll url"},
      {"poll not json",
       FakeResponse::JsonBody(201, Json{{"status", "starting"}, {"urls", {{"get", server_.Url("/v1/predictions/p2")}}}}),
       FakeResponse::Text(200, "nope"), "replicate poll parse failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Holding the row by reference works because the table outlives the loop and no request is
    // made after it.
    server_.Route("/v1/models/o/m/predictions", [&row](const RecordedRequest&) { return row.create; });
    server_.Route("/v1/predictions/p2", [&row](const RecordedRequest&) { return row.poll; });
    auto answer = Generate("replicate", "o/m");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message.starts_with(row.failure)) << answer.error().message;
  }
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST_F(ImageServicesTest, ReplicateStopsAfterSixtyPolls) {
  server_.Route("/v1/models/o/m/predictions", [this](const RecordedRequest&) {
    return FakeResponse::JsonBody(201, Json{{"status", "starting"}, {"urls", {{"get", server_.Url("/v1/predictions/p3")}}}});
  });
  server_.Route("/v1/predictions/p3", [this](const RecordedRequest&) {
    // Every unfinished answer repeats the poll address; without one the next round would end with
    // "missing poll url" instead of reaching the limit.
    return FakeResponse::JsonBody(200, Json{{"status", "processing"}, {"urls", {{"get", server_.Url("/v1/predictions/p3")}}}});
  });
  auto answer = Generate("replicate", "o/m");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "replicate generation timed out");
  EXPECT_EQ(Paths("/v1/predictions/p3").size(), 60u);
  // Sixty waits of 1.2 s, one per poll, so the client gives up after 72 s of waiting.
  EXPECT_EQ(Sleeps(), std::vector<std::chrono::nanoseconds>(60, 1200ms));
}

TEST_F(ImageServicesTest, RunwareSendsOneTaskAndAnswersItsAddress) {
  server_.Route("/v1", [this](const RecordedRequest&) {
    return FakeResponse::JsonBody(200, Json{{"data", Json::array({{{"imageURL", server_.Url("/pic.png")}}})}});
  });
  auto answer = Generate("runware", "someone/unknown", Json{{"seed", 12}});
  ASSERT_TRUE(answer) << answer.error().message;
  const auto posts = Paths("/v1");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(*posts[0].Header("authorization"), "Bearer rw-secret");
  // The service takes a list of tasks, so even a single task must be wrapped in an array.
  const Json body = *ParseJson(posts[0].body);
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 1u);
  // The task id is derived from the clock's nanoseconds, which makes it predictable under the
  // test's clock.
  EXPECT_EQ(body[0]["taskUUID"], runware_task_uuid(1'767'225'600'000'000'000ull));
  EXPECT_EQ(body[0]["seed"], 12);

  struct Row {
    const char* name;
    FakeResponse answer;
    std::string failure;
  };
  // An "errors" list is reported even though the HTTP status is 200, while an answer with neither
  // data nor errors gets a message of its own.
  const Row rows[] = {
      {"errors", FakeResponse::JsonBody(200, Json{{"data", Json::array()}, {"errors", Json::array({{{"message", "bad model"}}})}}),
       "runware: bad model"},
      {"nothing", FakeResponse::JsonBody(200, Json::object()), "runware: no image URL in response"},
      {"refused", FakeResponse::Text(400, "key rw-secret"), "runware 400: key [redacted]"},
      {"not json", FakeResponse::Text(200, "x"), "runware parse failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.Route("/v1", [&row](const RecordedRequest&) { return row.answer; });
    auto failed = Generate("runware", "someone/unknown");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with(row.failure)) << failed.error().message;
  }
}

}  // namespace
}  // namespace rb
