/*
 * Tests finding labelled things in pictures, from the provider choice to the merged answer. The
 * first part feeds reply text straight to the reader and the box conversion. The second writes
 * real picture files to a temporary directory, lets vision_find_things sort out the unreadable
 * ones, batch and send the rest through a scripted client, and checks both the recorded requests
 * and the results. Numbers in a reply refer to positions within one batch, while ids name pictures
 * in the whole request, and many cases turn on that difference.
 */
#include "llm/vision.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/digest.h"
#include "llm/vision_reply.h"
#include "picture/picture.h"
#include "support/scripted_chat_client.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::ScriptedChatClient;
using testing::TempDir;
using testing::TestProgram;
using testing::TestProgramOptions;
using testing::WriteFile;

// --- Reply reading ---

std::vector<VisionPicture> Three() {
  // The reply's n is an index into this list, so "a" is 0. The sizes are copied into the results
  // and are needed for scaling when boxes come x first.
  return {{"a", 1000, 1000}, {"b", 1000, 1000}, {"c", 1000, 1000}};
}

std::string ReadReply(const std::string& reply, std::vector<VisionPicture> pictures = Three(),
                      bool xy = false) {
  // Puts results and missed into one string, so a row checks at once that a picture without a
  // result is reported as missed.
  const VisionReading reading = read_vision_reply(reply, pictures, xy);
  Json out = Json::object();
  out["results"] = VisionResultsJson(reading.results);
  out["missed"] = reading.missed;
  return WriteJsonCompact(out);
}

TEST(VisionReplyTest, Reading) {
  // With xy false the four numbers run y1, x1, y2, x2 on a scale of 1000. The answer has x first
  // as fractions, so [100,200,300,600] becomes [0.2,0.1,0.6,0.3].
  const std::string thing = R"({"label":"dog","box_2d":[100,200,300,600]})";
  struct Row {
    const char* name;
    std::string reply;
    std::string want;
  };
  const std::string dog_a =
      R"({"results":[{"id":"a","width":1000,"height":1000,"things":[{"label":"dog","box":[0.2,0.1,0.6,0.3]}]}],"missed":["b","c"]})";
  // Results follow the order of the pictures, not of the reply. A text number such as " 1 " or
  // "+0" is accepted, and things that is no list counts as an empty one. Numbers are not shifted
  // when a model starts from one: n 1 is still "b", n 3 matches nothing and "a" is missed. In a
  // box, entries that are not numbers are removed before counting, so [100,"x",200,300,400] is
  // kept as four, while five numbers or a value outside 0 to 1000 drop the thing.
  const std::vector<Row> rows = {
      {"bare", R"({"pictures":[{"n":0,"things":[)" + thing + "]}]}", dog_a},
      {"fenced", "```json\n{\"pictures\":[{\"n\":0,\"things\":[" + thing + "]}]}\n```", dog_a},
      {"several fences",
       "```json```json``````{\"pictures\":[{\"n\":0,\"things\":[" + thing + "]}]}``````", dog_a},
      {"not JSON", "sorry", R"({"results":[],"missed":["a","b","c"]})"},
      {"no pictures", R"({"x":1})", R"({"results":[],"missed":["a","b","c"]})"},
      {"n forms",
       R"({"pictures":[{"n":"2","things":[]},{"n":" 1 ","things":[]},{"n":2.0,"things":[]},{"n":"2.0"},{"n":-1},{"n":"+"},{"n":"+0","things":5}]})",
       R"({"results":[{"id":"a","width":1000,"height":1000,"things":[]},{"id":"b","width":1000,"height":1000,"things":[]},{"id":"c","width":1000,"height":1000,"things":[]}],"missed":[]})"},
      {"numbered from one",
       R"({"pictures":[{"n":1,"things":[{"label":"x","box_2d":[0,0,500,500]}]},{"n":2,"things":[]},{"n":3,"things":[]}]})",
       R"({"results":[{"id":"b","width":1000,"height":1000,"things":[{"label":"x","box":[0.0,0.0,0.5,0.5]}]},{"id":"c","width":1000,"height":1000,"things":[]}],"missed":["a"]})"},
      {"dropped things",
       R"({"pictures":[{"n":0,"things":[{"label":"five","box_2d":[1,2,3,4,5]},{"label":"big","box_2d":[0,0,1000.5,10]},{"label":"neg","box_2d":[-1,0,10,10]},{"label":" ","box_2d":[0,0,500,500]},{"label":" mixed ","box_2d":[100,"x",200,300,400]}]}]})",
       R"({"results":[{"id":"a","width":1000,"height":1000,"things":[{"label":"mixed","box":[0.2,0.1,0.4,0.3]}]}],"missed":["b","c"]})"},
      {"duplicate numbers: the later wins",
       R"({"pictures":[{"n":0,"things":[{"label":"first","box_2d":[0,0,500,500]}]},{"n":0,"things":[]}]})",
       R"({"results":[{"id":"a","width":1000,"height":1000,"things":[]}],"missed":["b","c"]})"},
      {"bounds inclusive",
       R"({"pictures":[{"n":0,"things":[{"label":"all","box_2d":[0,0,1000,1000]}]}]})",
       R"({"results":[{"id":"a","width":1000,"height":1000,"things":[{"label":"all","box":[0.0,0.0,1.0,1.0]}]}],"missed":["b","c"]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReadReply(row.reply), row.want);
  }
}

TEST(VisionReplyTest, ConvertBox) {
  struct Row {
    const char* name;
    // As the model gives them: y1, x1, y2, x2 when xy is false, otherwise x1, y1, x2, y2.
    std::array<double, 4> numbers;
    bool xy;
    std::uint32_t w, h;
    std::optional<std::array<float, 4>> want;
  };
  // In xy form the shorter side may have been measured on the longer side's scale. At 1600 by 900,
  // a y of 400 becomes 400 * 1.778 / 1000 = 0.711, which fits. A y of 800 would land at 1.42,
  // beyond the picture, so that box is read as 0 to 1000 on each side and stays 0.8. Portrait
  // pictures do the same with x. Boxes that are too thin or have swapped corners are dropped, not
  // repaired, and a zero size counts as one, which keeps the ratio from dividing by zero.
  const std::vector<Row> rows = {
      {"corner form",
       {100, 200, 300, 600},
       false,
       640,
       480,
       std::array<float, 4>{0.2f, 0.1f, 0.6f, 0.3f}},
      {"landscape, longer side's scale",
       {100, 200, 500, 400},
       true,
       1600,
       900,
       std::array<float, 4>{0.1f, static_cast<float>(200 * (1600.0 / 900) / 1000), 0.5f,
                            static_cast<float>(400 * (1600.0 / 900) / 1000)}},
      {"landscape, spans the picture",
       {100, 200, 500, 800},
       true,
       1600,
       900,
       std::array<float, 4>{0.1f, 0.2f, 0.5f, 0.8f}},
      {"portrait, longer side's scale",
       {100, 200, 500, 700},
       true,
       900,
       1600,
       std::array<float, 4>{static_cast<float>(100 * (1600.0 / 900) / 1000), 0.2f,
                            static_cast<float>(500 * (1600.0 / 900) / 1000), 0.7f}},
      {"portrait, spans",
       {100, 200, 700, 400},
       true,
       900,
       1600,
       std::array<float, 4>{0.1f, 0.2f, 0.7f, 0.4f}},
      {"square",
       {100, 200, 300, 400},
       true,
       500,
       500,
       std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f}},
      {"0.004 high dropped", {500, 500, 504, 600}, false, 100, 100, std::nullopt},
      {"0.006 high kept",
       {500, 500, 506, 600},
       false,
       100,
       100,
       std::array<float, 4>{0.5f, 0.5f, 0.6f, 0.506f}},
      {"swapped corners dropped", {300, 300, 100, 100}, false, 100, 100, std::nullopt},
      {"zero size taken as one",
       {0, 0, 500, 500},
       true,
       0,
       0,
       std::array<float, 4>{0.0f, 0.0f, 0.5f, 0.5f}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(convert_box(row.numbers, row.xy, row.w, row.h), row.want);
  }
}

// --- The finder ---

std::string MakePicture(const TempDir& dir, const std::string& name, std::uint32_t w,
                        std::uint32_t h) {
  // Plain grey, three bytes for each pixel, as the tests look at sizes and not at content.
  // Widening w first makes the whole product a size_t.
  RgbPicture picture{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, 128)};
  const auto path = dir / name;
  WriteFile(path, *EncodeJpeg(picture, 90));
  return path.string();
}

// Ids follow the position, p0, p1 and so on, so a missed list can be read as positions. The
// padding around line and prompt lets the request check show that both are trimmed.
Json Items(const std::vector<std::string>& paths) {
  Json items = Json::array();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    items.push_back(Json{{"id", "p" + std::to_string(i)},
                         {"path", paths[i]},
                         {"line", " said "},
                         {"prompt", " made "}});
  }
  return items;
}

VisionRequest VisionRequestFor(const std::vector<std::string>& paths,
                               std::optional<std::string> prefer = {},
                               std::optional<std::string> model = {}) {
  // The items go through the JSON reader instead of being built by hand, so the tests cover its
  // field names as well.
  return VisionRequest{*Read<std::vector<VisionItem>>(Items(paths)), std::move(prefer),
                       std::move(model)};
}

TEST(VisionFinderTest, ProviderChoice) {
  struct Row {
    const char* name;
    std::map<std::string, std::string, std::less<>> keys;
    std::optional<std::string> prefer;
    std::optional<std::string> model;
    std::string want;  // "id model", or the failure
  };
  // A model is honoured when its provider is the preferred one, has a key and accepts that model;
  // otherwise the provider's default is used. Without a preference the model is ignored. A
  // preferred provider that has no key gives way to one that has, and a DeepSeek key does not
  // count, since the Gemini key beside it is the one chosen.
  const std::vector<Row> rows = {
      {"preferred with an accepted model",
       {{"OPENAI_API_KEY", "k"}, {"GEMINI_API_KEY", "g"}},
       "openai",
       "gpt-5.6-luna",
       "openai gpt-5.6-luna"},
      {"preferred, model not accepted",
       {{"OPENAI_API_KEY", "k"}},
       "openai",
       "gemini-3.5-flash",
       "openai gpt-6-luna"},
      {"preferred without a key",
       {{"GROQ_API_KEY", "k"}},
       "openai",
       std::nullopt,
       "groq qwen/qwen3.8-27b"},
      {"no prefer ignores the model",
       {{"DEEPSEEK_API_KEY", "k"}, {"GEMINI_API_KEY", "g"}},
       std::nullopt,
       "gemini-3.8-flash",
       "gemini gemini-3.5-flash-lite"},
      {"prefer case matters",
       {{"OPENAI_API_KEY", "k"}, {"DEEPSEEK_API_KEY", "d"}},
       "OpenAI",
       std::nullopt,
       "openai gpt-6-luna"},
      {"no key",
       {},
       "gemini",
       std::nullopt,
       "Finding things in pictures needs a Gemini, Groq or OpenAI key — add one in Settings."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestProgramOptions options;
    options.keys = row.keys;
    TestProgram program(options);
    auto choice = choose_vision_provider(program.app(), row.prefer, row.model);
    // Success and failure are folded into one string, so a row needs a single expected value.
    const std::string got =
        choice ? std::string(choice->row->id) + " " + choice->model : choice.error().message;
    EXPECT_EQ(got, row.want);
  }
  // The flag picks the order of the box numbers asked for, and it has to agree with the xy flag
  // used when the reply is read, or the sides would be exchanged.
  EXPECT_NE(
      VisionFinderPrompt(true).find(
          R"("box_2d":[x1,y1,x2,y2]}]}]}, x from the left edge and y from the top edge, each from 0 to 1000. Leave out)"),
      std::string::npos);
  EXPECT_EQ(VisionFinderPrompt(false).find("x from the left edge"), std::string::npos);
}

TEST(VisionFinderTest, BatchesAndPictures) {
  TempDir dir;
  const std::string wide = MakePicture(dir, "wide.jpg", 100, 50);
  const std::string big = MakePicture(dir, "big.jpg", 4000, 3000);
  WriteFile(dir / "text.jpg", "not a picture");
  // Opening a named pipe for reading normally blocks until a writer turns up, and none does here.
  // A finder that simply opened and read it would hang this test.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);

  TestProgramOptions options;
  options.keys = {{"GEMINI_API_KEY", "gk"}};
  TestProgram program(options);
  ScriptedChatClient client;
  ChatReply reply;
  // These numbers count the pictures that were sent. The pipe and the text file fall out before
  // numbering, so n 1 is the big picture, the fourth item, and its result carries the id p3.
  reply.content =
      R"({"pictures":[{"n":0,"things":[{"label":"sky","box_2d":[0,0,500,1000]}]},{"n":1,"things":[]}]})";
  reply.prompt_tokens = 40;
  client.Reply(reply);
  auto answer = vision_find_things(
      program.app(), client,
      VisionRequestFor({wide, (dir / "pipe.jpg").string(), (dir / "text.jpg").string(), big}));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // Width and height are those of the file, 4000 by 3000, although a smaller copy was sent. The
  // box [0,0,500,1000] is y first: the full width and the upper half.
  EXPECT_EQ(
      WriteJsonCompact(*answer),
      R"({"provider":"gemini","model":"gemini-3.5-flash-lite","results":[{"id":"p0","width":100,"height":50,"things":[{"label":"sky","box":[0.0,0.0,1.0,0.5]}]},{"id":"p3","width":4000,"height":3000,"things":[]}],"missed":["p1","p2"],"promptTokens":40})");
  ASSERT_EQ(client.RequestCount(), 1u);
  const auto request = client.Requests()[0];
  EXPECT_EQ(request.provider, "gemini");
  EXPECT_EQ(request.key, "gk");
  EXPECT_TRUE(request.address.ends_with("/v1beta/openai/chat/completions"));
  EXPECT_EQ(request.temperature, 0.2f);
  // Two pictures get 660 tokens; the requests with one picture in PromptTokensSummed get 430.
  EXPECT_EQ(request.max_tokens, 660u);
  const Json& content = request.message_values[0]["content"];
  // The prompt comes first, then a text and an image for each picture: 1 + 2 * 2 = 5. The images
  // therefore sit at 2 and 4.
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content[0]["text"], VisionFinderPrompt(false));
  EXPECT_EQ(content[1]["text"], "Picture 0. Narration: \"said\". Description: \"made\"");
  EXPECT_EQ(content[3]["text"], "Picture 1. Narration: \"said\". Description: \"made\"");
  // The longer side is brought to 384 and the ratio kept. The small picture is enlarged, from 100
  // by 50 to 384 by 192, and the big one reduced to 384 by 288.
  const std::vector<PictureSize> sizes = {{384, 192}, {384, 288}};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string url = content[2 + 2 * i]["image_url"]["url"];
    ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));
    // 23 is the length of the prefix checked just above.
    const std::string encoded = url.substr(23);
    // Decoding the base64 back through OpenSSL's block decoder.
    std::string jpeg(encoded.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(jpeg.data()),
                                  reinterpret_cast<const unsigned char*>(encoded.data()),
                                  static_cast<int>(encoded.size()));
    ASSERT_GT(n, 0);
    // EVP_DecodeBlock counts three bytes for every four characters, so "=" padding comes out as
    // extra zero bytes at the end. The loop takes them off and stops at FF D9, the JPEG end
    // marker.
    jpeg.resize(static_cast<std::size_t>(n));
    while (!jpeg.empty() && jpeg.back() == '\0' && !jpeg.ends_with("\xFF\xD9")) jpeg.pop_back();
    auto decoded = DecodePicture(jpeg);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ((PictureSize{decoded->width, decoded->height}), sizes[i]);
  }
}

TEST(VisionFinderTest, BatchSizesAndFailures) {
  TempDir dir;
  const std::string picture = MakePicture(dir, "p.jpg", 20, 20);
  const std::vector<std::string> twenty_five(25, picture);
  struct Row {
    const char* name;
    std::map<std::string, std::string, std::less<>> keys;
    std::size_t requests;
  };
  // The batch size depends on the provider. Groq gets one picture at a time, hence 25 requests;
  // OpenAI gets up to eight, so 25 go out as 8 + 8 + 8 + 1.
  for (const Row& row :
       {Row{"gemini", {{"GEMINI_API_KEY", "k"}}, 3}, Row{"groq", {{"GROQ_API_KEY", "k"}}, 25},
        Row{"openai", {{"OPENAI_API_KEY", "k"}}, 4}}) {
    SCOPED_TRACE(row.name);
    TestProgramOptions options;
    options.keys = row.keys;
    TestProgram program(options);
    ScriptedChatClient client;
    // An empty list is a readable reply and is not asked for again: the requests match the
    // batches, and all 25 pictures end up missed.
    for (std::size_t i = 0; i < row.requests; ++i) client.Reply(R"({"pictures":[]})");
    auto answer = vision_find_things(program.app(), client, VisionRequestFor(twenty_five));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(client.RequestCount(), row.requests);
    EXPECT_EQ((*answer)["missed"].size(), 25u);
  }

  TestProgramOptions options;
  options.keys = {{"OPENAI_API_KEY", "k"}};
  TestProgram program(options);
  std::vector<std::string> nine(9, picture);
  {
    SCOPED_TRACE("a non-final failure misses that batch only");
    ScriptedChatClient client;
    // Nine pictures make batches of eight and one for OpenAI. The first fails and its eight ids
    // are missed, but the second is still sent. Its only picture, p8, is number 0 again, because
    // numbering restarts with each batch.
    client.Error("busy");
    client.Reply(R"({"pictures":[{"n":0,"things":[]}]})");
    auto answer = vision_find_things(program.app(), client, VisionRequestFor(nine));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(WriteJsonCompact((*answer)["missed"]),
              R"(["p0","p1","p2","p3","p4","p5","p6","p7"])");
    EXPECT_EQ((*answer)["results"].size(), 1u);
  }
  {
    SCOPED_TRACE("a final failure with no results fails");
    ScriptedChatClient client;
    // A final error means that further requests would be pointless, so the second batch is not
    // sent. With no results to save, the error itself becomes the answer.
    client.Error("no credit", true);
    auto answer = vision_find_things(program.app(), client, VisionRequestFor(nine));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, "no credit");
    EXPECT_EQ(client.RequestCount(), 1u);
  }
  {
    SCOPED_TRACE("a final failure after results stops early, repeated ids once");
    Json items = Items(std::vector<std::string>(10, picture));
    for (std::size_t i = 0; i < items.size(); ++i)
      items[i]["id"] = i < 8 ? "p" + std::to_string(i) : "p0";
    ScriptedChatClient client;
    // Under the Groq key this batch holds one picture, so n 1 points at nothing and is ignored;
    // only p0 gets a result.
    client.Reply(R"({"pictures":[{"n":0,"things":[]},{"n":1,"things":[]}]})");
    client.Error("spent", true);
    TestProgramOptions gemini;
    gemini.keys = {{"GROQ_API_KEY", "k"}};
    TestProgram groq(gemini);
    VisionRequest request{*Read<std::vector<VisionItem>>(items), std::nullopt, std::nullopt};
    request.items.resize(4);
    // The ids are now p0, p1, p2, p0. The final error on the second request leaves the last two
    // pictures unsent, yet p0 is not listed as missed, because its id already has a result from
    // the first request.
    request.items[3].id = "p0";
    auto answer = vision_find_things(groq.app(), client, request);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(WriteJsonCompact((*answer)["missed"]), R"(["p1","p2"])");
    EXPECT_EQ((*answer)["results"].size(), 1u);
    EXPECT_EQ(client.RequestCount(), 2u);
  }
  ScriptedChatClient unused;
  // A request without pictures is an error here, unlike an empty list in llm_revise_shots, which
  // gives an empty array.
  auto empty = vision_find_things(program.app(), unused, VisionRequest{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "no pictures to look at");
}

TEST(VisionFinderTest, PromptTokensSummed) {
  TempDir dir;
  const std::string picture = MakePicture(dir, "p.jpg", 20, 20);
  TestProgramOptions options;
  options.keys = {{"GROQ_API_KEY", "k"}};
  TestProgram program(options);
  ScriptedChatClient client;
  // Three pictures under a Groq key make three requests: two replies and an error. The sum is 5 +
  // 7 = 12; the failed request adds nothing and does not spoil the total.
  for (std::uint32_t tokens : {5u, 7u}) {
    ChatReply reply;
    reply.content = R"({"pictures":[{"n":"0","things":[{"label":"x","box_2d":[0,0,1000,1000]}]}]})";
    reply.prompt_tokens = tokens;
    client.Reply(reply);
  }
  client.Error("busy");
  auto answer =
      vision_find_things(program.app(), client, VisionRequestFor({picture, picture, picture}));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["promptTokens"], 12);
  EXPECT_EQ(client.Requests()[0].max_tokens, 430u);
  // Groq is asked for x first, while the Gemini request in BatchesAndPictures carried the other
  // prompt.
  EXPECT_NE(client.Requests()[0].message_values[0]["content"][0]["text"].get<std::string>().find(
                "[x1,y1,x2,y2]"),
            std::string::npos);
}

// Lengths of one, two and three bytes cover both forms of padding and none. FF FE gives the
// six-bit values 63, 63 and 56, so "//4=" shows that the standard alphabet is used and not the URL
// one, which has "_" for 63.
TEST(Base64Test, Standard) {
  EXPECT_EQ(encode_base64(""), "");
  EXPECT_EQ(encode_base64("f"), "Zg==");
  EXPECT_EQ(encode_base64("fo"), "Zm8=");
  EXPECT_EQ(encode_base64("foo"), "Zm9v");
  EXPECT_EQ(encode_base64("\xff\xfe"), "//4=");
}

}  // namespace
}  // namespace rb
