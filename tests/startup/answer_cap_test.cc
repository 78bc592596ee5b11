// Every command that calls an outside service, through the real dispatcher,
// against a loopback service that answers one byte past what the exchange
// takes: once stating that length up front and once chunked without one. The
// command answers the cap's sentence (or, for the commands that answer a
// report, carries it there), and nothing of the answer is kept: no file in the
// project and no scratch file left open.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ffmpeg.h"
#include "core/http.h"
#include "core/json.h"
#include "core/service_bases.h"
#include "support/fake_http_server.h"
#include "support/open_files.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordedRequest;

// Where the fake service always serves the oversized answer. Scripted answers point a download
// here by carrying "{big}".
constexpr std::string_view kBig = "/big";
// The picture cap of the user's own Modal endpoint.
constexpr std::uint64_t kModalCap = 67'108'863;

// `service` is the name the sentence shows, which can differ from the provider id in the request:
// "fishaudio" is reported as "fish audio" and "zunoclone" as "zuno voice clone". `cap` must be the
// limit of the exchange that fails, since the sentence is built from both.
std::string TooLarge(std::string_view service, std::uint64_t cap = kJsonAnswerCap) {
  return AnswerTooLargeText(AnswerCap{service, cap});
}

// This sentence is built from the cap alone, so rows that fail while downloading a file expect the
// same text whichever service named the file.
const std::string kDownloadTooLarge = DownloadTooLargeText(kDownloadSizeCap);

// One command and what it must answer. Rows are filled in by position, so a row with `scripted`
// answers has to spell out `cap` even when it is the default. `cap` also sets how long the
// oversized answer is, so it must be the limit of the exchange meant to fail, not of an earlier
// one.
struct CapRow {
  std::string name;
  std::string command;
  Json args;
  std::string answer;                  // the failure sentence, or the compact JSON of the answer
  std::uint64_t cap = kJsonAnswerCap;  // what the oversized answer's exchange takes
  // Paths answered first with this JSON text, in which "{big}" stands for
  // the address of the oversized answer.
  std::map<std::string, std::string> scripted = {};
};

// Arguments for a speech command. The project id "p1" is also the library folder that RunRows
// searches for leftovers, so the two must change together.
Json Scene(std::string provider, std::string voice = "v", std::string model = "") {
  return Json{{"req",
               {{"projectId", "p1"},
                {"sceneId", "s1"},
                {"provider", provider},
                {"model", model},
                {"text", "Hello there."},
                {"voice", voice}}}};
}

// Arguments for a picture command, under the same project "p1" that RunRows inspects afterwards.
Json Picture(std::string provider, std::string model) {
  return Json{{"req",
               {{"projectId", "p1"},
                {"sceneId", "s1"},
                {"provider", provider},
                {"model", model},
                {"sceneDescription", "a cat"},
                {"imageStyle", "none"},
                {"aspectRatio", "16:9"}}}};
}

// Each row is run twice, and each run gets a new server and a new program, while the folders stay
// the same for the whole test. Anything one run left behind would therefore still be there when
// the next is checked.
class CommandAnswerCapTest : public ::testing::Test {
 protected:
  // Makes the real sound and picture files that some rows hand to their commands. The program here
  // only serves to run ffmpeg and is gone before the rows start. A failed assertion here keeps the
  // test body from running.
  void SetUp() override {
    testing::TestProgram program;
    for (const auto& [path, source] : {std::pair{sample_, "sine=frequency=440:duration=1"},
                                       std::pair{picture_, "testsrc2=s=64x36:d=1"}}) {
      // One argument list serves both inputs: "-frames:v 1" cuts the test pattern to a single
      // picture, and "-t 1" bounds the tone to one second.
      auto made = run_ffmpeg(program.app(), {"-y", "-f", "lavfi", "-i", source, "-frames:v", "1",
                                             "-t", "1", path.string()});
      // Two failures are told apart: no value means the run itself gave an error, whose message is
      // shown, while a value that is not ok carries ffmpeg's log.
      ASSERT_TRUE(made && made->ok) << (made ? made->log : made.error().message);
    }
  }

  // Runs every row against both kinds of oversized answer.
  void RunRows(const std::vector<CapRow>& rows) {
    for (const CapRow& row : rows) {
      // With a stated length the excess can be known before the body is read; a chunked answer
      // shows it only as the bytes are counted. The same sentence is expected either way.
      for (const bool chunked : {false, true}) {
        SCOPED_TRACE(row.name + (chunked ? ", chunked" : ", stated length"));
        // One byte over is the smallest answer that must be refused. For the Modal row that is
        // 67,108,863 + 1 = 67,108,864 bytes. A limit that was off by one in the lenient direction
        // would let this through.
        EXPECT_EQ(Answer(row, FakeResponse::Stream(row.cap + 1, chunked)), row.answer);
        // By now Answer has returned and its program and server are destroyed, so a scratch file
        // counted here has outlived the command that opened it.
        EXPECT_EQ(testing::OpenScratchFiles(*folders_), 0u);
        for (const char* folder : {"audio", "visuals", "media"}) {
          // A folder that was never created lists as empty too, so this holds both for commands
          // that write nothing and for those that clean up.
          EXPECT_EQ(Files(library_ / "p1" / folder), std::vector<std::string>{}) << folder;
        }
      }
    }
  }

  // The answer of `row`'s command when every request but the scripted ones
  // gets `oversized`.
  std::string Answer(const CapRow& row, const FakeResponse& oversized) {
    // Declared before the program, so it is destroyed after it and the program never outlives the
    // service it talks to. A new server for each run also drops the queued answers that the last
    // command did not use.
    FakeHttpServer server;
    const std::string big = server.Url(kBig);
    for (const auto& [path, text] : row.scripted) {
      std::string answer = text;
      // Replaces each "{big}", five characters long, with the full address, searching from the
      // start again each time. The loop ends because the address does not contain the marker
      // itself.
      for (std::size_t at = answer.find("{big}"); at != std::string::npos;
           at = answer.find("{big}")) {
        answer.replace(at, 5, big);
      }
      // The text is captured by value because the handler runs during Invoke, long after this
      // loop's `answer` is gone.
      server.Route(path, [answer](const RecordedRequest&) {
        FakeResponse json = FakeResponse::Text(200, answer);
        json.headers.emplace_back("Content-Type", "application/json");
        return json;
      });
    }
    // The address used by scripted answers has a route of its own. Requests to paths without a
    // route are the ones that take from the queue filled below.
    server.Route(std::string(kBig), [oversized](const RecordedRequest&) { return oversized; });
    // Enough for the commands that ask more than once (attempts, pages).
    for (int i = 0; i < 8; ++i) server.Enqueue(oversized);

    testing::TestProgramOptions options;
    // The program works in the fixture's folders, which is what lets RunRows look for leftovers
    // once the program is gone.
    options.folders = folders_;
    // Every provider the rows use with a key gets one, so that a command reaches its request and
    // does not end early with a different message.
    for (const char* key : {"GROQ_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "DEEPSEEK_API_KEY",
                            "REPLICATE_API_TOKEN", "RUNWARE_API_KEY", "TOGETHER_API_KEY",
                            "ELEVENLABS_API_KEY", "FISH_AUDIO_API_KEY", "AI33_API_KEY",
                            "GENAIPRO_API_KEY", "TTSNINJA_API_KEY", "DEEPGRAM_API_KEY"}) {
      options.keys[key] = "test-key-0123456789";
    }
    // These services are found through an address among the settings and not through a service
    // base, so they have to be pointed at the fake server separately.
    for (const char* address :
         {"OLLAMA_URL", "ZUNO_TTS_URL", "REELBINDER_IMAGE_URL", "MODAL_ENDPOINT_URL"}) {
      options.keys[address] = server.Url();
    }
    // Walks the program's own list of bases, so a service added there is sent to the loopback
    // server without a change here and no row reaches the real one.
    for (std::string_view id : ServiceBases::Ids())
      options.service_bases.emplace_back(id, server.Url());
    testing::TestProgram program(options);
    const Result<Json> answer = program.Invoke(row.command, row.args);
    // Success and failure are folded into one string, so a row can expect either. A command that
    // wrongly succeeds fails its row and shows the JSON it answered.
    return answer ? WriteJsonCompact(*answer) : answer.error().message;
  }

  // Names of the entries in `folder`. The error code keeps a missing folder from throwing: the
  // iterator is then already at its end and the list stays empty. The order is whatever the file
  // system gives, which is enough while callers compare with an empty list.
  static std::vector<std::string> Files(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      names.push_back(entry.path().filename());
    return names;
  }

  // The members below are built in this order and from one another: the library path needs the
  // temporary folder, and the shared folders need both. Reordering them would read a member before
  // it is built.
  testing::TempDir temp_;
  fs::path library_ = temp_.path() / "lib";
  std::shared_ptr<Folders> folders_ = testing::MakeTestFolders(temp_.path(), library_);
  fs::path sample_ = temp_.path() / "sample.wav";
  fs::path picture_ = temp_.path() / "picture.png";
};

// Covers JSON exchanges other than chat. In most rows the command fails with the sentence; the
// image server check and the zuno clone status succeed and carry it in "detail" or "error"
// instead.
TEST_F(CommandAnswerCapTest, ServiceAnswersAreHeldTo16MiB) {
  // Lets the ai33 speech command past its first request. Without it the request that creates the
  // task gets the oversized answer; with it the task "t1" is accepted, and the poll that follows
  // has no route and takes the oversized answer from the queue. The two rows thus test two
  // exchanges of one command.
  const std::string ai33_task = R"({"success":true,"task_id":"t1"})";
  RunRows({
      {"update check", "update_check", Json::object(), TooLarge("update server")},
      {"ollama models", "ollama_list_models", Json::object(), TooLarge("ollama")},
      {"image server check", "reelbinder_image_check", Json::object(),
       R"({"ok":false,"headline":"That URL isn't a Reelbinder Image Server","detail":")" +
           TooLarge("Reelbinder Image Server") + R"(","warning":null})"},
      {"transcription, groq", "whisper_transcribe",
       Json{{"req", {{"provider", "groq"}, {"audioPath", sample_.string()}}}}, TooLarge("groq")},
      {"transcription, deepgram", "whisper_transcribe",
       Json{{"req", {{"provider", "deepgram"}, {"audioPath", sample_.string()}}}},
       TooLarge("deepgram")},
      {"ai33 clone", "ai33_clone_create", Json{{"name", "me"}, {"audioPath", sample_.string()}},
       TooLarge("ai33")},
      {"ai33 clone delete", "ai33_clone_delete", Json{{"voiceId", "clone_x"}}, TooLarge("ai33")},
      {"zuno clone status", "zuno_clone_status", Json::object(),
       R"({"reachable":true,"engineLoaded":false,"modelLoaded":false,"model":null,"downloadedModels":[],"error":")" +
           TooLarge("zuno voice clone") + R"("})"},
      {"zuno clone load", "zuno_clone_load", Json::object(), TooLarge("zuno voice clone")},
      {"zuno clone download", "zuno_clone_download", Json{{"model", "english"}},
       TooLarge("zuno voice clone")},
      {"zuno clone presets", "zuno_clone_download_presets", Json::object(),
       TooLarge("zuno voice clone")},
      {"zuno clone save", "zuno_clone_save", Json{{"name", "me"}, {"audioPath", sample_.string()}},
       TooLarge("zuno voice clone")},
      {"zuno clone delete", "zuno_clone_delete", Json{{"voiceId", "preset: me"}},
       TooLarge("zuno voice clone")},
      {"voices, elevenlabs", "tts_provider_voices",
       Json{{"provider", "elevenlabs"}, {"refresh", true}}, TooLarge("elevenlabs")},
      {"voices, genaipro", "tts_provider_voices", Json{{"provider", "genaipro"}, {"refresh", true}},
       TooLarge("genaipro")},
      {"voices, ai33", "tts_provider_voices", Json{{"provider", "ai33"}, {"refresh", true}},
       TooLarge("ai33")},
      {"voices, ai33 clones", "tts_provider_voices",
       Json{{"provider", "ai33clone"}, {"refresh", true}}, TooLarge("ai33")},
      {"voices, zuno", "tts_provider_voices", Json{{"provider", "zuno"}, {"refresh", true}},
       TooLarge("zuno")},
      {"voices, zuno clones", "tts_provider_voices",
       Json{{"provider", "zunoclone"}, {"refresh", true}}, TooLarge("zuno voice clone")},
      {"speech task, ai33", "tts_synthesize", Scene("ai33"), TooLarge("ai33")},
      {"speech task poll, ai33",
       "tts_synthesize",
       Scene("ai33"),
       TooLarge("ai33"),
       kJsonAnswerCap,
       {{"/v3/text-to-speech", ai33_task}}},
      {"speech task, genaipro", "tts_synthesize", Scene("genaipro", "v", "labs:m"),
       TooLarge("genaipro")},
      {"speech task poll, genaipro",
       "tts_synthesize",
       Scene("genaipro", "v", "labs:m"),
       TooLarge("genaipro"),
       kJsonAnswerCap,
       {{"/api/v1/labs/task", R"({"task_id":"t1"})"}}},
      {"speech, ttsninja", "tts_synthesize", Scene("ttsninja"), TooLarge("ttsninja")},
      {"image models, ai33", "image_list_models", Json{{"provider", "ai33"}}, TooLarge("ai33")},
      {"image task, ai33", "image_generate", Picture("ai33", "m"), TooLarge("ai33")},
      {"image task poll, ai33",
       "image_generate",
       Picture("ai33", "m"),
       TooLarge("ai33"),
       kJsonAnswerCap,
       {{"/v1i/models", R"({"models":[]})"},
        {"/v1i/task/generate-image", R"({"success":true,"task_id":"t2"})"}}},
      {"image, replicate", "image_generate", Picture("replicate", "o/n"), TooLarge("replicate")},
      {"image, runware", "image_generate", Picture("runware", "runware:100@1"),
       TooLarge("runware")},
      {"image, together", "image_generate", Picture("together", "m"), TooLarge("together")},
      {"image job, image server", "image_generate", Picture("reelbinder", "standard"),
       TooLarge("Reelbinder Image Server")},
      {"image job poll, image server",
       "image_generate",
       Picture("reelbinder", "standard"),
       TooLarge("Reelbinder Image Server"),
       kJsonAnswerCap,
       {{"/v1/jobs", R"({"id":"j1"})"}}},
  });
}

// Five providers times four commands make 20 rows, and three single rows follow, so 23 rows run
// twice each. The provider id is also the name in the sentence here, which is why TooLarge takes
// it unchanged.
TEST_F(CommandAnswerCapTest, ChatAnswersAreHeldTo16MiB) {
  std::vector<CapRow> rows;
  for (const char* provider : {"groq", "openai", "gemini", "deepseek", "ollama"}) {
    const std::string p = provider;
    rows.push_back({p + " heading", "llm_write_heading",
                    Json{{"req",
                          {{"provider", p},
                           {"model", "m"},
                           {"style", "plain"},
                           {"styleHint", ""},
                           {"text", {{"label", "Rome"}, {"maxWords", 3}}},
                           {"shotWords", "we reached Rome"},
                           {"narration", "We reached Rome."}}}},
                    TooLarge(p)});
    rows.push_back(
        {p + " hook", "llm_write_hook",
         Json{{"req", {{"provider", p}, {"model", "m"}, {"narration", "We reached Rome."}}}},
         TooLarge(p)});
    // Json::array is spelled out so that a list holding one object stays a list, and the empty
    // "avoid" stays an empty list.
    rows.push_back({p + " shots", "llm_revise_shots",
                    Json{{"req",
                          {{"provider", p},
                           {"model", "m"},
                           {"items", Json::array({Json{{"footage", "ai-image"},
                                                       {"words", "Rome"},
                                                       {"narration", "We reached Rome."},
                                                       {"avoid", Json::array()}}})}}}},
                    TooLarge(p)});
    rows.push_back(
        {p + " screen text", "llm_screen_text",
         Json{{"req", {{"provider", p}, {"model", "m"}, {"mode", "fix"}, {"items", {"Hello"}}}}},
         TooLarge(p)});
  }
  // This row and the next use groq alone; the loop above is what takes the chat exchange through
  // every provider.
  rows.push_back(
      {"whiteboard brief", "llm_whiteboard_brief",
       Json{{"req", {{"provider", "groq"}, {"model", "m"}, {"script", "We reached Rome."}}}},
       TooLarge("groq")});
  rows.push_back(
      {"story bible", "llm_story_bible",
       Json{{"req", {{"provider", "groq"}, {"model", "m"}, {"scenes", {"We reached Rome."}}}}},
       TooLarge("groq")});
  // Vision tells a failed request by the pictures it missed.
  rows.push_back(
      {"vision", "vision_find_things",
       Json{{"req",
             {{"items", Json::array({Json{{"id", "a"}, {"path", picture_.string()}}})},
              {"prefer", "openai"}}}},
       R"({"provider":"openai","model":"gpt-6-luna","results":[],"missed":["a"],"promptTokens":0})"});
  // The vision row expects a successful report with no results and "a" among the missed, and no
  // cap sentence. For that row the text alone does not show why the request failed.
  RunRows(rows);
}

// Covers answers that are the sound or picture itself, held to kMediaAnswerCap, and files fetched
// from an address that a service names, held to kDownloadSizeCap. Modal has a cap and a sentence
// of its own.
TEST_F(CommandAnswerCapTest, KeptAudioAndPicturesStopAtTheirCaps) {
  // Shared by the two ai33 rows. The finished state ends the polling, and the address sends the
  // program on to download the oversized file.
  const std::string audio_task = R"({"status":"done","metadata":{"audio_url":"{big}"}})";
  // In the "speech file, ai33" row the first request answers task "t1", the poll of /v1/task/t1
  // answers "done" with the address of /big, and the download from there runs one byte past
  // kDownloadSizeCap. Every step before the download must be scripted: a request without a route
  // would get the oversized answer too early and fail with the service's sentence instead of the
  // download's.
  RunRows({
      {"speech, zuno", "tts_synthesize", Scene("zuno"), TooLarge("zuno", kMediaAnswerCap),
       kMediaAnswerCap},
      {"speech, zuno clone", "tts_synthesize", Scene("zunoclone"),
       TooLarge("zuno voice clone", kMediaAnswerCap), kMediaAnswerCap},
      {"speech, fish audio", "tts_synthesize", Scene("fishaudio"),
       TooLarge("fish audio", kMediaAnswerCap), kMediaAnswerCap},
      {"speech, elevenlabs", "tts_synthesize", Scene("elevenlabs"),
       TooLarge("elevenlabs", kMediaAnswerCap), kMediaAnswerCap},
      {"speech, deepgram", "tts_synthesize", Scene("deepgram", "aura-asteria-en"),
       TooLarge("deepgram", kMediaAnswerCap), kMediaAnswerCap},
      {"speech file, ttsninja",
       "tts_synthesize",
       Scene("ttsninja"),
       kDownloadTooLarge,
       kDownloadSizeCap,
       {{"/api/v1/tts/generate", R"({"success":true,"data":{"audio_url":"{big}"}})"}}},
      {"speech file, ai33",
       "tts_synthesize",
       Scene("ai33"),
       kDownloadTooLarge,
       kDownloadSizeCap,
       {{"/v3/text-to-speech", R"({"success":true,"task_id":"t1"})"}, {"/v1/task/t1", audio_task}}},
      {"speech file, ai33 clone",
       "tts_synthesize",
       Scene("ai33clone"),
       kDownloadTooLarge,
       kDownloadSizeCap,
       {{"/v3/text-to-speech", R"({"success":true,"task_id":"t1"})"}, {"/v1/task/t1", audio_task}}},
      {"speech file, genaipro",
       "tts_synthesize",
       Scene("genaipro", "v", "labs:m"),
       kDownloadTooLarge,
       kDownloadSizeCap,
       {{"/api/v1/labs/task", R"({"task_id":"t1"})"},
        {"/api/v1/labs/task/t1", R"({"status":"completed","audio_url":"{big}"})"}}},
      {"picture, ai33",
       "image_generate",
       Picture("ai33", "m"),
       kDownloadTooLarge,
       kDownloadSizeCap,
       {{"/v1i/models", R"({"models":[]})"},
        {"/v1i/task/generate-image", R"({"success":true,"task_id":"t2"})"},
        {"/v1/task/t2",
         R"({"status":"done","metadata":{"result_images":[{"imageUrl":"{big}"}]}})"}}},
      {"picture, replicate",
       "image_generate",
       Picture("replicate", "o/n"),
       kDownloadTooLarge,
       kDownloadSizeCap,
       {{"/v1/models/o/n/predictions", R"({"status":"succeeded","output":"{big}"})"}}},
      {"picture, runware",
       "image_generate",
       Picture("runware", "runware:100@1"),
       kDownloadTooLarge,
       kDownloadSizeCap,
       {{"/v1", R"({"data":[{"imageURL":"{big}"}]})"}}},
      {"picture, together",
       "image_generate",
       Picture("together", "m"),
       kDownloadTooLarge,
       kDownloadSizeCap,
       {{"/v1/images/generations", R"({"data":[{"url":"{big}"}]})"}}},
      {"picture, image server",
       "image_generate",
       Picture("reelbinder", "standard"),
       kDownloadTooLarge,
       kDownloadSizeCap,
       {{"/v1/jobs", R"({"id":"j1"})"},
        {"/v1/jobs/j1", R"({"status":"succeeded","result":{"data":[{"url":"{big}"}]}})"}}},
      {"picture, modal", "image_generate", Picture("modal", "flux-4"),
       "the generated image is too large to use", kModalCap},
  });
}

}  // namespace
}  // namespace rb
