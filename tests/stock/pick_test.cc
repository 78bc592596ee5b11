/*
 * Follows one stock file from its address to the scene's visuals folder. The extension and pace
 * rules are checked as plain functions; after that whole picks run against a local fake HTTP
 * server, a temporary library and a program with a virtual clock. The fixture builds a request and
 * sends it through the command, or straight to stock_pick when a test needs its own limits, and
 * the folder is then compared by name and content. Stored names carry the virtual clock's
 * milliseconds, so a test can work out a name as long as that clock stands still between pick and
 * check.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/http.h"
#include "core/text.h"
#include "stock/pick.h"
#include "visuals/scene_files.h"
#include "support/fake_http_server.h"
#include "support/library_root.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ReadFile;
using testing::RecordedRequest;
using testing::WriteFile;

TEST(StockPickTest, ExtensionRules) {
  struct Row {
    const char* url;
    const char* kind;
    const char* extension;
  };
  const Row rows[] = {
      {"https://x/a/photo.JPG?w=1920", "image", "jpg"},
      {"https://x/a/photo.jpeg", "image", "jpeg"},
      {"https://x/a/photo", "image", "jpg"},
      {"https://x/a/clip.mp4", "image", "jpg"},
      {"https://x/a/clip.webm?x=1.png", "video", "webm"},
      {"https://x/a/file.mp3", "video", "mp4"},
      {"https://x/watch", "video", "mp4"},
      {"https://x/still.png", "video", "mp4"},
      {"https://x/clip.webm", "Video", "jpg"},
      {"https://x.y/z", "image", "jpg"},
      {"https://x/.PNG", "image", "png"},
      {"https://x/a.gif#frag", "image", "jpg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(stock_file_extension(row.url, row.kind), row.extension);
  }
}

// Speed is the average since the start and is judged from second 45 on, so a single byte after 44
// s still passes. 60,000 B/s divided by 1,024 is 58.6, which fails and is shown as 58 KB/s, while
// 65,536 B/s passes. At 900 s the time alone ends a download, here one that averages more than 1
// GB/s.
TEST(StockPickTest, PaceChecks) {
  const StockDownloadLimits limits;
  struct Row {
    const char* name;
    std::uint64_t received;
    std::uint64_t elapsed;
    std::optional<std::string> failure;
  };
  const Row rows[] = {
      {"slow but early", 1, 44, std::nullopt},
      {"60,000 B/s", 60'000 * 45, 45, "download too slow: 58 KB/s"},
      {"just fast enough", 65'536 * 50, 50, std::nullopt},
      {"nothing at 45 s", 0, 45, "download too slow: 0 KB/s"},
      {"fifteen minutes", 1ull << 40, 900, "download too slow: still unfinished after 15 min"},
      {"before fifteen minutes", 1ull << 40, 899, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(stock_download_pace(row.received, row.elapsed, limits), row.failure);
  }
}

class StockPickCommandTest : public ::testing::Test {
 protected:
  // Entries of extra replace the defaults of the same name or add to them, so a test states only
  // what differs. The blank in "Shot 7" becomes an underscore in file names, which is why the
  // tests look for "Shot_7_".
  Json Request(const std::string& url, Json extra = Json::object()) {
    Json req{{"projectId", "p1"}, {"sceneId", "Shot 7"}, {"source", "pexels"},
             {"kind", "image"},   {"fullUrl", url},      {"attribution", "Photo by A"}};
    for (auto& [name, value] : extra.items()) req[name] = value;
    return req;
  }
  // Goes through the command by its name, so reading the request and the command's own limits are
  // part of what is tested.
  Result<Json> Pick(const std::string& url, Json extra = Json::object()) {
    return program_.Invoke("stock_pick", Json{{"req", Request(url, std::move(extra))}});
  }
  // Calls stock_pick directly, since the command takes no limits from its request here; the
  // request itself is still read from the same JSON.
  Result<Json> PickWith(const StockDownloadLimits& limits, const std::string& url,
                        Json extra = Json::object()) {
    auto request = Read<StockPickRequest>(Request(url, std::move(extra)));
    EXPECT_TRUE(request);
    return stock_pick(program_.app(), *request, limits);
  }
  fs::path Visuals() { return temp_.path() / "p1" / "visuals"; }
  // With the error_code overload a folder that was never created reads as empty instead of
  // throwing. The list is sorted because directory order is unspecified and the expected lists are
  // compared in order.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Visuals(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Ms() { return std::to_string(program_.clock().UnixMs()); }
  // A successful pick for "Shot 7" replaces Shot_7_1.png, Shot_7.webm and Shot_7_.jpg. The other
  // three are near misses that must survive: a word after the second underscore, a longer scene
  // name, and a lower-case first letter. Each file holds its own name, so a swap of contents shows
  // up in Snapshot.
  void SeedScene() {
    for (const char* name : {"Shot_7_1.png", "Shot_7.webm", "Shot_7_.jpg", "Shot_7__alt.jpg",
                             "Shot_70_1.jpg", "shot_7_1.png"}) {
      WriteFile(Visuals() / name, name);
    }
  }
  // Maps name to content, so two equal snapshots mean that no file was added, removed or rewritten
  // in between.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    for (const std::string& name : Names()) files[name] = ReadFile(Visuals() / name);
    return files;
  }

  // Order matters: root_ needs the path of temp_, and destruction runs bottom up, so server_ goes
  // before program_ and the route handlers that hold the program's clock do not outlive it.
  testing::TempDir temp_;
  testing::ScopedLibraryRoot root_{temp_.path()};
  testing::TestProgram program_;
  FakeHttpServer server_;
};

// Rebuilds the body that FakeResponse::Stream sends, each byte from its offset, so that a lost,
// doubled or shifted piece in the stored file shows.
std::string Generated(std::uint64_t bytes) {
  std::string out;
  for (std::uint64_t i = 0; i < bytes; ++i) out.push_back(testing::FakeStreamByte(i));
  return out;
}

TEST_F(StockPickCommandTest, StoresTheBodyUnderTheScenesNameAndPrunes) {
  SeedScene();
  server_.Route("/photo.JPG", [](const RecordedRequest&) { return FakeResponse::Stream(100'000); });
  auto answer = Pick(server_.Url("/photo.JPG?w=1"),
                     Json{{"license", ""}, {"sourceUrl", "https://pexels.com/p/1"}});
  ASSERT_TRUE(answer) << answer.error().message;
  const std::string name = "Shot_7_" + Ms() + ".jpg";
  // The empty license is left out of the answer. Comparing the written text pins the order of the
  // keys as well as their values.
  EXPECT_EQ(WriteJsonCompact(*answer),
            WriteJsonCompact(Json{{"kind", "image"},
                                  {"source", "pexels"},
                                  {"path", PathText(Visuals() / name)},
                                  {"attribution", "Photo by A"},
                                  {"sourceUrl", "https://pexels.com/p/1"}}));
  EXPECT_EQ(ReadFile(Visuals() / name), Generated(100'000));
  // Byte order puts "Shot_70" ahead of "Shot_7_" because '0' sorts below '_'; for the same reason
  // the new name with its digits comes before "Shot_7__alt.jpg".
  EXPECT_EQ(Names(), (std::vector<std::string>{"Shot_70_1.jpg", name, "Shot_7__alt.jpg", "shot_7_1.png"}));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(*requests[0].Header("accept"), "*/*");
  EXPECT_EQ(*requests[0].Header("user-agent"), std::string(kUserAgent));
}

// After a kill -9 a download's ".part" and a landing's or an encode's hidden
// temporary stay behind; the next landing of the scene removes those no
// running producer holds, and only the scene's own.
TEST_F(StockPickCommandTest, PartialFilesNoRunningProducerHoldsAreRemoved) {
  struct Row {
    const char* name;
    const char* file;
    bool held;
    bool stays;
  };
  const Row rows[] = {
      {"a killed pick's part", "Shot_7_1000.part", false, false},
      {"a running pick's part", "Shot_7_2000.part", true, true},
      {"a killed landing's temporary", ".Shot_7.jpg.4242-0.tmp", false, false},
      {"a killed encode's temporary", ".Shot_7.mp4.4242-0.mp4", false, false},
      {"a running encode's temporary", ".Shot_7.mp4.4242-1.mp4", true, true},
      {"another scene's part", "Shot_70_1000.part", false, true},
      {"another scene's temporary", ".Shot_70.mp4.4242-0.mp4", false, true},
      {"the user's own hidden file", ".Shot_7.notes", false, true},
  };
  fs::create_directories(Visuals());
  // These descriptors must stay open until the pick has answered; closed sooner, the held files
  // would count as abandoned and be removed with the others.
  std::vector<int> holds;
  for (const Row& row : rows) {
    WriteFile(Visuals() / row.file, "half");
    if (row.held) {
      const Result<int> held = OpenHeldPartial(Visuals() / row.file, 0);
      ASSERT_TRUE(held.has_value()) << held.error().message;
      holds.push_back(*held);
    }
  }
  server_.Route("/photo.jpg", [](const RecordedRequest&) { return FakeResponse::Stream(1000); });
  auto answer = Pick(server_.Url("/photo.jpg"));
  ASSERT_TRUE(answer) << answer.error().message;
  const std::vector<std::string> names = Names();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(std::count(names.begin(), names.end(), row.file), row.stays ? 1 : 0);
  }
  EXPECT_EQ(names.size(), 6u);  // the five that stay and the new picture
  for (int fd : holds) ::close(fd);
}

// The first pick shows that "Video" is echoed as given, that an empty attribution keeps its key
// and that a null sourceUrl loses it. The second shows that a body without bytes is a success that
// stores an empty file, named .mp4 after the kind because the address has no extension.
TEST_F(StockPickCommandTest, AnswerKeysAndKinds) {
  server_.Route("/clip.webm", [](const RecordedRequest&) { return FakeResponse::Text(200, "clip"); });
  server_.Route("/still", [](const RecordedRequest&) { return FakeResponse::Text(200, ""); });
  auto video = Pick(server_.Url("/clip.webm"),
                    Json{{"kind", "Video"}, {"attribution", ""}, {"license", "CC0"}, {"sourceUrl", nullptr}});
  ASSERT_TRUE(video) << video.error().message;
  EXPECT_EQ(WriteJsonCompact(*video),
            WriteJsonCompact(Json{{"kind", "Video"},
                                  {"source", "pexels"},
                                  {"path", PathText(Visuals() / ("Shot_7_" + Ms() + ".jpg"))},
                                  {"attribution", ""},
                                  {"license", "CC0"}}));
  auto empty = Pick(server_.Url("/still"), Json{{"sceneId", "s2"}, {"kind", "video"}});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(ReadFile(Visuals() / ("s2_" + Ms() + ".mp4")), "");
}

// An empty id leaves a bare "_" in front of the milliseconds, and "_old_1.png" begins with that
// too. Matching on the prefix alone would delete the other scene's file.
TEST_F(StockPickCommandTest, AnEmptySceneIdPrunesOnlyItsOwnEarlierFiles) {
  WriteFile(Visuals() / "_1.png", "earlier of the empty id");
  WriteFile(Visuals() / "_old_1.png", "another scene");
  server_.Route("/a.png", [](const RecordedRequest&) { return FakeResponse::Text(200, "png"); });
  auto answer = Pick(server_.Url("/a.png"), Json{{"sceneId", ""}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(Names(), (std::vector<std::string>{"_" + Ms() + ".png", "_old_1.png"}));
}

TEST_F(StockPickCommandTest, FailuresLeaveNoPartialFileAndTheSceneUntouched) {
  server_.Route("/moved", [this](const RecordedRequest&) {
    return FakeResponse::Redirect(server_.Url("/forbidden"));
  });
  server_.Route("/forbidden", [](const RecordedRequest&) { return FakeResponse::Text(403, "no"); });
  // 262,144,001 is one byte more than 250 x 1,048,576. This route states its length up front; the
  // chunked one below cannot, so there the limit has to be noticed while the bytes arrive.
  server_.Route("/declared", [](const RecordedRequest&) {
    return FakeResponse::Stream(262'144'001, /*chunked=*/false);
  });
  server_.Route("/undeclared", [](const RecordedRequest&) { return FakeResponse::Stream(262'144'001); });
  struct Row {
    const char* name;
    std::string url;
    std::string failure;  // a prefix
  };
  // A redirect is followed and the status of the last answer is reported. For the file address
  // only the start of the message is pinned.
  const Row rows[] = {
      {"redirect to 403", server_.Url("/moved"), "download returned 403"},
      {"declared too large", server_.Url("/declared"),
       "the file is larger than 250 MB, too big to use — pick another"},
      {"undeclared too large", server_.Url("/undeclared"),
       "the file is larger than 250 MB, too big to use — pick another"},
      {"file address", "file:///etc/passwd", "download failed: "},
  };
  SeedScene();
  // One snapshot serves all rows, since a failed pick may change nothing for the next one either.
  const auto before = Snapshot();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Pick(row.url);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message.starts_with(row.failure)) << answer.error().message;
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_EQ(Pick(server_.Url("/a.png"), Json{{"projectId", ""}}).error().message, "missing project id");
  EXPECT_FALSE(fs::exists(temp_.path() / "projects"));
}

// The three rows never advance the virtual clock, so the head and stall limits must run on real
// time. The messages round down to whole units: 300 ms reads as "0 s" and 50,000 bytes as "0 MB".
TEST_F(StockPickCommandTest, WatchesWithShortLimits) {
  StockDownloadLimits limits;
  limits.head = 300ms;
  limits.stall = 300ms;
  limits.size_cap = 50'000;
  server_.Route("/late", [](const RecordedRequest&) {
    FakeResponse late = FakeResponse::Text(200, "x");
    late.delay = 5s;
    return late;
  });
  server_.Route("/stall", [](const RecordedRequest&) {
    FakeResponse stall = FakeResponse::Stream(10'000);
    stall.stall_after = 1'000;
    return stall;
  });
  server_.Route("/big", [](const RecordedRequest&) { return FakeResponse::Stream(60'000); });
  // A drip whose virtual clock moves 1 s per 60,000-byte piece.
  VirtualClock& clock = program_.clock();
  // From the second piece on, each 60,000 bytes cost one virtual second but only about 5 ms of
  // real time. Fifty pieces reach virtual second 49, past second 45 where the speed starts to
  // count.
  server_.Route("/drip", [&clock](const RecordedRequest&) {
    FakeResponse drip = FakeResponse::Stream(60'000 * 50);
    drip.piece_bytes = 60'000;
    drip.before_piece = [&clock](std::uint64_t offset) {
      std::this_thread::sleep_for(5ms);
      if (offset > 0) clock.Advance(1s);
    };
    return drip;
  });
  struct Row {
    const char* name;
    std::string path;
    std::string failure;
  };
  const Row rows[] = {
      {"no head", "/late", "the file's host took too long to answer"},
      {"stall", "/stall", "download stalled: no data for 0 s"},
      {"cap", "/big", "the file is larger than 0 MB, too big to use — pick another"},
  };
  SeedScene();
  const auto before = Snapshot();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto started = std::chrono::steady_clock::now();
    auto answer = PickWith(limits, server_.Url(row.path));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, row.failure);
    // Three seconds is less than the 5 s delay of "/late", so the limit must have ended the wait,
    // not the server's answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(Snapshot(), before);
  }
  // Either text is right, because the reader may be one piece behind the clock: 45 pieces in 45 s
  // make 58.6 KB/s, 44 pieces make 57.3.
  auto slow = PickWith(StockDownloadLimits{}, server_.Url("/drip"));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message == "download too slow: 58 KB/s" ||
              slow.error().message == "download too slow: 57 KB/s")
      << slow.error().message;
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(StockPickCommandTest, CancelStopsTheStreamAndRemovesThePartialFile) {
  // Cancelling "job" also covers "job/7", even for a pick that starts afterwards; it ends before
  // the visuals folder is created.
  ASSERT_TRUE(program_.Invoke("visuals_cancel", Json{{"tag", "job"}}));
  EXPECT_EQ(Pick(server_.Url("/x.png"), Json{{"jobTag", "job/7"}}).error().message, "cancelled");
  EXPECT_FALSE(fs::exists(Visuals()));

  server_.Route("/slow.png", [](const RecordedRequest&) {
    // 10,000 pieces with 20 ms between them would take 200 s, so an end within 2 s can only come
    // from the cancel.
    FakeResponse slow = FakeResponse::Stream(10'000'000);
    slow.piece_bytes = 1'000;
    slow.piece_pause = 20ms;
    return slow;
  });
  // Pick blocks until it has an answer, so it runs on a second thread while this one watches the
  // stream, looks for the ".part" file and cancels.
  auto pending = std::async(std::launch::async, [&] {
    return Pick(server_.Url("/slow.png"), Json{{"jobTag", "t/1"}});
  });
  while (server_.BytesStreamed() < 5'000) std::this_thread::sleep_for(5ms);
  bool part_seen = false;
  for (const std::string& name : Names()) part_seen |= name.ends_with(".part");
  EXPECT_TRUE(part_seen);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(program_.Invoke("visuals_cancel", Json{{"tag", "t"}}));
  auto answer = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "cancelled");
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace rb
