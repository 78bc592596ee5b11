// A service's refusal quoted in a sentence, through the real dispatcher, for
// the chat client (a writing command), the transcription and a voice list.
// Only keys long enough to be keys (8 characters or more) are redacted, also
// in the escaped form a JSON body gives a key holding '"' or '\'; a shorter
// "key" is a paste mistake and the service's words stay readable.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ffmpeg.h"
#include "core/json.h"
#include "support/fake_http_server.h"
#include "support/library_root.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordedRequest;

struct Service {
  const char* name;
  const char* key_name;
  const char* route;
  // Runs the command; answers its failure sentence (or the answer's text).
  std::function<std::string(testing::TestProgram&, const fs::path& audio)> run;
};

std::string Message(const Result<Json>& answer) {
  return answer ? WriteJsonCompact(*answer) : answer.error().message;
}

TEST(KeyRedaction, ServiceRefusalsThroughTheCommands) {
  testing::TempDir dir;
  testing::ScopedEnv tmp("TMPDIR", dir.path().string());
  testing::ScopedLibraryRoot library(dir / "library");
  FakeHttpServer server;
  const fs::path audio = dir / "take.wav";
  {
    testing::TestProgram maker;
    ASSERT_TRUE(run_ffmpeg(maker.app(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", audio.string()}));
  }

  const Service services[] = {
      {"chat client", "OLLAMA_API_KEY", "/v1/chat/completions",
       [](testing::TestProgram& program, const fs::path&) {
         const Json req = {{"provider", "ollama"},
                           {"model", "llama3"},
                           {"items", Json::array({Json{{"footage", "ai-image"},
                                                       {"words", "w"},
                                                       {"narration", "n"},
                                                       {"avoid", Json::array()}}})}};
         return Message(program.Invoke("llm_revise_shots", {{"req", req}}));
       }},
      {"transcription", "GROQ_API_KEY", "/openai/v1/audio/transcriptions",
       [](testing::TestProgram& program, const fs::path& recording) {
         return Message(program.Invoke(
             "whisper_transcribe", Json{{"req", {{"provider", "groq"}, {"audioPath", recording.string()}}}}));
       }},
      {"voice list", "ELEVENLABS_API_KEY", "/v1/voices",
       [](testing::TestProgram& program, const fs::path&) {
         return Message(program.Invoke("tts_provider_voices", Json{{"provider", "elevenlabs"}, {"refresh", true}}));
       }},
  };
  struct Row {
    const char* name;
    std::string key;
    std::string body;
    std::string shown;  // the body as the sentence quotes it
  };
  const Row rows[] = {
      {"a one-letter key leaves the body readable", "e", "the error mentions abc here",
       "the error mentions abc here"},
      {"a one-letter key leaves every word whole", "k", "Broken pipe", "Broken pipe"},
      {"seven characters are a paste mistake", "abc1234", "key abc1234 is wrong", "key abc1234 is wrong"},
      {"a real key is redacted", "sk-live-0123456789", "Incorrect API key provided: sk-live-0123456789",
       "Incorrect API key provided: [redacted]"},
      {"a key escaped in a JSON body is redacted", R"(ab"cd\efgh)", R"({"error":"bad key ab\"cd\\efgh"})",
       R"({"error":"bad key [redacted]"})"},
  };
  for (const Service& service : services) {
    for (const Row& row : rows) {
      SCOPED_TRACE(fmt::format("{}: {}", service.name, row.name));
      server.Route(service.route, [&](const RecordedRequest&) { return FakeResponse::Text(400, row.body); });
      testing::TestProgramOptions options;
      options.keys = {{"OLLAMA_URL", server.Url()}, {service.key_name, row.key}};
      for (const char* id : {"groq", "elevenlabs"}) options.service_bases.emplace_back(id, server.Url());
      testing::TestProgram program(options);
      const std::string message = service.run(program, audio);
      EXPECT_NE(message.find(row.shown), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace rb
