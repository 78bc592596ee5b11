#include "narration/tts.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/util.h"
#include "narration/tts_sidecar_runner.h"
#include "narration/word_timing.h"
#include "render/captions_ass.h"
#include "render/subtitles.h"
#include "render/words.h"
#include "writing/sentences.h"
#include "writing/written_words.h"
#include "support/shown_captions.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

using testing::CaptionTexts;
using testing::CueTexts;
using testing::Shown;

// The library points at a fresh folder for each test.
class NarrationTest : public ::testing::Test {
 protected:
  fs::path Audio(const std::string& name) const { return temp_.path() / "library" / "p1" / "audio" / name; }

  // A companion folder whose "tts-sidecar" is the shell script `body`.
  fs::path FakeSidecar(const std::string& body) {
    const fs::path dir = temp_.path() / ("companions" + std::to_string(++fakes_));
    testing::WriteFile(dir / "tts-sidecar", "#!/bin/sh\n" + body + "\n");
    ::chmod((dir / "tts-sidecar").c_str(), 0755);
    return dir;
  }

  // A program on the test's folders.
  testing::TestProgramOptions Shared() const {
    testing::TestProgramOptions options;
    options.folders = folders_;
    return options;
  }

  // The same, with its companions in `companion_dir`.
  testing::TestProgramOptions WithCompanions(const fs::path& companion_dir) const {
    testing::TestProgramOptions options = Shared();
    options.companion_dir = companion_dir;
    return options;
  }

  testing::TempDir temp_;
  std::shared_ptr<Folders> folders_ = testing::MakeTestFolders(temp_.path(), temp_.path() / "library");
  int fakes_ = 0;
};

Json Request(std::string scene, std::string text, std::string voice) {
  return Json{{"req", {{"projectId", "p1"}, {"sceneId", scene}, {"text", text}, {"voice", voice}}}};
}

std::string Outcome(const Result<Json>& answer) {
  return answer ? "(ok) " + answer->dump() : answer.error().message;
}

TEST_F(NarrationTest, SidecarRunnerAnswers) {
  struct Row {
    const char* name;
    std::string script;
    std::string expected;  // the answer's dump, or the failure text
  } rows[] = {
      {"nothing printed", "echo oops >&2",
       "tts sidecar returned invalid output: EOF while parsing a value at line 1 column 0. stderr: oops"},
      {"a progress line before the answer", "echo working; echo '{\"ok\":true}'",
       "tts sidecar returned invalid output: expected value at line 1 column 1. stderr: "},
      {"ok alone", "echo '  {\"ok\":true}  '", "(ok) {\"ok\":true}"},
      {"ok a text, with an error", "echo '{\"ok\":\"yes\",\"error\":\"no voice\"}'", "no voice"},
      {"ok a number, no error", "echo '{\"ok\":1}'", "unknown sidecar error"},
      {"ok false, error a number", "echo '{\"ok\":false,\"error\":5}'", "unknown sidecar error"},
      {"ok false, empty error", "echo '{\"ok\":false,\"error\":\"\"}'", ""},
      {"not an object", "echo '[true]'", "unknown sidecar error"},
      {"a failing exit after ok", "echo '{\"ok\":true,\"x\":1}'; exit 3", "(ok) {\"ok\":true,\"x\":1}"},
      {"the arguments reach it", "echo \"{\\\"ok\\\":true,\\\"args\\\":\\\"$1 $2\\\"}\"",
       "(ok) {\"ok\":true,\"args\":\"--synthesize /tmp/job.json\"}"},
      {"an answer past 16 MiB", "echo tail >&2; head -c 17000000 /dev/zero",
       "tts sidecar returned invalid output: the answer is larger than 16 MB. stderr: tail"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TestProgram program(WithCompanions(FakeSidecar(row.script)));
    EXPECT_EQ(Outcome(run_tts_sidecar(program.app(), {"--synthesize", "/tmp/job.json"},
                                      std::chrono::seconds(20))),
              row.expected);
  }
}

TEST_F(NarrationTest, SidecarRunnerLimitsAndMissingProgram) {
  testing::TestProgramOptions slow;
  slow.folders = folders_;
  slow.companion_dir = FakeSidecar("exec sleep 30");
  testing::TestProgram program(slow);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      Outcome(run_tts_sidecar(program.app(), {"--list-voices"}, std::chrono::seconds(1))),
      "EdgeTTS did not answer within 1 seconds. Check your internet connection and try again.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  testing::TestProgramOptions missing;

  missing.folders = folders_;
  missing.companion_dir = temp_.path() / "empty";
  testing::TestProgram none(missing);
  EXPECT_EQ(Outcome(run_tts_sidecar(none.app(), {"--list-voices"}, std::chrono::seconds(5))),
            "tts sidecar failed to run: No such file or directory (os error 2)");
}

TEST(SidecarTimeLimit, WholeThousandsOfCharacters) {
  struct Row {
    const char* name;
    std::string text;
    long seconds;
  } rows[] = {
      {"empty", "", 90},
      {"999", std::string(999, 'a'), 90},
      {"1,000", std::string(1000, 'a'), 120},
      {"26,999", std::string(26999, 'a'), 870},
      {"27,000", std::string(27000, 'a'), 900},
      {"100,000", std::string(100000, 'a'), 900},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sidecar_time_limit(row.text).count(), row.seconds);
  }
  std::string three_byte;
  for (int i = 0; i < 500; ++i) three_byte += "語";  // 1,500 bytes, 500 characters
  EXPECT_EQ(sidecar_time_limit(three_byte).count(), 90);
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "é";
  EXPECT_EQ(sidecar_time_limit(thousand).count(), 120);
}

TEST(WordTimings, ReadAndWritten) {
  const Json words = Json::parse(
      R"([{"word":"a","startMs":0,"endMs":5,"x":1},{"word":"b","startMs":-1,"endMs":5},"c",
          {"word":"d","startMs":9,"endMs":3},{"word":"e","startMs":120.0,"endMs":130},
          {"word":5,"startMs":1,"endMs":2},{"word":"f","startMs":1}])");
  const std::vector<WordTiming> read = read_sidecar_words(words);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].word, "a");
  EXPECT_EQ(read[1].word, "d");
  EXPECT_EQ(read[1].start_ms, 9u);
  EXPECT_TRUE(read_sidecar_words(Json::object()).empty());
  Json object = Json{{"path", "x"}};
  word_timings_to_json(object, read);
  EXPECT_EQ(object.dump(), R"({"path":"x","words":[{"word":"a","startMs":0,"endMs":5},{"word":"d","startMs":9,"endMs":3}]})");
}

TEST(SpeedFromRate, SignedPercentages) {
  struct Row {
    const char* rate;
    float speed;
  } rows[] = {{"+0%", 1.0f}, {"+25%", 1.25f}, {"-30%", 0.7f}, {"+10", 1.1f}, {"+150%", 2.0f},
              {"-80%", 0.5f}, {"fast", 1.0f}, {" +20%% ", 1.2f}, {"", 1.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    EXPECT_FLOAT_EQ(speed_from_rate(row.rate), row.speed);
  }
}

TEST_F(NarrationTest, SynthesisThroughAFakeSidecar) {
  // The script writes "mp3" to the job's outPath when asked to, then answers.
  const std::string write_out =
      "out=$(sed -n 's/.*\"outPath\":\"\\([^\"]*\\)\".*/\\1/p' \"$2\"); cp \"$2\" \"$out.job\"; printf mp3 > \"$out\"; ";
  struct Row {
    const char* name;
    std::string script;
    std::string expected;
  } rows[] = {
      {"a fractional duration counts as 0; bad words are skipped",
       write_out + "echo '{\"ok\":true,\"durationMs\":1234.5,\"words\":[{\"word\":\"a\",\"startMs\":0,\"endMs\":9},3]}'",
       "durationMs=0 words=1"},
      {"a negative duration counts as 0", write_out + "echo '{\"ok\":true,\"durationMs\":-5}'", "durationMs=0 words=0"},
      {"a whole duration", write_out + "echo '{\"ok\":true,\"durationMs\":700,\"words\":7}'", "durationMs=700 words=0"},
      {"ok without a file", "echo '{\"ok\":true,\"durationMs\":700}'", "tts sidecar returned no audio"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(Audio("intro_1.mp3"));
    testing::TestProgram program(WithCompanions(FakeSidecar(row.script)));
    const Result<Json> answer = program.Invoke("tts_synthesize", Request("intro/1", "Hi there", "v1"));
    if (!answer) {
      EXPECT_EQ(answer.error().message, row.expected);
      continue;
    }
    EXPECT_EQ(fmt::format("durationMs={} words={}", (*answer)["durationMs"].get<std::uint64_t>(),
                          (*answer)["words"].size()),
              row.expected);
    EXPECT_EQ((*answer)["path"], Audio("intro_1.mp3").string());
    // The job the sidecar read: the defaults of the request, the scene's file.
    const Json job = Json::parse(testing::ReadFile(Audio("intro_1.mp3.job")));
    EXPECT_EQ(job, (Json{{"text", "Hi there"}, {"voice", "v1"}, {"rate", "+0%"}, {"pitch", "+0Hz"},
                         {"outPath", Audio("intro_1.mp3").string()}}));
    EXPECT_FALSE(fs::exists(folders_->workspace_root() / "tmp" / "tts_intro_1.json"));
  }
}

// The names of the files in a folder, sorted; none when it does not exist.
std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A companion that lists the voice "v1" with its label, as the offline
// voices are listed.
constexpr const char* kListsVoiceOne =
    "if [ \"$1\" = --list-voices ]; then echo '{\"ok\":true,\"voices\":[{\"shortName\":\"v1\","
    "\"gender\":\"Male\",\"locale\":\"en\",\"friendly\":\"Voice One \u2014 eSpeak NG (offline)\"}]}'; "
    "exit 0; fi; ";

// A companion that stops before it answers (it ends on a signal, or prints
// no answer) is read again a sentence at a time in new runs, and the answer
// names the voice by its label, as the companion does, and the first
// sentence it stopped on; nothing is left in the audio folder or the
// workspace.
TEST_F(NarrationTest, ACompanionThatStopsNamesTheSentence) {
  // Each run is logged; a job whose text matches `stops` ends the
  // companion as `how` says, any other is spoken.
  const auto companion = [&](const std::string& stops, const std::string& how) {
    const std::string runs = (temp_.path() / "runs").string();
    return FakeSidecar(std::string(kListsVoiceOne) + "echo run >> " + runs + "; if grep -q '" + stops +
                       "' \"$2\"; then " + how +
                       "; fi; out=$(sed -n 's/.*\"outPath\":\"\\([^\"]*\\)\".*/\\1/p' \"$2\"); "
                       "printf mp3 > \"$out\"; echo '{\"ok\":true,\"durationMs\":5}'");
  };
  const std::string abort = "kill -ABRT $$";
  const std::string garbage = "echo '*** buffer overflow detected ***'; exit 134";
  const std::string named =
      "The offline voice \u201CVoice One \u2014 eSpeak NG (offline)\u201D stopped while reading this sentence: ";
  struct Row {
    const char* name;
    std::string text;
    std::string stops;
    std::string how;
    std::string expected;
    int runs;
  } rows[] = {
      {"the second sentence ends it on a signal", "One. Two STOP here.  Three!", "STOP", abort,
       named + "\u201CTwo STOP here.\u201D. Reword it or split it into shorter sentences, or choose "
               "another voice, and try again.",
       3},
      {"an answer that cannot be read", "One. Two STOP here.  Three!", "STOP", garbage,
       named + "\u201CTwo STOP here.\u201D. Reword it or split it into shorter sentences, or choose "
               "another voice, and try again.",
       3},
      {"chinese sentences meet without spaces", "\u4F60\u597D\u3002\u6211STOP\u4EEC\u8D70\u5427\uFF01",
       "STOP", abort,
       named + "\u201C\u6211STOP\u4EEC\u8D70\u5427\uFF01\u201D. Reword it or split it into shorter "
               "sentences, or choose another voice, and try again.",
       3},
      {"one sentence is not read again", "  Just STOP now\n", "STOP", abort,
       named + "\u201CJust STOP now\u201D. Reword it or split it into shorter sentences, or choose "
               "another voice, and try again.",
       1},
      {"no sentence stops it alone", "One. Two. Three.", "One.*Three", abort,
       "The offline voice \u201CVoice One \u2014 eSpeak NG (offline)\u201D stopped while reading this "
       "text. Split it into shorter sentences or scenes, or choose another voice, and try again.",
       4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(temp_.path() / "runs");
    testing::TestProgram program(WithCompanions(companion(row.stops, row.how)));
    EXPECT_EQ(Outcome(program.Invoke("tts_synthesize", Request("intro/1", row.text, "v1"))), row.expected);
    EXPECT_EQ(testing::ReadFile(temp_.path() / "runs").size(), 4u * static_cast<std::size_t>(row.runs));
    EXPECT_EQ(FilesIn(Audio("")), std::vector<std::string>{});
    EXPECT_EQ(FilesIn(folders_->workspace_root() / "tmp"), std::vector<std::string>{});
  }
  // A voice the list does not hold (an online voice's id, read by an
  // offline voice of its language) is named by its id.
  testing::TestProgram program(WithCompanions(companion("STOP", abort)));
  EXPECT_EQ(Outcome(program.Invoke("tts_synthesize", Request("intro/1", "Just STOP now", "en-US-AriaNeural"))),
            "The offline voice \u201Cen-US-AriaNeural\u201D stopped while reading this sentence: \u201CJust "
            "STOP now\u201D. Reword it or split it into shorter sentences, or choose another voice, and try "
            "again.");
}

// A sentence too long to quote whole (30,000 Burmese letters without a
// space) is quoted by its start, cut between grapheme clusters; what the
// companion printed on standard error goes to the log beside the answer.
TEST_F(NarrationTest, AStoppingSentenceIsQuotedShortAndTheCompanionsWordsLogged) {
  const fs::path logs = temp_.path() / "logs";
  LogConfig config;
  config.dir = logs;
  config.to_stdout = false;
  ASSERT_TRUE(InstallLogger(std::move(config)).has_value());
  std::string sentence;
  for (int i = 0; i < 7500; ++i) sentence += "\u1000\u1019\u103A\u1038";
  sentence += "\u104B";
  testing::TestProgram program(WithCompanions(
      FakeSidecar("echo '*** buffer overflow detected ***: terminated' >&2; kill -ABRT $$")));
  const std::string answer = Outcome(program.Invoke("tts_synthesize", Request("s", sentence, "v1")));
  UninstallLogger();
  EXPECT_EQ(answer, "The offline voice \u201Cv1\u201D stopped while reading this sentence: \u201C" +
                        QuotedSentence(sentence) +
                        "\u201D. Reword it or split it into shorter sentences, or choose another voice, and try "
                        "again.");
  EXPECT_LT(answer.size(), 600u);
  const std::string log = testing::ReadFile(logs / "Reelbinder.log");
  EXPECT_NE(log.find("command tts_synthesize failed: " + answer +
                     " [tts sidecar stderr: *** buffer overflow detected ***: terminated]"),
            std::string::npos)
      << log;
}

// What the companion printed on standard error is told once when the voice
// list fails: in the sentence of an answer that cannot be read (which leaves
// nothing more for the log), else in the log beside the failure.
TEST_F(NarrationTest, TheVoiceListTellsTheCompanionsStandardErrorOnce) {
  const std::string told = "espeak-ng: no voice data in /usr/share";
  struct Row {
    const char* name;
    std::string script;
    std::string answer;
    std::string logged;  // the line's text
  };
  const Row rows[] = {
      {"an answer that cannot be read", "echo '" + told + "' >&2; echo Traceback",
       "tts sidecar returned invalid output: expected value at line 1 column 1. stderr: " + told,
       "command tts_list_voices failed: tts sidecar returned invalid output: expected value at line 1 column 1. "
       "stderr: " + told + " [tts sidecar output: Traceback]"},
      {"an error answer", "echo '" + told + "' >&2; echo '{\"ok\":false,\"error\":\"no voices\"}'", "no voices",
       "command tts_list_voices failed: no voices [tts sidecar stderr: " + told + "]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path logs = temp_.path() / "logs" / row.name;
    LogConfig config;
    config.dir = logs;
    config.to_stdout = false;
    ASSERT_TRUE(InstallLogger(std::move(config)).has_value());
    testing::TestProgram program(WithCompanions(FakeSidecar(row.script)));
    const std::string answer = Outcome(program.Invoke("tts_list_voices"));
    UninstallLogger();
    EXPECT_EQ(answer, row.answer);
    const std::string log = testing::ReadFile(logs / "Reelbinder.log");
    std::size_t times = 0;
    for (std::size_t at = log.find(told); at != std::string::npos; at = log.find(told, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << log;
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
  }
}

// The search for the sentence takes a few seconds at most, however slowly
// the companion reads: then the answer names no sentence.
TEST_F(NarrationTest, TheSearchForTheSentenceIsBrief) {
  testing::TestProgram program(
      WithCompanions(FakeSidecar("if grep -q 'One.*Three' \"$2\"; then kill -ABRT $$; fi; exec sleep 30")));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Outcome(program.Invoke("tts_synthesize", Request("s", "One. Two. Three.", "v1"))),
            "The offline voice \u201Cv1\u201D stopped while reading this text. Split it into shorter "
            "sentences or scenes, or choose another voice, and try again.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_EQ(FilesIn(folders_->workspace_root() / "tmp"), std::vector<std::string>{});
}

TEST_F(NarrationTest, RequestRefusalsAndProviders) {
  testing::TestProgram program{Shared()};
  struct Row {
    const char* name;
    Json req;
    std::string expected;
  } rows[] = {
      {"no voice", {{"projectId", "p1"}, {"sceneId", "s"}, {"text", "x"}},
       "invalid args `req` for command `tts_synthesize`: missing field `voice`"},
      {"a null f32", {{"projectId", "p1"}, {"sceneId", "s"}, {"text", "x"}, {"voice", "v"}, {"stability", nullptr}},
       "invalid args `req` for command `tts_synthesize`: invalid type: null, expected f32"},
      {"Edge is not the sidecar", {{"projectId", "p1"}, {"sceneId", "s"}, {"text", "x"}, {"voice", "v"}, {"provider", "Edge"}},
       "unknown TTS provider: Edge"},
      {"a keyed provider without its key",
       {{"projectId", "p1"}, {"sceneId", "s"}, {"text", "x"}, {"voice", "v"}, {"provider", "elevenlabs"}},
       "ELEVENLABS_API_KEY is not set — add it in Settings"},
      {"no project", {{"projectId", ""}, {"sceneId", "s"}, {"text", "x"}, {"voice", "v"}}, "missing project id"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Outcome(program.Invoke("tts_synthesize", Json{{"req", row.req}})), row.expected);
  }
}

TEST_F(NarrationTest, ServiceAudioIsMeasuredBeforeItReplacesTheNarration) {
  testing::TestProgram program{Shared()};
  const std::string wav = testing::ReadFile(fs::path(RB_RUNTIME_DIR) / "resources" / "sfx" / "click.wav");
  SpeechRequest seen;
  const auto answering = [&](std::string bytes) -> SpeechDispatch {
    return [&seen, bytes](const AppContext& app, const SpeechRequest& request) -> Result<SynthesizedAudio> {
      seen = request;
      Result<ScratchFile> audio = ScratchFile::Create(*app.folders);
      if (!audio) return Fail(audio.error());
      TRY_VOID(audio->Append(bytes));
      return SynthesizedAudio{std::move(*audio), "wav"};
    };
  };
  TtsRequest request = *Read<TtsRequest>(Request("s1", "Hello", "v")["req"]);
  request.provider = "zuno";
  request.rate = "-30%";
  const Result<Json> first = TtsSynthesize(program.app(), request, answering(wav));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ((*first)["path"], Audio("s1.wav").string());
  EXPECT_EQ((*first)["durationMs"], *audio_duration_ms(program.app(), Audio("s1.wav")));
  EXPECT_EQ((*first)["words"], Json::array());
  EXPECT_EQ(seen.key, "");
  EXPECT_EQ(seen.model, "");
  EXPECT_FLOAT_EQ(seen.speed, 0.7f);

  // An empty answer is no audio: the probe refuses it and the earlier file stays.
  const Result<Json> empty = TtsSynthesize(program.app(), request, answering(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().message.starts_with("could not read the length of that audio: ")) << empty.error().message;
  EXPECT_TRUE(testing::ReadFile(Audio("s1.wav")) == wav);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Audio("").parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"s1.wav"});

  // A failing service writes nothing.
  const Result<Json> refused = TtsSynthesize(program.app(), request, [](const AppContext&, const SpeechRequest&) -> Result<SynthesizedAudio> {
    return Fail("zuno is down");
  });
  EXPECT_EQ(Outcome(refused), "zuno is down");
  EXPECT_TRUE(testing::ReadFile(Audio("s1.wav")) == wav);
}

// The real companion, built beside the test binaries.
class EspeakNarrationTest : public NarrationTest {
 protected:
  Result<Json> Speak(const std::string& scene, const std::string& text, const std::string& voice,
                     const std::string& rate = "+0%") {
    Json args = Request(scene, text, voice);
    args["req"]["rate"] = rate;
    return program_.Invoke("tts_synthesize", args);
  }
  testing::TestProgram program_{Shared()};
};

TEST_F(EspeakNarrationTest, NarratesWithWordsThatFollowTheSpeech) {
  const std::string text = "I paid $3.50 for 42 co-op eggs — really. Then it's done.";
  const Result<Json> answer = Speak("scene 1", text, "gmw/en-US");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ((*answer)["path"], Audio("scene_1.mp3").string());
  const std::uint64_t duration = (*answer)["durationMs"].get<std::uint64_t>();
  const std::uint64_t probed = *audio_duration_ms(program_.app(), Audio("scene_1.mp3"));
  EXPECT_LE(duration > probed ? duration - probed : probed - duration, 150u) << duration << " vs " << probed;

  // Every written word, as written: the dash goes with the word before it.
  const std::vector<WordTiming> words = read_sidecar_words((*answer)["words"]);
  std::vector<std::string> texts;
  for (const WordTiming& word : words) texts.push_back(word.word);
  EXPECT_EQ(texts, (std::vector<std::string>{"I", "paid", "$3.50", "for", "42", "co-op", "eggs —", "really.",
                                             "Then", "it's", "done."}));
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i].word);
    EXPECT_LE(words[i].start_ms, words[i].end_ms);
    EXPECT_LE(words[i].end_ms, i + 1 < words.size() ? words[i + 1].start_ms : duration);
  }
  // "really." ends well before "Then": the pause after the full stop is not the word's.
  EXPECT_GE(words[8].start_ms, words[7].end_ms + 100);
  EXPECT_FALSE(fs::exists(folders_->workspace_root() / "tmp" / "tts_scene_1.json"));
}

// Japanese narrated offline comes back in its phrases, each with its
// particles and endings, as the word cut gives them; captions of three
// words show whole phrases.
TEST_F(EspeakNarrationTest, JapaneseIsTimedByItsPhrases) {
  const std::string text = "昨日、私は新幹線で大阪へ行きました。彼は「また明日」と言って帰りました。";
  const Result<Json> answer = Speak("ja", text, "jpx/ja");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  const std::vector<WordTiming> words = read_sidecar_words((*answer)["words"]);
  std::vector<std::string> texts;
  for (const WordTiming& word : words) texts.push_back(word.word);
  EXPECT_EQ(texts, (std::vector<std::string>{"昨日、", "私は", "新幹線で", "大阪へ", "行きました。", "彼は",
                                             "「また", "明日」と", "言って", "帰りました。"}));
  const std::vector<std::string_view> cut = CutIntoWords(text);
  EXPECT_EQ(texts, std::vector<std::string>(cut.begin(), cut.end()));

  RenderRequest job =
      testing::CaptionedScene(words, (*answer)["durationMs"].get<std::uint64_t>(), /*words_per_caption=*/3);
  const std::vector<std::string> captions = CaptionTexts(build_captions_ass(job, nullptr));
  ASSERT_FALSE(captions.empty());
  std::size_t next = 0;
  for (const std::string& caption : captions) {
    SCOPED_TRACE(caption);
    std::string whole;
    while (next < texts.size() && whole.size() < Shown(caption).size()) whole += texts[next++];
    EXPECT_EQ(Shown(caption), whole);
  }
  EXPECT_EQ(next, texts.size());
}

// A paragraph narrated offline, then captioned a sentence at a time and
// exported as subtitles: each caption and each cue is one sentence as written.
TEST_F(EspeakNarrationTest, AParagraphCaptionsAndSubtitlesSentenceBySentence) {
  const std::vector<std::string> sentences = {"The storm came at night.",
                                              "Nobody slept in the old house!",
                                              "Did the roof hold?",
                                              "By morning, the sky was clear."};
  const Result<Json> answer = Speak("paragraph", JoinTexts(sentences, " "), "gmw/en-US");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  const std::uint64_t duration = (*answer)["durationMs"].get<std::uint64_t>();

  const RenderRequest job = testing::CaptionedScene(read_sidecar_words((*answer)["words"]), duration, 0);
  EXPECT_EQ(CaptionTexts(build_captions_ass(job, nullptr)), sentences);

  const fs::path srt = temp_.path() / "paragraph.srt";
  const Json scenes = Json::array(
      {Json{{"visualKind", "image"}, {"durationMs", duration}, {"words", (*answer)["words"]}}});
  const Result<Json> cues =
      program_.Invoke("render_subtitles", Json{{"scenes", scenes}, {"path", srt.string()}});
  ASSERT_TRUE(cues.has_value()) << cues.error().message;
  EXPECT_EQ(*cues, Json(4));
  EXPECT_EQ(CueTexts(testing::ReadFile(srt)), sentences);
}

// Chinese, Japanese, Arabic, French and Thai paragraphs narrated offline,
// then captioned a sentence at a time and three words at a time (the spoken
// word highlighted or not) and exported as subtitles: every caption and cue
// shows the text as written, without added spaces and with its no-break
// spaces, and the sentences close at '。', '！', '？' and '؟' as at '.', and
// inside closing quotes; an opening quote or bracket begins the sentence it
// opens. In the scripts whose writers part words or phrases with spaces
// (Thai among them), the words are the written tokens.
TEST_F(EspeakNarrationTest, ParagraphsOfOtherScriptsAreCaptionedAsWritten) {
  struct Row {
    const char* name;
    const char* voice;
    std::vector<std::string> sentences;
    const char* between;
    bool rtl;
  };
  const Row rows[] = {
      {"chinese", "sit/cmn",
       {"今天天气很好，我们去公园散步吧。", "我在2024年买了3个苹果！", "你想一起去吗？"}, "", false},
      {"japanese", "jpx/ja", {"今日はいい天気です。", "コーヒーを飲みませんか？"}, "", false},
      {"chinese dialogue: each sentence with its own marks", "sit/cmn",
       {"「读过三遍。」", "《春天来了。》", "他说。"}, "", false},
      {"japanese dialogue after a full stop", "jpx/ja", {"雨が降りました。", "「大丈夫？」"}, "", false},
      {"arabic", "sem/ar", {"مرحبا بالعالم.", "كيف حالك اليوم؟", "أنا بخير."}, " ", true},
      {"french", "roa/fr",
       {"Il ne faut pas\u00a0: jamais\u202f!", "C'est «\u00a0bien\u00a0», non\u00a0?"}, " ", false},
      {"thai", "tai/th", {"สวัสดีครับ วันนี้อากาศดีมาก"}, "", false},
      {"sentences closed inside quotes", "gmw/en-US",
       {"He said \"stop.\"", "Then she left.", "C'est la fin\u00a0!\u00a0»", "Voilà tout."}, " ",
       false},
  };
  const std::string rlm = "\u200F";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string paragraph = JoinTexts(row.sentences, row.between);
    const Result<Json> answer = Speak(row.name, paragraph, row.voice);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    const Json scenes = Json::array({Json{{"visualKind", "image"},
                                          {"durationMs", (*answer)["durationMs"]},
                                          {"words", (*answer)["words"]}}});
    RenderRequest job = testing::CaptionedScene(read_sidecar_words((*answer)["words"]),
                                                (*answer)["durationMs"].get<std::uint64_t>(), 0);

    if (!HasTextWrittenWithoutSpaces(paragraph)) {
      std::vector<std::string> texts;
      for (const WordTiming& word : job.scenes[0].words) texts.push_back(word.word);
      const std::vector<std::string_view> tokens = split_written_words(paragraph);
      EXPECT_EQ(texts, std::vector<std::string>(tokens.begin(), tokens.end()));
    }

    // A caption per sentence: the sentences; right-to-left ones are laid out
    // by the program in the order they are seen, and read as written.
    job.caption.words_per_caption = 0;
    std::vector<std::string> sentences;
    for (const std::string& caption : CaptionTexts(build_captions_ass(job, nullptr))) {
      sentences.push_back(row.rtl ? testing::Shown(caption) : caption);
    }
    EXPECT_EQ(sentences, row.sentences);

    // Three words a caption: each shows a piece of the paragraph as written;
    // with the highlight, the words of one such piece.
    job.caption.words_per_caption = 3;
    std::vector<std::vector<std::string>> pieces;
    for (const bool highlight : {false, true}) {
      SCOPED_TRACE(highlight ? "highlight" : "no highlight");
      job.caption.highlight_current_word = highlight;
      for (const std::string& caption : CaptionTexts(build_captions_ass(job, nullptr))) {
        const std::string shown = Shown(caption);
        const std::vector<std::string_view> split = split_words(shown);
        std::vector<std::string> words(split.begin(), split.end());
        std::sort(words.begin(), words.end());
        if (!highlight) {
          EXPECT_NE(paragraph.find(shown), std::string::npos) << caption;
          pieces.push_back(words);
        } else if (row.rtl) {
          EXPECT_NE(std::find(pieces.begin(), pieces.end(), words), pieces.end()) << caption;
        } else {
          EXPECT_NE(paragraph.find(shown), std::string::npos) << caption;
        }
      }
    }

    const fs::path srt = temp_.path() / (std::string(row.name) + ".srt");
    const Result<Json> cues =
        program_.Invoke("render_subtitles", Json{{"scenes", scenes}, {"path", srt.string()}});
    ASSERT_TRUE(cues.has_value()) << cues.error().message;
    std::vector<std::string> cue_expected;
    for (const std::string& sentence : row.sentences) {
      cue_expected.push_back(row.rtl ? rlm + sentence : sentence);
    }
    EXPECT_EQ(CueTexts(testing::ReadFile(srt)), cue_expected);
  }
}

// espeak's Burmese voice aborts on some long clauses, and takes no '၊' for a
// clause mark: the companion reads such a sentence in the pieces between its
// commas and answers the audio and every word; a sentence it cannot read even
// so is named with the voice, and nothing is written.
TEST_F(EspeakNarrationTest, BurmeseTheEngineCannotReadWhole) {
  const std::string sentence =
      "ကျွန်တော်တို့ ညနေပိုင်း ပင်လယ်ကမ်းခြေကို သွားမယ်၊ ပြီးရင် ပင်လယ်စာ စားမယ်။";
  const Result<Json> answer = Speak("burmese", sentence, "sit/my");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  const std::uint64_t duration = (*answer)["durationMs"].get<std::uint64_t>();
  const std::vector<WordTiming> words = read_sidecar_words((*answer)["words"]);
  std::vector<std::string> texts;
  for (const WordTiming& word : words) texts.push_back(word.word);
  const std::vector<std::string_view> tokens = split_written_words(sentence);
  EXPECT_EQ(texts, std::vector<std::string>(tokens.begin(), tokens.end()));
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i].word);
    EXPECT_LT(words[i].start_ms, words[i].end_ms);
    EXPECT_LE(words[i].end_ms, i + 1 < words.size() ? words[i + 1].start_ms : duration);
  }
  const std::uint64_t probed = *audio_duration_ms(program_.app(), Audio("burmese.mp3"));
  EXPECT_LE(duration > probed ? duration - probed : probed - duration, 150u);
  // One sentence: one caption and one cue, '၊' inside it.
  EXPECT_EQ(CaptionTexts(build_captions_ass(testing::CaptionedScene(words, duration, 0), nullptr)),
            std::vector<std::string>{sentence});
  EXPECT_EQ(build_srt_cues(testing::CaptionedScene(words, duration, 0).scenes).cues, 1u);

  std::string unreadable;
  for (int i = 0; i < 17; ++i) unreadable += i == 0 ? "ကမ်း" : " ကမ်း";
  EXPECT_EQ(Outcome(Speak("unread", "မင်္ဂလာပါ။ " + unreadable + "။", "sit/my")),
            "The offline voice “Myanmar (Burmese) — eSpeak NG (offline)” stopped while reading this "
            "sentence: “" + unreadable + "။”. Reword it or split it into shorter sentences, or choose "
            "another voice, and try again.");
  // An online voice's id read by the Burmese voice: named by the id, as
  // the program names it when the companion itself stops.
  EXPECT_EQ(Outcome(Speak("unread", unreadable + "။", "my-MM-NilarNeural")),
            "The offline voice “my-MM-NilarNeural” stopped while reading this sentence: “" + unreadable +
                "။”. Reword it or split it into shorter sentences, or choose another voice, and try again.");
  // A sentence too long to quote whole is quoted by its start.
  std::string longer = unreadable;
  for (int i = 0; i < 13; ++i) longer += " ကမ်း";
  EXPECT_EQ(Outcome(Speak("unread", longer + "။", "sit/my")),
            "The offline voice “Myanmar (Burmese) — eSpeak NG (offline)” stopped while reading this "
            "sentence: “" + QuotedSentence(longer + "။") + "”. Reword it or split it into shorter sentences, or "
            "choose another voice, and try again.");
  EXPECT_TRUE(QuotedSentence(longer + "။").ends_with("…"));
  EXPECT_EQ(FilesIn(Audio("")), std::vector<std::string>{"burmese.mp3"});
  EXPECT_EQ(FilesIn(folders_->workspace_root() / "tmp"), std::vector<std::string>{});
}

TEST_F(EspeakNarrationTest, RateVoicesAndRefusal) {
  const std::string text = "The quick brown fox jumps over the lazy dog.";
  const Result<Json> normal = Speak("a", text, "gmw/en-US");
  const Result<Json> faster = Speak("b", text, "gmw/en-US", "+60%");
  ASSERT_TRUE(normal.has_value() && faster.has_value());
  EXPECT_LT((*faster)["durationMs"].get<double>(), 0.8 * (*normal)["durationMs"].get<double>());

  for (const char* voice : {"gmw/en-US+f3", "en-GB-SampleNeural"}) {
    SCOPED_TRACE(voice);
    const Result<Json> spoken = Speak("c", "Hello.", voice);
    ASSERT_TRUE(spoken.has_value()) << spoken.error().message;
    EXPECT_GT((*spoken)["durationMs"].get<std::uint64_t>(), 0u);
  }

  const std::string earlier = testing::ReadFile(Audio("a.mp3"));
  EXPECT_EQ(Outcome(Speak("a", text, "xx-nothing")),
            "unknown voice: xx-nothing is not one of the offline eSpeak NG voices");
  EXPECT_TRUE(testing::ReadFile(Audio("a.mp3")) == earlier);
}

TEST_F(EspeakNarrationTest, ListsEachVoiceAndItsFemaleVariant) {
  const Result<Json> answer = run_tts_sidecar(program_.app(), {"--list-voices"}, kSidecarListLimit);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  const Json& voices = (*answer)["voices"];
  bool found = false;
  for (std::size_t i = 0; i + 1 < voices.size(); ++i) {
    if (voices[i]["shortName"] != "gmw/en-US") continue;
    found = true;
    EXPECT_EQ(voices[i]["locale"], "en-US");
    EXPECT_EQ(voices[i]["friendly"], "English (America) — eSpeak NG (offline)");
    EXPECT_EQ(voices[i + 1]["shortName"], "gmw/en-US+f3");
    EXPECT_EQ(voices[i + 1]["gender"], "Female");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace rb
