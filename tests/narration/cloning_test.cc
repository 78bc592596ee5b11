/*
 * Checks the speech-model tables, the content type picked for a voice sample, and the ai33 and
 * ZunoTTS voice-cloning commands. Most cases invoke a command by name and compare its whole JSON
 * answer, or its error sentence, as text. The fixture points both services at one fake HTTP
 * server, so a test queues a response, invokes the command, then reads back the request that was
 * recorded. Responses are used up in the order they were queued, so a case expected to be refused
 * locally queues none and checks that the request count has not moved. For ai33 a cached voice
 * list on disk is watched as well.
 */
#include "narration/cloning.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/settings.h"
#include "narration/catalogues.h"
#include "narration/deepgram.h"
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
using testing::TempDir;
using testing::WriteFile;

// Pins the size, order and wording of the model lists. Provider ids match exactly: "ElevenLabs"
// and " elevenlabs" get empty lists, so neither case nor spaces are forgiven. An unknown provider
// still has to be a successful answer, because both lambdas dereference the result without testing
// it.
TEST(SpeechCatalogues, ModelsAndSettings) {
  testing::TestProgram program;
  const auto models = [&](const char* provider) { return *program.Invoke("tts_provider_models", Json{{"provider", provider}}); };
  const auto settings = [&](const char* provider) {
    // Compared as compact text, so the order of the setting names counts too.
    return WriteJsonCompact(*program.Invoke("tts_provider_settings", Json{{"provider", provider}}));
  };
  struct Row {
    const char* provider;
    std::size_t models;
    const char* settings;
  } rows[] = {
      {"elevenlabs", 4, R"(["stability","similarity","style","speakerBoost"])"},
      {"genaipro", 8, R"(["stability","similarity","style","speakerBoost"])"},
      {"ai33", 3, "[]"},
      {"fishaudio", 4, "[]"},
      {"zunoclone", 8, R"(["temperature"])"},
      {"deepgram", 50, "[]"},
      {"ai33clone", 0, "[]"},
      {"zuno", 0, "[]"},
      {"ttsninja", 0, "[]"},
      {"edge", 0, "[]"},
      {"ElevenLabs", 0, "[]"},
      {" elevenlabs", 0, "[]"},
      {"", 0, "[]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.provider);
    EXPECT_EQ(models(row.provider).size(), row.models);
    EXPECT_EQ(settings(row.provider), row.settings);
  }
  // The fixed indexes below pin the order of the 50 rows: English leads, "flux-bn" follows
  // "flux-es" at 10, the Aura-2 rows checked sit at 42 and 45, and Aura-1 closes the list. A row
  // inserted in the middle shifts the later indexes.
  const Json deepgram = models("deepgram");
  EXPECT_EQ(WriteJsonCompact(deepgram.front()),
            R"({"id":"flux-en","label":"Flux · English","description":"36 voices. Deepgram's newest and most natural."})");
  EXPECT_EQ(WriteJsonCompact(deepgram[9]), R"({"id":"flux-es","label":"Flux · Spanish","description":"19 voices."})");
  EXPECT_EQ(WriteJsonCompact(deepgram[10]),
            R"({"id":"flux-bn","label":"Flux · Bengali","description":"6 voices. Early access: write numbers and dates out in words."})");
  EXPECT_EQ(WriteJsonCompact(deepgram[15]),
            R"({"id":"flux-cs","label":"Flux · Czech","description":"1 voice. Early access: write numbers and dates out in words."})");
  EXPECT_EQ(WriteJsonCompact(deepgram[42]),
            R"({"id":"aura-2-en","label":"Aura-2 · English","description":"41 voices: American, British, Australian and Filipino."})");
  EXPECT_EQ(WriteJsonCompact(deepgram[45]), R"({"id":"aura-2-fr","label":"Aura-2 · French","description":"2 voices."})");
  EXPECT_EQ(WriteJsonCompact(deepgram.back()),
            R"({"id":"aura-1-en","label":"Aura-1 · English","description":"The first Aura voices, 12 in English."})");
  EXPECT_EQ(WriteJsonCompact(models("genaipro")[4]),
            R"({"id":"max:speech-2.5-hd-preview","label":"Max · Speech 2.5 HD","description":"Max engine, HD."})");

  // The model rows and the voice table are typed apart and must agree: each
  // family's count is the number of its voices.
  for (const ModelOption& row : tts_provider_models("deepgram")) {
    SCOPED_TRACE(row.id);
    std::size_t voices = 0;
    // The comparison yields a bool, so each voice of this family adds 1 and the others add 0.
    for (const DeepgramVoice& voice : deepgram_voice_catalogue()) voices += deepgram_voice_family(voice.id) == row.id;
    // The singular "voice" is searched for on purpose: it is found in "1 voice." and, as the start
    // of the word, in "36 voices." too.
    std::string count = fmt::format("{} voice", voices);
    // The Aura-1 row words its count differently, "12 in English", so the text searched for has to
    // change with it.
    if (row.id == "aura-1-en") count = fmt::format("{} in English", voices);
    EXPECT_NE(row.description.find(count), std::string::npos) << row.description;
  }
}

// The type follows the text after the last dot, whatever its case, so "a.b.M4A" is audio/mp4. A
// name without a dot is itself taken as the extension: "wav" gives audio/wav, while "noext" falls
// to the default audio/mpeg, as do an unknown extension and the empty one in "take.".
TEST(CloneSample, ContentTypes) {
  const struct {
    const char* name;
    const char* type;
  } rows[] = {{"Take.WAV", "audio/wav"},   {"x.Opus", "audio/opus"}, {"notes.txt", "audio/mpeg"},
              {"wav", "audio/wav"},        {".ogg", "audio/ogg"},    {"take.", "audio/mpeg"},
              {"a.b.M4A", "audio/mp4"},    {"v.mp4", "audio/mp4"},   {"v.oga", "audio/ogg"},
              {"v.flac", "audio/flac"},    {"v.webm", "audio/webm"}, {"v.aac", "audio/aac"},
              {"voice.mp3", "audio/mpeg"}, {"noext", "audio/mpeg"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(clone_sample_content_type(row.name), row.type);
  }
}

// A data root of this process's own, ai33 and ZunoTTS on one fake.
class CloningTest : public ::testing::Test {
 protected:
  // Runs once, before the first fixture is built. The folder is static so that it outlives each
  // test of the suite, since the recorded root goes on being used by the later ones.
  static void SetUpTestSuite() {
    static TempDir root;
    record_data_root(root.path());
  }
  // Options() reads server_.Url() while program_ is being initialised. That works because server_
  // is declared, and therefore constructed, before program_.
  CloningTest() : program_(Options()) {}
  testing::TestProgramOptions Options() {
    testing::TestProgramOptions options;
    // The two services learn their address in different ways: ai33 through a base override,
    // ZunoTTS through its ZUNO_TTS_URL setting.
    options.service_bases = {{"ai33", server_.Url()}};
    options.keys = {{"AI33_API_KEY", "ai-test-key"}, {"ZUNO_TTS_URL", server_.Url()}, {"ZUNO_TTS_API_KEY", "zuno_test_k"}};
    return options;
  }
  // Each test starts with the cached voice list in place, so its absence later shows that a
  // command removed it.
  void SetUp() override { PutCache(); }
  void PutCache() {
    fs::create_directories(voice_cache_path("ai33clone").parent_path());
    WriteFile(voice_cache_path("ai33clone"), "{}");
  }
  bool CacheThere() { return fs::exists(voice_cache_path("ai33clone")); }
  // Makes a sample of an exact size without writing its bytes, which keeps the tests at the size
  // limits quick.
  fs::path Sample(const std::string& name, std::uint64_t size) {
    const fs::path path = dir_.path() / name;
    WriteFile(path, "");
    fs::resize_file(path, size);  // sparse
    return path;
  }
  // Folds success and failure into one string, the compact JSON or the error message, so that a
  // table row needs a single expected value.
  std::string Create(const std::string& name, const fs::path& path) {
    Result<Json> answer = program_.Invoke("ai33_clone_create", Json{{"name", name}, {"audioPath", path.string()}});
    return answer ? WriteJsonCompact(*answer) : answer.error().message;
  }

  // The order of these members matters. program_ comes last because its options need server_, and
  // it is also destroyed first, while the server it talks to still exists.
  TempDir dir_;
  FakeHttpServer server_;
  testing::TestProgram program_;
};

// A clone counts as made only when the reply says success and carries a usable id. A number
// becomes "clone_123", an id already starting with "clone_" is not prefixed twice, and an empty or
// missing id is an error although the service reported success. The cached voice list is dropped
// for the two good rows and kept for the failures. The "refused" row also shows the key being
// redacted when the reply echoes it.
TEST_F(CloningTest, Ai33CreateAnswers) {
  const fs::path take = dir_.path() / "Take.WAV";
  WriteFile(take, "RIFF....");
  struct Row {
    const char* name;
    FakeResponse answer;
    std::string expected;
    bool cache_removed;
  } rows[] = {
      {"numeric id", FakeResponse::JsonBody(200, Json{{"success", true}, {"data", {{"voice_id", 123}}}}),
       R"({"shortName":"clone_123","gender":"","locale":"cloned","friendly":"My Voice"})", true},
      {"prefixed id kept", FakeResponse::JsonBody(200, Json{{"success", true}, {"data", {{"voice_id", "clone_x"}}}}),
       R"({"shortName":"clone_x","gender":"","locale":"cloned","friendly":"My Voice"})", true},
      {"refused", FakeResponse::JsonBody(200, Json{{"success", false}, {"why", "ai-test-key"}}),
       R"(ai33 rejected the clone: {"success":false,"why":"[redacted]"})", false},
      {"data not an object", FakeResponse::JsonBody(200, Json{{"success", true}, {"data", "x"}}),
       "ai33 cloned the voice but returned no id", false},
      {"empty id", FakeResponse::JsonBody(200, Json{{"success", true}, {"data", {{"voice_id", ""}}}}),
       "ai33 cloned the voice but returned no id", false},
      {"not JSON", FakeResponse::Text(200, "<html>"), "ai33 clone parse failed: expected value at line 1 column 1",
       false},
      {"key refused", FakeResponse::Text(401, "x"), "ai33: API key rejected (401)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Restores the cache that a successful row before this one removed; otherwise a failing row
    // would find it missing for the wrong reason.
    PutCache();
    server_.Enqueue(row.answer);
    // The name is padded on purpose: the answers hold "My Voice", and so does the voice_name part
    // checked below.
    EXPECT_EQ(Create("  My Voice ", take), row.expected);
    EXPECT_EQ(CacheThere(), !row.cache_removed);
  }
  // The rows send the same name and file, so the first request stands for them all.
  const auto sent = server_.Requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v3/text-to-speech/voice-clone");
  EXPECT_EQ(*sent.Header("xi-api-key"), "ai-test-key");
  ASSERT_EQ(sent.parts.size(), 2u);  // the fake hands parts over by name
  EXPECT_EQ(sent.Part("voice_name")->content, "My Voice");
  EXPECT_EQ(sent.Part("audio_file")->filename, "Take.WAV");
  EXPECT_EQ(sent.Part("audio_file")->content_type, "audio/wav");
  EXPECT_EQ(sent.Part("audio_file")->content, "RIFF....");
}

// Pins the order of the checks: key, then name, then the file's kind and size, and the network
// last. A blank name with a missing file therefore complains about the name.
TEST_F(CloningTest, Ai33CreateRefusalsBeforeAnyRequest) {
  // Opening a fifo that has no writer normally blocks, so the command has to tell what kind of
  // file it is without waiting on it.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  const fs::path exact = Sample("exact.mp3", kAi33SampleLimit);
  // One byte above the limit still prints as 10.0MB, because the size is shown to one decimal. The
  // refusal compares bytes, not the rounded figure.
  const fs::path over = Sample("over.mp3", kAi33SampleLimit + 1);
  EXPECT_EQ(Create("  ", dir_.path() / "missing"), "give the cloned voice a name");
  EXPECT_EQ(Create("n", dir_.path() / "missing"),
            fmt::format("could not read {}: No such file or directory (os error 2)", (dir_.path() / "missing").string()));
  EXPECT_EQ(Create("n", dir_.path()), fmt::format("could not read {}: Is a directory (os error 21)", dir_.path().string()));
  EXPECT_EQ(Create("n", dir_.path() / "fifo"),
            fmt::format("could not read {}: not a regular file", (dir_.path() / "fifo").string()));
  // A device that yields bytes without end has to be refused by its kind, as reading it to measure
  // it would not finish.
  EXPECT_EQ(Create("n", "/dev/zero"), "could not read /dev/zero: not a regular file");
  EXPECT_EQ(Create("n", over), "sample is 10.0MB — ai33 accepts at most 10MB");
  // 10,747,904 / 1,048,576 is exactly 10.25, a tie that rounds to the even digit, hence 10.2 and
  // not 10.3.
  EXPECT_EQ(Create("n", Sample("big.mp3", 10'747'904)), "sample is 10.2MB — ai33 accepts at most 10MB");  // 10.25
  EXPECT_EQ(server_.RequestCount(), 0u);
  // Queued only after the count was found to be zero, so this reply belongs to the sample of
  // exactly the limit, which must be accepted and sent whole.
  server_.Enqueue(FakeResponse::JsonBody(200, Json{{"success", true}, {"data", {{"voice_id", "v"}}}}));
  EXPECT_EQ(Create("n", exact), R"({"shortName":"clone_v","gender":"","locale":"cloned","friendly":"n"})");
  EXPECT_EQ(server_.Requests()[0].Part("audio_file")->content.size(), kAi33SampleLimit);

  // With no key configured, the missing key is reported ahead of the blank name and the
  // nonexistent file.
  testing::TestProgram keyless;
  EXPECT_EQ(keyless.Invoke("ai33_clone_create", Json{{"name", " "}, {"audioPath", "x"}}).error().message,
            "AI33_API_KEY is not set — add it in Settings");
}

// Deleting undoes what creating did to the id: spaces are trimmed and a leading "clone_" is
// dropped, so "clone_abc" and " abc " both address "abc". What remains is escaped into a single
// path segment, with "/" as %2F and "?" as %3F. An id that is just ".." becomes %2E%2E, since a
// plain ".." segment would be resolved as a step up the path.
TEST_F(CloningTest, Ai33DeleteAddressesOneSegment) {
  const auto remove = [&](const std::string& id) {
    Result<Json> answer = program_.Invoke("ai33_clone_delete", Json{{"voiceId", id}});
    return answer ? WriteJsonCompact(*answer) : answer.error().message;
  };
  struct Row {
    const char* id;
    const char* target;
  } rows[] = {
      {"clone_abc", "/v3/text-to-speech/voice-clone/abc"},
      {" abc ", "/v3/text-to-speech/voice-clone/abc"},
      {"a/../../v1/x", "/v3/text-to-speech/voice-clone/a%2F..%2F..%2Fv1%2Fx"},
      {"a?b#c", "/v3/text-to-speech/voice-clone/a%3Fb%23c"},
      {"clone_..", "/v3/text-to-speech/voice-clone/%2E%2E"},
      {"a b", "/v3/text-to-speech/voice-clone/a%20b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    PutCache();
    server_.Enqueue(FakeResponse::Text(200, ""));
    EXPECT_EQ(remove(row.id), "null");
    EXPECT_EQ(server_.Requests().back().method, "DELETE");
    // The target is compared rather than a decoded path, because the escapes are the point of this
    // test.
    EXPECT_EQ(server_.Requests().back().target, row.target);
    EXPECT_FALSE(CacheThere());
  }
  // Requests pile up over the rows, so the refusals are measured against this count and not
  // against zero. "clone_" is refused because nothing is left once the prefix is gone.
  const std::size_t sent = server_.RequestCount();
  EXPECT_EQ(remove("clone_"), "no cloned voice to delete");
  EXPECT_EQ(remove("  "), "no cloned voice to delete");
  EXPECT_EQ(server_.RequestCount(), sent);
  // A delete the service refuses must leave the cached list alone, so the cache is put back first
  // to make that visible.
  PutCache();
  server_.Enqueue(FakeResponse::Text(404, "no such voice"));
  EXPECT_EQ(remove("abc"), "ai33 returned 404: no such voice");
  EXPECT_TRUE(CacheThere());
}

// The status command answers successfully even when the service fails, and trouble is told through
// "reachable" and "error". Any HTTP reply shown here, even a 401, a 500 or a body that is not
// JSON, counts as reachable.
TEST_F(CloningTest, ZunoStatus) {
  const auto status = [&]() { return WriteJsonCompact(*program_.Invoke("zuno_clone_status")); };
  // Fields of the wrong type are dropped without an error: "yes" is not a boolean, so modelLoaded
  // is false. A downloaded model may be a plain string or an object with "name" or "model"; the 7
  // and the object with neither are skipped, leaving three names of five entries.
  server_.Enqueue(FakeResponse::JsonBody(
      200, Json{{"engine_loaded", true},
                {"model_loaded", "yes"},
                {"model", "german"},
                {"downloaded_models", {"english", {{"name", "german"}}, {{"model", "spanish"}}, 7, {{"x", 1}}}}}));
  EXPECT_EQ(status(),
            R"({"reachable":true,"engineLoaded":true,"modelLoaded":false,"model":"german","downloadedModels":["english","german","spanish"],"error":null})");
  EXPECT_EQ(*server_.Requests()[0].Header("x-api-key"), "zuno_test_k");
  EXPECT_EQ(server_.Requests()[0].path, "/api/v1/voice-clone/status");
  // An empty model name is reported as null, and absent fields become false or an empty list.
  server_.Enqueue(FakeResponse::JsonBody(200, Json{{"model", ""}}));
  EXPECT_EQ(status(),
            R"({"reachable":true,"engineLoaded":false,"modelLoaded":false,"model":null,"downloadedModels":[],"error":null})");
  server_.Enqueue(FakeResponse::Text(200, "not json"));
  EXPECT_EQ(status(),
            R"({"reachable":true,"engineLoaded":false,"modelLoaded":false,"model":null,"downloadedModels":[],"error":null})");
  server_.Enqueue(FakeResponse::Text(401, "zuno_test_k"));
  EXPECT_EQ(status(),
            R"({"reachable":true,"engineLoaded":false,"modelLoaded":false,"model":null,"downloadedModels":[],"error":"zuno: API key rejected. Copy it again from ZunoTTS → Settings → API (it starts with zuno_) and paste it as the Zuno key in Settings"})");
  // The service's own error text is quoted here, with the key redacted, whereas the 401 above gets
  // a fixed sentence that ignores the body.
  server_.Enqueue(FakeResponse::Text(500, R"({"error":"bad zuno_test_k"})"));
  EXPECT_NE(status().find(R"("error":"zuno voice clone: bad [redacted]")"), std::string::npos);

  const std::string unreachable =
      R"({"reachable":false,"engineLoaded":false,"modelLoaded":false,"model":null,"downloadedModels":[],"error":null})";
  // A carriage return cannot be part of an HTTP header value, so with this key the command reports
  // the service as unreachable without sending a request, as the unchanged count shows.
  ASSERT_TRUE(program_.keys().Set("ZUNO_TTS_API_KEY", "zuno\rbad").has_value());
  const std::size_t sent = server_.RequestCount();
  EXPECT_EQ(status(), unreachable);
  EXPECT_EQ(server_.RequestCount(), sent);
  server_.Stop();
  EXPECT_EQ(status(), unreachable);
}

TEST_F(CloningTest, ZunoDownloadsAndLoad) {
  const auto run = [&](const char* command, Json args) {
    Result<Json> answer = program_.Invoke(command, std::move(args));
    return answer ? WriteJsonCompact(*answer) : answer.error().message;
  };
  // Five replies for the five calls that send something. The sixth, with an empty model, is
  // refused before any request and takes none.
  for (int i = 0; i < 5; ++i) server_.Enqueue(FakeResponse::JsonBody(200, Json::object()));
  EXPECT_EQ(run("zuno_clone_download", Json{{"model", "german"}}), "null");
  // A model of one space is not empty, so it goes out untrimmed. Setting allVoices to false asks
  // for "default" voices; leaving it out, as in the call above, asks for "all".
  EXPECT_EQ(run("zuno_clone_download", Json{{"model", " "}, {"allVoices", false}}), "null");
  EXPECT_EQ(run("zuno_clone_download_presets", Json::object()), "null");
  EXPECT_EQ(run("zuno_clone_download_presets", Json{{"model", "english"}}), "null");
  // A null model is treated as left out, so the body is an empty object. The reply has no status
  // either, and that counts as loaded.
  EXPECT_EQ(run("zuno_clone_load", Json{{"model", nullptr}}), "null");
  EXPECT_EQ(run("zuno_clone_download", Json{{"model", ""}}), "zuno voice clone: choose a language to download");
  const auto requests = server_.Requests();
  // Asserted, not just expected, because the loop below indexes the requests by position.
  ASSERT_EQ(requests.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/api/v1/voice-clone/models/download", R"({"model":"german","voices":"all"})"},
      {"/api/v1/voice-clone/models/download", R"({"model":" ","voices":"default"})"},
      {"/api/v1/voice-clone/presets/download", R"({"all":true})"},
      {"/api/v1/voice-clone/presets/download", R"({"all":true,"language":"english"})"},
      {"/api/v1/voice-clone/load", "{}"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].path, want[i].first);
    EXPECT_EQ(requests[i].body, want[i].second);
  }
  // The HTTP status is 200, yet the command must fail, because the body's "loading" says the
  // engine is not ready.
  server_.Enqueue(FakeResponse::JsonBody(200, Json{{"status", "loading"}, {"message", "wait"}}));
  EXPECT_EQ(run("zuno_clone_load", Json{{"model", "german"}}), "zuno voice clone: engine did not load: wait");
  server_.Enqueue(FakeResponse::Text(503, ""));
  EXPECT_EQ(run("zuno_clone_download_presets", Json::object()),
            "zuno voice clone: the engine could not start: open ZunoTTS and finish its setup");
}

// The load's reason: "message" decides whenever the key is there, whatever it
// holds; "error" is read only without it; a reason that is not text is none.
TEST_F(CloningTest, ZunoLoadReason) {
  struct Row {
    const char* name;
    Json answer;
    const char* want;
  };
  // The last two rows mark where the reason stops mattering: a status of "ok", or one that is not
  // text, such as 1, counts as loaded even with a message beside it.
  const Row rows[] = {
      {"message text", Json{{"status", "loading"}, {"message", "wait"}, {"error", "x"}},
       "zuno voice clone: engine did not load: wait"},
      {"message null hides error", Json{{"status", "failed"}, {"message", nullptr}, {"error", "x"}},
       "zuno voice clone: engine did not load: no reason given"},
      {"message number hides error", Json{{"status", "failed"}, {"message", 5}, {"error", "x"}},
       "zuno voice clone: engine did not load: no reason given"},
      {"error without message", Json{{"status", "failed"}, {"error", "no gpu"}},
       "zuno voice clone: engine did not load: no gpu"},
      {"error not text", Json{{"status", "failed"}, {"error", Json::array()}},
       "zuno voice clone: engine did not load: no reason given"},
      {"neither", Json{{"status", "failed"}}, "zuno voice clone: engine did not load: no reason given"},
      {"status ok", Json{{"status", "ok"}, {"message", 5}}, "null"},
      {"status not text", Json{{"status", 1}, {"message", "x"}}, "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.Enqueue(FakeResponse::JsonBody(200, row.answer));
    Result<Json> answer = program_.Invoke("zuno_clone_load", Json{{"model", "german"}});
    EXPECT_EQ(answer ? WriteJsonCompact(*answer) : answer.error().message, row.want);
  }
}

// A custom voice is saved either from a recording, sent as base64, or from a named shelf clip. A
// recording wins when both are given, and a blank audioPath counts as none.
TEST_F(CloningTest, ZunoSave) {
  const auto save = [&](Json args) {
    Result<Json> answer = program_.Invoke("zuno_clone_save", std::move(args));
    return answer ? WriteJsonCompact(*answer) : answer.error().message;
  };
  const fs::path take = dir_.path() / "take.wav";
  // The two control bytes show that the file is carried as bytes: the request must hold the base64
  // of exactly these six.
  WriteFile(take, "RIFF\x01\x02");
  // By recording, the answer's name winning.
  server_.Enqueue(FakeResponse::JsonBody(200, Json{{"name", "Saved"}}));
  EXPECT_EQ(save(Json{{"name", " Calm "}, {"audioPath", take.string()}, {"storeVoice", "clip"}}),
            R"({"shortName":"preset:Saved","gender":"","locale":"custom","friendly":"Saved"})");
  EXPECT_EQ(server_.Requests().back().path, "/api/v1/voice-clone/voices/save");
  EXPECT_EQ(server_.Requests().back().body,
            fmt::format(R"({{"name":"Calm","reference_audio":"{}"}})", encode_base64("RIFF\x01\x02")));
  // By clip, with a model: the engine loads first.
  server_.Enqueue(FakeResponse::JsonBody(200, Json{{"status", "ok"}}));
  // The second of two replies: the first answers the engine load, this one the save. Its empty
  // name makes the answer fall back to the requested "Calm".
  server_.Enqueue(FakeResponse::JsonBody(200, Json{{"name", ""}}));
  EXPECT_EQ(save(Json{{"name", "Calm"}, {"audioPath", "  "}, {"storeVoice", " Shelf clip "}, {"model", "german"}}),
            R"({"shortName":"preset:Calm","gender":"","locale":"custom","friendly":"Calm"})");
  auto requests = server_.Requests();
  // One request came from the recording and two from the clip, the load going ahead of the save.
  // The model is named in both of the latter, as "model" and then as "language".
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/api/v1/voice-clone/load");
  EXPECT_EQ(requests[1].body, R"({"model":"german"})");
  EXPECT_EQ(requests[2].body, R"({"language":"german","name":"Calm","voice":"Shelf clip"})");

  // Refusals, in the order of the checks, none sending anything.
  const fs::path exact = dir_.path() / "exact.wav";
  WriteFile(exact, "");
  // One byte over the limit, and sparse, so no 36MB are written.
  fs::resize_file(exact, kZunoSampleLimit + 1);
  EXPECT_EQ(save(Json{{"name", "x"}, {"audioPath", " "}}), "choose a voice sample to clone");
  EXPECT_EQ(save(Json{{"name", " "}, {"storeVoice", "c"}}), "give the custom voice a name");
  EXPECT_EQ(save(Json{{"name", "x"}, {"storeVoice", " "}}), "pick a Voice Shelf clip to save");
  // A model is given here, yet the count below stays at three: the sample's size is checked before
  // the engine is asked to load.
  EXPECT_EQ(save(Json{{"name", "x"}, {"audioPath", exact.string()}, {"model", "german"}}),
            "sample is 36.0MB, and Zuno accepts at most 36MB. A clean 5–15 second clip works best");
  EXPECT_EQ(save(Json{{"name", "x"}, {"audioPath", dir_.path().string()}}),
            fmt::format("could not read {}: Is a directory (os error 21)", dir_.path().string()));
  EXPECT_EQ(server_.RequestCount(), 3u);
  // Dropping that one byte brings the same file to the limit, which is accepted. No model is
  // given, so a single reply is enough.
  fs::resize_file(exact, kZunoSampleLimit);
  server_.Enqueue(FakeResponse::JsonBody(200, Json::object()));
  EXPECT_EQ(save(Json{{"name", "x"}, {"audioPath", exact.string()}}),
            R"({"shortName":"preset:x","gender":"","locale":"custom","friendly":"x"})");
}

// The voice's name is a path segment and the model goes in the query, and the two are escaped
// differently: a space is %20 in the path but "+" in the query, as in "pt+BR". Names made of dots
// alone are escaped whole, while the dot in "x.y" stays. Ids without the "preset:" prefix, or with
// nothing but spaces after it, are refused unsent.
TEST_F(CloningTest, ZunoDelete) {
  const auto remove = [&](const std::string& id, std::optional<std::string> model = std::nullopt) {
    Json args = {{"voiceId", id}};
    // Without a model the key is left out altogether, and the target then has no query.
    if (model) args["model"] = *model;
    Result<Json> answer = program_.Invoke("zuno_clone_delete", std::move(args));
    return answer ? WriteJsonCompact(*answer) : answer.error().message;
  };
  struct Row {
    std::string id;
    std::optional<std::string> model;
    const char* target;
  } rows[] = {
      {"preset:My Voice", "english", "/api/v1/voice-clone/presets/My%20Voice?language=english"},
      {" preset: a+b/c ", "pt BR", "/api/v1/voice-clone/presets/a%2Bb%2Fc?language=pt+BR"},
      {"preset:..", std::nullopt, "/api/v1/voice-clone/presets/%2E%2E"},
      {"preset:.", std::nullopt, "/api/v1/voice-clone/presets/%2E"},
      {"preset:x.y", std::nullopt, "/api/v1/voice-clone/presets/x.y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // A 204 has no body, so success must not depend on parsing one.
    server_.Enqueue(FakeResponse::Text(204, ""));
    EXPECT_EQ(remove(row.id, row.model), "null");
    EXPECT_EQ(server_.Requests().back().method, "DELETE");
    EXPECT_EQ(server_.Requests().back().target, row.target);
  }
  const std::size_t sent = server_.RequestCount();
  for (const char* id : {"preset:", "preset:   ", "Aria", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(remove(id), "only custom voices can be deleted here");
  }
  EXPECT_EQ(server_.RequestCount(), sent);
  server_.Enqueue(FakeResponse::Text(404, R"({"error":"no such voice"})"));
  EXPECT_EQ(remove("preset:x"), "zuno voice clone: no such voice");
}

}  // namespace
}  // namespace rb
