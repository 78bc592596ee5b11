// Narration through the speech services from outside: reelbinder-invoke runs
// tts_synthesize through the real dispatcher against loopback fakes, the local
// voice server named by the key file, the cloud services by --service-base.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/ffmpeg.h"
#include "core/json.h"
#include "core/process.h"
#include "core/settings.h"
#include "support/fake_http_server.h"
#include "support/invoke.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A mono 16-bit WAV of `ms` milliseconds of silence at 8 kHz.
std::string SilentWav(std::uint32_t ms) {
  // Eight samples per millisecond at two bytes each, so 500 ms gives 8 * 500 * 2 = 8000 bytes. The
  // tests compare durationMs with `ms` itself, which works because nothing is rounded here.
  const std::uint32_t data = 8 * ms * 2;
  std::string out;
  // WAV numbers are little-endian, so the low byte goes out first whatever the host's byte order.
  const auto u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto u16 = [&out](std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  out += "RIFF";
  // The RIFF size leaves out its own eight-byte chunk header: 36 bytes of remaining header plus
  // the samples, 8036 for 500 ms.
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  // Byte rate, 8000 frames of 2 bytes. Data size divided by it gives the length, 8000 / 16000 =
  // 0.5 s, so it must agree with the sample rate above and the block size below.
  u32(16000);
  u16(2);
  u16(16);
  out += "data";
  u32(data);
  out.append(data, '\0');
  return out;
}

// gtest builds a new fixture for each test, so the directory and server start empty. Keys must run
// before Narrate, which passes on only the path of the key file.
class SpeechInvokeTest : public ::testing::Test {
 protected:
  void Keys(const Json& keys) { WriteFile(dir_.path() / "keys.json", WriteJsonCompact(keys)); }

  // Puts the options first, then the command name and its JSON argument. The exit code is left to
  // the caller, so a refusal can be tested as well as a success.
  ProcessOutcome Narrate(const Json& req, std::vector<std::string> bases = {}) {
    ProcessOptions options = testing::InvokeToolIn(dir_.path());
    options.args.insert(options.args.end(), {"--keys", (dir_.path() / "keys.json").string()});
    for (const std::string& base : bases) {
      options.args.push_back("--service-base");
      options.args.push_back(base);
    }
    options.args.push_back("tts_synthesize");
    options.args.push_back(WriteJsonCompact(Json{{"req", req}}));
    auto outcome = RunProcess(std::move(options));
    // EXPECT, not ASSERT, because ASSERT needs a function that returns void; an empty outcome is
    // returned when the tool could not be run.
    EXPECT_TRUE(outcome.has_value());
    return outcome ? *outcome : ProcessOutcome{};
  }

  static Json Scene(std::string provider, std::string voice) {
    return Json{{"projectId", "p1"}, {"sceneId", "s1"}, {"provider", provider}, {"text", "Hello there."},
                {"voice", voice}};
  }

  TempDir dir_;
  FakeHttpServer server_;
};

TEST_F(SpeechInvokeTest, ZunoStoresTheWavAndKeepsItWhenTheNextAnswerIsNotAudio) {
  Keys({{"ZUNO_TTS_URL", server_.Url()}});
  server_.Enqueue(FakeResponse::Text(200, SilentWav(500)));
  // A blank voice falls back to af_bella, and the rate of -30% reaches the server as speed 0.7,
  // which the body shows with the digits of a float widened to double.
  Json req = Scene("zuno", "  ");
  req["rate"] = "-30%";
  ProcessOutcome outcome = Narrate(req);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stdout_text << outcome.stderr_text;
  const Json answer = *ParseJson(outcome.stdout_text);
  const std::string path = answer["path"].get<std::string>();
  EXPECT_TRUE(path.ends_with("/p1/audio/s1.wav")) << path;
  EXPECT_EQ(answer["durationMs"], 500);
  EXPECT_EQ(answer["words"], Json::array());
  ASSERT_EQ(server_.RequestCount(), 1u);
  const auto sent = server_.Requests()[0];
  EXPECT_EQ(sent.path, "/api/v1/synthesize");
  EXPECT_EQ(sent.body,
            R"({"preprocess":true,"response_format":"wav","speed":0.699999988079071,"text":"Hello there.","voice":"af_bella"})");
  EXPECT_EQ(sent.Header("x-api-key"), nullptr);
  const std::string stored = ReadFile(path);

  // Same project and scene, so the same target path. The refused answer must leave the earlier
  // file byte for byte as it was.
  server_.Enqueue(FakeResponse::Text(200, "<html>not audio</html>"));
  outcome = Narrate(req);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(ParseJson(outcome.stdout_text)->get<std::string>().starts_with(
      "could not read the length of that audio: "))
      << outcome.stdout_text;
  EXPECT_EQ(ReadFile(path), stored);
}

TEST_F(SpeechInvokeTest, ZunoCloneLoadsTheEngineAfter503AndResendsOnce) {
  Keys({{"ZUNO_TTS_URL", server_.Url() + "/"}, {"ZUNO_TTS_API_KEY", "zuno_k1"}});
  server_.Enqueue(FakeResponse::Text(503, R"({"error":"engine not loaded"})"));
  server_.Enqueue(FakeResponse::JsonBody(200, Json{{"status", "ok"}}));
  server_.Enqueue(FakeResponse::Text(200, SilentWav(250)));
  Json req = Scene("zunoclone", "my voice");
  req["model"] = "french_24l";
  const ProcessOutcome outcome = Narrate(req);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stdout_text << outcome.stderr_text;
  EXPECT_EQ((*ParseJson(outcome.stdout_text))["durationMs"], 250);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string body =
      R"({"language":"french_24l","preprocess":false,"response_format":"wav","temperature":0.699999988079071,"text":"Hello there.","voice":"my voice"})";
  EXPECT_EQ(requests[0].path, "/api/v1/voice-clone");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[1].path, "/api/v1/voice-clone/load");
  EXPECT_EQ(requests[1].body, R"({"model":"french_24l"})");
  EXPECT_EQ(requests[2].body, body);
  for (const auto& request : requests) EXPECT_EQ(*request.Header("x-api-key"), "zuno_k1");
}

TEST_F(SpeechInvokeTest, ElevenLabsVoiceIsOnePathSegment) {
  Keys({{"ELEVENLABS_API_KEY", "el-key"}});
  // The body repeats the key, and the printed sentence must not carry it on.
  server_.Enqueue(FakeResponse::Text(401, "el-key is wrong"));
  const ProcessOutcome outcome = Narrate(Scene("elevenlabs", "a b/c"), {"elevenlabs=" + server_.Url()});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(*ParseJson(outcome.stdout_text), "elevenlabs: API key rejected (401)");
  ASSERT_EQ(server_.RequestCount(), 1u);
  // The target keeps the escapes as sent: unescaped, the slash in the voice would start another
  // path segment.
  EXPECT_EQ(server_.Requests()[0].target, "/v1/text-to-speech/a%20b%2Fc");
  EXPECT_EQ(*server_.Requests()[0].Header("xi-api-key"), "el-key");
}

}  // namespace
}  // namespace rb
