/*
 * Drives the stock_search command from its JSON request to the merged answer, with Pexels and the
 * other libraries replaced by local fake servers. A request is read, unknown or unsuitable sources
 * fall away, the remaining ones are asked at the same time, and their items are interleaved;
 * failures are reported only when no source succeeded. The deadline and cancel tests need a second
 * thread, because Search blocks while virtual time has to move or a tag has to be cancelled.
 */
#include "stock/search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/cancel.h"
#include "stock/pexels.h"
#include "support/fake_http_server.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using namespace std::chrono_literals;

// Gives each photo separate large and medium addresses, so an answer shows which one became
// fullUrl and which thumbUrl.
Json PexelsPhotos(std::initializer_list<int> ids) {
  Json photos = Json::array();
  for (int id : ids) {
    photos.push_back({{"id", id},
                      {"width", 4000},
                      {"height", 3000},
                      {"url", "https://pexels.test/photo/" + std::to_string(id)},
                      {"photographer", "Ann"},
                      {"alt", "a red door"},
                      {"src", {{"large2x", "https://img.test/" + std::to_string(id) + "-l.jpg"},
                               {"medium", "https://img.test/" + std::to_string(id) + "-m.jpg"}}}});
  }
  return Json{{"photos", photos}};
}

// Pexels sends ids as integers, but items carry them as strings; get<std::string> throws on
// anything else.
std::vector<std::string> ItemIds(const Json& items) {
  std::vector<std::string> ids;
  for (const Json& item : items) ids.push_back(item["id"].get<std::string>());
  return ids;
}

// The text is parsed without a check, so it has to be valid JSON; the command expects the request
// under "req".
Json Request(std::string_view json) { return Json{{"req", *ParseJson(json)}}; }

class StockSearchTest : public ::testing::Test {
 protected:
  StockSearchTest() { Make({{"PEXELS_API_KEY", "pexels-key-1"}}); }
  // Replaces the whole program, so a test can start over with other keys. The fake servers are
  // declared before program_, which means that they exist when the constructor calls this and are
  // still there when the program is destroyed.
  void Make(std::map<std::string, std::string, std::less<>> keys) {
    testing::TestProgramOptions options;
    options.keys = std::move(keys);
    options.service_bases = {{"pexels", pexels_.Url()}};
    // Every other library at a fake that answers nothing scripted with 500.
    for (const char* id : {"pixabay", "openverse", "wikimedia", "wikimedia-gateway", "nasa",
                           "nasa-assets", "nasa-site", "archive"}) {
      options.service_bases.emplace_back(id, others_.Url());
    }
    program_ = std::make_unique<testing::TestProgram>(std::move(options));
  }
  Result<Json> Search(std::string_view req) { return program_->Invoke("stock_search", Request(req)); }

  FakeHttpServer pexels_;
  FakeHttpServer others_;
  std::unique_ptr<testing::TestProgram> program_;
};

// An absent member and a null one differ: sources may be missing but not null, while page and
// jobTag accept null. A request may also be an array holding the members by position, as in the
// third row.
TEST_F(StockSearchTest, RequestReading) {
  struct Row {
    const char* name;
    const char* req;
    const char* error;  // empty: read
  } rows[] = {
      {"sources absent", R"({"kind":"image","query":"q","aspectRatio":"16:9"})", ""},
      {"page and tag null",
       R"({"kind":"image","query":"q","aspectRatio":"16:9","page":null,"jobTag":null})", ""},
      {"array form", R"([["pexels"],"image","q","16:9",2,"t"])", ""},
      {"sources null", R"({"sources":null,"kind":"image","query":"q","aspectRatio":"1:1"})",
       "invalid type: null, expected a sequence"},
      {"missing query", R"({"kind":"image","aspectRatio":"1:1"})", "missing field `query`"},
      {"negative page", R"({"kind":"image","query":"q","aspectRatio":"1:1","page":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"fractional page", R"({"kind":"image","query":"q","aspectRatio":"1:1","page":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = Read<StockSearchRequest>(*ParseJson(row.req));
    if (std::string_view(row.error).empty()) {
      EXPECT_TRUE(read) << read.error().message;
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, row.error);
    }
  }
  // Through the command, the same reading error comes back with the argument and command name in
  // front.
  auto refused = Search(R"({"sources":null,"kind":"image","query":"q","aspectRatio":"1:1"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "invalid args `req` for command `stock_search`: invalid type: null, expected a "
            "sequence");
}

// A source has to be known by its exact id and offer the wanted kind; if none is left, the search
// fails before anything is sent. The message puts an "s" after the kind exactly as the caller
// wrote it, so "Video" gives "Videos".
TEST_F(StockSearchTest, NoSourceLeft) {
  struct Row {
    const char* name;
    const char* req;
    const char* kind;
  } rows[] = {
      {"archive has no pictures", R"({"sources":["archive"],"kind":"image","query":"q","aspectRatio":"1:1"})", "image"},
      {"ids match by case", R"({"sources":["Pexels"],"kind":"image","query":"q","aspectRatio":"1:1"})", "image"},
      {"openverse has no clips", R"({"sources":["openverse"],"kind":"video","query":"q","aspectRatio":"1:1"})", "video"},
      {"kind as given", R"({"sources":["nope"],"kind":"Video","query":"q","aspectRatio":"1:1"})", "Video"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Search(row.req);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
              std::string("no stock source is set up for ") + row.kind +
                  "s — the free archives should always be              available, so this "
                  "usually means the source id was not recognised");
  }
  EXPECT_EQ(pexels_.RequestCount(), 0u);
}

// Page 0 is sent as 1, and a lone source is asked for 24 items where two are asked for 12 each.
// The query is encoded but not trimmed, so " red & door " keeps a plus sign at both ends. Kind and
// aspect ratio are matched exactly: "VIDEO" searches pictures, and "16:9 " with its trailing blank
// becomes portrait.
TEST_F(StockSearchTest, PexelsRequestAndItems) {
  struct Row {
    const char* name;
    const char* req;
    const char* target;
  } rows[] = {
      {"one source, landscape, page 0",
       R"({"sources":["pexels"],"kind":"image","query":" red & door ","aspectRatio":"16:9","page":0})",
       "/v1/search?query=+red+%26+door+&per_page=24&page=1&orientation=landscape"},
      {"two sources, clips, page 3",
       R"({"sources":["pexels","archive"],"kind":"video","query":"sea","aspectRatio":"9:16","page":3})",
       "/videos/search?query=sea&per_page=12&page=3&orientation=portrait"},
      {"VIDEO searches pictures",
       R"({"sources":["pexels"],"kind":"VIDEO","query":"sea","aspectRatio":"16:9 ","page":null})",
       "/v1/search?query=sea&per_page=24&page=1&orientation=portrait"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server for each row keeps its request count at one, although the second row also
    // asks the archive at others_. The answers are ignored, as only the request matters here.
    FakeHttpServer fake;
    program_->SetServiceBase("pexels", fake.Url());
    fake.Enqueue(FakeResponse::JsonBody(200, Json::object()));
    (void)Search(row.req);
    ASSERT_EQ(fake.RequestCount(), 1u);
    const auto request = fake.Requests()[0];
    EXPECT_EQ(request.target, row.target);
    ASSERT_NE(request.Header("authorization"), nullptr);
    EXPECT_EQ(*request.Header("authorization"), "pexels-key-1");
  }

  // The base still points at the last row's server, which is gone by now, so it has to be set back
  // before the next search.
  program_->SetServiceBase("pexels", pexels_.Url());
  pexels_.Enqueue(FakeResponse::JsonBody(200, PexelsPhotos({7})));
  auto answer = Search(R"({"sources":["pexels"],"kind":"image","query":"q","aspectRatio":"1:1"})");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(WriteJsonCompact(*answer),
            R"([{"id":"7","kind":"image","source":"pexels","thumbUrl":"https://img.test/7-m.jpg",)"
            R"("fullUrl":"https://img.test/7-l.jpg","width":4000,"height":3000,"duration":0.0,)"
            R"("attribution":"Photo by Ann on Pexels",)"
            R"x("license":"Pexels License (free, attribution not required)",)x"
            R"("sourceUrl":"https://pexels.test/photo/7","tags":"a red door"}])");
}

// A source without its key is skipped and gives an empty list, not an error.
TEST_F(StockSearchTest, NoKeyMeansNoRequest) {
  Make({});
  auto answer = Search(R"({"sources":["pexels"],"kind":"image","query":"q","aspectRatio":"1:1"})");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, Json::array());
  EXPECT_EQ(pexels_.RequestCount(), 0u);
}

// Naming a source twice runs it twice, and nothing is merged away. Items are taken in turn from
// each list until both are used up: {1, 2, 3} and {11, 12} give 1, 11, 2, 12, 3, with the leftover
// at the end.
TEST_F(StockSearchTest, RepeatedSourceInterleaves) {
  // Atomic because the two jobs run at the same time and their requests may be handled on
  // different threads.
  std::atomic<int> calls{0};
  pexels_.Route("/v1/search", [&calls](const testing::RecordedRequest&) {
    return calls++ == 0 ? FakeResponse::JsonBody(200, PexelsPhotos({1, 2, 3}))
                        : FakeResponse::JsonBody(200, PexelsPhotos({11, 12}));
  });
  auto answer =
      Search(R"({"sources":["pexels","pexels"],"kind":"image","query":"q","aspectRatio":"1:1"})");
  ASSERT_TRUE(answer) << answer.error().message;
  const auto ids = ItemIds(*answer);
  // Which job got which list is up to the race; the turns are not.
  const bool short_first = ids.front() == "11";
  const std::vector<std::string> expected =
      short_first ? std::vector<std::string>{"11", "1", "12", "2", "3"}
                  : std::vector<std::string>{"1", "11", "2", "12", "3"};
  EXPECT_EQ(ids, expected);
  for (const Json& item : *answer) EXPECT_EQ(item["source"], "pexels");
  for (const auto& request : pexels_.Requests()) EXPECT_EQ(request.Query("per_page"), "12");
}

// The search puts the source id in front of the provider's own text, which names the provider
// again; hence "pexels: pexels 500". An error body is cut to 200 characters, a key echoed by the
// server is redacted, and 17 MB is over the 16 MB limit whether or not the length was declared.
TEST_F(StockSearchTest, OnlyFailuresAreJoinedInTaskOrder) {
  const std::string long_html = "<html>" + std::string(300, 'x') + "</html>";
  struct Row {
    const char* name;
    FakeResponse answer;
    std::string error;
  } rows[] = {
      {"HTML with 200", FakeResponse::Text(200, "<html></html>"),
       "pexels: pexels parse failed: expected value at line 1 column 1"},
      {"status keeps 200 characters", FakeResponse::Text(500, long_html),
       "pexels: pexels 500: " + long_html.substr(0, 200)},
      {"key echoed back", FakeResponse::Text(401, "bad key pexels-key-1 here"),
       "pexels: pexels 401: bad key [redacted] here"},
      {"too large", FakeResponse::Stream((17ull << 20)),
       "pexels: pexels read failed: the answer is larger than 16 MB"},
      {"too large, declared", FakeResponse::Stream((17ull << 20), false),
       "pexels: pexels read failed: the answer is larger than 16 MB"},
  };
  // Not const, because each scripted answer is moved into the server's queue; the search of the
  // same row takes it out again.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    pexels_.Enqueue(std::move(row.answer));
    auto answer = Search(R"({"sources":["pexels"],"kind":"image","query":"q","aspectRatio":"1:1"})");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, row.error);
  }

  // Nothing is expected to listen on port 1, so Pexels fails to connect, while wikimedia gets a
  // 500 from others_.
  program_->SetServiceBase("pexels", "http://127.0.0.1:1");
  auto closed = Search(
      R"({"sources":["pexels","wikimedia","nope"],"kind":"image","query":"q","aspectRatio":"1:1"})");
  ASSERT_FALSE(closed);
  // Only the part before the first semicolon is compared in full, since the exact wikimedia text
  // is not the point; that it follows proves the order of the request.
  EXPECT_EQ(closed.error().message.substr(0, closed.error().message.find(';')),
            "pexels: pexels request failed: error sending request for url "
            "(http://127.0.0.1:1/v1/search?query=q&per_page=12&page=1&orientation=portrait)");
  EXPECT_NE(closed.error().message.find("; wikimedia: "), std::string::npos);
}

// Wikimedia fails with a 500 from others_, yet the answer is a success holding only the Pexels
// item, and the failure is not mentioned.
TEST_F(StockSearchTest, ItemsWinOverFailures) {
  FakeHttpServer second;
  program_->SetServiceBase("pexels", second.Url());
  // Items come only for page 2, so the test also fails if the page does not reach the provider.
  second.Route("/v1/search", [](const testing::RecordedRequest& request) {
    return request.Query("page") == "2" ? FakeResponse::JsonBody(200, PexelsPhotos({5}))
                                        : FakeResponse::Text(500, "down");
  });
  auto answer = Search(
      R"({"sources":["wikimedia","pexels"],"kind":"image","query":"q","aspectRatio":"1:1","page":2})");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(ItemIds(*answer), std::vector<std::string>{"5"});
}

TEST_F(StockSearchTest, DeadlineAbortsTheLateSource) {
  pexels_.Enqueue([] {
    FakeResponse late = FakeResponse::JsonBody(200, PexelsPhotos({1}));
    // 20 s of real time, far beyond the 5 s allowed at the end: a search that waited for this
    // answer would be noticed.
    late.delay = 20s;
    return late;
  }());
  // The virtual clock moves only when told: past the deadline once the
  // source has been asked, and again until the search has answered, since the
  // deadline may be read just after the request went out.
  std::atomic<bool> answered = false;
  std::thread mover([this, &answered] {
    while (pexels_.RequestCount() == 0) std::this_thread::sleep_for(1ms);
    while (!answered) {
      // One step of 16 s is enough to pass the 15 s deadline.
      program_->clock().Advance(16s);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto answer = Search(R"({"sources":["pexels"],"kind":"image","query":"q","aspectRatio":"1:1"})");
  // Must come before the join, as the thread loops until it sees this flag. The join in turn comes
  // before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the process.
  answered = true;
  mover.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "pexels: took longer than 15 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Cancelling a tag covers the tags below it, "job/7" under "job", in two situations: before the
// search starts, when nothing may be sent, and while a source is being waited for.
TEST_F(StockSearchTest, CancelledTag) {
  auto cancelled = program_->Invoke("visuals_cancel", Json{{"tag", "job"}});
  ASSERT_TRUE(cancelled);
  auto before = Search(
      R"({"sources":["pexels"],"kind":"image","query":"q","aspectRatio":"1:1","jobTag":"job/7"})");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "cancelled");
  // The thread below also depends on this zero: it takes the first request it sees as the sign
  // that the second search is under way.
  EXPECT_EQ(pexels_.RequestCount(), 0u);

  pexels_.Enqueue([] {
    FakeResponse late = FakeResponse::JsonBody(200, PexelsPhotos({1}));
    late.delay = 20s;
    return late;
  }());
  // Cancelled once the source has been asked, so the search is under way.
  std::thread canceller([this] {
    while (pexels_.RequestCount() == 0) std::this_thread::sleep_for(1ms);
    (void)program_->Invoke("visuals_cancel", Json{{"tag", "run"}});
  });
  const auto started = std::chrono::steady_clock::now();
  auto during = Search(
      R"({"sources":["pexels"],"kind":"image","query":"q","aspectRatio":"1:1","jobTag":"run/7"})");
  canceller.join();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message, "cancelled");
  // The answer is due only after 20 s, so returning within 2 s shows that the search did not wait
  // for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // An empty tag runs without the race.
  pexels_.Enqueue(FakeResponse::JsonBody(200, PexelsPhotos({3})));
  // The late answer was used up by the search before, so this one receives the photo queued just
  // above.
  auto untagged = Search(
      R"({"sources":["pexels"],"kind":"image","query":"q","aspectRatio":"1:1","jobTag":""})");
  ASSERT_TRUE(untagged) << untagged.error().message;
}

// Asked directly, the provider function names an unknown id in its error. The command never gets
// that far, because it drops such ids beforehand, as NoSourceLeft shows.
TEST(StockProviderTest, UnknownSource) {
  auto answer = search_stock_provider(StockProviderContext{}, "flickr", StockSearchParams{});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "unknown stock source: flickr");
}

}  // namespace
}  // namespace rb
