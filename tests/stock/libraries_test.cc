// The five keyless-or-query-keyed libraries, each against a recording fake
// that speaks its API.
#include <gtest/gtest.h>

#include "stock/archive.h"
#include "stock/nasa.h"
#include "stock/openverse.h"
#include "stock/pixabay.h"
#include "stock/stock_json.h"
#include "stock/wikimedia.h"
#include "support/fake_http_server.h"

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordedRequest;

// The key and the aspect ratio are not set here, so a test that depends on them assigns them
// afterwards.
StockSearchParams Params(std::string kind, std::string query = "q", std::uint32_t per_page = 12,
                         std::uint32_t page = 1) {
  StockSearchParams params;
  params.query = std::move(query);
  params.kind = std::move(kind);
  params.per_page = per_page;
  params.page = page;
  return params;
}

// Every library of the catalogue at one fake.
class LibraryTest : public ::testing::Test {
 protected:
  // Points each API base at the one fake server, so tests tell the services apart by path alone.
  // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
  // does not allow.
  LibraryTest() {
    for (std::string_view id : {"pixabay", "openverse", "wikimedia", "wikimedia-gateway", "nasa",
                                "nasa-assets", "nasa-site", "archive"}) {
      EXPECT_TRUE(context_.bases.Override(id, fake_.Url()));
    }
  }
  // gtest builds a new fixture for each test, so queued answers, recorded requests and base
  // overrides do not carry over. The server is declared first and therefore outlives the context
  // that holds its address.
  FakeHttpServer fake_;
  StockProviderContext context_;
};

// --- Pixabay ---------------------------------------------------------------

TEST_F(LibraryTest, PixabayAddresses) {
  struct Row {
    const char* name;
    StockSearchParams params;
    const char* aspect;
    const char* target;
  } rows[] = {
      {"pictures, wide", Params("image", "red fox", 24, 2), "16:9",
       "/api/?key=k&z9&q=red+fox&image_type=photo&orientation=horizontal&per_page=24&page=2"},
      {"pictures, other", Params("image"), "9:16",
       "/api/?key=k&z9&q=q&image_type=photo&orientation=vertical&per_page=12&page=1"},
      {"clips", Params("video"), "16:9", "/api/videos/?key=k&z9&q=q&per_page=12&page=1"},
  };
  // The rows are taken by non-const reference because the loop fills in the key and the aspect
  // ratio.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The key goes out exactly as stored, not encoded.
    row.params.key = "k&z9";
    row.params.aspect_ratio = row.aspect;
    // An empty object has no hits list, yet the search must still succeed; only the address is
    // under test. The whole target is compared, so the order of the parameters matters too.
    fake_.Enqueue(FakeResponse::JsonBody(200, Json::object()));
    ASSERT_TRUE(search_pixabay(context_, row.params));
    EXPECT_EQ(fake_.Requests().back().target, row.target);
  }
}

// The key sits in the request address, so it can leak into an error in two ways: the service may
// echo it in its answer, or a transport error may quote the address. Both must come out redacted.
TEST_F(LibraryTest, PixabayKeyIsRedacted) {
  StockSearchParams params = Params("image");
  params.key = "k&z9-pixabay";
  fake_.Enqueue(FakeResponse::Text(400, "[ERROR 400] invalid key k&z9-pixabay"));
  auto refused = search_pixabay(context_, params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "pixabay 400: [ERROR 400] invalid key [redacted]");
  // Port 1 on the loopback address is expected to refuse the connection, which produces the
  // transport error.
  ASSERT_TRUE(context_.bases.Override("pixabay", "http://127.0.0.1:1"));
  auto closed = search_pixabay(context_, params);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message.find("k&z9-pixabay"), std::string::npos) << closed.error().message;
  // Finding the neighbouring parameters shows that only the key was replaced and the rest of the
  // address is still there to help diagnosis.
  EXPECT_NE(closed.error().message.find("key=[redacted]&q=q"), std::string::npos)
      << closed.error().message;
}

TEST_F(LibraryTest, PixabayMapping) {
  // Four hits give two pictures: the third has no largeImageURL and the fourth is not an object.
  // The numeric id 1 must become the text "1".
  fake_.Enqueue(FakeResponse::JsonBody(200, *ParseJson(R"({"hits":[
    {"id":1,"user":"Ann","pageURL":"P","tags":"a, b","largeImageURL":"L","webformatURL":"W",
     "imageWidth":640,"imageHeight":480},
    {"largeImageURL":"L2"},
    {"id":"3","webformatURL":"W3"},
    5
  ]})")));
  auto pictures = search_pixabay(context_, Params("image"));
  ASSERT_TRUE(pictures) << pictures.error().message;
  ASSERT_EQ(pictures->size(), 2u);
  EXPECT_EQ((*pictures)[0].id, "1");
  EXPECT_EQ((*pictures)[0].thumb_url, "W");
  EXPECT_EQ((*pictures)[0].attribution, "Image by Ann on Pixabay");
  EXPECT_EQ((*pictures)[0].width, 640u);
  EXPECT_EQ((*pictures)[0].tags, "a, b");
  // A hit with nothing but its large address is still usable. The id stays empty, the thumbnail
  // falls back to the large picture, and the missing user is replaced by the library's name.
  EXPECT_EQ((*pictures)[1].id, "");
  EXPECT_EQ((*pictures)[1].thumb_url, "L2");
  EXPECT_EQ((*pictures)[1].attribution, "Image by Pixabay on Pixabay");

  // Five hits give three clips. Hit 2 shows that a null "large" does not fall back to "medium": M2
  // is absent and L3 comes second. Hit 1 has no "large" key at all, so its "medium" is used.
  fake_.Enqueue(FakeResponse::JsonBody(200, *ParseJson(R"({"hits":[
    {"id":1,"duration":12,"videos":{"medium":{"url":"M","width":960,"height":540,"thumbnail":"T"}}},
    {"id":2,"videos":{"large":null,"medium":{"url":"M2"}}},
    {"id":3,"videos":{"large":{"url":"L3","width":1920}}},
    {"id":4,"videos":{"small":{"url":"S"}}},
    {"id":5,"videos":{"large":{"url":""}}}
  ]})")));
  auto clips = search_pixabay(context_, Params("video"));
  ASSERT_TRUE(clips) << clips.error().message;
  ASSERT_EQ(clips->size(), 3u);
  EXPECT_EQ((*clips)[0].full_url, "M");
  EXPECT_EQ((*clips)[0].thumb_url, "T");
  EXPECT_EQ((*clips)[0].width, 960u);
  EXPECT_EQ((*clips)[0].duration, 12.0f);
  EXPECT_EQ((*clips)[0].attribution, "Video by Pixabay on Pixabay");
  EXPECT_EQ((*clips)[1].full_url, "L3");
  EXPECT_EQ((*clips)[1].thumb_url, "");
  // A returned clip can have an empty full_url, so callers cannot take a result as proof of an
  // address.
  EXPECT_EQ((*clips)[2].full_url, "");
}

// --- Openverse -------------------------------------------------------------

TEST_F(LibraryTest, OpenverseAddresses) {
  // A clip search is answered with an empty success before any request goes out, which the request
  // count confirms.
  EXPECT_TRUE(search_openverse(context_, Params("video"))->empty());
  EXPECT_EQ(fake_.RequestCount(), 0u);
  // The page size is held between 1 and 20, so 24 becomes 20 and 0 becomes 1, and page 0 becomes
  // page 1. An aspect ratio left empty is sent as tall, the same as 9:16.
  struct Row {
    std::uint32_t per_page, page;
    const char* aspect;
    const char* target;
  } rows[] = {{24, 0, "16:9", "/v1/images/?q=red+fox&page_size=20&page=1&aspect_ratio=wide"},
              {12, 3, "9:16", "/v1/images/?q=red+fox&page_size=12&page=3&aspect_ratio=tall"},
              {0, 1, "", "/v1/images/?q=red+fox&page_size=1&page=1&aspect_ratio=tall"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    StockSearchParams params = Params("image", "red fox", row.per_page, row.page);
    params.aspect_ratio = row.aspect;
    fake_.Enqueue(FakeResponse::JsonBody(200, Json::object()));
    ASSERT_TRUE(search_openverse(context_, params));
    EXPECT_EQ(fake_.Requests().back().target, row.target);
  }
}

TEST_F(LibraryTest, OpenverseTexts) {
  // The licence code is matched without regard to case. Codes such as "by-sa" gain a "CC" prefix,
  // while cc0 and pdm have names of their own. Version and address are added only when present, so
  // "by-sa", "4.0", "U" reads "CC BY-SA 4.0 (U)".
  struct Row {
    const char* license;
    const char* version;
    const char* url;
    const char* label;
  } labels[] = {{"by-sa", "4.0", "U", "CC BY-SA 4.0 (U)"},
                {"BY", "4.0", "https://l", "CC BY 4.0 (https://l)"},
                {"cc0", "", "", "CC0"},
                {"PDM", "1.0", "", "Public Domain Mark 1.0"},
                {"", "", "", "Unknown licence"}};
  for (const Row& row : labels) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(openverse_license_label(row.license, row.version, row.url), row.label);
  }
  // The sentence about viewing a copy is cut and the outer spaces are trimmed, but the full stop
  // before it stays.
  EXPECT_EQ(trim_openverse_attribution(
                " \"Fox\" by Ann is licensed under CC BY 2.0. To view a copy of this license, visit x"),
            "\"Fox\" by Ann is licensed under CC BY 2.0.");

  // Six results give four hits: a numeric id or a missing url drops the entry. The first has a
  // blank attribution, which counts as none, so the credit is built from title, creator and
  // licence instead.
  fake_.Enqueue(FakeResponse::JsonBody(200, *ParseJson(R"({"results":[
    {"id":"a","url":"U","title":"Fox","creator":"Ann","license":"by","attribution":"  ",
     "tags":[{"name":"red"},{"x":1},{"name":3},"y",{"name":"fox"}],"foreign_landing_url":"F"},
    {"id":"b","url":"U2","thumbnail":"T","title":"Fox"},
    {"id":"c","url":"U3","creator":"Bo","license":"cc0"},
    {"id":"d","url":"U4"},
    {"id":5,"url":"U5"},
    {"id":"e"}
  ]})")));
  auto hits = search_openverse(context_, Params("image"));
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 4u);
  EXPECT_EQ((*hits)[0].attribution, "\"Fox\" by Ann \xE2\x80\x94 CC BY");
  // Tags start with the title and then take the names that are text. The entry without a name, the
  // numeric name and the bare "y" are skipped.
  EXPECT_EQ((*hits)[0].tags, "Fox red fox");
  EXPECT_EQ((*hits)[0].thumb_url, "U");
  EXPECT_EQ((*hits)[0].source_url, "F");
  // The later hits drop one part of the credit at a time: no creator, then no title, then neither,
  // where the library's own name stands in.
  EXPECT_EQ((*hits)[1].attribution, "\"Fox\" \xE2\x80\x94 Unknown licence");
  EXPECT_EQ((*hits)[1].tags, "Fox");
  EXPECT_EQ((*hits)[1].thumb_url, "T");
  EXPECT_EQ((*hits)[2].attribution, "Bo \xE2\x80\x94 CC0");
  EXPECT_EQ((*hits)[3].attribution, "Openverse \xE2\x80\x94 Unknown licence");
  EXPECT_EQ((*hits)[3].tags, "");

  // The quoted body is cut to 160 of its 300 characters. Only the 429 answer carries the hint
  // about the daily limit; the 503 below has the plain form.
  const std::string body(300, 'x');
  fake_.Enqueue(FakeResponse::Text(429, body));
  auto limited = search_openverse(context_, Params("image"));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message,
            "openverse 429 (daily limit reached \xE2\x80\x94 it resets tomorrow): " + body.substr(0, 160));
  fake_.Enqueue(FakeResponse::Text(503, "down"));
  EXPECT_EQ(search_openverse(context_, Params("image")).error().message, "openverse 503: down");
}

// --- Wikimedia -------------------------------------------------------------

TEST(WikimediaTextTest, QueriesAndKeywords) {
  using V = std::vector<std::string>;
  // Each row lists the searches in the order they are tried: the full text, then the first two
  // keywords, then the first one. Repeats are left out, so "fox" gives one search. "the and" has
  // no keywords and keeps only its full text, while blank text gives no search at all. In the last
  // row the keywords are lowercased, non-ASCII letters included, and the second "fox" adds
  // nothing.
  struct Row {
    const char* query;
    const char* type;
    V texts;
  } rows[] = {
      {"The old harbour at dawn, stock footage", "filetype:bitmap",
       {"filetype:bitmap The old harbour at dawn, stock footage", "filetype:bitmap harbour dawn",
        "filetype:bitmap harbour"}},
      {"fox", "filetype:bitmap", {"filetype:bitmap fox"}},
      {"the and", "filetype:video", {"filetype:video the and"}},
      {"   ", "filetype:bitmap", {}},
      {"", "filetype:bitmap", {}},
      {"Ünïcode FOX fox 42 4k tv", "filetype:bitmap",
       {"filetype:bitmap Ünïcode FOX fox 42 4k tv", "filetype:bitmap ünïcode fox",
        "filetype:bitmap ünïcode"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(wikimedia_queries(row.query, row.type), row.texts);
  }
  // A hyphenated word stays whole and the comma is stripped. Numbers count as keywords even when
  // short, so "42" stays while "TV" goes.
  EXPECT_EQ(query_keywords("b-roll of the sea-side, 42 TV"), (V{"sea-side", "42"}));
}

TEST(WikimediaTextTest, PagesNamesAndEntities) {
  // Pages are sorted by their index field, not by key, so "3" comes before "20". Those without an
  // index go last, and the non-object under "7" is passed through as well.
  const Json pages = *ParseJson(
      R"({"20":{"index":2,"n":"20"},"3":{"index":1,"n":"3"},"100":{"n":"100"},"7":5})");
  std::vector<std::string> order;
  for (const Json* page : wikimedia_pages_by_index(pages)) {
    // The entry under "7" is a bare number and has no "n" to read, so its name is supplied here.
    // Callers of the helper need the same is_object check.
    order.push_back(page->is_object() ? (*page)["n"].get<std::string>() : "7");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"3", "20", "100", "7"}));

  // Only the "File:" prefix and the last extension are removed; earlier dots belong to the name.
  EXPECT_EQ(wikimedia_file_name("File:Sunset.over.sea.jpg"), "Sunset.over.sea");
  EXPECT_EQ(wikimedia_file_name("File:Sunset"), "Sunset");
  EXPECT_EQ(wikimedia_file_name("Sunset.jpg"), "Sunset");

  // Tags are stripped before entities are decoded, so an escaped "<b>" survives as text and the
  // result may contain angle brackets. In "Twice", "&amp;lt;" goes through "&lt;" to "<". Runs of
  // blanks, non-breaking ones included, shrink to one space.
  const Json meta = *ParseJson(R"({
    "Artist":{"value":"<a href=\"x\">Harbour &amp; Sea</a>"},
    "Escaped":{"value":"&lt;b&gt;bold&lt;/b&gt;"},
    "Twice":{"value":"&amp;lt; a&nbsp;&nbsp; b\n c "},
    "NoValue":{"value":3}})");
  EXPECT_EQ(decode_html_entities(meta, "Artist"), "Harbour & Sea");
  EXPECT_EQ(decode_html_entities(meta, "Escaped"), "<b>bold</b>");
  EXPECT_EQ(decode_html_entities(meta, "Twice"), "< a b c");
  EXPECT_EQ(decode_html_entities(meta, "NoValue"), "");
  EXPECT_EQ(decode_html_entities(meta, "Missing"), "");

  // The slash is left as it is although the colon, space and percent sign are encoded, so a title
  // can still add path levels.
  EXPECT_EQ(encode_path_segment("File:A b/c~d.jpg"), "File%3AA%20b/c~d.jpg");
  EXPECT_EQ(encode_path_segment("50%"), "50%25");
  // Because slashes pass the encoder, titles need this separate check. Only a whole segment of "."
  // or ".." counts; dots inside a name, as in "a..b", do not.
  EXPECT_TRUE(has_dot_segment("a/../../w/api.php"));
  EXPECT_TRUE(has_dot_segment(".."));
  EXPECT_TRUE(has_dot_segment("x/."));
  EXPECT_FALSE(has_dot_segment("File:a..b/c.d"));
}

// Builds one page as the action API returns it, with the file's details in a one-element list. The
// artist is wrapped in markup so that the caller also exercises tag stripping.
Json ActionPage(int pageid, const std::string& title, const std::string& mime, int index) {
  return {{"pageid", pageid},
          {"title", title},
          {"index", index},
          {"imageinfo",
           Json::array({{{"url", "https://up.test/" + title},
                         {"mime", mime},
                         {"width", 800},
                         {"height", 600},
                         {"descriptionurl", "D"},
                         {"extmetadata",
                          {{"Artist", {{"value", "<b>Ann</b>"}}},
                           {"ImageDescription", {{"value", "a harbour"}}}}}}})}};
}

TEST_F(LibraryTest, WikimediaActionRoute) {
  std::vector<std::string> searched;
  fake_.Route("/w/api.php", [&searched](const RecordedRequest& request) {
    searched.push_back(request.Query("gsrsearch").value_or(""));
    // The first two searches find nothing, which forces the code through both longer wordings to
    // the single keyword. Only the third call answers with pages.
    if (searched.size() < 3) return FakeResponse::JsonBody(200, Json::object());
    // The SVG has the better index but must be dropped for its type, so the single hit is the JPEG
    // ranked second.
    Json pages = {{"9", ActionPage(9, "File:Harbour.svg", "image/svg+xml", 1)},
                  {"8", ActionPage(8, "File:Harbour at dawn.jpg", "image/jpeg", 2)}};
    return FakeResponse::JsonBody(200, {{"query", {{"pages", pages}}}});
  });
  auto hits = search_wikimedia(context_, Params("image", "The old harbour at dawn", 12, 3));
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(searched, (std::vector<std::string>{"filetype:bitmap The old harbour at dawn",
                                                "filetype:bitmap harbour dawn",
                                                "filetype:bitmap harbour"}));
  // This is the third search, and paging must still apply to it: page 3 at 12 a page starts at
  // offset (3 - 1) * 12 = 24.
  const RecordedRequest request = fake_.Requests().back();
  EXPECT_EQ(request.Query("gsrlimit"), "12");
  EXPECT_EQ(request.Query("gsroffset"), "24");
  EXPECT_EQ(request.Query("iiprop"), "url|size|mime|extmetadata");
  EXPECT_EQ(request.Header("user-agent") ? *request.Header("user-agent") : "",
            "ReelBinder/4.5.0 (desktop video generator; stock media search)");
  ASSERT_EQ(hits->size(), 1u);
  const StockItem& hit = (*hits)[0];
  EXPECT_EQ(hit.id, "8");
  EXPECT_EQ(hit.kind, "image");
  EXPECT_EQ(hit.attribution, "Ann / Wikimedia Commons");
  // The page carries no licence field, so the text points to the file page instead.
  EXPECT_EQ(hit.license, "See the Commons file page");
  EXPECT_EQ(hit.tags, "Harbour at dawn a harbour");
  EXPECT_EQ(hit.width, 800u);
}

TEST_F(LibraryTest, WikimediaGatewayFallback) {
  fake_.Route("/w/api.php", [](const RecordedRequest&) { return FakeResponse::Text(503, "busy"); });
  // Of these five entries only the first can become a picture. The second is a clip, the third has
  // dot segments in its title, the fourth has no title, and the fifth answers 404, which must skip
  // that file without failing the search.
  fake_.Route("/core/v1/commons/search/page", [](const RecordedRequest&) {
    return FakeResponse::JsonBody(200, *ParseJson(R"({"pages":[
      {"id":1,"title":"File:Red fox.jpg"},
      {"id":2,"title":"File:Fox run.webm"},
      {"title":"a/../../../../w/api.php"},
      {"id":"x"},
      {"title":"File:Gone.jpg"}
    ]})"));
  });
  // Routes are written with the path decoded; on the wire the space has to be percent-encoded.
  fake_.Route("/core/v1/commons/file/File:Red fox.jpg", [](const RecordedRequest&) {
    return FakeResponse::JsonBody(200, *ParseJson(R"({
      "original":{"url":"O1","mediatype":"BITMAP","width":4000,"height":3000},
      "preferred":{"url":"P1"},"file_description_url":"//commons.test/wiki/File:Red_fox.jpg"})"));
  });
  fake_.Route("/core/v1/commons/file/File:Fox run.webm", [](const RecordedRequest&) {
    return FakeResponse::JsonBody(200, *ParseJson(
        R"({"original":{"url":"O2","mediatype":"video","duration":3.5}})"));
  });
  fake_.Route("/core/v1/commons/file/File:Gone.jpg",
              [](const RecordedRequest&) { return FakeResponse::Text(404, "no"); });

  auto hits = search_wikimedia(context_, Params("image", "fox"));
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "1");
  EXPECT_EQ((*hits)[0].thumb_url, "P1");
  EXPECT_EQ((*hits)[0].full_url, "O1");
  // The gateway gives an address without a scheme, and "https:" is put in front of it.
  EXPECT_EQ((*hits)[0].source_url, "https://commons.test/wiki/File:Red_fox.jpg");
  // This answer names no artist, so the file name takes that place in the credit.
  EXPECT_EQ((*hits)[0].attribution, "Red fox / Wikimedia Commons");
  EXPECT_EQ((*hits)[0].tags, "Red fox");
  EXPECT_EQ((*hits)[0].width, 4000u);

  std::vector<std::string> paths;
  for (const RecordedRequest& request : fake_.Requests()) {
    paths.push_back(request.path);
    EXPECT_TRUE(request.path == "/w/api.php" || request.path.starts_with("/core/v1/commons/"))
        << request.path;
    // Counts the headers by adding the comparison as 0 or 1. A second user agent, for instance a
    // client default next to the explicit one, would give 2.
    std::size_t agents = 0;
    for (const auto& [name, value] : request.headers) agents += name == "user-agent";
    EXPECT_EQ(agents, 1u);
  }
  // "fox" yields a single search text, so request 0 is the failed action call and request 1 is the
  // gateway search.
  const RecordedRequest gateway = fake_.Requests()[1];
  EXPECT_EQ(gateway.path, "/core/v1/commons/search/page");
  EXPECT_EQ(gateway.Query("q"), "filetype:bitmap fox");
  EXPECT_EQ(gateway.Query("limit"), "12");

  // The clip counts for a clip search.
  auto clips = search_wikimedia(context_, Params("video", "fox"));
  // The routes are the same, but now the webm passes and the picture is dropped. Its media type is
  // in lower case here and in capitals for the picture, and both are recognised.
  ASSERT_TRUE(clips) << clips.error().message;
  ASSERT_EQ(clips->size(), 1u);
  EXPECT_EQ((*clips)[0].full_url, "O2");
  EXPECT_EQ((*clips)[0].duration, 3.5f);
}

TEST_F(LibraryTest, WikimediaBothRoutesFail) {
  fake_.Route("/w/api.php", [](const RecordedRequest&) { return FakeResponse::Text(503, "busy"); });
  fake_.Route("/core/v1/commons/search/page",
              [](const RecordedRequest&) { return FakeResponse::Text(429, std::string(200, 'z')); });
  auto failed = search_wikimedia(context_, Params("image", "fox"));
  ASSERT_FALSE(failed);
  // Both failures are reported, the action API first. The gateway's body is cut to 160 of its 200
  // characters.
  EXPECT_EQ(failed.error().message,
            "wikimedia 503: busy - and the API gateway: wikimedia gateway 429: " + std::string(160, 'z'));

  // Closing both addresses moves the test from refused requests to failed connections, which are
  // worded "unreachable" instead of with a status.
  ASSERT_TRUE(context_.bases.Override("wikimedia", "http://127.0.0.1:1"));
  ASSERT_TRUE(context_.bases.Override("wikimedia-gateway", "http://127.0.0.1:1"));
  auto closed = search_wikimedia(context_, Params("image", "fox"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message.starts_with(
      "wikimedia unreachable: error sending request for url (http://127.0.0.1:1/w/api.php?"))
      << closed.error().message;
  EXPECT_NE(closed.error().message.find(" - and the API gateway: wikimedia gateway unreachable: "),
            std::string::npos);

  // Both addresses are still closed, so an empty success here shows that blank text is settled
  // without a request.
  EXPECT_TRUE(search_wikimedia(context_, Params("image", "  "))->empty());
}

// --- NASA ------------------------------------------------------------------

TEST(NasaTest, PickAndIds) {
  using V = std::vector<std::string>;
  // The variant is chosen by the picker's own order of preference, not by the order of the list:
  // "large" wins over "medium" although it is listed second. Matching ignores case but returns the
  // name as given. Subtitles and JSON files are never a choice, so such a list yields nullopt.
  struct Row {
    const char* name;
    V list;
    const char* type;
    std::optional<std::string> chosen;
  } rows[] = {
      {"orig first", {"a~thumb.jpg", "a~large.jpg", "a~orig.jpg"}, "image", "a~orig.jpg"},
      {"small before mobile", {"a~mobile.mp4", "a~small.mp4"}, "video", "a~small.mp4"},
      {"fallback", {"a~mobile.mp4"}, "video", "a~mobile.mp4"},
      {"nothing wanted", {"a.srt", "a.json"}, "video", std::nullopt},
      {"upper case", {"A~ORIG.JPG"}, "image", "A~ORIG.JPG"},
      {"table order beats list order", {"x~medium.png", "x~large.jpeg"}, "image", "x~large.jpeg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pick_nasa_asset(row.list, row.type), row.chosen);
  }
  // Characters outside the allowed set become underscores and a run of them becomes one, so the
  // two accented letters leave "x_y". Dots and underscores at the ends are trimmed, "unknown"
  // replaces an id with nothing left, and the length stops at 120.
  EXPECT_EQ(sanitize_nasa_id("  AS11-40-5874 "), "AS11-40-5874");
  EXPECT_EQ(sanitize_nasa_id("__"), "unknown");
  EXPECT_EQ(sanitize_nasa_id("a/b c"), "a_b_c");
  EXPECT_EQ(sanitize_nasa_id("._x\xC3\xA9\xC3\xA9y_."), "x_y");
  EXPECT_EQ(sanitize_nasa_id(std::string(130, 'a')), std::string(120, 'a'));
}

TEST_F(LibraryTest, NasaSearchAndAssets) {
  const std::string base = fake_.Url();
  // Same server and port under another host name, which lets the test tell a host check from a
  // mere connection failure.
  const std::string localhost = "http://localhost:" + std::to_string(fake_.port());
  fake_.Route("/search", [&](const RecordedRequest&) {
    Json items = Json::array();
    // The preview link comes second, after a captions link, so the thumbnail must be picked by its
    // "rel" and not by position.
    const auto item = [](std::string id, std::string href, Json record) {
      record["nasa_id"] = id;
      return Json{{"href", href},
                  {"data", Json::array({record})},
                  {"links", Json::array({{{"rel", "captions"}, {"href", "C"}},
                                         {{"rel", "preview"}, {"href", "T-" + id}}})}};
    };
    // Six items give two hits, "a 1" and "e". Item "b" names another host, "c" uses a file
    // address, "d" lists only subtitles, and the last has no data record.
    items.push_back(item("a 1", base + "/lists/a.json",
                         {{"title", "Moon"}, {"photographer", nullptr}, {"center", "JSC"}}));
    items.push_back(item("b", localhost + "/lists/a.json", {{"center", "nasa"}}));
    items.push_back(item("c", "file:///etc/passwd", Json::object()));
    items.push_back(item("d", base + "/lists/none.json", Json::object()));
    items.push_back(item("e", base + "/lists/ftp.json",
                         {{"photographer", "Mission Imaging"}, {"keywords", {"k1", 2, "k2"}}}));
    items.push_back({{"href", "x"}, {"data", Json::array()}});
    return FakeResponse::JsonBody(200, {{"collection", {{"items", items}}}});
  });
  fake_.Route("/lists/a.json", [&](const RecordedRequest&) {
    return FakeResponse::JsonBody(
        200, Json::array({base + "/img/a~thumb.jpg", base + "/img/my moon 5%~orig.jpg"}));
  });
  fake_.Route("/lists/none.json", [&](const RecordedRequest&) {
    return FakeResponse::JsonBody(200, Json::array({base + "/img/a.srt"}));
  });
  fake_.Route("/lists/ftp.json", [&](const RecordedRequest&) {
    // The preferred "orig" file has an ftp address, so the "large" one must be taken instead of
    // losing the item.
    return FakeResponse::JsonBody(200, Json::array({"ftp://h/e~orig.jpg", base + "/e~large.jpg"}));
  });

  // The page size is capped at 100 and page 0 is raised to 1.
  auto hits = search_nasa(context_, Params("image", "moon", 250, 0));
  ASSERT_TRUE(hits) << hits.error().message;
  const RecordedRequest search = fake_.Requests()[0];
  EXPECT_EQ(search.Query("media_type"), "image");
  EXPECT_EQ(search.Query("page_size"), "100");
  EXPECT_EQ(search.Query("page"), "1");
  ASSERT_EQ(hits->size(), 2u);
  // File addresses come back as https although the list gave http, so the expected text is rebuilt
  // from the bare host. The space and the percent sign in the file name must be encoded as well.
  const std::string host = base.substr(std::string("http://").size());
  EXPECT_EQ((*hits)[0].id, "a_1");
  EXPECT_EQ((*hits)[0].full_url, "https://" + host + "/img/my%20moon%205%25~orig.jpg");
  EXPECT_EQ((*hits)[0].thumb_url, "T-a 1");
  EXPECT_EQ((*hits)[0].attribution, "NASA");
  // The details link uses the service's own id in encoded form, while the hit's id is the cleaned
  // "a_1".
  EXPECT_EQ((*hits)[0].source_url, base + "/details/a+1");
  EXPECT_EQ((*hits)[0].tags, "Moon");
  EXPECT_EQ((*hits)[0].license,
            "NASA media guidelines \xE2\x80\x94 public domain, except third-party material");
  EXPECT_EQ((*hits)[1].id, "e");
  EXPECT_EQ((*hits)[1].full_url, "https://" + host + "/e~large.jpg");
  EXPECT_EQ((*hits)[1].attribution, "Mission Imaging / NASA");
  EXPECT_EQ((*hits)[1].tags, "k1 k2");
  // The list on another host and the file: address were never asked for.
  std::size_t list_a = 0;
  for (const RecordedRequest& request : fake_.Requests()) {
    list_a += request.path == "/lists/a.json";
    EXPECT_NE(request.Header("host") ? *request.Header("host") : "", "localhost:" + std::to_string(fake_.port()));
  }
  // Items "a 1" and "b" share this path, so a count of one means only the first was fetched.
  EXPECT_EQ(list_a, 1u);
}

// --- Internet Archive ------------------------------------------------------

TEST(ArchiveTest, FileChoiceAndReaders) {
  // Sizes given as text are read as numbers. The largest acceptable file wins: c.mp4 and d.mpeg4
  // are larger than b.mp4 but are passed over, and a.MP4 is smaller.
  const Json metadata = *ParseJson(R"({"files":[
    {"name":"a.MP4","size":"1000","width":"640.7","height":-5,"length":"00:01:30"},
    {"name":"b.mp4","size":"5000000","width":"640","height":480,"length":"01:02:03.5"},
    {"name":"c.mp4","size":"300000000"},
    {"name":"d.mpeg4","size":"9000000"},
    {"name":"e.mp4"}
  ]})");
  auto chosen = archive_choose_file(metadata);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "b.mp4");
  EXPECT_EQ(chosen->width, 640u);
  EXPECT_EQ(chosen->height, 480u);
  // "01:02:03.5" is 1 * 3600 + 2 * 60 + 3.5 = 3723.5 seconds.
  EXPECT_EQ(chosen->duration, 3723.5f);

  // Sizes may also be JSON numbers, fractions included. z.mp4 loses with 9 although it is last, so
  // position alone does not decide.
  auto tie = archive_choose_file(*ParseJson(
      R"({"files":[{"name":"x.mp4","size":10},{"name":"y.mp4","size":10.9},{"name":"z.mp4","size":9}]})"));
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->name, "y.mp4");
  EXPECT_FALSE(archive_choose_file(*ParseJson(R"({"files":"x"})")));

  // Lengths are JSON source, so the inner quotes separate text from a number. An unreadable part
  // counts as zero: "1:xx:30" is 3600 + 0 + 30 = 3630. Two parts are minutes and seconds.
  struct Row {
    const char* length;
    float seconds;
  } lengths[] = {{R"("00:01:30")", 90}, {"42.5", 42.5f}, {R"("abc")", 0}, {R"("1:xx:30")", 3630},
                 {R"("2:30")", 150}, {"null", 0}, {R"("")", 0}};
  for (const Row& row : lengths) {
    SCOPED_TRACE(row.length);
    const Json value = *ParseJson(row.length);
    EXPECT_EQ(archive_length_seconds(&value), row.seconds);
  }
  // The readers take a pointer, and a null one, as for an absent field, gives zero.
  EXPECT_EQ(archive_length_seconds(nullptr), 0);
  // Only the text entries of a list are joined, with a space between them; a bare number gives
  // empty text.
  const Json list = *ParseJson(R"(["a",1,"b"])");
  EXPECT_EQ(json_text_or_list(&list), "a b");
  const Json number = 5;
  EXPECT_EQ(json_text_or_list(&number), "");
  const Json text = "7.5";
  EXPECT_EQ(json_number_or_text(&text), 7.5);
}

TEST_F(LibraryTest, ArchiveSearch) {
  // This library is searched for clips only, so a picture search returns empty without a request.
  EXPECT_TRUE(search_archive(context_, Params("image"))->empty());
  EXPECT_EQ(fake_.RequestCount(), 0u);
  fake_.Route("/advancedsearch.php", [](const RecordedRequest&) {
    // One of four records survives. "../x" would climb out of the metadata path, "none" has no mp4
    // file, and the last has no identifier.
    return FakeResponse::JsonBody(200, *ParseJson(R"({"response":{"docs":[
      {"identifier":"old film","title":["Old","Film"],"creator":"Prelinger"},
      {"identifier":"../x","title":"walks"},
      {"identifier":"none"},
      {"title":"no id"}
    ]}})"));
  });
  fake_.Route("/metadata/old film", [](const RecordedRequest&) {
    return FakeResponse::JsonBody(200, *ParseJson(
        R"({"files":[{"name":"reel one.mp4","size":"5000","width":320,"height":240,"length":"2:30"}]})"));
  });
  fake_.Route("/metadata/none", [](const RecordedRequest&) {
    return FakeResponse::JsonBody(200, *ParseJson(R"({"files":[{"name":"x.ogv","size":5}]})"));
  });
  // The row count is capped at 50 and page 0 becomes 1. The user's words are put in brackets so
  // that the added filters apply to all of them.
  auto hits = search_archive(context_, Params("video", "steam train", 75, 0));
  ASSERT_TRUE(hits) << hits.error().message;
  const RecordedRequest search = fake_.Requests()[0];
  EXPECT_EQ(search.Query("q"),
            "(steam train) AND mediatype:(movies) AND collection:(prelinger OR home_movies)");
  EXPECT_EQ(search.Query("rows"), "50");
  EXPECT_EQ(search.Query("page"), "1");
  ASSERT_EQ(hits->size(), 1u);
  const std::string base = fake_.Url();
  const StockItem& hit = (*hits)[0];
  // The id keeps its space as received; only the addresses below encode it.
  EXPECT_EQ(hit.id, "old film");
  EXPECT_EQ(hit.full_url, base + "/download/old%20film/reel%20one.mp4");
  EXPECT_EQ(hit.thumb_url, base + "/services/img/old%20film");
  EXPECT_EQ(hit.source_url, base + "/details/old%20film");
  EXPECT_EQ(hit.attribution, "Prelinger / Internet Archive");
  EXPECT_EQ(hit.license, "Public domain / open collection \xE2\x80\x94 see the item page");
  EXPECT_EQ(hit.tags, "Old Film");
  EXPECT_EQ(hit.duration, 150.0f);
  // Looks at what was actually requested: the "../x" record must be refused before its metadata is
  // asked for, not merely dropped from the results.
  for (const RecordedRequest& request : fake_.Requests()) {
    EXPECT_EQ(request.path.find(".."), std::string::npos) << request.path;
  }
}

}  // namespace
}  // namespace rb
