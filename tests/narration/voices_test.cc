/*
 * Checks how voice lists are built in, fetched over HTTP, merged, cached on disk and handed out by
 * commands. Names flattens lists to text, so a wrong field or order shows in the string
 * comparison. The tests that use the disk cache share one data root for the process and rely on
 * SetUp emptying its cache folder first. The fetch tests add a loopback server, a program whose
 * keys and addresses point at it, and a collector for progress lines. They set routes, call the
 * fetcher, then compare its result with the requests, sleeps and lines recorded.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "narration/deepgram.h"
#include "narration/voices/voice_commands.h"
#include "narration/voices/voice_fetch.h"
#include "narration/voices/voice_info.h"
#include "narration/voices/voice_tables.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ReadFile;
using testing::WriteFile;
using std::chrono::seconds;

// A voice becomes "shortName|gender|locale|friendly; ", so an empty gender shows as two bars side
// by side and expected strings end in "; ".
std::string Names(const std::vector<VoiceInfo>& voices) {
  std::string out;
  for (const VoiceInfo& v : voices) out += fmt::format("{}|{}|{}|{}; ", v.shortName, v.gender, v.locale, v.friendly);
  return out;
}

// The list, or the failure text, so a failure shows in the comparison.
std::string Names(const Result<std::vector<VoiceInfo>>& voices) {
  return voices ? Names(*voices) : "failed: " + voices.error().message;
}

TEST(VoiceCacheKey, SipHashOfTheKeyAndOneByte) {
  // Values from CPython 3.11's bytes hash under PYTHONHASHSEED=0.
  struct Row {
    // SipHash reads its input in words of 8 bytes. With one byte added to the key, the 7 and 15
    // byte rows fill whole words and the 8 and 16 byte rows spill into the next, which exercises
    // the handling of the tail. The last row has bytes outside ASCII.
    std::string key;
    const char* hash;
  } rows[] = {
      {"", "30406ea523c53def"},
      {"sk-test", "d18e9adf24902f06"},
      {"abc", "ef09e0f4895a251d"},
      {"1234567", "b9a4f30e757fe044"},
      {"12345678", "40cc4e544a5af2cd"},
      {"123456789012345", "2ce65c932bd5eff4"},
      {"1234567890123456", "af1a5c0309851124"},
      {"a much longer api key of forty bytes!!", "820b9c4f508f2916"},
      {"clé-ключ", "370b584d5aed1591"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    // The hash is text of 16 lower-case hex digits. The one for sk-test appears again as the
    // stored "key" in FileFormAndFaults.
    EXPECT_EQ(voice_cache_key(row.key), row.hash);
  }
  EXPECT_NE(voice_cache_key(" sk-test"), voice_cache_key("sk-test"));  // never trimmed
}

TEST(VoiceTables, BuiltInLists) {
  const std::vector<VoiceInfo> ninja = ttsninja_voices();
  ASSERT_EQ(ninja.size(), 54u);
  EXPECT_EQ(Names({ninja.front(), ninja.back()}),
            "af_heart|Female|American English|Heart (American English); "
            "pm_santa|Male|Portuguese|Santa (Portuguese); ");
  std::map<std::string, int> per_language;
  for (const VoiceInfo& v : ninja) ++per_language[v.locale];
  // The whole map is compared, so an extra or renamed language fails too. The counts add up to the
  // 54 voices checked above.
  EXPECT_EQ(per_language, (std::map<std::string, int>{{"American English", 20},
                                                      {"British English", 8},
                                                      {"Japanese", 5},
                                                      {"Chinese", 8},
                                                      {"Spanish", 3},
                                                      {"French", 1},
                                                      {"Hindi", 4},
                                                      {"Italian", 2},
                                                      {"Portuguese", 3}}));
  // The list is grouped by language: 20 American and 8 British voices come first, so index 28 is
  // the first Japanese one.
  EXPECT_EQ(Names({ninja[28]}), "jf_alpha|Female|Japanese|Alpha (Japanese); ");

  const std::vector<VoiceInfo> deepgram = deepgram_voices();
  ASSERT_EQ(deepgram.size(), 368u);
  int flux = 0, aura2 = 0, aura1 = 0;
  for (const VoiceInfo& v : deepgram) {
    // The order of these tests matters: ids of the "aura-2-" group also start with "aura-", so the
    // longer prefix has to be tried before the remaining ids count as the older group.
    if (v.shortName.starts_with("flux-")) {
      ++flux;
      EXPECT_EQ(v.gender, "");
    } else if (v.shortName.starts_with("aura-2-")) {
      ++aura2;
    } else {
      ++aura1;
      EXPECT_TRUE(v.shortName.starts_with("aura-"));
    }
  }
  EXPECT_EQ(std::tuple(flux, aura2, aura1), std::tuple(266, 90, 12));
  // The groups follow one another in the list. With 266 flux voices at 0 to 265, index 266 is the
  // first "aura-2-" voice.
  EXPECT_EQ(Names({deepgram.front(), deepgram[266], deepgram.back()}),
            "flux-hannah-en||English|Hannah; aura-2-amalthea-en|Female|English (Filipino)|Amalthea; "
            "aura-zeus-en|Male|English (US)|Zeus; ");
  int arcas = 0;
  // The same speaker exists in two groups under different ids, and both must stay in the list.
  // Each match adds 1, as a bool converts to int.
  for (const VoiceInfo& v : deepgram) arcas += v.shortName == "aura-arcas-en" || v.shortName == "aura-2-arcas-en";
  EXPECT_EQ(arcas, 2);
  // Each id once.
  std::set<std::string> ids;
  for (const VoiceInfo& v : deepgram) ids.insert(v.shortName);
  EXPECT_EQ(ids.size(), 368u);
}

// A data root of this process's own; each test empties its cache folder.
class VoiceCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest runs this once per suite, and VoiceFetchTest inherits it. The static folder is
    // made on the first call only and lives until the process ends, so both suites record the same
    // root.
    static testing::TempDir root;
    record_data_root(root.path());
  }
  void SetUp() override {
    // The error_code overload keeps a failed removal from throwing out of SetUp.
    std::error_code ignored;
    fs::remove_all(data_root() / "cache", ignored);
  }
  fs::path File(std::string_view provider) { return voice_cache_path(provider); }
  void Put(std::string_view provider, const std::string& text) {
    // SetUp has deleted the cache folder, so it must be made again before a file can be placed in
    // it.
    fs::create_directories(File(provider).parent_path());
    WriteFile(File(provider), text);
  }
};

TEST_F(VoiceCacheTest, FileFormAndFaults) {
  // The slash and the space both become underscores, so a provider name stays one file name inside
  // the cache folder.
  EXPECT_EQ(File("ai33/x y"), data_root() / "cache" / "voices-ai33_x_y.json");
  const std::string key = voice_cache_key("sk-test");
  write_voice_cache("elevenlabs", key, {{"a", "Female", "en", "A \"one\""}, {"b", "", "", "B"}});
  // The file is compact JSON with a fixed field order and escaped quotes, compared byte by byte. A
  // change to the writer's form fails here even if the reader still understands it.
  EXPECT_EQ(ReadFile(File("elevenlabs")),
            R"({"key":"d18e9adf24902f06","voices":[{"shortName":"a","gender":"Female","locale":"en","friendly":"A \"one\""},{"shortName":"b","gender":"","locale":"","friendly":"B"}]})");
  EXPECT_EQ(Names(*read_voice_cache("elevenlabs", key)), "a|Female|en|A \"one\"; b|||B; ");
  // A file stored under another API key counts as a miss, so a list fetched with one key is not
  // shown for another.
  EXPECT_FALSE(read_voice_cache("elevenlabs", voice_cache_key("other")));

  // Each text is read back with the cache key "k". Object and positional forms both work and
  // unknown fields are skipped, but one bad voice, a repeated field or an empty list makes the
  // whole file a miss. The UTF-8 row is an ordinary literal because a raw string would keep \xff
  // as four characters.
  struct Row {
    const char* name;
    std::string text;
    bool usable;
  } rows[] = {
      {"positional forms", R"(  ["k",[["a","","",""]]]  )", true},
      {"other keys ignored", R"({"x":1,"key":"k","voices":[{"shortName":"a","gender":"","locale":"","friendly":"","y":2}]})", true},
      {"a voice without friendly", R"({"key":"k","voices":[{"shortName":"a","gender":"","locale":""}]})", false},
      {"missing key", R"({"voices":[{"shortName":"a","gender":"","locale":"","friendly":""}]})", false},
      {"repeated key", R"({"key":"k","key":"k","voices":[["a","","",""]]})", false},
      {"repeated voice field", R"({"key":"k","voices":[{"shortName":"a","shortName":"b","gender":"","locale":"","friendly":""}]})", false},
      {"trailing text", R"({"key":"k","voices":[["a","","",""]]} x)", false},
      {"other cache key", R"({"key":"j","voices":[["a","","",""]]})", false},
      {"empty voices", R"({"key":"k","voices":[]})", false},
      {"a number for a text", R"({"key":"k","voices":[["a","","",5]]})", false},
      {"invalid UTF-8", "{\"key\":\"k\",\"voices\":[[\"a\xff\",\"\",\"\",\"\"]]}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Put("genaipro", row.text);
    EXPECT_EQ(read_voice_cache("genaipro", "k").has_value(), row.usable);
  }
}

TEST_F(VoiceCacheTest, WritesReplaceALinkInsteadOfFollowingIt) {
  const fs::path target = data_root() / "victim.txt";
  WriteFile(target, "keep me");
  // create_symlink does not make parent folders, and SetUp removed this one.
  fs::create_directories(File("deepgram").parent_path());
  fs::create_symlink(target, File("deepgram"));
  write_voice_cache("deepgram", "k", {{"a", "", "", ""}});
  // The linked file keeps its text while the cache path turns into a regular file, so the write
  // has to replace the directory entry rather than open the path and write through it.
  EXPECT_EQ(ReadFile(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(File("deepgram")));
  EXPECT_TRUE(read_voice_cache("deepgram", "k").has_value());
}

TEST(VoiceLists, MergeKeepsFreshFirst) {
  const std::vector<VoiceInfo> fresh = {{"a", "", "", "A"}, {"b", "", "", "B"}};
  // Cached "b" loses to the fresh one and its old name goes with it. The two "c" entries both
  // survive, because cached voices are checked against the fresh list and not against each other.
  const std::vector<VoiceInfo> cached = {{"c", "", "", "C"}, {"b", "", "", "old B"}, {"d", "", "", "D"}, {"c", "", "", "C2"}};
  EXPECT_EQ(Names(merge_voice_lists(fresh, cached)), "a|||A; b|||B; c|||C; d|||D; c|||C2; ");
  EXPECT_EQ(Names(merge_voice_lists(fresh, std::nullopt)), "a|||A; b|||B; ");
}

// The fetchers against one loopback fake standing in for every service.
class VoiceFetchTest : public VoiceCacheTest {
 protected:
  // Options() reads server_.Url() here, so server_ must already be constructed.
  VoiceFetchTest() : program_(Options()) {}
  testing::TestProgramOptions Options() {
    testing::TestProgramOptions options;
    for (const char* id : {"ai33", "elevenlabs", "genaipro"}) options.service_bases.emplace_back(id, server_.Url());
    // Zuno gets its address from a key instead of a service base. The API keys all differ, so a
    // header check can tell which one was sent.
    options.keys = {{"ZUNO_TTS_URL", server_.Url()},
                    {"AI33_API_KEY", "ai-test-key"},
                    {"ELEVENLABS_API_KEY", "el-test-key"},
                    {"GENAIPRO_API_KEY", "gp-test-key"},
                    {"TTSNINJA_API_KEY", "tn-test-key"},
                    {"DEEPGRAM_API_KEY", "dg-test-key"},
                    {"FISH_AUDIO_API_KEY", "fa-test-key"}};
    return options;
  }
  Result<std::vector<VoiceInfo>> Fetch(std::string_view provider, std::string_view model = "") {
    // This helper passes the ai33 key whatever the provider, so tests of other services call
    // fetch_provider_voices directly. The line is copied into a string because a string_view does
    // not own its text.
    return fetch_provider_voices(program_.app(), provider, "ai-test-key", model,
                                 [this](std::string_view line) { lines_.emplace_back(line); });
  }
  Result<std::vector<VoiceInfo>> List(std::string_view provider, bool refresh = false, std::string_view model = "") {
    // Unlike Fetch, this takes no key: the command finds it in the program's key store, and it
    // reads and writes the cache.
    return tts_provider_voices(program_.app(), provider, refresh, model,
                               [this](std::string_view line) { lines_.emplace_back(line); });
  }
  std::vector<seconds> Sleeps() {
    std::vector<seconds> out;
    for (auto sleep : program_.clock().Sleeps()) out.push_back(std::chrono::duration_cast<seconds>(sleep));
    return out;
  }

  // Members are constructed in the order declared, so server_ must stay above program_, whose
  // options contain the server's address.
  FakeHttpServer server_;
  testing::TestProgram program_;
  std::vector<std::string> lines_;
};

Json Ai33Page(std::vector<Json> voices, bool has_more) {
  return Json{{"data", voices}, {"pagination", {{"has_more", has_more}}}};
}

TEST_F(VoiceFetchTest, Ai33PagesShrinkUnderTrouble) {
  server_.Route("/v3/voices", [](const testing::RecordedRequest& request) {
    const std::string provider = *request.Query("provider");
    const std::string size = *request.Query("page_size");
    if (provider == "elevenlabs") {
      // Page 1 at size 100 is the one elevenlabs request that succeeds. Smaller sizes fail as
      // well, which drives the fetcher through all its steps down.
      if (size == "100" && *request.Query("page") == "1") {
        std::vector<Json> page;
        for (int i = 0; i < 100; ++i) page.push_back(Json{{"voice_id", fmt::format("v{:03}", i)}, {"name", "N"}});
        return FakeResponse::JsonBody(200, Ai33Page(page, true));
      }
      return FakeResponse::Text(503, "busy ai-test-key");
    }
    if (provider == "minimax") return FakeResponse::Text(401, "no");
    if (provider == "fishaudio") {
      // The numeric id becomes text and also stands in for the name, since 42 is not text. The
      // blank id and the bare 7 are dropped, and "fishaudio_b" does not get its prefix twice. Four
      // entries are fewer than a page, so paging ends although has_more is true.
      return FakeResponse::JsonBody(
          200, Ai33Page({Json{{"id", 12345}, {"name", 42}, {"language", "en"}}, Json{{"voice_id", ""}}, Json(7),
                         Json{{"voice_id", "fishaudio_b"}, {"voice_name", "Bee"}, {"gender", "Female"}}},
                        true));
    }
    if (provider == "edge") return FakeResponse::Text(200, "  ");
    return FakeResponse::JsonBody(200, Ai33Page({}, false));
  });
  const Result<std::vector<VoiceInfo>> voices = Fetch("ai33");
  ASSERT_TRUE(voices.has_value()) << voices.error().message;
  // The 100 voices of elevenlabs page 1 are kept although page 2 failed, and fishaudio adds two.
  ASSERT_EQ(voices->size(), 102u);
  EXPECT_EQ(Names({voices->at(0), voices->at(100), voices->at(101)}),
            "elevenlabs_v000||ElevenLabs|N; fishaudio_12345||Fish Audio · en|12345; "
            "fishaudio_b|Female|Fish Audio|Bee; ");

  // A smaller page needs a new page number to resume at the same voice. Offset 100 is page 2 at
  // size 100, page 3 at size 50 (2 * 50) and page 5 at size 25 (4 * 25).
  std::vector<std::string> asked;
  for (const auto& request : server_.Requests()) {
    if (*request.Query("provider") == "elevenlabs") {
      asked.push_back(*request.Query("page") + "/" + *request.Query("page_size"));
    }
  }
  // Page 2 at 100, then the same offset at 50 (page 3) and 25 (page 5), three
  // attempts each.
  EXPECT_EQ(asked, (std::vector<std::string>{"1/100", "2/100", "2/100", "2/100", "3/50", "3/50", "3/50", "5/25",
                                             "5/25", "5/25"}));
  // A provider that delivered something is "stopped at" its count, and one that delivered nothing
  // is "skipped". The API key echoed by the server is redacted in the line.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "ai33 voices: elevenlabs stopped at 100: ai33 returned 503: busy [redacted]",
                        "ai33 voices: minimax skipped: ai33: API key rejected (401)",
                        "ai33 voices: edge skipped: ai33 edge voices: page 1 came back empty (200 OK)"}));
  EXPECT_EQ(Sleeps(), std::vector<seconds>(12, seconds(1)));
  // The 401 was asked once.
  int minimax = 0;
  for (const auto& request : server_.Requests()) minimax += *request.Query("provider") == "minimax";
  EXPECT_EQ(minimax, 1);
  EXPECT_EQ(*server_.Requests()[0].Header("xi-api-key"), "ai-test-key");
  EXPECT_NE(server_.Requests()[0].Header("user-agent"), nullptr);
}

TEST_F(VoiceFetchTest, Ai33SortsDedupesAndKeepsToItsBudget) {
  int asked = 0;
  server_.Route("/v3/voices", [&asked](const testing::RecordedRequest&) {
    ++asked;
    return FakeResponse::JsonBody(200, Ai33Page({Json{{"voice_id", "b"}, {"name", "Same"}},
                                                 Json{{"voice_id", "a"}, {"name", "Zed"}},
                                                 Json{{"voice_id", "b"}, {"name", "Same"}},
                                                 Json{{"voice_id", "a"}, {"name", "Alpha"}},
                                                 Json{{"voice_id", "x"}, {"name", "Xeno"}, {"language", "de"}}},
                                                true));  // fewer than asked: the last page
  });
  const Result<std::vector<VoiceInfo>> voices = Fetch("ai33clone");
  ASSERT_TRUE(voices.has_value());
  // The result is sorted by name. The two identical "b" entries become one, while "a" stays twice
  // because its names differ: a repeated id alone does not make a duplicate.
  EXPECT_EQ(Names(*voices), "clone_a||cloned|Alpha; clone_b||cloned|Same; clone_x||cloned · de|Xeno; clone_a||cloned|Zed; ");
  EXPECT_EQ(asked, 1);

  // Out of time: the clock moves 200 s on the first request.
  server_.Route("/v3/voices", [this](const testing::RecordedRequest&) {
    // Jumping 200 s passes the 150 s budget during the first request, so the retry is given up and
    // no later provider is asked.
    program_.clock().Advance(seconds(200));
    return FakeResponse::Text(500, "down");
  });
  lines_.clear();
  const Result<std::vector<VoiceInfo>> late = Fetch("ai33");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "ai33 elevenlabs voices: gave up after 150s");
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "ai33 voices: elevenlabs skipped: ai33 elevenlabs voices: gave up after 150s",
                        "ai33 voices: out of time before minimax"}));
}

TEST_F(VoiceFetchTest, OtherSources) {
  server_.Route("/v1/voices", [](const testing::RecordedRequest&) {
    // The category lands in the gender field, or "unknown" when it is missing. An empty name is
    // accepted, but an entry without a name or with a numeric id is dropped.
    return FakeResponse::JsonBody(200, Json{{"voices",
                                             {{{"voice_id", "e1"}, {"name", "Ella"}, {"category", "premade"}},
                                              {{"voice_id", "e2"}, {"name", ""}},
                                              {{"voice_id", "e3"}},
                                              {{"voice_id", 4}, {"name", "Four"}}}}});
  });
  // One failing kind does not fail genaipro: the max voices are still returned. The error shows
  // only once both kinds fail, further down.
  server_.Route("/api/v1/labs/voices", [](const testing::RecordedRequest&) { return FakeResponse::Text(401, "gp-test-key?"); });
  server_.Route("/api/v1/max/voices", [](const testing::RecordedRequest&) {
    return FakeResponse::JsonBody(200, Json{{"data", {{{"id", 9}}, {{"voice_id", "m"}, {"name", "Em"}}, {{"x", 1}}}}});
  });
  server_.Route("/api/v1/voices", [](const testing::RecordedRequest&) {
    // A blend is marked in its name, an empty language becomes "local", and a plain string serves
    // as both id and name. The entry with the numeric id is dropped although its voice_id is text.
    return FakeResponse::JsonBody(
        200, Json{{"voices",
                   {{{"id", "b1"}, {"name", "Mix"}, {"type", "blend:a+b"}, {"gender", "Female"}, {"language", "en"}},
                    {{"id", 7}, {"voice_id", "x"}},
                    {{"voice_id", "v"}, {"gender", "Unknown"}, {"language", ""}},
                    "plain",
                    ""}}});
  });
  server_.Route("/api/v1/voice-clone/presets", [](const testing::RecordedRequest& request) {
    EXPECT_EQ(request.target, "/api/v1/voice-clone/presets?language=pt+BR");
    // Names are trimmed, and blank ones and presets not downloaded are left out. Custom presets
    // come before the others, so Calm precedes Warm, and the shelf voices follow.
    return FakeResponse::JsonBody(200, Json{{"presets",
                                             {{{"name", "Warm"}},
                                              {{"name", "  Calm "}, {"kind", "custom"}},
                                              {{"name", "Gone"}, {"downloaded", false}},
                                              " Bright ",
                                              {{"name", " "}}}}});
  });
  server_.Route("/api/v1/voice-clone/voices", [](const testing::RecordedRequest&) {
    return FakeResponse::JsonBody(200, Json::array({"Shelf one", Json{{"name", "two"}}}));
  });

  EXPECT_EQ(Names(fetch_provider_voices(program_.app(), "elevenlabs", "el-test-key", "")),
            "e1|premade||Ella; e2|unknown||; ");
  EXPECT_EQ(Names(fetch_provider_voices(program_.app(), "genaipro", "gp-test-key", "")), "9||max|9; m||max|Em; ");
  EXPECT_EQ(Names(fetch_provider_voices(program_.app(), "zuno", "", "")),
            "b1||en|Mix (blend); v||local|v; plain||local|plain; ");
  EXPECT_EQ(Names(fetch_provider_voices(program_.app(), "zunoclone", "", "pt BR")),
            "preset:Calm||custom|Calm; preset:Warm||preset|Warm; preset:Bright||preset|Bright; "
            "Shelf one||Voice Shelf|Shelf one; two||Voice Shelf|two; ");
  // An empty list is a success here, not an error.
  EXPECT_TRUE(fetch_provider_voices(program_.app(), "fishaudio", "fa-test-key", "")->empty());
  for (const auto& request : server_.Requests()) {
    if (request.path == "/v1/voices") {
      EXPECT_EQ(*request.Header("xi-api-key"), "el-test-key");
    }
    if (request.path.starts_with("/api/v1/labs") || request.path.starts_with("/api/v1/max")) {
      EXPECT_EQ(*request.Header("authorization"), "Bearer gp-test-key");
    }
  }

  // genaipro: both kinds failing answer the later text.
  server_.Route("/api/v1/max/voices", [](const testing::RecordedRequest&) { return FakeResponse::Text(500, "max gp-test-key"); });
  EXPECT_EQ(fetch_provider_voices(program_.app(), "genaipro", "gp-test-key", "").error().message,
            "genaipro returned 500: max [redacted]");
  EXPECT_EQ(fetch_provider_voices(program_.app(), "Edge", "", "").error().message, "unknown TTS provider: Edge");
}

TEST_F(VoiceFetchTest, ZunoCloneWithoutPresets) {
  // Presets are optional: when they fail, the shelf voices are returned alone. A failure of the
  // shelf request does fail the fetch.
  server_.Route("/api/v1/voice-clone/presets", [](const testing::RecordedRequest&) {
    return FakeResponse::Text(503, R"({"error":"loading"})");
  });
  server_.Route("/api/v1/voice-clone/voices", [](const testing::RecordedRequest&) {
    return FakeResponse::JsonBody(200, Json{{"voices", {"a"}}});
  });
  EXPECT_EQ(Names(fetch_provider_voices(program_.app(), "zunoclone", "", "")), "a||Voice Shelf|a; ");
  server_.Route("/api/v1/voice-clone/voices", [](const testing::RecordedRequest&) { return FakeResponse::Text(401, ""); });
  EXPECT_EQ(fetch_provider_voices(program_.app(), "zunoclone", "", "").error().message,
            "zuno: API key rejected. Copy it again from ZunoTTS → Settings → API (it starts with zuno_) and paste it "
            "as the Zuno key in Settings");
}

TEST_F(VoiceFetchTest, ListCommandAndCache) {
  int fetched = 0;
  std::vector<Json> pages = {Ai33Page({Json{{"voice_id", "a"}, {"name", "A"}}}, false)};
  server_.Route("/v3/voices", [&](const testing::RecordedRequest& request) {
    // Other ai33 providers answer with empty pages and are not counted, so fetched rises by one
    // for each real fetch. Pushing onto pages changes the next answer.
    if (*request.Query("provider") != "elevenlabs") return FakeResponse::JsonBody(200, Ai33Page({}, false));
    ++fetched;
    return FakeResponse::JsonBody(200, pages.back());
  });
  EXPECT_EQ(Names(List("ai33")), "elevenlabs_a||ElevenLabs|A; ");
  EXPECT_TRUE(fs::exists(File("ai33")));
  EXPECT_EQ(Names(List("ai33")), "elevenlabs_a||ElevenLabs|A; ");
  EXPECT_EQ(fetched, 1);  // a hit asks nothing
  pages.push_back(Ai33Page({Json{{"voice_id", "b"}, {"name", "B"}}}, false));
  // A refresh merges with the cache: the new "b" comes first and "a" is kept although the service
  // no longer lists it.
  EXPECT_EQ(Names(List("ai33", true)), "elevenlabs_b||ElevenLabs|B; elevenlabs_a||ElevenLabs|A; ");

  // A fetch failure is answered and leaves the file as it was.
  const std::string before = ReadFile(File("ai33"));
  pages.push_back(Ai33Page({}, false));
  EXPECT_EQ(List("ai33", true).error().message, "ai33 returned no voices");
  EXPECT_EQ(ReadFile(File("ai33")), before);
  server_.Route("/v3/voices", [](const testing::RecordedRequest&) { return FakeResponse::Text(401, "x"); });
  EXPECT_EQ(List("ai33", true).error().message, "ai33: API key rejected (401)");
  EXPECT_EQ(ReadFile(File("ai33")), before);

  // Built-in lists still need their keys and are cached under them.
  EXPECT_EQ(List("ttsninja")->size(), 54u);
  EXPECT_TRUE(read_voice_cache("ttsninja", voice_cache_key("tn-test-key")).has_value());
  EXPECT_EQ(List("deepgram")->size(), 368u);
  EXPECT_TRUE(List("fishaudio")->empty());
  // An empty list is not written, so no file appears for fishaudio.
  EXPECT_FALSE(fs::exists(File("fishaudio")));
  ASSERT_TRUE(program_.keys().Delete("FISH_AUDIO_API_KEY").has_value());
  EXPECT_EQ(List("fishaudio").error().message, "FISH_AUDIO_API_KEY is not set — add it in Settings");

  for (const char* provider : {"Edge", " edge", ""}) {
    SCOPED_TRACE(provider);
    EXPECT_EQ(List(provider).error().message, fmt::format("unknown TTS provider: {}", provider));
  }
  server_.Route("/api/v1/voices", [](const testing::RecordedRequest&) { return FakeResponse::JsonBody(200, Json::array({"z"})); });
  EXPECT_EQ(Names(List("zuno", true)), "z||local|z; ");
  // Zuno's list is not cached even after a successful fetch.
  EXPECT_FALSE(fs::exists(File("zuno")));
}

TEST_F(VoiceFetchTest, SidecarVoices) {
  testing::TempDir companions;
  const auto sidecar = [&](const std::string& reply) {
    // The script prints the reply through %s, so percent signs and backslashes come out unchanged.
    // The reply sits in single quotes and must not contain one. The chmod that follows makes the
    // script executable.
    WriteFile(companions.path() / "tts-sidecar", "#!/bin/sh\nprintf '%s' '" + reply + "'\n");
    ::chmod((companions.path() / "tts-sidecar").c_str(), 0755);
  };
  testing::TestProgramOptions options;
  options.companion_dir = companions.path();
  testing::TestProgram program(options);
  // Four entries go in and two come out. A number in a text field becomes empty text, the bare "x"
  // is dropped, and a blank shortName does not rule an entry out.
  sidecar(R"({"ok":true,"voices":[{"shortName":"en","gender":5,"locale":"English","friendly":"E"},{"shortName":3},"x",{"shortName":""}]})");
  EXPECT_EQ(WriteJsonCompact(*program.Invoke("tts_list_voices")),
            R"([{"shortName":"en","gender":"","locale":"English","friendly":"E"},{"shortName":"","gender":"","locale":"","friendly":""}])");
  // The edge provider gives the same list as the sidecar command, and a null refresh is accepted.
  EXPECT_EQ(WriteJsonCompact(*program.Invoke("tts_provider_voices", Json{{"provider", "edge"}, {"refresh", nullptr}})),
            R"([{"shortName":"en","gender":"","locale":"English","friendly":"E"},{"shortName":"","gender":"","locale":"","friendly":""}])");
  sidecar(R"({"ok":true,"voices":[]})");
  EXPECT_EQ(WriteJsonCompact(*program.Invoke("tts_list_voices")), "[]");
  // A missing "voices" field is an error, whereas the empty array above is a valid empty list.
  sidecar(R"({"ok":true})");
  EXPECT_EQ(program.Invoke("tts_list_voices").error().message, "sidecar returned no voices");
}

}  // namespace
}  // namespace rb
