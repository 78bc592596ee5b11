/*
 * Checks in-process how narration requests are built, sent, retried and turned into audio or an
 * error sentence, with loopback servers playing the speech services. Most tests queue or route
 * answers on a fake server, point a test program at it through a key or a service base, call the
 * synthesis function, then compare both the flattened result and the requests the server recorded.
 * Queued answers are used in order, so the order of the calls in a test matters, and so do the
 * indexes into the recorded requests. The retry and polling tests also read the waits recorded by
 * the program's clock. A few tests call the pure helpers directly: error texts, task rules, voice
 * prefixes, timeouts, speeds and text splitting.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/ffmpeg.h"
#include "core/settings.h"
#include "narration/deepgram.h"
#include "narration/speech_dispatch.h"
#include "narration/speech_services.h"
#include "narration/task_tts.h"
#include "narration/tts.h"
#include "narration/zuno_client.h"
#include "support/raw_http_peer.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

// Flattens a result into one string so that one comparison covers both outcomes: audio "RIFFwav"
// with extension "wav" reads "(ok) wav RIFFwav", a failure reads as its bare message. The prefix
// keeps a success from passing for an error sentence.
std::string Message(const Result<SynthesizedAudio>& answer) {
  return answer ? "(ok) " + answer->extension + " " + answer->audio.ReadAll().value()
                : answer.error().message;
}

SpeechRequest Speech(std::string provider, std::string voice, std::string text = "Hello there.") {
  SpeechRequest request;
  request.provider = std::move(provider);
  // The redaction tests put this same text into server answers and expect [redacted] in its place,
  // so changing it here means changing it there.
  request.key = "sk-test-key";
  request.voice = std::move(voice);
  request.text = std::move(text);
  return request;
}

// Waits are cut down to whole seconds, so a fraction would not show in the comparisons. The list
// covers the program's whole life, submit retries and poll waits together, which is why some tests
// start a second program.
std::vector<std::chrono::seconds> WholeSleeps(testing::TestProgram& program) {
  std::vector<std::chrono::seconds> out;
  for (auto sleep : program.clock().Sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(sleep));
  return out;
}

TEST(Zuno, PresetVoiceBodyAndKeyHeader) {
  FakeHttpServer server;
  server.Enqueue(FakeResponse::Text(200, "RIFFwav"));
  server.Enqueue(FakeResponse::Text(200, "RIFFwav"));
  testing::TestProgramOptions options;
  // The base has a path of its own and two trailing slashes. The slashes go but the path stays, so
  // /api is followed by /api/v1/synthesize in the request expected below.
  options.keys = {{"ZUNO_TTS_URL", server.Url("/api//")}};
  testing::TestProgram program(options);
  SpeechRequest request = Speech("zuno", "   ");
  // 0.7 has no exact float form; widened to double for the JSON it prints as 0.699999988079071,
  // and the body is compared as exact text.
  request.speed = 0.7f;
  // The request carries no key in either call. The first must therefore send no x-api-key header,
  // and the second can get its header only from the key store.
  request.key.clear();
  EXPECT_EQ(Message(synthesize_speech(program.app(), request)), "(ok) wav RIFFwav");
  // Set between two calls on the same program: the second call must see the new key, so the key
  // may not be read once and kept from the start.
  program.keys().Set("ZUNO_TTS_API_KEY", "zuno_abc");
  EXPECT_TRUE(synthesize_speech(program.app(), request).has_value());
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/api/v1/synthesize");
  EXPECT_EQ(requests[0].body,
            R"({"preprocess":true,"response_format":"wav","speed":0.699999988079071,"text":"Hello there.","voice":"af_bella"})");
  EXPECT_EQ(requests[0].Header("x-api-key"), nullptr);
  ASSERT_NE(requests[1].Header("x-api-key"), nullptr);
  EXPECT_EQ(*requests[1].Header("x-api-key"), "zuno_abc");
}

TEST(Zuno, ErrorSentences) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string label;
    std::string expected;
  } rows[] = {
      {"401 whatever the body", 401, R"({"error":"x"})", "zuno",
       "zuno: API key rejected. Copy it again from ZunoTTS → Settings → API (it starts with zuno_) and paste it "
       "as the Zuno key in Settings"},
      {"503 with a padded message", 503, R"({"error":"  no GPU  "})", "zuno voice clone",
       "zuno voice clone: the engine could not start: no GPU"},
      {"503 without a body", 503, "", "zuno", "zuno: the engine could not start: open ZunoTTS and finish its setup"},
      {"500 with an empty message", 500, R"({"error":""})", "zuno", R"(zuno returned 500: {"error":""})"},
      {"404 with a message", 404, R"({"error":"no such voice"})", "zuno", "zuno: no such voice"},
      {"429", 429, "slow", "zuno", "zuno: rate limited — slow down or retry later"},
  };
  // A 401 and a 429 have fixed sentences whatever the body says. Other statuses use the trimmed
  // error field when it holds text; an empty one makes the 500 quote the raw body, while a 503
  // without a body gets its own advice.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zuno_error_text(row.status, row.body, row.label), row.expected);
  }
  // The prefix picks the JSON field as well as being removed: "preset:  Aria " becomes the field
  // "preset" with "Aria", and a name without the prefix goes into "voice". Both are trimmed.
  EXPECT_EQ(zuno_clone_voice_field("preset:  Aria "), (std::pair<std::string, std::string>{"preset", "Aria"}));
  EXPECT_EQ(zuno_clone_voice_field(" Aria"), (std::pair<std::string, std::string>{"voice", "Aria"}));
}

TEST(Zuno, UnreachableAndEmptyAudio) {
  FakeHttpServer server;
  // A 200 with an empty body must count as a failure, or a scene would end up with an empty audio
  // file.
  server.Enqueue(FakeResponse::Text(200, ""));
  testing::TestProgramOptions options;
  options.keys = {{"ZUNO_TTS_URL", server.Url()}};
  testing::TestProgram program(options);
  EXPECT_EQ(Message(synthesize_speech(program.app(), Speech("zuno", "v"))), "zuno returned no audio");
  // The same call now meets a closed port. Only the start of the message is compared, since the
  // text in the brackets comes from the connection error.
  server.Stop();
  const std::string failed = Message(synthesize_speech(program.app(), Speech("zuno", "v")));
  EXPECT_TRUE(failed.starts_with("zuno is not reachable at " + server.Url() +
                                 ": open ZunoTTS and turn the API server on in Settings → API ("))
      << failed;
}

TEST(ZunoClone, LoadsTheEngineOnceAfter503) {
  FakeHttpServer server;
  server.Enqueue(FakeResponse::Text(503, R"({"error":"engine not loaded"})"));
  server.Enqueue(FakeResponse::JsonBody(200, Json{{"status", "ok"}}));
  server.Enqueue(FakeResponse::Text(200, "RIFFclone"));
  testing::TestProgramOptions options;
  options.keys = {{"ZUNO_TTS_URL", server.Url()}};
  testing::TestProgram program(options);
  SpeechRequest request = Speech("zunoclone", "preset: Aria ");
  request.model = "german";
  // Below the lowest temperature sent, so it is raised to 0.1, which prints as 0.10000000149011612
  // after widening from float.
  request.temperature = 0.05f;
  EXPECT_EQ(Message(synthesize_speech(program.app(), request)), "(ok) wav RIFFclone");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string body =
      R"({"language":"german","preprocess":false,"preset":"Aria","response_format":"wav","temperature":0.10000000149011612,"text":"Hello there."})";
  EXPECT_EQ(requests[0].path, "/api/v1/voice-clone");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[1].path, "/api/v1/voice-clone/load");
  EXPECT_EQ(requests[1].body, R"({"model":"german"})");
  // The repeated request must equal the first in full; loading the engine changes nothing about
  // what is asked for.
  EXPECT_EQ(requests[2].body, body);

  // A load answered with HTTP 200 can still report failure in its status field. The clone is then
  // not sent again: this round adds two requests, five in all, where the round above took three.
  server.Enqueue(FakeResponse::Text(503, ""));
  server.Enqueue(FakeResponse::JsonBody(200, Json{{"status", "error"}}));
  // Without a model the load call sends an empty object rather than a model field with an empty
  // string.
  request.model.clear();
  EXPECT_EQ(Message(synthesize_speech(program.app(), request)),
            "zuno voice clone: engine did not load: no reason given");
  EXPECT_EQ(server.Requests()[4].body, "{}");
  EXPECT_EQ(server.RequestCount(), 5u);

  // Nothing is left of the name after the prefix and the blank, so the request is refused locally
  // and the server's count stays at five.
  EXPECT_EQ(Message(synthesize_speech(program.app(), Speech("zunoclone", "preset: "))),
            "zuno voice clone: pick a voice first: a preset, one of your custom voices, or a Voice Shelf clip");
  EXPECT_EQ(server.RequestCount(), 5u);
}

TEST(CloudSpeech, FishElevenLabsAndTtsninjaRequests) {
  FakeHttpServer server;
  server.Enqueue(FakeResponse::Text(200, "ID3fish"));
  server.Enqueue(FakeResponse::Text(200, "ID3eleven"));
  // The ttsninja answer is routed because it names a second address on this server, and that
  // download must be answered too. The other two services return audio directly and use the queue.
  server.Route("/api/v1/tts/generate", [&](const testing::RecordedRequest&) {
    return FakeResponse::JsonBody(200, Json{{"success", true}, {"data", {{"audio_url", server.Url("/audio.mp3")}}}});
  });
  server.Route("/audio.mp3", [](const testing::RecordedRequest&) { return FakeResponse::Text(200, "ID3ninja"); });
  testing::TestProgram program;
  for (const char* id : {"fishaudio", "elevenlabs", "ttsninja"}) program.SetServiceBase(id, server.Url());

  // "default" is not passed on as a voice: the expected body has no reference_id, while the
  // raw-request test below shows "ref-1" arriving in that field.
  SpeechRequest fish = Speech("fishaudio", "default");
  EXPECT_EQ(Message(synthesize_speech(program.app(), fish)), "(ok) mp3 ID3fish");
  SpeechRequest eleven = Speech("elevenlabs", "a b/c");
  eleven.model = "eleven_v3";
  // Both values lie outside 0 to 1 and are pulled to the nearest end: 1.4 becomes 1.0 and -0.2
  // becomes 0.0 in the voice_settings expected below.
  eleven.stability = 1.4f;
  eleven.style = -0.2f;
  EXPECT_EQ(Message(synthesize_speech(program.app(), eleven)), "(ok) mp3 ID3eleven");
  SpeechRequest ninja = Speech("ttsninja", "af_bella");
  ninja.speed = 1.25f;
  EXPECT_EQ(Message(synthesize_speech(program.app(), ninja)), "(ok) mp3 ID3ninja");

  const auto requests = server.Requests();
  // Three syntheses make four requests, since ttsninja needs one to generate and one to fetch the
  // file.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/v1/tts");
  EXPECT_EQ(requests[0].body,
            R"({"format":"mp3","latency":"normal","mp3_bitrate":128,"normalize":true,"sample_rate":44100,"text":"Hello there."})");
  EXPECT_EQ(*requests[0].Header("authorization"), "Bearer sk-test-key");
  EXPECT_EQ(requests[1].target, "/v1/text-to-speech/a%20b%2Fc");
  EXPECT_EQ(requests[1].body,
            R"({"model_id":"eleven_v3","text":"Hello there.","voice_settings":{"similarity_boost":0.75,"stability":1.0,"style":0.0,"use_speaker_boost":true}})");
  EXPECT_EQ(*requests[1].Header("xi-api-key"), "sk-test-key");
  EXPECT_EQ(*requests[1].Header("accept"), "audio/mpeg");
  EXPECT_EQ(requests[2].path, "/api/v1/tts/generate");
  EXPECT_EQ(requests[2].body, R"({"speed":1.25,"text":"Hello there.","voice":"af_bella"})");
  // The audio address comes out of the service's answer and could name another host, so the
  // download must not carry the key.
  EXPECT_EQ(requests[3].Header("authorization"), nullptr);
}

// The loopback fake drops headers without a value, so Fish Audio's empty
// "model" header is looked for in the raw request.
TEST(CloudSpeech, FishSendsAnEmptyModelHeader) {
  // Content-Length must match the three bytes of "ID3", and Connection: close tells the client
  // that no second answer follows on this socket.
  testing::RawHttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nID3");
  ASSERT_TRUE(peer.listening());
  testing::TestProgram program;
  program.SetServiceBase("fishaudio", peer.Url());
  EXPECT_EQ(Message(synthesize_speech(program.app(), Speech("fishaudio", "ref-1"))), "(ok) mp3 ID3");
  const std::string raw = peer.Request();
  // The line breaks on both sides prove that the header is there with nothing after its colon, not
  // merely that the word occurs somewhere in the request.
  EXPECT_NE(raw.find("\r\nmodel:\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("x-api-key"), std::string::npos);
  EXPECT_NE(raw.find(R"("reference_id":"ref-1")"), std::string::npos) << raw;
}

TEST(CloudSpeech, RefusalsAndPeerAddresses) {
  FakeHttpServer server;
  testing::TestProgram program;
  for (const char* id : {"fishaudio", "elevenlabs", "ttsninja"}) program.SetServiceBase(id, server.Url());
  struct Row {
    const char* name;
    const char* provider;
    FakeResponse answer;
    std::string expected;
  } rows[] = {
      {"fish 401", "fishaudio", FakeResponse::Text(401, "no"), "fish audio: API key rejected (401)"},
      {"elevenlabs 402", "elevenlabs", FakeResponse::Text(402, "x"), "elevenlabs: out of credits"},
      {"ttsninja refused without a reason", "ttsninja", FakeResponse::JsonBody(200, Json{{"success", false}}),
       "ttsninja: request rejected"},
      {"ttsninja with its reason", "ttsninja", FakeResponse::JsonBody(200, Json{{"success", "yes"}, {"error", "bad voice"}}),
       "ttsninja: bad voice"},
      {"ttsninja without an address", "ttsninja", FakeResponse::JsonBody(200, Json{{"success", true}, {"data", Json::object()}}),
       "ttsninja returned no audio URL"},
      {"ttsninja not JSON", "ttsninja", FakeResponse::Text(200, "<html>"),
       "ttsninja parse failed: expected value at line 1 column 1"},
      {"ttsninja pointing at a local file", "ttsninja",
       FakeResponse::JsonBody(200, Json{{"success", true}, {"data", {{"audio_url", "file:///etc/passwd"}}}}),
       "download failed: "},
  };
  // For ttsninja only a true boolean counts as success, so "yes" is a refusal that shows its error
  // text. The file address gets as far as the download step and fails there. Prefixes are compared
  // because the download message ends in a varying reason.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.Enqueue(row.answer);
    const std::string got = Message(synthesize_speech(program.app(), Speech(row.provider, "v")));
    EXPECT_TRUE(got.starts_with(row.expected)) << got;
  }
}

TEST(TaskSpeech, Ai33CreateRetriesThenPollsAndDownloads) {
  FakeHttpServer server;
  // The counter sits behind a shared_ptr because a lambda that is not mutable cannot change its
  // own captures, but may change what a captured pointer points to. Calls one and two give 503,
  // the third creates the task.
  server.Route("/v3/text-to-speech", [n = std::make_shared<int>(0)](const testing::RecordedRequest&) {
    return ++*n < 3 ? FakeResponse::Text(503, "busy") : FakeResponse::JsonBody(200, Json{{"success", true}, {"task_id", "t 1"}});
  });
  // Routes match the decoded path, so the blank in the task id is written plainly here, while the
  // recorded target further down shows it as %20.
  server.Route("/v1/task/t 1", [&, n = std::make_shared<int>(0)](const testing::RecordedRequest&) {
    ++*n;
    // Polls one and two miss, the third finds the task still running, and the fourth gives the
    // address.
    if (*n <= 2) return FakeResponse::Text(502, "gateway");
    if (*n == 3) return FakeResponse::JsonBody(200, Json{{"status", "processing"}});
    return FakeResponse::JsonBody(200, Json{{"status", "done"}, {"metadata", {{"audio_url", server.Url("/a.mp3")}}}});
  });
  server.Route("/a.mp3", [](const testing::RecordedRequest&) { return FakeResponse::Text(200, "ID3task"); });
  testing::TestProgram program;
  program.SetServiceBase("ai33", server.Url());
  std::vector<std::string> lines;
  SpeechRequest request = Speech("ai33clone", "xyz");
  request.speed = 1.0f;
  const Result<SynthesizedAudio> audio =
      synthesize_ai33(program.app(), request, [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(Message(audio), "(ok) mp3 ID3task");
  using std::chrono::seconds;
  // The first 2 and 4 are the submit retries, the next 2 and 4 follow the two missed polls, and
  // the last 2 follows the "processing" answer. The first poll goes out without a wait, and an
  // answered poll brings the wait back to 2 s.
  EXPECT_EQ(WholeSleeps(program), (std::vector<seconds>{seconds(2), seconds(4), seconds(2), seconds(4), seconds(2)}));
  EXPECT_EQ(lines, (std::vector<std::string>{"ai33 poll miss 1: ai33 returned 502: gateway",
                                             "ai33 poll miss 2: ai33 returned 502: gateway"}));
  // Requests 0 to 2 are the submits, so index 2 is the accepted one and index 3 is the first poll.
  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 3u);
  const testing::RecordedPart* voice = requests[2].Part("voice_id");
  ASSERT_NE(voice, nullptr);
  // The ai33clone provider puts clone_ before the voice id; plain ai33 uses elevenlabs_ for an id
  // without a known prefix.
  EXPECT_EQ(voice->content, "clone_xyz");
  EXPECT_EQ(requests[2].Part("speed")->content, "1");
  EXPECT_EQ(requests[2].Part("with_transcript")->content, "false");
  EXPECT_EQ(requests[2].Part("text")->content, "Hello there.");
  EXPECT_EQ(*requests[2].Header("xi-api-key"), "sk-test-key");
  EXPECT_EQ(requests[3].target, "/v1/task/t%201");
  EXPECT_EQ(*requests[3].Header("xi-api-key"), "sk-test-key");
  EXPECT_EQ(requests.back().path, "/a.mp3");
  EXPECT_EQ(requests.back().Header("xi-api-key"), nullptr);
}

// A clock whose waits are cancelled while they run.
class CancellingClock : public VirtualClock {
 public:
  // The token is held by value, yet cancelling it must reach the one the test passes to
  // send_with_retries. This relies on copies of a CancelToken sharing one state.
  explicit CancellingClock(CancelToken token) : token_(std::move(token)) {}
  bool SleepFor(std::chrono::nanoseconds duration, const CancelToken& cancel) override {
    // Cancel first, then hand over to the base clock: its wait sees a token that is already
    // cancelled, and the duration still lands in Sleeps, which the test checks.
    token_.Cancel();
    return VirtualClock::SleepFor(duration, cancel);
  }

 private:
  CancelToken token_;
};

TEST(TaskSpeech, CancelDuringTheRetryWaitEndsTheSubmit) {
  FakeHttpServer server;
  server.Route("/v3/text-to-speech", [](const testing::RecordedRequest&) { return FakeResponse::Text(503, "busy"); });
  testing::TestProgram program;
  program.SetServiceBase("ai33", server.Url());
  const CancelToken cancel;
  CancellingClock clock(cancel);
  // This is a copy of the context, so the clock set on the next line applies to this test's call
  // only. The clock is declared earlier and therefore outlives the pointer to it.
  AppContext app = program.app();
  app.clock = &clock;
  // Each call makes its own client and request, so an attempt never depends on one that was moved
  // away before. The return type is spelled out because TRY returns an error from inside the
  // lambda. It captures app by reference, so app must outlive the call.
  const auto build = [&]() -> Result<BuiltRequest> {
    HttpClient client = TRY(http_client({}, 60));
    return BuiltRequest{std::move(client),
                        HttpRequest::PostMultipart(app.bases.Url("ai33", "/v3/text-to-speech"),
                                                   {MultipartPart::Field("text", "Hello there.")})};
  };
  const Result<HttpResponse> answer = send_with_retries(app, "ai33", build, cancel);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "cancelled");
  EXPECT_EQ(server.Requests().size(), 1u);  // no second attempt after the wait
  // One wait of 2 s was begun and none after it: the cancel ends the retries instead of moving on
  // to the 4 s wait.
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)}));
}

TEST(TaskSpeech, WaitEndings) {
  FakeHttpServer server;
  testing::TestProgram program;
  program.SetServiceBase("genaipro", server.Url());
  std::vector<std::string> lines;
  const auto sink = [&](std::string_view line) { lines.emplace_back(line); };

  // Five misses in a row end the wait.
  server.Route("/api/v1/labs/task/42", [](const testing::RecordedRequest&) { return FakeResponse::Text(502, "down"); });
  // A numeric task id is accepted here and written into the poll path as 42; ai33 refuses a number
  // in the same place.
  server.Enqueue(FakeResponse::JsonBody(200, Json{{"task_id", 42}}));
  SpeechRequest request = Speech("genaipro", "v");
  // The part before the colon chooses the endpoint and is not sent as part of the model: "labs:"
  // polls under labs/task, "max:" under max/tasks. A model without a prefix, as in the last case,
  // goes to labs.
  request.model = "labs:eleven_v3";
  EXPECT_EQ(Message(synthesize_task_tts(program.app(), request, sink)), "genaipro returned 502: down (after 5 tries)");
  using std::chrono::seconds;
  // Five tries have four gaps, doubling from 2 to 16 s. There is no wait after the fifth miss,
  // since the error is returned at once.
  EXPECT_EQ(WholeSleeps(program), (std::vector<seconds>{seconds(2), seconds(4), seconds(8), seconds(16)}));
  // Only the first four misses are reported as lines; the fifth becomes the returned error, with
  // the number of tries added.
  EXPECT_EQ(lines.size(), 4u);

  // A 404 ends it at once; a still-running task meets the 120 s deadline.
  server.Route("/api/v1/max/tasks/7", [](const testing::RecordedRequest&) { return FakeResponse::Text(404, "gone"); });
  // The max endpoint names its task in "id", where labs uses "task_id".
  server.Enqueue(FakeResponse::JsonBody(200, Json{{"id", "7"}}));
  request.model = "max:speech-2.6-hd";
  EXPECT_EQ(Message(synthesize_task_tts(program.app(), request, sink)), "genaipro returned 404: gone");
  const auto requests = server.Requests();
  // The poll that got the 404 is the last request, so the submit is the one before it.
  EXPECT_EQ(requests[requests.size() - 2].body,
            R"({"is_clone":false,"language":"en","model_id":"speech-2.6-hd","pitch":0,"speed":1.0,"text":"Hello there.","voice_id":"v","volume":1.0})");

  server.Route("/api/v1/labs/task/9", [](const testing::RecordedRequest&) {
    // An empty audio_url is no address, so this answer means still running, and the wait goes on
    // until the deadline.
    return FakeResponse::JsonBody(200, Json{{"status", "processing"}, {"audio_url", ""}});
  });
  server.Enqueue(FakeResponse::JsonBody(200, Json{{"task_id", "9"}}));
  request.model = "eleven_v3";
  EXPECT_EQ(Message(synthesize_task_tts(program.app(), request, sink)),
            "genaipro: still generating after 120s (task 9). It may yet finish on genaipro's side and use credits — "
            "check your genaipro history before retrying");
}

TEST(TaskSpeech, RulesAndSmallRules) {
  struct Row {
    const char* name;
    Json answer;
    std::string expected;  // "address", "!error", or "" for not done
  } genaipro[] = {
      {"processing with an empty address", Json{{"status", "processing"}, {"audio_url", ""}}, ""},
      {"data holds it", Json{{"data", {{"audio_url", "http://x/a"}}}}, "http://x/a"},
      {"top-level null decides", Json{{"audio_url", nullptr}, {"metadata", {{"audio_url", "http://x/b"}}}}, ""},
      {"failed with an object error", Json{{"status", "failed"}, {"error", {{"x", 1}}}}, "!genaipro: task failed"},
      {"error with a message", Json{{"status", "error"}, {"error_message", "bad"}}, "!genaipro: bad"},
  };
  // Folds the three possible outcomes into one string: the address when done, "!" and the message
  // for an error, and an empty string when the task has to be polled again.
  const auto text = [](const TaskRuleResult& result) -> std::string {
    if (const TaskDone* done = std::get_if<TaskDone>(&result)) return done->address;
    if (const Error* error = std::get_if<Error>(&result)) return "!" + error->message;
    return "";
  };
  // An address is enough without any status. A null audio_url at the top level stops the search,
  // so the address under metadata is not used. An error that is an object has no text to show and
  // gives the general sentence.
  for (const Row& row : genaipro) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text(GenaiproRule(row.answer, "genaipro")), row.expected);
  }
  // Finishing without an address is an error, since polling on could not help, whereas a status
  // that is not a string counts as still running.
  EXPECT_EQ(text(Ai33Rule(Json{{"status", "done"}}, "ai33")), "!ai33: task finished without an audio URL");
  EXPECT_EQ(text(Ai33Rule(Json{{"status", 5}}, "ai33")), "");
  // A voice id that already begins with a known provider prefix is left alone. The match is
  // case-sensitive, so the capital F makes the second one an ordinary id.
  EXPECT_EQ(prefixed_voice_id("fishaudio_x", "clone"), "fishaudio_x");
  EXPECT_EQ(prefixed_voice_id("Fishaudio_x", "clone"), "clone_Fishaudio_x");
  // The three results fit 300 s plus one for every 20 full characters, with a top of 600: 5999
  // gives 300 + 299 = 599, and 12000 would give 900 but is capped.
  EXPECT_EQ(tts_timeout_secs(std::string(5999, 'a')), 599u);
  EXPECT_EQ(tts_timeout_secs(std::string(12000, 'a')), 600u);
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "語";
  // Characters are counted, not bytes: the hundred signs take 300 bytes in UTF-8, which would give
  // 315 instead of 305.
  EXPECT_EQ(tts_timeout_secs(hundred), 305u);
}

TEST(Deepgram, VoicesSpeedsAndChunks) {
  const auto& catalogue = deepgram_voice_catalogue();
  // The catalogue's order matters as well as its size: with neither model nor voice chosen, the
  // request test below gets flux-hannah-en, the first entry.
  ASSERT_EQ(catalogue.size(), 368u);
  EXPECT_EQ(catalogue.front().id, "flux-hannah-en");
  EXPECT_EQ(catalogue.front().name, "Hannah");
  EXPECT_EQ(catalogue[265].gender, "");
  EXPECT_EQ(catalogue[266].id, "aura-2-amalthea-en");
  EXPECT_EQ(catalogue.back().id, "aura-zeus-en");
  EXPECT_EQ(catalogue.back().language, "English (US)");

  EXPECT_EQ(deepgram_voice_family("flux-hannah-en"), "flux-en");
  EXPECT_EQ(deepgram_voice_family("aura-2-celeste-es"), "aura-2-es");
  // The oldest ids carry no version number, so the family gets a 1 that is not in the id.
  EXPECT_EQ(deepgram_voice_family("aura-asteria-en"), "aura-1-en");
  struct Row {
    const char* voice;
    float speed;
    std::optional<std::string> sent;
  } speeds[] = {{"flux-kit-en", 2.0f, "1.50"},   {"aura-2-thalia-en", 0.5f, "0.70"}, {"flux-kit-en", 1.12f, "1.10"},
                {"flux-kit-en", 0.97f, "0.95"},  {"flux-kit-en", 1.02f, "1.00"},     {"flux-kit-en", 1.005f, std::nullopt},
                {"flux-kit-en", 1.25f, "1.25"},  {"aura-2-celeste-es", 1.25f, std::nullopt},
                {"aura-asteria-en", 1.25f, std::nullopt}};
  // Speeds are held to 0.70 to 1.50 and rounded to steps of 0.05, so 1.12 becomes 1.10. Whether to
  // send one at all is decided before rounding: 1.02 is sent as "1.00", but 1.005 is near enough
  // to normal to be left out. Voices that take no speed yield nothing.
  for (const Row& row : speeds) {
    SCOPED_TRACE(std::string(row.voice) + " " + std::to_string(row.speed));
    EXPECT_EQ(deepgram_speed(row.voice, row.speed), row.sent);
  }

  const auto sizes = [](const std::vector<std::string>& chunks) {
    std::vector<std::size_t> out;
    for (const std::string& chunk : chunks) out.push_back(chunk.size());
    return out;
  };
  // Exactly 2000 still fits in one chunk. With no sentence end or blank to cut at, longer text is
  // cut hard at the limit.
  EXPECT_EQ(sizes(split_for_deepgram(std::string(2000, 'a'))), (std::vector<std::size_t>{2000}));
  EXPECT_EQ(sizes(split_for_deepgram(std::string(4500, 'a'))), (std::vector<std::size_t>{2000, 2000, 500}));
  // The text is 900 + 2 + 1099 = 2001 characters, one too many. The cut falls after the full stop,
  // which stays with the first chunk (901), and the blank between the chunks is dropped.
  EXPECT_EQ(sizes(split_for_deepgram(std::string(900, 'a') + ". " + std::string(1099, 'b'))),
            (std::vector<std::size_t>{901, 1099}));
  // A sentence end in the first third does not count; the last blank does.
  EXPECT_EQ(sizes(split_for_deepgram(std::string(100, 'a') + ". " + std::string(1000, 'b') + " " + std::string(1000, 'c'))),
            (std::vector<std::size_t>{1102, 1000}));
  // Text of blanks alone gives no chunks at all, not one empty chunk.
  EXPECT_TRUE(split_for_deepgram("  \n ").empty());
}

TEST(Deepgram, RequestsAndRefusals) {
  FakeHttpServer server;
  testing::TestProgram program;
  program.SetServiceBase("deepgram", server.Url());
  // The 400 is answered while a speed was sent, so the request goes out a second time without it;
  // the two targets below differ only in that parameter.
  server.Enqueue(FakeResponse::Text(400, R"({"err_msg":"speed not supported"})"));
  server.Enqueue(FakeResponse::Text(200, "ID3dg"));
  SpeechRequest request = Speech("deepgram", "");
  request.speed = 1.25f;
  EXPECT_EQ(Message(synthesize_speech(program.app(), request)), "(ok) mp3 ID3dg");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v2/speak");
  // An empty voice and model fall back to a flux voice, which is served under /v2; the
  // joined-chunks test below sees an aura voice go to /v1.
  EXPECT_EQ(requests[0].target, "/v2/speak?model=flux-hannah-en&encoding=mp3&bit_rate=48000&speed=1.25");
  EXPECT_EQ(*requests[0].Header("authorization"), "Token sk-test-key");
  EXPECT_EQ(requests[0].body, R"({"text":"Hello there."})");
  EXPECT_EQ(requests[1].target, "/v2/speak?model=flux-hannah-en&encoding=mp3&bit_rate=48000");

  struct Row {
    const char* name;
    std::string model;
    std::string voice;
    std::optional<FakeResponse> answer;  // none: refused before any request
    std::string expected;
  } rows[] = {
      {"no voices in the family", "aura-2-ko", "", std::nullopt, "deepgram: no voices for aura-2-ko"},
      {"voice outside the family", "flux-en", "aura-2-thalia-en", std::nullopt,
       "deepgram: the voice aura-2-thalia-en does not speak the chosen language — pick a voice from its list"},
      {"429 whatever the reason", "", "aura-asteria-en", FakeResponse::Text(429, R"({"err_msg":"x"})"),
       "deepgram: rate limited — slow down or retry later"},
      {"400 without a speed", "", "aura-asteria-en", FakeResponse::Text(400, R"({"message":"bad text"})"),
       "deepgram returned 400: bad text"},
      {"empty audio", "aura-2-es", "", FakeResponse::Text(200, ""), "deepgram returned no audio"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken before each row, so the check at the end counts only this row's requests: none when
    // the voice is refused locally, otherwise exactly one. A 400 without a speed has nothing to
    // drop and is not repeated.
    const std::size_t sent = server.RequestCount();
    if (row.answer) server.Enqueue(*row.answer);
    SpeechRequest one = Speech("deepgram", row.voice);
    one.model = row.model;
    EXPECT_EQ(Message(synthesize_speech(program.app(), one)), row.expected);
    EXPECT_EQ(server.RequestCount(), sent + (row.answer ? 1 : 0));  // a 429 is never sent again
  }
  requests = server.Requests();
  // The last row names a family but no voice, so the voice sent is one picked from that family.
  EXPECT_EQ(requests.back().Query("model"), "aura-2-agustina-es");
}

TEST(SpeechDispatch, UnknownProviders) {
  testing::TestProgram program;
  // Provider names are matched exactly, so "ElevenLabs" with capitals is unknown although
  // "elevenlabs" is served. The message repeats the name as given, even when it is empty.
  for (const char* provider : {"ElevenLabs", "edge", ""}) {
    SCOPED_TRACE(provider);
    EXPECT_EQ(Message(synthesize_speech(program.app(), Speech(provider, "v"))),
              std::string("unknown TTS provider: ") + provider);
  }
}

TEST(TaskSpeech, Ai33CreateRetriesAndGivesUp) {
  FakeHttpServer server;
  // Three answers are the full number of submit tries. The key is in the body to show that the
  // quoted text is redacted even after retries.
  for (int i = 0; i < 3; ++i) server.Enqueue(FakeResponse::Text(503, "busy for sk-test-key"));
  testing::TestProgram program;
  program.SetServiceBase("ai33", server.Url());
  EXPECT_EQ(Message(synthesize_speech(program.app(), Speech("ai33", "abc"))),
            "ai33 returned 503: busy for [redacted]");
  using std::chrono::seconds;
  EXPECT_EQ(WholeSleeps(program), (std::vector<seconds>{seconds(2), seconds(4)}));
  ASSERT_EQ(server.RequestCount(), 3u);
  EXPECT_EQ(server.Requests()[0].Part("voice_id")->content, "elevenlabs_abc");

  // Refused at the connection: the same waits, then the error chain.
  const std::string closed = server.Url();
  server.Stop();
  // A new program starts with no recorded waits; with the old one, the two lists of 2 and 4 s
  // would run together.
  testing::TestProgram refused;
  refused.SetServiceBase("ai33", closed);
  const std::string failed = Message(synthesize_speech(refused.app(), Speech("ai33", "abc")));
  EXPECT_TRUE(failed.starts_with("ai33 request failed: ")) << failed;
  EXPECT_EQ(WholeSleeps(refused), (std::vector<seconds>{seconds(2), seconds(4)}));
}

TEST(TaskSpeech, Ai33SpeedTextsAndRefusals) {
  FakeHttpServer server;
  testing::TestProgram program;
  program.SetServiceBase("ai33", server.Url());
  struct Row {
    const char* name;
    float speed;
    FakeResponse answer;
    std::string sent_speed;
    std::string expected;
  } rows[] = {
      {"whole speed", 1.0f, FakeResponse::Text(400, "no"), "1", "ai33 returned 400: no"},
      {"a tenth", 0.9f, FakeResponse::Text(401, "no"), "0.9", "ai33: API key rejected (401)"},
      {"a quarter", 1.25f, FakeResponse::Text(402, "pay"), "1.25", "ai33: out of credits"},
      {"not JSON", 1.0f, FakeResponse::Text(200, "<html>"), "1",
       "ai33 parse failed: expected value at line 1 column 1"},
      {"refused", 1.0f, FakeResponse::JsonBody(200, Json{{"success", false}}), "1",
       R"(ai33 rejected the request: {"success":false})"},
      {"numeric task id", 1.0f, FakeResponse::JsonBody(200, Json{{"success", true}, {"task_id", 7}}), "1",
       "ai33 returned no task_id"},
  };
  // The form field holds the short decimal of the float, "0.9", not the widened digits seen in the
  // JSON bodies. The voice id already has a provider prefix and passes through unchanged.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.Enqueue(row.answer);
    SpeechRequest request = Speech("ai33", "minimax_x");
    request.speed = row.speed;
    EXPECT_EQ(Message(synthesize_speech(program.app(), request)), row.expected);
    const auto requests = server.Requests();
    EXPECT_EQ(requests.back().Part("speed")->content, row.sent_speed);
    EXPECT_EQ(requests.back().Part("voice_id")->content, "minimax_x");
  }
  // One request for each row: 400, 401 and 402 are not retried as a 503 is, and without a usable
  // task id no poll follows.
  EXPECT_EQ(server.RequestCount(), std::size(rows));
}

TEST(TaskSpeech, PollMissLinesAndPeerAddresses) {
  FakeHttpServer server;
  testing::TestProgram program;
  program.SetServiceBase("genaipro", server.Url());
  std::vector<std::string> lines;
  const auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  server.Enqueue(FakeResponse::JsonBody(200, Json{{"task_id", "a b"}}));
  server.Route("/api/v1/labs/task/a b", [n = std::make_shared<int>(0)](const testing::RecordedRequest&) {
    if (++*n == 1) return FakeResponse::Text(502, "down for sk-test-key");
    // The second poll says done but gives a file address. The download must refuse it, and the
    // three recorded requests, one submit and two polls, show that nothing more was fetched from
    // this server.
    return FakeResponse::JsonBody(200, Json{{"status", "done"}, {"audio_url", "file:///etc/passwd"}});
  });
  SpeechRequest request = Speech("genaipro", "v");
  const std::string failed = Message(synthesize_task_tts(program.app(), request, sink));
  EXPECT_TRUE(failed.starts_with("download failed: ")) << failed;
  // Progress lines quote the server's answer as well, so the key has to be replaced here just as
  // in the returned error.
  EXPECT_EQ(lines, (std::vector<std::string>{"genaipro poll miss 1: genaipro returned 502: down for [redacted]"}));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/v1/labs/task");
  EXPECT_EQ(*requests[0].Header("authorization"), "Bearer sk-test-key");
  // With no model given, the labs endpoint is used and model_id goes out as an empty string; the
  // voice settings are filled with defaults.
  EXPECT_EQ(
      requests[0].body,
      R"({"input":"Hello there.","model_id":"","similarity":0.75,"speed":1.0,"stability":0.5,"style":0.0,"use_speaker_boost":true,"voice_id":"v"})");
  EXPECT_EQ(requests[1].target, "/api/v1/labs/task/a%20b");
  EXPECT_EQ(*requests[1].Header("authorization"), "Bearer sk-test-key");
}

TEST(CloudSpeech, QuotedBodiesNeverShowTheKey) {
  FakeHttpServer server;
  testing::TestProgram program;
  for (const char* id : {"fishaudio", "elevenlabs", "ttsninja", "deepgram"}) program.SetServiceBase(id, server.Url());
  struct Row {
    const char* provider;
    FakeResponse answer;
    std::string expected;
  } rows[] = {
      {"fishaudio", FakeResponse::Text(500, "key sk-test-key is odd"), "fish audio returned 500: key [redacted] is odd"},
      {"elevenlabs", FakeResponse::Text(400, "sk-test-key?"), "elevenlabs returned 400: [redacted]?"},
      {"ttsninja", FakeResponse::Text(404, "no sk-test-key"), "ttsninja returned 404: no [redacted]"},
      {"ttsninja", FakeResponse::JsonBody(200, Json{{"success", false}, {"error", "bad sk-test-key"}}),
       "ttsninja: bad [redacted]"},
      {"deepgram", FakeResponse::Text(400, R"({"err_msg":"bad key sk-test-key"})"),
       "deepgram returned 400: bad key [redacted]"},
      {"deepgram", FakeResponse::Text(500, "sk-test-key"), "deepgram returned 500: [redacted]"},
  };
  // The rows cover both ways a server's text reaches the user, a quoted raw body and a message
  // taken out of JSON. Each must have the key replaced and the rest of the text left as it was.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    server.Enqueue(row.answer);
    EXPECT_EQ(Message(synthesize_speech(program.app(), Speech(row.provider, ""))), row.expected);
  }
}

TEST(Zuno, KeyWithAControlCharacterIsASendFailure) {
  FakeHttpServer server;
  testing::TestProgramOptions options;
  // A carriage return may not stand inside a header value; sent as it is, the text after it could
  // be read as a header of its own.
  options.keys = {{"ZUNO_TTS_URL", server.Url()}, {"ZUNO_TTS_API_KEY", "zuno_a\rX-Other: 1"}};
  testing::TestProgram program(options);
  const std::string failed = Message(synthesize_speech(program.app(), Speech("zuno", "v")));
  EXPECT_TRUE(failed.starts_with("zuno is not reachable at " + server.Url() +
                                 ": open ZunoTTS and turn the API server on in Settings → API ("))
      << failed;
  // The failure sentence must not repeat the key, not even the part before the carriage return.
  EXPECT_EQ(failed.find("zuno_a"), std::string::npos);
  // The request fails before it is sent, although the server is running and the sentence says it
  // is not reachable.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(Deepgram, JoinedChunksProbeTheirTrueLength) {
  testing::TempDir dir;
  testing::TestProgram program;
  // A quiet VBR chunk of 1.5 s and a loud one of 2 s.
  const fs::path quiet = dir.path() / "quiet.mp3";
  const fs::path loud = dir.path() / "loud.mp3";
  // The two files differ in bitrate mode on purpose: a length worked out from the first chunk's
  // header or bitrate alone would be wrong for the joined file.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-f", "lavfi", "-i", "anullsrc=r=24000:cl=mono", "-t", "1.5", "-c:a", "libmp3lame", "-q:a", "9",
            quiet.string()},
           {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=24000:duration=2", "-c:a", "libmp3lame", "-b:a",
            "48k", loud.string()}}) {
    auto made = run_ffmpeg(program.app(), args);
    ASSERT_TRUE(made && made->ok) << (made ? made->log : made.error().message);
  }
  FakeHttpServer server;
  server.Enqueue(FakeResponse::Text(200, *read_file_bytes(quiet)));
  server.Enqueue(FakeResponse::Text(200, *read_file_bytes(loud)));
  program.SetServiceBase("deepgram", server.Url());
  // 1500 + 2 + 1500 = 3002 characters, over the limit of 2000. The full stop at 1501 is the cut,
  // so there are two requests, answered by the quiet file and then the loud one.
  const std::string text = std::string(1500, 'a') + ". " + std::string(1500, 'b');
  const Result<SynthesizedAudio> audio = synthesize_speech(program.app(), Speech("deepgram", "aura-asteria-en", text));
  ASSERT_TRUE(audio.has_value()) << audio.error().message;
  EXPECT_EQ(audio->extension, "mp3");
  ASSERT_EQ(server.RequestCount(), 2u);
  EXPECT_EQ(server.Requests()[0].path, "/v1/speak");
  const fs::path joined = dir.path() / "joined.mp3";
  // The joined audio has to be on disk because the length is measured from a file path.
  ASSERT_TRUE(write_file_bytes(joined, audio->audio.ReadAll().value()).has_value());
  const Result<std::uint64_t> length = audio_duration_ms(program.app(), joined);
  ASSERT_TRUE(length.has_value()) << length.error().message;
  // The chunks add up to 1.5 + 2 = 3.5 s. The range leaves room for the padding that MP3 encoding
  // adds to each file, but not for a result that counts only one of them.
  EXPECT_GE(*length, 3450u);
  EXPECT_LE(*length, 3800u);
}

}  // namespace
}  // namespace rb
