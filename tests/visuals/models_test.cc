/*
 * Checks the image model catalogue at two levels. The helpers that judge a resolution, word a
 * label, read one ai33 entry and list built-in models are called directly. The image_list_models
 * command runs inside a whole test program whose ai33 base address points at a local fake HTTP
 * server, so tests can script replies and count requests. GoogleTest builds that pair anew for
 * each fixture test, while calls within one test share it.
 */
#include "visuals/models.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

// A value is dropped only when it reads as a number below 1024; text that gives no number, such as
// square or the empty string, is kept. The suffix k has to scale by 1024: 0.5k gives 512 and is
// dropped, while 1k just reaches the limit.
TEST(KeepsResolution, DropsSizesBelow1024) {
  const std::pair<const char*, bool> rows[] = {
      {"2K", true},    {"1080p", true}, {"1024", true}, {"720p", false}, {"512", false},
      {"0.5k", false}, {"square", true}, {" 4k ", true}, {"1k", true},   {"+2048", true},
      {"-1k", false},  {"abck", true},  {"", true},     {"1023P", false},
  };
  for (const auto& [value, kept] : rows) {
    SCOPED_TRACE(value);
    EXPECT_EQ(keeps_resolution(value), kept);
  }
}

// Each hyphen or underscore becomes one space, so a--b_ keeps a double space and a trailing one.
// Raising the first letter follows Unicode: ß grows into SS, so a label can have more letters than
// its id.
TEST(ModelLabelFromId, Pieces) {
  const std::pair<const char*, const char*> rows[] = {
      {"flux-kontext_pro-2", "FLUX Kontext Pro 2"},
      {"gpt-image-1", "GPT Image 1"},
      {"ai_art", "AI Art"},
      {"Flux-AI", "Flux AI"},
      {"ßtrasse", "SStrasse"},
      {"élan-2x", "Élan 2x"},
      {"a--b_", "A  B "},
      {"", ""},
  };
  for (const auto& [id, label] : rows) {
    SCOPED_TRACE(id);
    EXPECT_EQ(model_label_from_id(id), label);
  }
}

TEST(ReadAi33ImageModel, ReadsWhatItCanAndSkipsTheRest) {
  EXPECT_FALSE(read_ai33_image_model(Json(7)));
  EXPECT_FALSE(read_ai33_image_model(*ParseJson(R"({"model_id":5})")));
  EXPECT_FALSE(read_ai33_image_model(*ParseJson(R"({"name":"x"})")));

  // Wrongly typed list elements are dropped one by one and the rest keep their order. A negative
  // prompt length falls back to 2000, and an eta of 1.5 is left unset instead of being rounded.
  auto plain = read_ai33_image_model(*ParseJson(
      R"({"model_id":"m","aspect_ratios":["1:1",3,"16:9",null],"max_prompt_length":-5,)"
      R"("eta_seconds":1.5,"presented_credits":40})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->aspect_ratios, (std::vector<std::string>{"1:1", "16:9"}));
  EXPECT_FALSE(plain->variant);
  EXPECT_EQ(plain->max_prompt_length, 2000u);
  EXPECT_FALSE(plain->eta_seconds);
  EXPECT_EQ(plain->presented_credits, 40u);

  // 512 and 720p lie below 1024 and 1 is not text, so no resolution is left to choose from and
  // quality becomes the variant. Its own default, high, is not repeated among the defaults.
  auto low = read_ai33_image_model(*ParseJson(
      R"({"model_id":"m","resolutions":["512",1,"720p"],"default_resolution":"512",)"
      R"("qualities":["standard","high"],"default_quality":"high",)"
      R"("creativities":[7],"default_creativity":"x","max_prompt_length":900})"));
  ASSERT_TRUE(low);
  ASSERT_TRUE(low->variant);
  EXPECT_EQ(low->variant->first, "quality");
  EXPECT_EQ(low->variant->second, (std::vector<std::string>{"standard", "high"}));
  // The resolution default counts although no resolution is offered.
  EXPECT_EQ(low->defaults, (std::vector<std::pair<std::string, std::string>>{{"resolution", "512"}}));
  EXPECT_EQ(low->max_prompt_length, 900u);
}

TEST(BuiltinModels, RunwareTableAsOptions) {
  auto runware = builtin_model_options("runware");
  ASSERT_TRUE(runware);
  ASSERT_EQ(runware->size(), 29u);
  // Entries 0, 1 and 3 show three shapes: both numbers without steps, both numbers with the steps
  // added to the description, and no numbers, where the two keys are left out instead of written
  // as null.
  EXPECT_EQ(WriteJsonCompact(model_options_to_json({(*runware)[0], (*runware)[1], (*runware)[3]})),
            R"j([{"id":"bfl:5@1","label":"FLUX.2 Pro","description":"Black Forest Labs flagship. )j"
            R"j(Keeps faces and style from up to 9 references.","maxRefs":9,"costPer1k":45.0},)j"
            R"j({"id":"bfl:flux@3-image-klein","label":"FLUX 3 Klein","description":"Distilled FLUX )j"
            R"j(3. Fast, cheap, reads references. (16 steps)","maxRefs":4,"costPer1k":14.9},)j"
            R"j({"id":"runware:400@1","label":"FLUX.2 Dev","description":"Full FLUX.2. Slowest and )j"
            R"j(most detailed. (32 steps)"}])j");
  EXPECT_FALSE(runware_model_by_id("BFL:5@1"));
  EXPECT_FALSE(runware_model_by_id("bfl:5@1 "));
  EXPECT_EQ(runware_model_by_id("bfl:3@1")->long_side, 1392u);
  EXPECT_FALSE(builtin_model_options("ai33"));
  EXPECT_FALSE(builtin_model_options("Modal"));
}

class ImageListModelsTest : public ::testing::Test {
 protected:
  ImageListModelsTest() : program_(Options()) {}
  testing::TestProgramOptions Options() {
    testing::TestProgramOptions options;
    options.keys = {{"AI33_API_KEY", "key-0000001"}, {"PEXELS_API_KEY", "p"}};
    options.service_bases = {{"ai33", server_.Url()}};
    return options;
  }
  Result<Json> List(const std::string& provider) {
    return program_.Invoke("image_list_models", Json{{"provider", provider}});
  }
  // Must stay above program_: members are built in the order they are declared, and Options reads
  // server_.Url() while program_ is being built.
  FakeHttpServer server_;
  testing::TestProgram program_;
};

TEST_F(ImageListModelsTest, BuiltInListsNeedNoKey) {
  (void)program_.keys().Delete("AI33_API_KEY");
  const std::pair<const char*, std::size_t> rows[] = {
      {"runware", 29}, {"modal", 3}, {"together", 4}, {"replicate", 3}, {"reelbinder", 3}};
  for (const auto& [provider, count] : rows) {
    SCOPED_TRACE(provider);
    auto answer = List(provider);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->size(), count);
  }
  EXPECT_EQ(WriteJsonCompact((*List("reelbinder"))[0]),
            R"({"id":"hd","label":"HD · 1344×768","description":"About 1 megapixel, what FLUX.2 )"
            R"(klein is tuned for. A few seconds an image on a GPU.","maxRefs":4})");
  EXPECT_EQ(WriteJsonCompact((*List("together"))[2]["costPer1k"]), "5.06");
  // provider_key_name knows pexels, which has a key but no image models; it does not know
  // openverse, hence the different wording.
  EXPECT_EQ(List("pexels").error().message, "unknown image provider: pexels");
  EXPECT_EQ(List("openverse").error().message, "unknown provider: openverse");
  EXPECT_EQ(List("ai33").error().message, "AI33_API_KEY is not set — add it in Settings");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ImageListModelsTest, Ai33ListingIsFetchedWithTheKeyAndKeptForAnHour) {
  server_.Route("/v1i/models", [](const testing::RecordedRequest&) {
    return FakeResponse::JsonBody(200, *ParseJson(R"({"models":[
      {"model_id":"flux-pro","aspect_ratios":["1:1","16:9","9:16"],"resolutions":["512","1K","2K"],
       "eta_seconds":12,"presented_credits":40},
      {"model_id":"gpt-image_1","aspect_ratios":[]},
      {"id":"skipped"}]})"));
  });
  auto answer = List("ai33");
  ASSERT_TRUE(answer) << answer.error().message;
  // The resolution 512 is dropped, while 1K and 2K each become an entry with the choice after an @
  // in its id. The entry without a model_id is skipped without failing the list.
  EXPECT_EQ(WriteJsonCompact(*answer),
            R"([{"id":"flux-pro@1K","label":"FLUX Pro · 1K","description":"3 ratios · resolution )"
            R"(1K · ~12s · 40 credits"},{"id":"flux-pro@2K","label":"FLUX Pro · 2K","description":)"
            R"("3 ratios · resolution 2K · ~12s · 40 credits"},{"id":"gpt-image_1","label":"GPT )"
            R"(Image 1","description":"0 ratios"}])");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  ASSERT_TRUE(requests[0].Header("xi-api-key"));
  EXPECT_EQ(*requests[0].Header("xi-api-key"), "key-0000001");

  // Within the hour, even with another key, nothing is asked.
  (void)program_.keys().Set("AI33_API_KEY", "other");
  // After 3599 seconds the kept list still answers; one second more makes 3600 and the server is
  // asked again.
  program_.clock().Advance(std::chrono::seconds(3599));
  EXPECT_EQ(List("ai33"), answer);
  EXPECT_EQ(server_.RequestCount(), 1u);
  program_.clock().Advance(std::chrono::seconds(1));
  EXPECT_TRUE(List("ai33"));
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(ImageListModelsTest, Ai33FailuresAreWorded) {
  // Shows that the key is blanked before the body is cut to 300 characters: [redacted] and a space
  // take 11, leaving 289 letters. Cutting first would leave 288, since the key and its space take
  // 12.
  const std::string long_body = "key-0000001 " + std::string(400, 'b');
  struct Row {
    const char* name;
    FakeResponse response;
    std::string sentence;
  };
  const Row rows[] = {
      {"401", FakeResponse::Text(401, "no"), "ai33: API key rejected, or not enough credits"},
      {"403", FakeResponse::Text(403, "no"), "ai33: API key rejected (403)"},
      {"422", FakeResponse::Text(422, "bad key-0000001 param"),
       "ai33: the model rejected those parameters — bad [redacted] param"},
      {"429", FakeResponse::Text(429, ""), "ai33: rate limited or the queue is full — retry shortly"},
      {"500 cut", FakeResponse::Text(500, long_body),
       "ai33 returned 500: [redacted] " + std::string(289, 'b')},
      {"not json", FakeResponse::Text(200, "<html>"),
       "ai33 models parse failed: expected value at line 1 column 1"},
      {"no models", FakeResponse::JsonBody(200, *ParseJson(R"({"models":{}})")),
       "ai33 returned no image models"},
      {"array", FakeResponse::JsonBody(200, *ParseJson("[]")), "ai33 returned no image models"},
  };
  // The rows share one program, so each must reach the server to get its own queued reply; a
  // failure that was kept would repeat the previous row's sentence.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.Enqueue(row.response);
    auto answer = List("ai33");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, row.sentence);
  }
}

// A server on another port is another origin. The key travels in a request header, so following
// the redirect could hand it to that server.
TEST_F(ImageListModelsTest, Ai33RedirectToAnotherOriginIsNotFollowed) {
  FakeHttpServer elsewhere;
  server_.Enqueue(FakeResponse::Redirect(elsewhere.Url("/v1i/models"), 302));
  auto answer = List("ai33");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "ai33 returned 302: ");
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST_F(ImageListModelsTest, Ai33RedirectOnTheSameOriginIsFollowed) {
  server_.Route("/v1i/models", [this](const testing::RecordedRequest&) {
    return FakeResponse::Redirect(server_.Url("/moved"), 307);
  });
  server_.Route("/moved", [](const testing::RecordedRequest&) {
    return FakeResponse::JsonBody(200, *ParseJson(R"({"models":[{"model_id":"m"}]})"));
  });
  auto answer = List("ai33");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)[0]["id"], "m");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The key header has to be sent again with the second request.
  EXPECT_EQ(*requests[1].Header("xi-api-key"), "key-0000001");
}

TEST_F(ImageListModelsTest, Ai33UnreachableIsATransportFailure) {
  server_.Stop();
  auto answer = List("ai33");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("ai33 models request failed: ")) << answer.error().message;
}

}  // namespace
}  // namespace rb
