/*
 * Tests the way from an image request to a stored picture: the pure rules for data URLs,
 * signatures, sizes and steps, then the cache of reference pictures, then the image_generate
 * command. The command tests send a JSON request through program_, let a loopback server play the
 * provider, and judge the answer, the recorded requests and the files left in the visuals folder.
 * Server answers must be routed or enqueued before the call that uses them. Retry waits are read
 * back from the program's clock as a list of sleeps.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/text.h"
#include "picture/fixtures.h"
#include "picture/picture.h"
#include "support/fake_http_server.h"
#include "visuals/dispatch.h"
#include "visuals/generate.h"
#include "visuals/models.h"
#include "visuals/references.h"
#include "visuals_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ReadFile;
using testing::WriteFile;

// The eight signature bytes are real, the tail is not. This is still stored as .png below, so
// generation needs a known signature and not a picture that decodes.
const std::string kGeneratedPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";

// The payload runs from the first comma to the second, or to the end if there is none, and the
// part before it need not mention base64. Failures give the byte value and its offset within the
// payload, not within the URL: the blank after aG is symbol 32 at offset 2.
TEST(DataUrlTest, PayloadIsStrictBase64BetweenTheFirstTwoCommas) {
  struct Row {
    const char* name;
    std::string url;
    std::optional<std::string> bytes;  // none: failure
    std::string failure;
  };
  // In the stray bits row three symbols carry 18 bits for two bytes, so the last two bits must be
  // zero. k is 36, binary 100100, and passes; l is 37, binary 100101, and is refused.
  const Row rows[] = {
      {"plain", "data:image/png;base64,aGVsbG8=", "hello", ""},
      {"second comma", "data:x,aGk=,bm90IHRoaXM=", "hi", ""},
      {"no base64 mark", "data:,aGk=", "hi", ""},
      {"empty payload", "data:image/png;base64,", "", ""},
      {"no comma", "data:image/png;base64", std::nullopt, "malformed data URL"},
      {"missing padding", "data:,aGk", std::nullopt,
       "failed to decode image data: Invalid input length."},
      {"white space", "data:,aG k=", std::nullopt,
       "failed to decode image data: Invalid symbol 32, offset 2."},
      {"line break", "data:,aGVs\nbG8=", std::nullopt,
       "failed to decode image data: Invalid symbol 10, offset 4."},
      {"url-safe minus", "data:,-w==", std::nullopt,
       "failed to decode image data: Invalid symbol 45, offset 0."},
      {"url-safe underscore", "data:,_w==", std::nullopt,
       "failed to decode image data: Invalid symbol 95, offset 0."},
      {"padding inside", "data:,aG=k", std::nullopt, "failed to decode image data: Invalid padding"},
      {"stray bits", "data:,aGl=", std::nullopt,
       "failed to decode image data: Invalid last symbol 108, offset 2."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto bytes = decode_data_url(row.url);
    if (row.bytes) {
      ASSERT_TRUE(bytes) << bytes.error().message;
      EXPECT_EQ(*bytes, *row.bytes);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().message, row.failure);
    }
  }
}

// Four symbols make three bytes, so 89'478'484 symbols give 67'108'863 bytes, one short of 64 MiB,
// and pass. Four symbols more could give 67'108'866 and are refused. A is a valid symbol, so only
// the length can be the cause.
TEST(DataUrlTest, APayloadThatCouldPassTheCapIsRefusedBeforeDecoding) {
  const std::string just_under = "data:," + std::string(89'478'484, 'A');
  EXPECT_TRUE(decode_data_url(just_under));
  const std::string at_limit = "data:," + std::string(89'478'488, 'A');
  EXPECT_EQ(decode_data_url(at_limit).error().message, "the generated image is too large to use");
}

// PNG, JPEG and WebP are also tried one byte short, where no extension may be given. In WebP the
// four bytes after RIFF are a length and may hold anything; WEBP has to follow at offset 8, which
// keeps WAVE files out.
TEST(PictureExtensionTest, SignaturesDecide) {
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<std::string_view> extension;
  };
  const Row rows[] = {
      {"png 4", "\x89PNG", "png"},
      {"png 3", "\x89PN", std::nullopt},
      {"jpeg 3", "\xFF\xD8\xFF", "jpg"},
      {"jpeg 2", "\xFF\xD8", std::nullopt},
      {"gif 4", "GIF8", "gif"},
      {"webp 12", "RIFF\x01\x02\x03\x04WEBP", "webp"},
      {"webp 11", "RIFF\x01\x02\x03\x04WEB", std::nullopt},
      {"riff not webp", "RIFF\x01\x02\x03\x04WAVE", std::nullopt},
      {"html", "<!doctype html>", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(picture_extension(row.bytes), row.extension);
  }
}

// Only the exact text 16:9 keeps the wide size; the other texts tried, even one with a trailing
// blank, swap the sides.
TEST(ImageSettingsTest, SizesAndSteps) {
  EXPECT_EQ(landscape_or_portrait("16:9", {1344, 768}), (ImageSize{1344, 768}));
  for (const char* other : {"16:9 ", "16/9", "9:16", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(landscape_or_portrait(other, {1344, 768}), (ImageSize{768, 1344}));
  }
  EXPECT_EQ(together_steps("black-forest-labs/FLUX.2-pro"), std::nullopt);
  EXPECT_EQ(together_steps("Rundiffusion/Juggernaut-Lightning-Flux"), 5u);
  EXPECT_EQ(together_steps("black-forest-labs/FLUX.2-dev"), 28u);
  // The step count is the number after the last dash, or the whole name if there is no dash, and
  // must lie from 1 to 50. Otherwise it is 4: flux--3 gives 3 and a plus sign is accepted, while
  // 0, 51, 1a, an empty tail and a number beyond 32 bits fall back.
  const std::pair<const char*, std::uint32_t> modal[] = {
      {"flux-schnell-4", 4},  {"flux-schnell-8", 8},   {"flux-schnell-12", 12},
      {"flux-schnell-80", 4}, {"flux-schnell", 4},     {"flux-+50", 50},
      {"flux-0", 4},          {"flux-51", 4},          {"flux--3", 3},
      {"7", 7},               {"flux-99999999999", 4}, {"flux-1a", 4},
      {"flux-+", 4},          {"flux-", 4},
  };
  for (const auto& [model, steps] : modal) {
    SCOPED_TRACE(model);
    EXPECT_EQ(modal_steps(model), steps);
  }
}

// A picture file of the given size in one colour.
fs::path WritePicture(const fs::path& path, std::uint32_t width, std::uint32_t height,
                      std::array<std::uint8_t, 4> colour = {10, 20, 30, 255}) {
  WriteFile(path, testing::EncodePng(testing::SolidPicture(width, height, colour)));
  return path;
}

// The picture inside a reference data URL.
Picture DecodeReference(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  // These checks are EXPECT because GoogleTest's ASSERT can only stand in functions that return
  // void. After a failed decode the function goes on and hands back an empty Picture.
  EXPECT_TRUE(url.starts_with(prefix));
  auto jpeg = decode_base64(url.substr(prefix.size()));
  EXPECT_TRUE(jpeg);
  auto picture = DecodePicture(jpeg.value_or(""));
  EXPECT_TRUE(picture);
  return picture ? std::move(*picture) : Picture{};
}

// The leading colons pick GoogleTest's namespace, since plain testing means the project's helpers
// inside rb. Each test gets a new fixture and so starts with an empty cache; the rows of one test
// share it.
class ReferenceTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  ReferenceCache cache_;
};

// Above 1024 x 1024 = 1'048'576 pixels both sides are scaled by the square root of the ratio and
// cut to whole numbers. 4000 x 3000 has the factor 0.2956, giving 1182.4 x 886.8 and so 1182 x
// 886. The limit is on the pixel count, so 12000 x 1 stays as it is.
TEST_F(ReferenceTest, LargePicturesShrinkToAboutOneMegapixel) {
  struct Row {
    const char* name;
    std::uint32_t width, height;
    std::uint32_t want_width, want_height;
  };
  // 1025 x 1024 scales to just under 1024.5 by just over 1023.5. Rounding would give 1024 x 1024,
  // so this row tells cutting from rounding.
  const Row rows[] = {
      {"4000 x 3000", 4000, 3000, 1182, 886},
      {"exactly a megapixel", 1024, 1024, 1024, 1024},
      {"one column more", 1025, 1024, 1024, 1023},
      {"widest accepted", 12000, 1, 12000, 1},
      {"small", 3, 2, 3, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = WritePicture(temp_.path() / (std::string(row.name) + ".png"), row.width,
                                       row.height);
    auto urls = cache_.Prepare({path.string()});
    ASSERT_TRUE(urls) << urls.error().message;
    ASSERT_EQ(urls->size(), 1u);
    const Picture picture = DecodeReference(urls->front());
    EXPECT_EQ(picture.width, row.want_width);
    EXPECT_EQ(picture.height, row.want_height);
  }
}

// JPEG has no alpha, so transparent pixels must be blended onto white before encoding. Merely
// dropping the alpha would leave the transparent black used here as black.
TEST_F(ReferenceTest, TransparentPixelsBecomeWhite) {
  Picture picture = testing::SolidPicture(8, 8, {0, 0, 0, 0});
  // Eight pixels a row, four rows and four bytes a pixel make 128 bytes. Green and blue are
  // already 0, so only red and alpha are set.
  for (std::size_t i = 0; i < 8 * 4 * 4; i += 4) {  // the top half opaque red
    picture.rgba[i] = 255;
    picture.rgba[i + 3] = 255;
  }
  const fs::path path = temp_.path() / "half.png";
  WriteFile(path, testing::EncodePng(picture));
  auto urls = cache_.Prepare({path.string()});
  ASSERT_TRUE(urls) << urls.error().message;
  const Picture out = DecodeReference(urls->front());
  // Row 7, column 4 starts at byte 240, in the transparent half. JPEG is lossy, hence the
  // tolerance of 8.
  const std::size_t bottom = (7 * 8 + 4) * 4;
  EXPECT_NEAR(out.rgba[bottom], 255, 8);
  EXPECT_NEAR(out.rgba[bottom + 1], 255, 8);
  EXPECT_NEAR(out.rgba[bottom + 2], 255, 8);
  EXPECT_NEAR(out.rgba[0], 255, 8);
  EXPECT_NEAR(out.rgba[1], 0, 8);
}

// The path in each message tells the user which of several references failed. The side limit holds
// for width and height alike: 12000 passes in the size test above, 12001 fails here.
TEST_F(ReferenceTest, RefusalsNameThePath) {
  const fs::path dir = temp_.path();
  const std::string wide = WritePicture(dir / "wide.png", 12001, 1).string();
  const std::string tall = WritePicture(dir / "tall.png", 1, 12001).string();
  const std::string text = dir / "fake.png";
  WriteFile(text, "not a picture at all");
  const std::string fifo = dir / "pipe.png";
  // Opening a pipe for reading blocks until a writer appears, and /dev/zero never ends, so simply
  // reading either would hang. Both must be refused by file type, and for the link it is the type
  // of its target that counts.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir / "zero.png";
  fs::create_symlink("/dev/zero", zero);
  const std::string missing = dir / "gone.png";
  struct Row {
    const char* name;
    std::string path;
    std::string failure;
  };
  const Row rows[] = {
      {"wide", wide,
       "reference image " + wide +
           ": the picture is too large — use one under 12000 pixels a side"},
      {"tall", tall,
       "reference image " + tall +
           ": the picture is too large — use one under 12000 pixels a side"},
      {"missing", missing,
       "reference image " + missing + " could not be read: No such file or directory (os error 2)"},
      {"fifo", fifo, "reference image " + fifo + " could not be read: not a regular file"},
      {"device link", zero, "reference image " + zero + " could not be read: not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto urls = cache_.Prepare({row.path});
    ASSERT_FALSE(urls);
    EXPECT_EQ(urls.error().message, row.failure);
  }
  auto not_picture = cache_.Prepare({text});
  ASSERT_FALSE(not_picture);
  EXPECT_TRUE(not_picture.error().message.starts_with("reference image " + text +
                                                       ": not a readable image: "))
      << not_picture.error().message;
  // Refused files leave no entry, so a file repaired later cannot meet a stored failure.
  EXPECT_EQ(cache_.size(), 0u);
}

// Paths are taken in order. The decode counter includes the failed attempt on b.png, so 2 shows
// that c.png was not reached. a.png stays cached although the call as a whole failed.
TEST_F(ReferenceTest, TheFirstFailureEndsTheCallAndLaterPathsAreNotRead) {
  const std::string good = WritePicture(temp_.path() / "a.png", 4, 4).string();
  const std::string bad = temp_.path() / "b.png";
  WriteFile(bad, "nope");
  const std::string later = WritePicture(temp_.path() / "c.png", 4, 4).string();
  auto urls = cache_.Prepare({good, bad, later});
  ASSERT_FALSE(urls);
  EXPECT_TRUE(urls.error().message.starts_with("reference image " + bad + ": ")) << urls.error().message;
  EXPECT_EQ(cache_.decodes(), 2u);
  EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(ReferenceTest, CacheSparesUnchangedFilesAndEmptiesAtTheLimit) {
  const std::string path = WritePicture(temp_.path() / "a.png", 4, 4).string();
  auto first = cache_.Prepare({path, path});
  ASSERT_TRUE(first);
  EXPECT_EQ(cache_.decodes(), 1u);
  EXPECT_EQ((*first)[0], (*first)[1]);

  // A touch gives the file a new modification time: decoded again.
  const timespec times[2] = {{0, UTIME_NOW}, {1'700'000'000, 123}};
  // The first timespec is the access time, the second the modification time. The contents do not
  // change, so the new decode is due to the time alone. The old entry is not replaced: afterwards
  // the cache holds two entries for one path.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_TRUE(cache_.Prepare({path}));
  EXPECT_EQ(cache_.decodes(), 2u);
  EXPECT_EQ(cache_.size(), 2u);

  std::vector<std::string> more;
  // The 2 entries held so far and these 62 fill the cache to exactly 64, with all of them kept.
  // One more new file does not push out a single old entry: the cache is emptied and then holds
  // only that file.
  for (int i = 0; i < 62; ++i) {
    more.push_back(WritePicture(temp_.path() / fmt::format("m{}.png", i), 2, 2).string());
  }
  ASSERT_TRUE(cache_.Prepare(more));
  EXPECT_EQ(cache_.size(), 64u);
  const std::string sixty_fifth = WritePicture(temp_.path() / "last.png", 2, 2).string();
  ASSERT_TRUE(cache_.Prepare({sixty_fifth}));
  EXPECT_EQ(cache_.size(), 1u);
}

// Generation through the real command against loopback fakes.
class GenerateTest : public testing::VisualsTest {
 protected:
  void SetUp() override {
    VisualsTest::SetUp();
    // Tests look for this key in headers and error texts, so it has to be a word that nothing else
    // in them contains. The service address is moved to server_, which keeps Together requests on
    // the loopback.
    ASSERT_TRUE(program_.keys().Set("TOGETHER_API_KEY", "tk-secret"));
    program_.SetServiceBase("together", server_.Url());
  }
  // Builds a complete request that tests can vary: a field in extra replaces the default of the
  // same name or is added. The blank in the scene id becomes an underscore in file names, so Shot
  // 7 is stored under Shot_7_.
  Json Request(const std::string& provider, Json extra = Json::object()) {
    Json req{{"projectId", "p"},    {"sceneId", "Shot 7"},    {"provider", provider},
             {"model", "m-4"},      {"sceneDescription", "a cat"}, {"imageStyle", ""},
             {"aspectRatio", "16:9"}};
    for (auto& [name, value] : extra.items()) req[name] = value;
    return req;
  }
  Result<Json> Generate(const std::string& provider, Json extra = Json::object()) {
    return program_.Invoke("image_generate", Json{{"req", Request(provider, std::move(extra))}});
  }
  fs::path Visuals() { return Project("p") / "visuals"; }
  // Older files of the scene and of a neighbour, to see what a run keeps.
  void SeedScene() {
    // Shot_70 begins with the same letters as Shot_7, so pruning by a prefix without the closing
    // underscore would delete the neighbour's picture.
    WriteFile(Visuals() / "Shot_7_1.png", "old picture");
    WriteFile(Visuals() / "Shot_7_2.mp4", "old clip");
    WriteFile(Visuals() / "Shot_70_1.png", "neighbour");
  }
  // Maps names to contents, so comparing two snapshots finds added, removed and rewritten files
  // alike.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    for (const std::string& name : Names(Visuals())) files[name] = ReadFile(Visuals() / name);
    return files;
  }
  static FakeResponse B64(std::string_view bytes) {
    return FakeResponse::JsonBody(200, Json{{"data", Json::array({{{"b64_json", encode_base64(bytes)}}})}});
  }

  FakeHttpServer server_;
};

// The bytes begin with the JPEG signature, so the file becomes .jpg. The scene's older picture and
// its clip are both removed, the neighbour's is not. The raw prompt takes the place of the scene
// description, with its outer blanks cut off, and m-4 is sent 28 steps, as many as FLUX.2-dev
// gets.
TEST_F(GenerateTest, TogetherPictureIsStoredByItsBytesAndPrunesTheScene) {
  SeedScene();
  const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg body";
  server_.Enqueue(B64(jpeg));
  auto answer = Generate("together", Json{{"rawPrompt", "  my own prompt "}});
  ASSERT_TRUE(answer) << answer.error().message;
  const std::string name = "Shot_7_" + Ms() + ".jpg";
  EXPECT_EQ(WriteJsonCompact(*answer),
            WriteJsonCompact(Json{{"kind", "image"},
                                  {"source", "together"},
                                  {"path", PathText(Visuals() / name)}}));
  EXPECT_EQ(Names(Visuals()), (std::vector<std::string>{"Shot_70_1.png", name}));
  EXPECT_EQ(ReadFile(Visuals() / name), jpeg);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/images/generations");
  EXPECT_EQ(*requests[0].Header("authorization"), "Bearer tk-secret");
  EXPECT_EQ(requests[0].body,
            R"({"model":"m-4","prompt":"my own prompt","width":1344,"height":768,"n":1,"steps":28})");
}

// AAAA decodes to three zero bytes, which match no signature, so the call would fail if the base64
// field won. The download is the second request and must go without the provider's key, since such
// an address can lead to another host.
TEST_F(GenerateTest, AnAddressIsDownloadedAndTheUrlWinsOverBase64) {
  server_.Route("/pic", [](const testing::RecordedRequest&) { return FakeResponse::Text(200, kGeneratedPng); });
  server_.Enqueue(FakeResponse::JsonBody(
      200, Json{{"data", Json::array({{{"url", server_.Url("/pic")}, {"b64_json", "AAAA"}}})}}));
  auto answer = Generate("together", Json{{"aspectRatio", "9:16"}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(ReadFile(Visuals() / ("Shot_7_" + Ms() + ".png")), kGeneratedPng);
  EXPECT_EQ(server_.Requests()[1].Header("authorization"), nullptr);
  EXPECT_NE(server_.Requests()[0].body.find(R"("width":768,"height":1344)"), std::string::npos);
}

// Old files may go only once there is a new picture to store, so after each failure the folder
// must hold the same names and bytes. The rows fail at different stages: the provider's refusal,
// its JSON, the base64, the download and the check of the bytes.
TEST_F(GenerateTest, FailuresLeaveTheScenesFilesAsTheyWere) {
  server_.Route("/missing", [](const testing::RecordedRequest&) {
    return FakeResponse::Text(404, "gone");
  });
  server_.Route("/html", [](const testing::RecordedRequest&) {
    return FakeResponse::Text(200, "<html>oops</html>");
  });
  struct Row {
    const char* name;
    FakeResponse answer;
    std::string failure;  // a prefix of the answer
  };
  // In the refused row the provider repeats the key in its error text, and the message has to show
  // [redacted] instead.
  const Row rows[] = {
      {"empty payload", FakeResponse::JsonBody(200, Json{{"data", Json::array({{{"b64_json", ""}}})}}),
       "the generated image is empty"},
      {"html as base64", B64("<html>oops</html>"), "the generated image is not a picture"},
      {"html page address",
       FakeResponse::JsonBody(200, Json{{"data", Json::array({{{"url", server_.Url("/html")}}})}}),
       "the generated image is not a picture"},
      {"404 address",
       FakeResponse::JsonBody(200, Json{{"data", Json::array({{{"url", server_.Url("/missing")}}})}}),
       "download returned 404"},
      {"file address",
       FakeResponse::JsonBody(200, Json{{"data", Json::array({{{"url", "file:///etc/passwd"}}})}}),
       "download failed: "},
      {"no image", FakeResponse::JsonBody(200, Json{{"data", Json::array()}}),
       "together: no image in response"},
      {"not json", FakeResponse::Text(200, "{nope"), "together parse failed: "},
      {"refused", FakeResponse::Text(400, "bad key tk-secret " + std::string(400, 'x')),
       "together 400: bad key [redacted] xxx"},
      {"privacy", FakeResponse::Text(400, R"({"code":"third_party_data_sharing_blocked"})"),
       "Together refused this model: it needs third-party data sharing turned on."},
      {"bad base64", FakeResponse::JsonBody(200, Json{{"data", Json::array({{{"b64_json", "a b"}}})}}),
       "failed to decode image data: "},
  };
  SeedScene();
  const auto before = Snapshot();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.Enqueue(row.answer);
    auto answer = Generate("together");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message.starts_with(row.failure)) << answer.error().message;
    EXPECT_EQ(answer.error().message.find("tk-secret"), std::string::npos);
    EXPECT_EQ(Snapshot(), before);
  }
}

// The server asks for 90 s, but a single wait is held to 60 s. Five waits make 300 s, and the
// sixth refusal ends the call. The message quotes the advised time, 1m 30s, and not the time
// waited.
TEST_F(GenerateTest, TogetherWaitsTheAdvisedMinuteThenGivesUp) {
  server_.Route("/v1/images/generations", [](const testing::RecordedRequest&) {
    FakeResponse answer = FakeResponse::Text(429, "slow down");
    answer.headers.emplace_back("Retry-After", "90");
    return answer;
  });
  auto answer = Generate("together");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "Together AI's rate limit is spent: it asked to be left alone for 1m 30s, which is a "
            "daily allowance rather than a short burst. Wait it out, or switch to another provider "
            "in Settings.");
  EXPECT_EQ(program_.clock().Sleeps(), std::vector<std::chrono::nanoseconds>(5, 60s));
  EXPECT_EQ(server_.RequestCount(), 6u);
}

// Without Retry-After the waits fit a doubling from 2 s held between 5 and 30 s, with the jitter
// added afterwards: 2 and 4 become 5, 8 and 16 stay, 32 becomes 30. The twelve waits add up to
// 283.468 s, reported as 283s; another 30.789 s would pass 300 s.
TEST_F(GenerateTest, TogetherBacksOffWithJitterWhenGivenNoAdvice) {
  // The jitter comes from the clock: the last three digits of the nanoseconds, 789, count as
  // milliseconds. Waits of whole milliseconds leave those digits alone, so the jitter stays the
  // same throughout.
  program_.clock().Set(std::chrono::system_clock::time_point(1'767'225'600s + 123'456'789ns));
  server_.Route("/v1/images/generations", [](const testing::RecordedRequest&) {
    return FakeResponse::Text(503, "busy");
  });
  auto answer = Generate("together");
  ASSERT_FALSE(answer);
  const auto jitter = 789ms;
  std::vector<std::chrono::nanoseconds> waits = {5s + jitter, 5s + jitter, 8s + jitter,
                                                 16s + jitter};
  waits.insert(waits.end(), 8, 30s + jitter);  // the back-off stops doubling at 30 s
  EXPECT_EQ(program_.clock().Sleeps(), waits);
  EXPECT_EQ(answer.error().message,
            "Together AI kept answering 503 — it was still failing after 283s of retrying.");
}

// Modal answers with the picture itself instead of JSON, and the body is stored as it came. The
// blanks and the line break around the stored address must be cut off before use. The 8 steps come
// from the model name, and the trailing blank in the aspect ratio makes the picture upright.
TEST_F(GenerateTest, ModalSendsStepsAndAnswersItsBytes) {
  server_.Route("/gen", [](const testing::RecordedRequest&) { return FakeResponse::Text(200, kGeneratedPng); });
  ASSERT_TRUE(program_.keys().Set("MODAL_ENDPOINT_URL", "  " + server_.Url("/gen") + "\n"));
  auto answer = Generate(
      "modal", Json{{"model", "flux-schnell-8"}, {"aspectRatio", "16:9 "}, {"rawPrompt", "a cat"}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(ReadFile(Visuals() / ("Shot_7_" + Ms() + ".png")), kGeneratedPng);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"prompt":"a cat","width":768,"height":1344,"num_inference_steps":8})");
}

// The address is looked up on each call, so the rows can change it in between. A scheme in
// capitals is refused like a missing one, and an error body of 310 characters is quoted only up to
// 300.
TEST_F(GenerateTest, ModalFailures) {
  server_.Route("/empty", [](const testing::RecordedRequest&) { return FakeResponse::Text(200, ""); });
  server_.Route("/nf", [](const testing::RecordedRequest&) { return FakeResponse::Text(404, "x"); });
  server_.Route("/boom", [](const testing::RecordedRequest&) {
    return FakeResponse::Text(502, std::string(310, 'e'));
  });
  // A chunked answer announces no length, so the limit has to act while the body is being read.
  // Exactly 64 MiB is already too much, in line with the data URL limit above.
  server_.Route("/huge", [](const testing::RecordedRequest&) {
    return FakeResponse::Stream(67'108'864, /*chunked=*/true);
  });
  struct Row {
    const char* name;
    std::string address;
    std::string failure;
  };
  const std::string scheme_sentence =
      "modal: MODAL_ENDPOINT_URL must be the full https://…modal.run URL printed by `modal deploy`";
  const Row rows[] = {
      {"bare host", "example.modal.run", scheme_sentence},
      {"upper-case scheme", "HTTPS://example.modal.run", scheme_sentence},
      {"empty body", server_.Url("/empty"), "modal: endpoint returned no image"},
      {"not found", server_.Url("/nf"),
       "modal: endpoint not found — re-check the URL from `modal deploy`"},
      {"refused", server_.Url("/boom"), "modal returned 502: " + std::string(300, 'e')},
      {"too large", server_.Url("/huge"), "the generated image is too large to use"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(program_.keys().Set("MODAL_ENDPOINT_URL", row.address));
    auto answer = Generate("modal");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, row.failure);
  }
  EXPECT_EQ(Names(Visuals()), std::vector<std::string>{});
}

// Ids are neither trimmed nor folded to one case. The command and generate_image refuse an unknown
// id with different sentences; of the two blanks in the second, one belongs to the message and one
// to the id.
TEST_F(GenerateTest, ProviderIdsAreExact) {
  for (const char* id : {"AI33", " ai33"}) {
    SCOPED_TRACE(id);
    auto answer = Generate(id);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, std::string("unknown provider: ") + id);
  }
  ImageCall call;
  call.app = &program_.app();
  call.provider = " together";
  EXPECT_EQ(generate_image(call).error().message, "unknown image provider:  together");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Cancelling a tag also covers the tags below it: scene covers scene/1 and t covers t/1. First the
// cancel comes before the call, which then sends nothing; later it has to break off a request
// already under way.
TEST_F(GenerateTest, CancelledTagAnswersAtOnceAndACancelDuringTheRequestStoresNothing) {
  program_.app().cancels->Cancel("scene");
  auto early = Generate("together", Json{{"jobTag", "scene/1"}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "cancelled");
  EXPECT_EQ(server_.RequestCount(), 0u);

  SeedScene();
  const auto before = Snapshot();
  FakeResponse slow = B64(kGeneratedPng);
  slow.delay = 20s;
  server_.Enqueue(slow);
  // The async policy is needed: a deferred call would not start before get, and the loop below
  // would wait for its request for ever. Without that loop the cancel could come before the
  // request and only repeat the first case.
  auto pending = std::async(std::launch::async, [&] {
    return Generate("together", Json{{"jobTag", "t/1"}});
  });
  while (server_.RequestCount() == 0) std::this_thread::sleep_for(5ms);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(program_.Invoke("visuals_cancel", Json{{"tag", "t"}}));
  auto answer = pending.get();
  // The server holds its answer back for 20 s, so an end within 5 s shows that the cancel ended
  // the call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "cancelled");
  EXPECT_EQ(Snapshot(), before);
  server_.Stop();
}

TEST_F(GenerateTest, BadReferencesEndTheCallBeforeAnyRequest) {
  ASSERT_TRUE(program_.keys().Set("RUNWARE_API_KEY", "rk"));
  std::string model;
  // Takes the first model that accepts references, so the test is not tied to one id in the table.
  for (const RunwareModel& row : runware_models()) {
    if (row.reference_limit > 0) {
      model = std::string(row.id);
      break;
    }
  }
  ASSERT_FALSE(model.empty());
  const fs::path broken = temp_.path() / "broken.png";
  WriteFile(broken, "not a picture");
  const fs::path wide = WritePicture(temp_.path() / "wide.png", 12001, 1);
  for (const fs::path& reference : {broken, wide}) {
    SCOPED_TRACE(reference.string());
    auto answer = Generate("runware", Json{{"model", model},
                                           {"referenceImages", Json::array({{{"path", reference.string()}}})}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message.starts_with("reference image " + reference.string() + ": "))
        << answer.error().message;
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace rb
