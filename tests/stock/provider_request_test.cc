/*
 * Checks how a provider's JSON answer turns into StockItem records and how a failed request turns
 * into one line of text. The readers for single members, the tag cutter and the item writer are
 * called directly; provider_get_json and search_pexels then run against a local fake server or a
 * port that refuses, with faults worded by ProviderFaultText. The Pexels tests go from choosing
 * one video file to mapping a whole answer, where entries of the wrong shape are dropped without
 * failing the rest.
 */
#include "stock/provider_request.h"

#include <gtest/gtest.h>

#include <cmath>

#include "stock/pexels.h"
#include "support/fake_http_server.h"

namespace rb {
namespace {

// The default key is not empty, so a search has a key to send; tests that care about its content
// pass their own.
StockSearchParams ParamsWithKey(std::string kind, std::string key = "k") {
  StockSearchParams params;
  params.key = std::move(key);
  params.query = "q";
  params.kind = std::move(kind);
  return params;
}

// The key given here is the text that must not appear in a fault; left empty, there is nothing to
// redact.
ProviderRequest Get(std::string url, std::string key = "") {
  ProviderRequest request;
  request.url = std::move(url);
  request.key = std::move(key);
  return request;
}

using testing::FakeHttpServer;
using testing::FakeResponse;

// Each member is read by all four readers, so a row shows what every reader makes of the same
// value. A wrong type gives the reader's empty value, not an error. 4294967297 is 2^32 + 1: as a
// count only the low 32 bits remain, which is 1, while the id keeps all digits. 1920.0 and 1e3
// parse as floating point, so they are numbers but neither counts nor ids. The id of 0 is "0",
// distinct from a missing one.
TEST(StockFieldsTest, ReadingRules) {
  const Json object = *ParseJson(
      R"({"s":"text","n":null,"i":1920,"f":1920.0,"neg":-3,"big":4294967297,"e":1e3,)"
      R"("d":12.5,"o":{},"a":[],"zero":0,"str":"12","huge":1e300})");
  struct Row {
    const char* name;
    const char* member;
    std::optional<std::string> text;
    std::uint32_t count;
    float number;
    std::optional<std::string> id;
  } rows[] = {
      {"text", "s", "text", 0, 0, std::nullopt},
      {"null", "n", std::nullopt, 0, 0, std::nullopt},
      {"missing", "absent", std::nullopt, 0, 0, std::nullopt},
      {"integer", "i", std::nullopt, 1920, 1920, "1920"},
      {"1920.0 is no count", "f", std::nullopt, 0, 1920, std::nullopt},
      {"negative", "neg", std::nullopt, 0, -3, std::nullopt},
      {"low 32 bits", "big", std::nullopt, 1, 4294967297.0f, "4294967297"},
      {"exponent", "e", std::nullopt, 0, 1000, std::nullopt},
      {"fraction", "d", std::nullopt, 0, 12.5f, std::nullopt},
      {"object", "o", std::nullopt, 0, 0, std::nullopt},
      {"zero", "zero", std::nullopt, 0, 0, "0"},
      {"digits in a string", "str", "12", 0, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json_text(object, row.member), row.text);
    EXPECT_EQ(json_count(object, row.member), row.count);
    EXPECT_EQ(json_number(object, row.member), row.number);
    EXPECT_EQ(json_integer_id(object, row.member), row.id);
  }
  // 1e300 is beyond the range of a float, which ends near 3.4e38, and reads as infinity.
  EXPECT_TRUE(std::isinf(json_number(object, "huge")));
  EXPECT_NE(json_object(object, "o"), nullptr);
  EXPECT_EQ(json_object(object, "a"), nullptr);
  EXPECT_NE(json_array(object, "a"), nullptr);
  EXPECT_EQ(json_text(Json::array(), "s"), std::nullopt);
}

// The limit is 500 bytes, not characters. With 499 letters before the three-byte euro sign the cut
// would fall inside it, so the whole character goes and 499 bytes remain; after 497 letters it
// ends exactly at 500 and stays. Blanks are trimmed after the cut too: 498 letters and two blanks
// fill the 500 bytes, and 498 come back.
TEST(StockFieldsTest, TagsCut) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Row {
    const char* name;
    std::string text;
    std::string cut;
  } rows[] = {
      {"short, trimmed", "  sea, sky \n", "sea, sky"},
      {"exactly 500", std::string(500, 'a'), std::string(500, 'a')},
      {"501", std::string(501, 'a'), std::string(500, 'a')},
      {"cut inside a character", std::string(499, 'a') + euro, std::string(499, 'a')},
      {"cut after the character", std::string(497, 'a') + euro + "b", std::string(497, 'a') + euro},
      {"blank before the cut", std::string(498, 'a') + "  zz", std::string(498, 'a')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cut_tags(row.text), row.cut);
  }
}

TEST(StockFieldsTest, ItemJson) {
  StockItem item;
  // JSON has no NaN, so such a duration is written as null.
  item.duration = std::nanf("");
  EXPECT_EQ(WriteJsonCompact(StockItemJson(item)),
            R"({"id":"","kind":"","source":"","thumbUrl":"","fullUrl":"","width":0,"height":0,)"
            R"("duration":null,"attribution":"","license":"","sourceUrl":"","tags":""})");
  // Widened to a double, 12.1f would print as 12.100000381..., so this pins that the float's own
  // short form is written.
  item.duration = 12.1f;
  EXPECT_EQ(WriteJsonCompact(StockItemJson(item)["duration"]), "12.1");
}

// The kind of error and whether the response head had arrived choose the wording: the same
// time-out is a sending error before the head and a body error after it. The library's own "curl
// text" must not show up in the result.
TEST(StockRequestTest, OneLineTexts) {
  const std::string url = "http://h/x?q=1";
  struct Row {
    const char* name;
    HttpErrorKind kind;
    bool head_seen;
    const char* text;
  } rows[] = {
      {"refused", HttpErrorKind::kTransport, false, "error sending request for url (http://h/x?q=1)"},
      {"time-out before the head", HttpErrorKind::kTimeout, false,
       "error sending request for url (http://h/x?q=1)"},
      {"time-out after the head", HttpErrorKind::kTimeout, true,
       "request or response body error for url (http://h/x?q=1)"},
      {"lost in the body", HttpErrorKind::kTransport, true,
       "request or response body error for url (http://h/x?q=1)"},
      {"redirects", HttpErrorKind::kTooManyRedirects, false,
       "error following redirect for url (http://h/x?q=1)"},
      {"bad header", HttpErrorKind::kInvalidRequest, false, "builder error for url (http://h/x?q=1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HttpErrorOneLine(HttpError{row.kind, "curl text", {}}, row.head_seen, url), row.text);
  }
}

TEST(StockRequestTest, TransportFailuresThroughTheFake) {
  FakeHttpServer fake;
  // The route redirects to itself, so the request can end only at the client's redirect limit.
  fake.Route("/loop", [&fake](const testing::RecordedRequest&) {
    return FakeResponse::Redirect(fake.Url("/loop"));
  });
  auto looped = provider_get_json(StockProviderContext{}, Get(fake.Url("/loop")));
  ASSERT_FALSE(looped);
  EXPECT_EQ(ProviderFaultText("pexels", looped.error()),
            "pexels request failed: error following redirect for url (" + fake.Url("/loop") + ")");

  // A pasted key ending in a line break is refused before anything is sent.
  StockProviderContext context;
  ASSERT_TRUE(context.bases.Override("pexels", fake.Url()));
  const StockSearchParams params = ParamsWithKey("image", "abc\r\nX-Evil: 1");
  // The loop above has already raised the count, so the check below compares with this value and
  // not with zero.
  const std::size_t before = fake.RequestCount();
  auto refused = search_pexels(context, params);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("pexels request failed: builder error for url ("))
      << refused.error().message;
  EXPECT_EQ(fake.RequestCount(), before);

  // The key is redacted from the address as from the body.
  auto keyed = provider_get_json(
      StockProviderContext{}, Get("http://127.0.0.1:1/api/?key=k%26z9-pixabay&q=1", "k%26z9-pixabay"));
  // The connection to port 1 is expected to be refused, which puts the full address into the
  // fault. The key is matched as it stands in the address, "%26" included.
  ASSERT_FALSE(keyed);
  EXPECT_EQ(ProviderFaultText("pixabay", keyed.error()),
            "pixabay request failed: error sending request for url "
            "(http://127.0.0.1:1/api/?key=[redacted]&q=1)");
}

// Only files of type "video/mp4" compete. Widths rank by size up to 1920, wider ones rank the same
// as 1920, and among equals the later file wins: 1280, 1920, 3840 gives index 2, but 3840, 1920
// gives index 1. A missing or fractional width ranks 0, so 640 beats 1280.5.
TEST(PexelsTest, VideoFileChoice) {
  // A null width leaves the member out altogether.
  const auto file = [](Json width, const char* type = "video/mp4") {
    Json f = {{"file_type", type}, {"link", "L"}};
    if (!width.is_null()) f["width"] = width;
    return f;
  };
  struct Row {
    const char* name;
    Json files;
    int chosen;  // index, -1 for none
  } rows[] = {
      {"all webm", Json::array({file(1280, "video/webm"), file(1920, "video/webm")}), -1},
      {"3840 ties 1920, last wins", Json::array({file(1280), file(1920), file(3840)}), 2},
      {"3840 then 1920", Json::array({file(3840), file(1920)}), 1},
      {"narrower later loses", Json::array({file(1920), file(1280)}), 0},
      {"no width ranks 0", Json::array({file(nullptr), file(nullptr)}), 1},
      {"fraction ranks 0", Json::array({file(640), file(1280.5)}), 0},
      {"type is exact", Json::array({file(1920, "Video/MP4"), file(10)}), 1},
      {"non-objects skipped", Json::array({3, "x", file(10)}), 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json* chosen = best_pexels_video_file(row.files);
    if (row.chosen < 0) {
      EXPECT_EQ(chosen, nullptr);
    } else {
      // Compares addresses: the result points into the array passed in, so it is valid only as
      // long as that array is.
      EXPECT_EQ(chosen, &row.files[row.chosen]);
    }
  }
}

TEST(PexelsTest, AnswerMapping) {
  FakeHttpServer fake;
  StockProviderContext context;
  ASSERT_TRUE(context.bases.Override("pexels", fake.Url()));
  fake.Enqueue(FakeResponse::JsonBody(200, *ParseJson(R"({"videos":[
    7,
    {"id":1,"width":3840,"height":2160,"duration":15,"image":"I","url":"U","user":{"name":"Bo"},
     "video_files":[{"file_type":"video/mp4","width":1920,"link":"F1"},
                    {"file_type":"video/webm","width":3840,"link":"W"}]},
    {"id":2,"video_files":[{"file_type":"video/mp4","width":640,"link":"early"},
                           {"file_type":"video/mp4","width":1280}]},
    {"id":"3","video_files":[{"file_type":"video/mp4","link":"x"}]},
    {"id":4,"video_files":[{"file_type":"video/mp4","link":"F4"}]}
  ]})")));
  auto videos = search_pexels(context, ParamsWithKey("video"));
  ASSERT_TRUE(videos) << videos.error().message;
  // Two of five entries remain. The bare 7 is no object and the id "3" is a string, not an
  // integer. Video 2 is dropped because its widest file, 1280, has no link; the choice does not
  // fall back to the 640 one.
  ASSERT_EQ(videos->size(), 2u);
  const StockItem& first = (*videos)[0];
  EXPECT_EQ(first.id, "1");
  EXPECT_EQ(first.kind, "video");
  EXPECT_EQ(first.full_url, "F1");
  // The size is that of the video entry, not of the chosen file, which is 1920 wide.
  EXPECT_EQ(first.width, 3840u);
  EXPECT_EQ(first.height, 2160u);
  EXPECT_EQ(first.duration, 15.0f);
  EXPECT_EQ(first.attribution, "Video by Bo on Pexels");
  EXPECT_EQ(first.tags, "");
  const StockItem& second = (*videos)[1];
  EXPECT_EQ(second.id, "4");
  EXPECT_EQ(second.duration, 0.0f);
  EXPECT_EQ(second.thumb_url, "");
  EXPECT_EQ(second.attribution, "Video by Pexels on Pexels");

  fake.Enqueue(FakeResponse::JsonBody(200, *ParseJson(R"({"photos":[
    {"id":5,"src":{"large2x":"L5"}},
    {"id":6,"src":"nope"},
    {"id":7}
  ]})")));
  auto photos = search_pexels(context, ParamsWithKey("image"));
  ASSERT_TRUE(photos) << photos.error().message;
  // Only photo 5 has a usable src object. It has no medium size, so the large address serves as
  // thumbnail as well.
  ASSERT_EQ(photos->size(), 1u);
  EXPECT_EQ((*photos)[0].thumb_url, "L5");
  EXPECT_EQ((*photos)[0].full_url, "L5");
  EXPECT_EQ((*photos)[0].attribution, "Photo by Pexels on Pexels");

  // A 200 answer whose list is missing, null or of another type counts as no hits, not as a
  // failure.
  for (const char* body : {"{}", R"({"photos":null})", R"({"photos":"x"})", "[]"}) {
    SCOPED_TRACE(body);
    fake.Enqueue(FakeResponse::Text(200, body));
    auto empty = search_pexels(context, ParamsWithKey(""));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());
  }
}

}  // namespace
}  // namespace rb
