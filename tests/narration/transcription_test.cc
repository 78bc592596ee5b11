/*
 * Tests the way from a recording to timed words: planning where a long one is cut, reading the
 * words a service answers, building the uploads, wording the refusals, and matching a known
 * narration to what was heard. The fixture runs the program with three service ids pointed at one
 * local HTTP server, so a test queues its answers first, makes the calls in the same order, and
 * then reads back the requests. Waits and temporary file names hang on a clock the fixture sets,
 * and the waits are read back from it as a list. Where real sound matters ffmpeg makes it, and
 * command results are compared as compact JSON with times in whole milliseconds.
 */
#include "narration/transcription.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "narration/speech_finder.h"
#include "narration/word_timing.h"
#include "render/captions_ass.h"
#include "support/fake_http_server.h"
#include "support/shown_captions.h"
#include "support/spoken_narration.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

using std::chrono::seconds;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::TempDir;
using testing::WriteFile;

// Turns a list of cut points into neighbouring ranges, each starting where the one before ends:
// {0, 480000, 1000000} becomes (0, 480000) and (480000, 1000000). Fewer than two points give no
// range.
std::vector<std::pair<std::uint64_t, std::uint64_t>> Parts(
    std::initializer_list<std::uint64_t> cuts) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  const std::vector<std::uint64_t> bounds(cuts);
  // Writing the bound as i + 1 < size keeps an empty list out of the loop; size() - 1 would wrap
  // around, as the size is unsigned.
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) out.emplace_back(bounds[i], bounds[i + 1]);
  return out;
}

// A row gives the total length and the pauses, both in milliseconds, and the ranges expected.
// Marks stand 480,000 ms after the previous cut, not at fixed multiples: in the last row the first
// cut falls at 481,000, so the next mark is 961,000. What is left after a cut may be longer than
// 480,000 and stay whole, as the 519,000 ms from 481,000 to 1,000,000 do.
TEST(TranscriptionPlan, Parts) {
  struct Row {
    const char* name;
    std::uint64_t total;
    // A pause counts by its middle, not its edges. {470000, 472000} and {480500, 481500} have
    // middles 471,000 and 481,000, which lie 9,000 and 1,000 ms from the mark at 480,000, so the
    // second is taken.
    std::vector<Pause> pauses;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
  } rows[] = {
      {"short stays whole", 720000, {{100000, 101000}}, Parts({0, 720000})},
      {"no pauses: cuts on the mark", 1300000, {}, Parts({0, 480000, 960000, 1300000})},
      {"nearest pause mid-point",
       1000000,
       {{470000, 472000}, {480500, 481500}},
       Parts({0, 481000, 1000000})},
      {"tie: the earlier wins",
       1000000,
       {{469000, 471000}, {489000, 491000}},
       Parts({0, 470000, 1000000})},
      {"120,001 from the mark is too far",
       1000000,
       {{600000, 600002}},
       Parts({0, 480000, 1000000})},
      {"120,000 is near enough", 1000000, {{599999, 600001}}, Parts({0, 600000, 1000000})},
      {"a mid-point within 1,000 ms of the start is never a cut",
       1300000,
       {{480000, 482000}, {481000, 481000}},
       Parts({0, 481000, 961000, 1300000})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(plan_transcription_parts(row.total, row.pauses), row.parts);
  }
}

// Covers the two element readers without a server. The Deepgram reader takes one element and
// answers a word or nothing, while the Whisper reader appends to a list the caller owns.
TEST(TranscriptionReaders, Words) {
  const auto words = [](const std::vector<WordTiming>& list) {
    std::string out;
    for (const WordTiming& w : list) out += fmt::format("{}:{}-{} ", w.word, w.start_ms, w.end_ms);
    return out;
  };
  // The elements try one oddity each. A missing or non-numeric end falls back to the start, a
  // negative start becomes 0, and 1e30 s saturates at the largest 64-bit value instead of
  // overflowing. An end of 0.0015 s is 1.5 ms and rounds to 2, and it stays before its start,
  // since this reader does not put the two in order.
  const Json deepgram = Json::parse(R"([
      {"word":"hello","punctuated_word":"Hello,","start":0.5,"end":0.8},
      {"word":"there","start":1.0},
      {"word":"bad","punctuated_word":3,"start":1},
      {"word":"  ","start":1},
      {"punctuated_word":"x","start":-2,"end":"late"},
      {"word":"big","start":1e30,"end":0.0015},
      "text"])");
  std::string got;
  for (const Json& element : deepgram) {
    // Three of the seven elements give no word: a punctuated_word that is not a string drops the
    // element even though "word" is usable, a word of blanks is dropped, and so is an element that
    // is not an object.
    if (auto word = read_deepgram_word(element))
      got += fmt::format("{}:{}-{} ", word->word, word->start_ms, word->end_ms);
  }
  EXPECT_EQ(got, "Hello,:500-800 there:1000-1000 x:0-0 big:18446744073709551615-2 ");
  std::vector<WordTiming> whisper;
  // Here "word" is what counts and punctuated_word is ignored, so the second element reads as c,
  // with a missing start taken as 0. Blanks around a word are trimmed, and an end of 0.0005 s,
  // half a millisecond, rounds up to 1.
  read_whisper_words(
      Json::parse(R"([{"word":" a ","start":0,"end":0.0005},{"punctuated_word":"b","word":"c"}])"),
      whisper);
  EXPECT_EQ(words(whisper), "a:0-1 c:0-0 ");
}

// The program with its keys and the three transcription services on one fake.
class TranscriptionTest : public ::testing::Test {
 protected:
  TranscriptionTest() : program_(Options()) {
    // A time of its own, so no other test's temporary names meet ours: each
    // process gets a window of 10,000 s, wider than LeftOver's 100 s prefix
    // and than any wait a test runs through.
    program_.clock().Set(std::chrono::system_clock::time_point(std::chrono::milliseconds(
        1'800'000'000'000 + static_cast<std::int64_t>(::getpid() % 100'000) * 10'000'000)));
    // The bytes are no real audio, so ffmpeg cannot measure this file. Tests that use it see how
    // times are treated when the recording's length is unknown, and can recognise the upload by
    // its text.
    audio_ = dir_.path() / "take.mp3";
    WriteFile(audio_, "ID3 not really audio");
  }

  // Runs while program_ is being constructed, so it may use only members declared before it. It
  // needs server_ to have its address already.
  testing::TestProgramOptions Options() {
    testing::TestProgramOptions options;
    options.keys = {{"GROQ_API_KEY", "gq-secret"},
                    {"OPENAI_API_KEY", "oa-secret"},
                    {"DEEPGRAM_API_KEY", "dg-secret"}};
    // Every service id gets the same base address, so requests of different services land in one
    // list and are told apart by path and headers.
    for (const char* id : {"groq", "openai", "deepgram"})
      options.service_bases.emplace_back(id, server_.Url());
    return options;
  }

  // Calls transcribe_audio directly, past the command layer and its checks, measuring and progress
  // events. The provider id must be a known one, because the lookup is dereferenced unchecked.
  Result<Transcription> Transcribe(std::string_view provider,
                                   std::optional<std::string> language = std::nullopt,
                                   std::optional<std::string> key = std::nullopt) {
    const TranscriptionProvider row = *transcription_provider(provider);
    return transcribe_audio(
        program_.app(), row,
        key.value_or(row.key_name == "GROQ_API_KEY" ? "gq-secret" : "dg-secret"), audio_.string(),
        language, seconds(120));
  }

  // Lists the waits the clock has recorded since the fixture was built, not since the last call,
  // so a later check in the same test has to count the earlier waits too. The cast drops fractions
  // of a second.
  std::vector<seconds> Sleeps() {
    std::vector<seconds> out;
    for (auto sleep : program_.clock().Sleeps())
      out.push_back(std::chrono::duration_cast<seconds>(sleep));
    return out;
  }

  // whisper_align of the recording `take` of `voiced`, the service
  // answering the transcript `heard`: the words answered, or the failure.
  Result<std::vector<WordTiming>> AlignSaid(const fs::path& take,
                                            const testing::VoicedNarration& voiced,
                                            const testing::HeardBadly& heard) {
    // The services answer in seconds and the transcript is held in milliseconds, so a word at 1234
    // ms is sent as 1.234.
    Json words = Json::array();
    for (const WordTiming& word : heard.transcript) {
      words.push_back({{"word", word.word},
                       {"start", static_cast<double>(word.start_ms) / 1000},
                       {"end", static_cast<double>(word.end_ms) / 1000}});
    }
    // The answer must be queued before the command runs. The text is a mere "x" because alignment
    // goes by the word entries.
    server_.Enqueue(FakeResponse::JsonBody(200, Json{{"text", "x"}, {"words", words}}));
    // TRY hands a failed command straight back to the caller, so a test can print the message
    // instead of reading words out of an answer that is not there.
    const Json answer = TRY(program_.Invoke(
        "whisper_align",
        Json{{"req",
              {{"provider", "groq"}, {"audioPath", take.string()}, {"narration", voiced.narration}}}}));
    return read_sidecar_words(answer["words"]);
  }

  // vo_ files of this test's clock left in the workspace.
  int LeftOver() {
    const fs::path tmp = program_.folders().workspace_root() / "tmp";
    // Dividing milliseconds by 100,000 leaves a prefix shared by all names made within the same
    // 100 s. At 1,800,000,050,000 ms it is vo_18000000, which also matches a name made 40 s later
    // but not one made 60 s later.
    const std::string prefix = fmt::format("vo_{}", program_.clock().UnixMs() / 100000);
    int count = 0;
    std::error_code ec;
    // With the error code given, a tmp folder that does not exist yields an empty range instead of
    // an exception, and the count stays 0.
    for (const auto& entry : fs::directory_iterator(tmp, ec)) {
      if (entry.path().filename().string().starts_with(prefix)) ++count;
    }
    return count;
  }

  // The order of these members matters: they are built from top to bottom, and building program_
  // asks server_ for its address. They are destroyed in reverse, so the program goes before the
  // server and the folder it was using.
  TempDir dir_;
  FakeHttpServer server_;
  testing::TestProgram program_;
  fs::path audio_;
};

// Four answers are queued for four calls, and request i belongs to call i. The last two answers
// are empty objects, which still count as a successful transcription with nothing heard.
TEST_F(TranscriptionTest, WhisperFormAndDeepgramQuery) {
  server_.Enqueue(FakeResponse::JsonBody(200, Json{{"text", " Hi there "}}));
  server_.Enqueue(FakeResponse::JsonBody(200, Json{{"text", "x"}}));
  server_.Enqueue(FakeResponse::JsonBody(200, Json::object()));
  server_.Enqueue(FakeResponse::JsonBody(200, Json::object()));
  EXPECT_EQ(Transcribe("groq")->text, "Hi there");
  EXPECT_TRUE(Transcribe("openai", "de", "oa-secret").has_value());
  EXPECT_TRUE(Transcribe("deepgram").has_value());
  EXPECT_TRUE(Transcribe("deepgram-nova2", "en&x=1").has_value());
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);

  EXPECT_EQ(requests[0].path, "/openai/v1/audio/transcriptions");
  EXPECT_EQ(*requests[0].Header("authorization"), "Bearer gq-secret");
  // A null pointer means the header was not sent at all, which is different from one sent empty.
  EXPECT_EQ(requests[0].Header("user-agent"), nullptr);
  std::set<std::string> names;  // the fake hands parts over by name
  for (const auto& part : requests[0].parts) names.insert(part.name);
  // Comparing the whole set also proves that no language part is sent when the caller names none.
  EXPECT_EQ(names, (std::set<std::string>{"file", "model", "response_format",
                                          "timestamp_granularities[]"}));
  EXPECT_EQ(requests[0].Part("file")->filename, "audio.mp3");
  EXPECT_EQ(requests[0].Part("file")->content_type, "audio/mpeg");
  EXPECT_EQ(requests[0].Part("file")->content, "ID3 not really audio");
  EXPECT_EQ(requests[0].Part("model")->content, "whisper-large-v3");
  EXPECT_EQ(requests[0].Part("response_format")->content, "verbose_json");
  EXPECT_EQ(requests[0].Part("timestamp_granularities[]")->content, "word");

  EXPECT_EQ(requests[1].path, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[1].Part("model")->content, "whisper-1");
  EXPECT_EQ(requests[1].Part("language")->content, "de");

  // Deepgram takes the settings in the query and the audio as the raw body, not as a form. Without
  // a language it is asked to detect one; with one, detect_language gives way to language.
  EXPECT_EQ(requests[2].target,
            "/v1/listen?model=nova-3&smart_format=true&punctuate=true&detect_language=true");
  EXPECT_EQ(*requests[2].Header("authorization"), "Token dg-secret");
  EXPECT_EQ(*requests[2].Header("content-type"), "audio/mpeg");
  EXPECT_EQ(requests[2].body, "ID3 not really audio");
  // The & and = inside the language must be escaped, or the value would end at "en" and x=1 would
  // become a parameter of its own. The next check decodes it again and finds the original text.
  EXPECT_EQ(requests[3].target,
            "/v1/listen?model=nova-2&smart_format=true&punctuate=true&language=en%26x%3D1");
  EXPECT_EQ(requests[3].Query("language"), "en&x=1");
}

// Reads whole answers through the HTTP path. Missing or wrongly typed parts give empty text or no
// words rather than an error, as long as the body is JSON.
TEST_F(TranscriptionTest, AnswersRead) {
  struct Row {
    const char* name;
    const char* provider;
    const char* body;
    std::string text;
    // Words are written as word:start-end with a blank after each, so a row with no words expects
    // the empty string. In the first row the top-level words win over those in the segments; when
    // there are none at the top, the segments' words are joined in order.
    std::string words;
  } rows[] = {
      {"whisper text and words", "groq",
       R"({"text":" a b ","words":[{"word":"a","start":0,"end":0.5}],"segments":[{"text":"z","words":[{"word":"z"}]}]})",
       "a b", "a:0-500 "},
      {"words from the segments", "groq",
       R"({"text":"a","segments":[{"text":"x","words":[{"word":"a","start":1,"end":2}]},{"words":[{"word":"b","start":2}]}]})",
       "a", "a:1000-2000 b:2000-2000 "},
      {"text from the segments", "groq",
       R"({"segments":[{"text":" one "},{"text":"  "},7,{"text":"two"}]})", "one two", ""},
      {"text not a string", "groq", R"({"text":5})", "", ""},
      {"not an object", "groq", R"([1,2])", "", ""},
      {"deepgram", "deepgram",
       R"({"results":{"channels":[{"alternatives":[{"transcript":" Hi, you ","words":[{"word":"hi","punctuated_word":"Hi,","start":0.1,"end":0.2},{"word":"you","start":0.3}]}]}]}})",
       "Hi, you", "Hi,:100-200 you:300-300 "},
      {"deepgram without alternatives", "deepgram", R"({"results":{"channels":[]}})", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.Enqueue(FakeResponse::Text(200, row.body));
    const Result<Transcription> heard = Transcribe(row.provider);
    ASSERT_TRUE(heard.has_value()) << heard.error().message;
    EXPECT_EQ(heard->text, row.text);
    std::string words;
    for (const WordTiming& w : heard->words)
      words += fmt::format("{}:{}-{} ", w.word, w.start_ms, w.end_ms);
    EXPECT_EQ(words, row.words);
  }
}

// Checks the wording of each refusal. For 403 and 402 Deepgram's body is not quoted; for other
// statuses the reason comes from err_msg, from message, or from the body as it stands. A key that
// the service echoes back is blotted out in either service's message.
TEST_F(TranscriptionTest, Refusals) {
  // The key is redacted before the quote is cut to 300 characters. "[redacted] " takes 11 of them,
  // which leaves 289 for the x's; cutting first would have left 290, since "gq-secret " is one
  // character shorter.
  const std::string long_body = "gq-secret " + std::string(400, 'x');
  struct Row {
    const char* name;
    const char* provider;
    FakeResponse answer;
    std::string expected;
  } rows[] = {
      {"whisper refusal quotes 300 characters, key redacted", "groq",
       FakeResponse::Text(400, long_body),
       "transcription returned 400: [redacted] " + std::string(289, 'x')},
      {"deepgram key", "deepgram", FakeResponse::Text(403, "{}"),
       "Deepgram refused the API key. Check it in Settings."},
      {"deepgram credit", "deepgram", FakeResponse::Text(402, "{}"),
       "Deepgram: the account is out of credit."},
      {"deepgram reason", "deepgram", FakeResponse::Text(400, R"({"err_msg":"bad dg-secret"})"),
       "Deepgram returned 400: bad [redacted]"},
      {"deepgram message", "deepgram", FakeResponse::Text(404, R"({"message":"gone"})"),
       "Deepgram returned 404: gone"},
      {"deepgram body", "deepgram", FakeResponse::Text(404, "plain"),
       "Deepgram returned 404: plain"},
      {"not JSON", "groq", FakeResponse::Text(200, "<html>"),
       "unexpected transcription response: expected value at line 1 column 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.Enqueue(row.answer);
    const Result<Transcription> heard = Transcribe(row.provider);
    ASSERT_FALSE(heard.has_value());
    EXPECT_EQ(heard.error().message, row.expected);
  }
  // None of these answers is tried again. A retry would have asked the clock for a wait, and would
  // have found no answer queued for it.
  EXPECT_TRUE(Sleeps().empty());
}

// Three cases share one clock, so the list of waits grows from step to step: one wait after the
// first case, still one after the second, 61 after the third.
TEST_F(TranscriptionTest, RetriesOnTheContextClock) {
  FakeResponse busy = FakeResponse::Text(503, "busy");
  // The service's own retry-after decides the wait, so it is 2 s here and not the 5 s used when
  // there is no answer at all.
  busy.headers = {{"retry-after", "2"}};
  server_.Enqueue(busy);
  server_.Enqueue(FakeResponse::JsonBody(200, Json{{"text", "ok"}}));
  EXPECT_EQ(Transcribe("groq")->text, "ok");
  EXPECT_EQ(Sleeps(), (std::vector<seconds>{seconds(2)}));

  // A key that cannot be a header fails at once, nothing sent, no wait.
  const std::size_t sent = server_.RequestCount();
  // The line break would let the key add a header of its own to the request, so the request is
  // refused before anything is sent.
  const Result<Transcription> refused = Transcribe("groq", std::nullopt, "gq\nX-Other: 1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("transcription request failed: "))
      << refused.error().message;
  EXPECT_EQ(server_.RequestCount(), sent);
  EXPECT_EQ(Sleeps().size(), 1u);

  // No answer at all: 5 s waits until the 300 s total would be passed.
  server_.Stop();
  const Result<Transcription> gone = Transcribe("deepgram");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message.starts_with("transcription request failed: "))
      << gone.error().message;
  const std::vector<seconds> waits = Sleeps();
  // The first of the 61 is the 2 s wait from the start of the test, which is why the loop begins
  // at 1. The other 60 waits of 5 s add up to exactly 300 s; one more would pass the limit.
  ASSERT_EQ(waits.size(), 61u);
  for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i], seconds(5));
}

// The kind of file has to be checked before it is read: opening a pipe that nobody writes to
// blocks, and /dev/zero never ends. A directory and a missing path report the system's own error
// text and number.
TEST_F(TranscriptionTest, OnlyRegularFilesAreRead) {
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  const TranscriptionProvider row = *transcription_provider("groq");
  const auto read = [&](const fs::path& path) {
    Result<Transcription> heard =
        transcribe_audio(program_.app(), row, "k", path.string(), std::nullopt, seconds(5));
    return heard ? std::string("(ok)") : heard.error().message;
  };
  EXPECT_EQ(read(dir_.path()), fmt::format("failed to read audio {}: Is a directory (os error 21)",
                                           dir_.path().string()));
  EXPECT_EQ(read(dir_.path() / "fifo"), fmt::format("failed to read audio {}: not a regular file",
                                                    (dir_.path() / "fifo").string()));
  EXPECT_EQ(read("/dev/zero"), "failed to read audio /dev/zero: not a regular file");
  EXPECT_EQ(read(dir_.path() / "missing"),
            fmt::format("failed to read audio {}: No such file or directory (os error 2)",
                        (dir_.path() / "missing").string()));
  // Every refusal above happened before the upload, so the server saw nothing.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Fixes the order in which a command checks its request, since the user sees only the first
// complaint.
TEST_F(TranscriptionTest, CommandRefusalsComeFirst) {
  // Ids are matched exactly, so "Groq" with a capital is unknown. The program has no keys here,
  // yet the complaint is about the provider, which shows that the provider is checked before the
  // key.
  for (const char* provider : {"Groq", "whisper", "deepgram-nova3", ""}) {
    SCOPED_TRACE(provider);
    testing::TestProgram bare;  // no keys at all
    const Result<Json> answer =
        bare.Invoke("whisper_transcribe",
                    Json{{"req", {{"provider", provider}, {"audioPath", audio_.string()}}}});
    EXPECT_EQ(answer.error().message, fmt::format("unknown transcription provider: {}", provider));
  }
  // The path "x" names no recording and the narration is empty, but the missing key is reported
  // first. The id deepgram-nova2 asks for the same key name as deepgram.
  testing::TestProgram bare;
  EXPECT_EQ(
      bare.Invoke("whisper_align",
                  Json{{"req",
                        {{"provider", "deepgram-nova2"}, {"audioPath", "x"}, {"narration", ""}}}})
          .error()
          .message,
      "DEEPGRAM_API_KEY is not set — add it in Settings");
  // This program does have its keys; the request itself lacks a field and fails while it is being
  // read.
  const Result<Json> missing =
      program_.Invoke("whisper_transcribe", Json{{"req", {{"provider", "groq"}}}});
  EXPECT_EQ(missing.error().message,
            "invalid args `req` for command `whisper_transcribe`: missing field `audioPath`");
}

// Alignment sends the file's own bytes without converting them and reports no progress. The words
// that come back carry the narration's spelling and punctuation with the service's times.
TEST_F(TranscriptionTest, AlignUploadsTheFileAsItIs) {
  server_.Enqueue(
      FakeResponse::JsonBody(200, Json{{"text", "hello world"},
                                       {"words",
                                        {{{"word", "hello"}, {"start", 0}, {"end", 0.5}},
                                         {{"word", "world"}, {"start", 0.6}, {"end", 1}}}}}));
  const Result<Json> answer =
      program_.Invoke("whisper_align", Json{{"req",
                                             {{"provider", "groq"},
                                              {"audioPath", audio_.string()},
                                              {"narration", "Hello, world! Again"}}}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // "Again" was never heard, but each narration word must appear in the result. It is placed right
  // after the last heard word, from 1000 to 1050 ms.
  EXPECT_EQ(
      WriteJsonCompact(*answer),
      R"({"words":[{"word":"Hello,","startMs":0,"endMs":500},{"word":"world!","startMs":600,"endMs":1000},{"word":"Again","startMs":1000,"endMs":1050}]})");
  ASSERT_EQ(server_.RequestCount(), 1u);
  const auto sent = server_.Requests()[0];
  EXPECT_EQ(sent.Part("file")->content, "ID3 not really audio");
  EXPECT_EQ(sent.Part("file")->filename, "audio.mp3");
  EXPECT_EQ(sent.Part("language"), nullptr);
  EXPECT_TRUE(program_.events().Payloads("voiceover://progress").empty());

  // A narration of blanks has no words to time, so the result is empty. The recording is uploaded
  // all the same, which the count of two requests shows.
  server_.Enqueue(FakeResponse::JsonBody(200, Json{{"text", "x"}}));
  const Result<Json> empty = program_.Invoke(
      "whisper_align",
      Json{{"req", {{"provider", "groq"}, {"audioPath", audio_.string()}, {"narration", " \n "}}}});
  EXPECT_EQ(WriteJsonCompact(*empty), R"({"words":[]})");
  EXPECT_EQ(server_.RequestCount(), 2u);
}

// Word times the recording cannot hold: a little past its end they are
// taken back to it; further out, or past all reach (1e308), the service is
// named and nothing is aligned. A recording ffmpeg cannot measure takes
// times up to a day. No word is ever answered at the largest time there is,
// and every word lasts at least 40 ms. A number JSON cannot hold (1e999)
// makes the answer unreadable.
TEST_F(TranscriptionTest, AlignedTimesStayInTheRecording) {
  const fs::path take = dir_.path() / "three.wav";
  auto made = run_ffmpeg(
      program_.app(),
      {"-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=3", take.string()});
  ASSERT_TRUE(made && made->ok);
  const fs::path silent = dir_.path() / "silent.wav";
  // Silence has no natural end in ffmpeg's anullsrc, so -t is what stops it at 3 s.
  made = run_ffmpeg(program_.app(), {"-y", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t",
                                     "3", silent.string()});
  ASSERT_TRUE(made && made->ok);
  const std::string refused =
      "Groq answered word times past the end of the recording, so its transcript cannot be matched "
      "to the "
      "narration. Try again, or choose another transcription service.";
  struct Row {
    const char* name;
    fs::path audio;
    std::string narration;
    std::string words;  // the "words" array of the service's answer, as written
    std::string expected;
  };
  // In the third row 2.9995 s rounds to 3000 and both times of "world" are pulled back to 3000.
  // "world" then needs its 40 ms inside the recording, so it starts at 2960, and "hello" has to
  // end there too. In the last unmeasured row 86400.001 s is one millisecond more than a day and
  // is refused.
  const Row rows[] = {
      {"within the recording", take, "hello world",
       R"([{"word":"hello","start":0.5,"end":1},{"word":"world","start":1,"end":2.5}])",
       R"({"words":[{"word":"hello","startMs":500,"endMs":1000},{"word":"world","startMs":1000,"endMs":2500}]})"},
      // A recording in which no sound is found is timed by its transcript
      // alone: no word counts as made up in its silence.
      {"a recording without sound", silent, "hello world",
       R"([{"word":"hello","start":0.5,"end":1},{"word":"world","start":1,"end":2.5}])",
       R"({"words":[{"word":"hello","startMs":500,"endMs":1000},{"word":"world","startMs":1000,"endMs":2500}]})"},
      // No word ends past the recording: the last one keeps its 40 ms
      // inside it.
      {"a little past the end: taken back to it", take, "hello world",
       R"([{"word":"hello","start":0.5,"end":2.9995},{"word":"world","start":3.5,"end":7.5}])",
       R"({"words":[{"word":"hello","startMs":500,"endMs":2960},{"word":"world","startMs":2960,"endMs":3000}]})"},
      {"a negative time reads as 0", take, "hello", R"([{"word":"hello","start":-1e300,"end":-2}])",
       R"({"words":[{"word":"hello","startMs":0,"endMs":40}]})"},
      {"far past the end", take, "hello world",
       R"([{"word":"hello","start":0,"end":1},{"word":"world","start":9,"end":9.5}])", refused},
      {"out of all reach", take, "hello", R"([{"word":"hello","start":1e308,"end":1e308}])",
       refused},
      {"chinese out of all reach", take, "你好",
       R"([{"word":"你","start":0,"end":0.5},{"word":"好","start":1e30}])", refused},
      {"unmeasured: a long recording's times are taken", audio_, "hello",
       R"([{"word":"hello","start":7200,"end":7200.5}])",
       R"({"words":[{"word":"hello","startMs":7200000,"endMs":7200500}]})"},
      {"unmeasured: past a day", audio_, "hello", R"([{"word":"hello","start":86400.001}])",
       refused},
      {"no number JSON can hold", take, "hello", R"([{"word":"hello","start":1e999}])",
       "unexpected transcription response: number out of range"},
      {"nor a negative one", take, "hello", R"([{"word":"hello","start":-1e999}])",
       "unexpected transcription response: number out of range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The words are pasted in as text because a Json value could not carry 1e999; building the
    // answer from one would lose the very case the row is for.
    server_.Enqueue(FakeResponse::Text(200, R"({"text":"x","words":)" + row.words + "}"));
    const Result<Json> answer =
        program_.Invoke("whisper_align", Json{{"req",
                                               {{"provider", "groq"},
                                                {"audioPath", row.audio.string()},
                                                {"narration", row.narration}}}});
    // A success and a failure end up in the same column, so a row expects either the JSON or the
    // message.
    EXPECT_EQ(answer ? WriteJsonCompact(*answer) : answer.error().message, row.expected);
  }
}

// A narration of 500 words said aloud as a recording (a tone while each
// word is said, 700 ms of silence between sentences, 3 s after the last
// word), against the transcripts of a service that hears it badly, through
// the whole command: ffmpeg measures the recording and finds its pauses.
TEST_F(TranscriptionTest, AlignedPoorTranscriptsStayWithTheVoice) {
  // The narration, its recording and the transcripts are all derived from the same voiced value,
  // so the true time of each word is known to compare against.
  const testing::VoicedNarration voiced = testing::SayAloud(500, 1);
  const fs::path take = dir_.path() / "said.wav";
  testing::WriteRecording(voiced, take);
  for (const testing::HeardBadly& heard : testing::HearBadly(voiced, 1)) {
    SCOPED_TRACE(heard.name);
    const Result<std::vector<WordTiming>> answer = AlignSaid(take, voiced, heard);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    // An empty string means nothing was missed. Anything else is printed by the failed check, next
    // to the name of the transcript.
    EXPECT_EQ(testing::Misses(voiced, heard, *answer), "");
  }
}

// Recordings whose header states less than their samples hold: an MP3
// whose VBR header counts a fifth fewer frames than it has (ffmpeg states
// four fifths of its length), and a WAV whose samples stop inside a pause
// long before the length its header states. The samples tell the length,
// and the time after them is not taken for silence: every word is timed
// by its entry, none refused or dropped.
TEST_F(TranscriptionTest, ARecordingIsAsLongAsItsSamples) {
  const testing::VoicedNarration voiced = testing::SayAloud(150, 4);
  // An MP3 of the first `kept_ms` of the recording whose VBR header counts
  // its frames times `scale`.
  const auto mp3_of = [&](const std::string& name, std::uint64_t kept_ms, double scale) {
    const fs::path wav = dir_.path() / (name + ".wav");
    testing::WriteRecording(voiced, wav);
    constexpr std::size_t kWavHeaderBytes = 44;
    constexpr std::size_t kBytesPerMs = SpeechFinder::kSampleRate / 1000 * 2;
    // Keeps the 44 header bytes and the first kept_ms of 16-bit mono samples, two bytes each. The
    // header is left alone and goes on stating the full length. Passing the whole length keeps
    // every sample.
    WriteFile(wav, testing::ReadFile(wav).substr(0, kWavHeaderBytes + kept_ms * kBytesPerMs));
    const fs::path mp3 = dir_.path() / (name + ".mp3");
    const auto made = run_ffmpeg(program_.app(), {"-y", "-i", wav.string(), "-c:a", "libmp3lame",
                                                  "-q:a", "4", mp3.string()});
    // EXPECT is used in this lambda because ASSERT returns without a value, which a function that
    // returns a path cannot do.
    EXPECT_TRUE(made && made->ok) << (made ? made->log : made.error().message);
    std::string bytes = testing::ReadFile(mp3);
    std::size_t tag = bytes.find("Xing");
    // LAME marks this header "Xing" in files of variable bit rate and "Info" in those of constant
    // bit rate; the layout after the four letters is the same.
    if (tag == std::string::npos) tag = bytes.find("Info");
    EXPECT_NE(tag, std::string::npos);
    // Without a tag the offsets below would be meaningless, so the file goes back unchanged and
    // the check above has already failed the test.
    if (tag == std::string::npos) return mp3;
    // The flags, then (flag 1) the frame count, each four bytes big-endian.
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    // The four flag bytes follow the tag's four letters, so the lowest flag is in the byte at tag
    // + 7. If it is not set, the bytes from tag + 8 on are not a frame count.
    EXPECT_TRUE(byte(tag + 7) & 1);
    std::uint32_t frames = 0;
    // Each byte is read unsigned; as a plain char, one above 127 could be negative and spoil the
    // bits already collected. The bytes 00 00 03 E8 give 1000.
    for (std::size_t k = 0; k < 4; ++k) frames = frames << 8 | byte(tag + 8 + k);
    frames = static_cast<std::uint32_t>(std::lround(frames * scale));
    // Writes the new count back over the old one, highest byte first, with shifts of 24, 16, 8 and
    // 0. A count of 1000 scaled by 0.8 is 800, written as 00 00 03 20.
    for (std::size_t k = 0; k < 4; ++k) bytes[tag + 8 + k] = static_cast<char>(frames >> (24 - 8 * k));
    WriteFile(mp3, bytes);
    return mp3;
  };
  // All samples are kept and only the count is lowered, so the sound is longer than the file says.
  const fs::path understated = mp3_of("understated", voiced.length_ms, 0.8);
  const Result<std::uint64_t> stated = audio_duration_ms(program_.app(), understated);
  ASSERT_TRUE(stated.has_value()) << stated.error().message;
  // These bounds on either side of 80 % prove that ffmpeg's stated length really comes from the
  // altered header. Otherwise the alignment below would pass without testing anything.
  EXPECT_LT(*stated, voiced.length_ms * 85 / 100);
  EXPECT_GT(*stated, voiced.length_ms * 75 / 100);

  // Samples that end 300 ms into the pause after the sentence that ends
  // past the recording's middle, in a file whose header states it whole.
  std::size_t last = 0;
  // Moves on while the word ends in the first half or the gap after it is under 700 ms, and so
  // stops at the first sentence end past the middle. Checking last + 1 first keeps the look at the
  // next word inside the list.
  while (last + 1 < voiced.said.size() &&
         (voiced.said[last].end_ms < voiced.length_ms / 2 ||
          voiced.said[last + 1].start_ms - voiced.said[last].end_ms < 700))
    ++last;
  // If the loop ran to the final word there was no such pause, and no next word that the cut could
  // leave out.
  ASSERT_LT(last + 1, voiced.said.size());
  // The pause lasts at least 700 ms, so 300 ms into it the last word is complete and the next has
  // not begun.
  const std::uint64_t kept_ms = voiced.said[last].end_ms + 300;
  // The scale raises the count by the share that was cut off: with 60,000 ms in all and 40,000
  // kept it is 1.5, and the header again states about 60,000.
  const fs::path cut =
      mp3_of("cut", kept_ms, static_cast<double>(voiced.length_ms) / static_cast<double>(kept_ms));
  const Result<std::uint64_t> whole = audio_duration_ms(program_.app(), cut);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_NEAR(static_cast<double>(*whole), static_cast<double>(voiced.length_ms), 500.0);

  // The check on the next line guards the order of the list: this test needs the transcript that
  // heard each word, so that any word lost is the alignment's doing.
  const testing::HeardBadly heard = testing::HearBadly(voiced, 1).front();
  ASSERT_EQ(heard.hearing, testing::Hearing::kWordForWord);
  // The two files err in opposite directions, one stating less than it holds and the other more.
  for (const fs::path& take : {understated, cut}) {
    SCOPED_TRACE(take.filename().string());
    const Result<std::vector<WordTiming>> answer = AlignSaid(take, voiced, heard);
    EXPECT_EQ(answer ? testing::Misses(voiced, heard, *answer) : answer.error().message, "");
  }
}

// The transcript's own times are held to the recording as alignment holds
// them: a little past its end taken back to it, further out refused with the
// service's name; a word that ends before it starts ends when it starts.
TEST_F(TranscriptionTest, TranscribedTimesStayInTheRecording) {
  const fs::path take = dir_.path() / "three.wav";
  auto made = run_ffmpeg(
      program_.app(),
      {"-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=3", take.string()});
  ASSERT_TRUE(made && made->ok);
  // A transcription has no narration to match: the sentence speaks of none.
  const auto refused = [](std::string_view service) {
    return fmt::format(
        "{} answered word times past the end of the recording. Try again, or choose another "
        "transcription "
        "service.",
        service);
  };
  struct Row {
    const char* name;
    const char* provider;
    std::string answer;  // the service's answer, as written
    std::string expected;
  };
  // Unlike alignment, no least length is given to a word here: in the second row "hello" ends at
  // 1500 before it starts at 2000, so it becomes 2000 to 2000. The end of "world" at 7500 is taken
  // back to 3000. The last two rows lie too far out and are refused, each with its own service's
  // name.
  const Row rows[] = {
      {"within the recording", "groq",
       R"({"text":"hello world","words":[{"word":"hello","start":0.5,"end":1},{"word":"world","start":1,"end":2.5}]})",
       R"([{"word":"hello","startMs":500,"endMs":1000},{"word":"world","startMs":1000,"endMs":2500}])"},
      {"a little past the end, and an end before the start", "groq",
       R"({"text":"hello world","words":[{"word":"hello","start":2,"end":1.5},{"word":"world","start":2.5,"end":7.5}]})",
       R"([{"word":"hello","startMs":2000,"endMs":2000},{"word":"world","startMs":2500,"endMs":3000}])"},
      {"a time out of all reach", "groq",
       R"({"text":"hello","words":[{"word":"hello","start":0,"end":1e30}]})", refused("Groq")},
      {"a word an hour in", "deepgram",
       R"({"results":{"channels":[{"alternatives":[{"transcript":"hello","words":[{"word":"hello","start":3600,"end":3600.5}]}]}]}})",
       refused("Deepgram")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.Enqueue(FakeResponse::Text(200, row.answer));
    const Result<Json> answer =
        program_.Invoke("whisper_transcribe",
                        Json{{"req", {{"provider", row.provider}, {"audioPath", take.string()}}}});
    EXPECT_EQ(answer ? WriteJsonCompact((*answer)["words"]) : answer.error().message, row.expected);
  }
  // Neither the successful nor the refused calls may leave a temporary file behind.
  EXPECT_EQ(LeftOver(), 0);
}

// A Chinese narration against a transcript of one entry per character, as
// the services answer Chinese: its words are the words a reader sees, and
// they caption a sentence at a time and three words at a time.
TEST_F(TranscriptionTest, AlignedChineseCaptionsWordByWord) {
  const std::string narration =
      "\u4ECA\u5929\u5929\u6C14\u5F88\u597D\u3002\u6211\u4EEC\u53BB\u516C\u56ED\u6563\u6B65\u5427"
      "\u3002\n\u7136\u540E\u53BB\u559D\u5496\u5561\u3002";
  Json heard = Json::array();
  // NextChar moves i past one whole character, which is three bytes for these, so the loop header
  // has no step of its own and the start is remembered first.
  for (std::size_t i = 0; i < narration.size();) {
    const std::size_t at = i;
    // Punctuation and the line break get no entry, as the services answer none for them; they have
    // to come back from the narration.
    if (!IsUnicodeAlphanumeric(NextChar(narration, i))) continue;
    // The number of entries so far serves as the index of this character, so times advance only
    // with spoken ones: characters begin every 250 ms and last 200 ms.
    const double start = 0.25 * static_cast<double>(heard.size());
    heard.push_back(
        {{"word", narration.substr(at, i - at)}, {"start", start}, {"end", start + 0.2}});
  }
  server_.Enqueue(FakeResponse::JsonBody(200, Json{{"text", "x"}, {"words", heard}}));
  const Result<Json> answer = program_.Invoke(
      "whisper_align",
      Json{{"req",
            {{"provider", "groq"}, {"audioPath", audio_.string()}, {"narration", narration}}}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  std::vector<std::string> texts;
  for (const Json& word : (*answer)["words"]) texts.push_back(word["word"]);
  // Twenty entries of one character become twelve words, and each full stop joins the word before
  // it.
  EXPECT_EQ(texts, (std::vector<std::string>{"\u4ECA\u5929", "\u5929\u6C14", "\u5F88\u597D\u3002",
                                             "\u6211\u4EEC", "\u53BB", "\u516C\u56ED",
                                             "\u6563\u6B65", "\u5427\u3002", "\u7136\u540E",
                                             "\u53BB", "\u559D", "\u5496\u5561\u3002"}));
  // The word is made of the entries 4 and 5. It takes the start of the first, 4 × 250 = 1000 ms,
  // and the end of the second, 1250 + 200 = 1450 ms.
  EXPECT_EQ(WriteJsonCompact((*answer)["words"][2]),
            "{\"word\":\"\u5F88\u597D\u3002\",\"startMs\":1000,\"endMs\":1450}");

  const std::vector<WordTiming> words = read_sidecar_words((*answer)["words"]);
  // With 0 as the last argument a caption holds a whole sentence, so there are three.
  EXPECT_EQ(
      testing::CaptionTexts(build_captions_ass(testing::CaptionedScene(words, 5000, 0), nullptr)),
      (std::vector<std::string>{"\u4ECA\u5929\u5929\u6C14\u5F88\u597D\u3002",
                                "\u6211\u4EEC\u53BB\u516C\u56ED\u6563\u6B65\u5427\u3002",
                                "\u7136\u540E\u53BB\u559D\u5496\u5561\u3002"}));
  // With 3 the words are counted off regardless of sentences, which makes four captions of the
  // twelve words. The third one runs over a full stop into the next sentence.
  EXPECT_EQ(
      testing::CaptionTexts(build_captions_ass(testing::CaptionedScene(words, 5000, 3), nullptr)),
      (std::vector<std::string>{
          "\u4ECA\u5929\u5929\u6C14\u5F88\u597D\u3002", "\u6211\u4EEC\u53BB\u516C\u56ED",
          "\u6563\u6B65\u5427\u3002\u7136\u540E", "\u53BB\u559D\u5496\u5561\u3002"}));
}

TEST_F(TranscriptionTest, LongRecordingIsCutAtItsPauses) {
  // 800 s of tone with a 2 s pause at the start of every minute.
  const fs::path take = dir_.path() / "long.wav";
  auto made = run_ffmpeg(program_.app(), {"-y", "-f", "lavfi", "-i",
                                          "sine=frequency=440:sample_rate=8000:duration=800", "-af",
                                          "volume=0:enable='lt(mod(t,60),2)'", take.string()});
  // The log of ffmpeg is printed on failure, as a build without a needed filter would stop the
  // test here.
  ASSERT_TRUE(made && made->ok) << (made ? made->log : made.error().message);
  // A route answers as many requests as come, so the test need not queue an answer per part. Both
  // parts get the same word at 3 s, which makes the shift of the second part easy to read off.
  server_.Route("/v1/listen", [](const testing::RecordedRequest&) {
    return FakeResponse::JsonBody(
        200,
        Json::parse(
            R"({"results":{"channels":[{"alternatives":[{"transcript":"la","words":[{"word":"la","start":3,"end":3.5}]}]}]}})"));
  });
  TranscribeRequest req{"deepgram", take.string(), std::nullopt};
  // A limit of one byte means the file is over it, so the recording is prepared and cut although
  // its real size would not call for that.
  const Result<Json> answer = whisper_transcribe(program_.app(), req, /*split_above_bytes=*/1);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // The texts of the parts are joined with a blank, and the length is that of the whole recording,
  // not of the last part.
  EXPECT_EQ((*answer)["text"], "la la");
  EXPECT_EQ((*answer)["durationMs"], 800000);
  ASSERT_EQ((*answer)["words"].size(), 2u);
  EXPECT_EQ(WriteJsonCompact((*answer)["words"][0]),
            R"({"word":"la","startMs":3000,"endMs":3500})");
  // The second part's words count from the cut, the middle of the pause at
  // 480..482 s (give or take the encoder's delay).
  const std::uint64_t cut = (*answer)["words"][1]["startMs"].get<std::uint64_t>() - 3000;
  // The mark at 480 s coincides with the start of the ninth minute and its pause, whose middle is
  // 481 s.
  EXPECT_NEAR(static_cast<double>(cut), 481000.0, 150.0);
  EXPECT_EQ((*answer)["words"][1]["endMs"].get<std::uint64_t>(), cut + 3500);
  std::vector<std::string> uploads;
  for (const auto& request : server_.Requests()) uploads.push_back(request.body);
  ASSERT_EQ(uploads.size(), 2u);
  // Each upload a 16 kHz mono MP3 of its part: the cut lies mid-pause at 481 s.
  const std::vector<std::uint64_t> lengths = {cut, 800000 - cut};
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const fs::path part = dir_.path() / fmt::format("part{}.mp3", i);
    WriteFile(part, uploads[i]);
    // Run with an input and no output, ffmpeg describes the file and then ends with an error. Only
    // its log is used, so the exit state is not checked.
    auto probe = run_ffmpeg(program_.app(), {"-i", part.string()});
    ASSERT_TRUE(probe.has_value());
    EXPECT_NE(probe->log.find("mp3"), std::string::npos);
    EXPECT_NE(probe->log.find("16000 Hz, mono"), std::string::npos) << probe->log;
    EXPECT_NEAR(static_cast<double>(*audio_duration_ms(program_.app(), part)),
                static_cast<double>(lengths[i]), 200.0);
  }
  std::vector<std::string> events;
  for (const Json& payload : program_.events().Payloads("voiceover://progress"))
    events.push_back(WriteJsonCompact(payload));
  // Progress while transcribing runs from 0.1 over a span of 0.85 shared among the parts, so the
  // second of two starts at 0.1 + 0.85 / 2 = 0.525. The final 1.0 is sent only after the last
  // part.
  EXPECT_EQ(
      events,
      (std::vector<std::string>{
          R"({"phase":"preparing","value":0.04,"message":"Preparing the audio…"})",
          R"({"phase":"preparing","value":0.08,"message":"Finding the pauses to split on…"})",
          R"({"phase":"transcribing","value":0.1,"message":"Transcribing the narration… part 1 of 2"})",
          R"({"phase":"transcribing","value":0.525,"message":"Transcribing the narration… part 2 of 2"})",
          R"({"phase":"transcribing","value":1.0,"message":"Transcribed."})"}));
  EXPECT_EQ(LeftOver(), 0);
}

// A text of blanks counts as no speech and is an error, not an empty transcript.
TEST_F(TranscriptionTest, SilenceIsNoTranscript) {
  const fs::path take = dir_.path() / "short.wav";
  auto made = run_ffmpeg(program_.app(), {"-y", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono",
                                          "-t", "1", take.string()});
  ASSERT_TRUE(made && made->ok);
  server_.Enqueue(FakeResponse::JsonBody(200, Json{{"text", "   "}}));
  // A language of blanks counts as none, so no language part may reach the service.
  TranscribeRequest req{"openai", take.string(), std::string(" ")};
  const Result<Json> answer = whisper_transcribe(program_.app(), req);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "we could not hear any speech in that recording");
  EXPECT_EQ(server_.Requests()[0].Part("language"), nullptr);
  EXPECT_EQ(LeftOver(), 0);
  std::vector<double> values;
  for (const Json& payload : program_.events().Payloads("voiceover://progress"))
    values.push_back(payload["value"]);
  // The events stop at the start of transcribing: a recording without speech never reports 1.0,
  // and one this short has no search for pauses.
  EXPECT_EQ(values, (std::vector<double>{0.04, 0.1}));
}

// The recording is measured while the service transcribes it, by one
// ffmpeg run, which is waited for as long as it delivers samples. A run that
// delivers nothing for the stall window, or reads too slowly for the
// recording's length, is killed; one that fails or crashes is logged with
// why; in each case the transcript times the narration alone.
TEST_F(TranscriptionTest, AMeasureThatStallsOrFailsHoldsNothingUp) {
  TempDir logs;
  LogConfig config;
  config.dir = logs.path();
  config.to_stdout = false;
  // The log is written to a folder of the test's own because the reason for giving up on the
  // measure is visible only there, not in the command's answer.
  ASSERT_TRUE(InstallLogger(std::move(config)).has_value());
  const TempDir bin;
  // Points the program at a folder in which each row puts its own script under the name ffmpeg.
  program_.app().companion_dir = bin.path();
  // The time a run may take is the stall window plus this share of the stated length. For the slow
  // row that is 2000 + 0.1 × 1000 = 2100 ms, hence the logged "after 2.", which leaves the last
  // digits open.
  program_.app().voice_measure_share = 0.1;
  const fs::path pid_file = bin.path() / "ffmpeg.pid";
  // How much of the log earlier rows have filled, so that a row cannot pass on a line logged by
  // another.
  std::size_t log_read = 0;
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    // The scripts end in "exec sleep" so that the sleeper takes over the shell's process id. A
    // plain sleep would be a child with another id, and the check on the pid file would not see it
    // left running.
    std::string ffmpeg;  // the script run in its place
    milliseconds stall;
    const char* logged;
  } rows[] = {
      {"never delivers", "exec sleep 600\n", milliseconds(300),
       "word alignment goes on without the recording's measure: it delivered no sound for 0.3 s"},
      {"stops delivering",
       "echo '  Duration: 00:10:00.00, start: 0.000000, bitrate: 32 kb/s' >&2\n"
       "head -c 16000 /dev/zero\nexec sleep 600\n", milliseconds(300),
       "word alignment goes on without the recording's measure: it delivered no sound for 0.3 s"},
      // A sample every 50 ms, of a recording said to last a second: far
      // slower than real time, never still for the window (long enough for
      // a loaded machine to start each `head`), stopped at the window and a
      // tenth of the second.
      {"delivers too slowly",
       "echo '  Duration: 00:00:01.00, start: 0.000000, bitrate: 32 kb/s' >&2\n"
       "while :; do head -c 2 /dev/zero; sleep 0.05; done\n",
       milliseconds(2000),
       "word alignment goes on without the recording's measure: it had read 0 s of the recording "
       "after 2."},
      {"crashes", "echo 'Input #0, wav' >&2\nkill -SEGV $$\n", milliseconds(300),
       "word alignment goes on without the recording's measure: ffmpeg was killed by signal 11: "
       "Input #0, wav"},
      {"fails", "echo 'Invalid data found when processing input' >&2\nexit 1\n",
       milliseconds(300),
       "word alignment goes on without the recording's measure: ffmpeg exit Some(1): Invalid data "
       "found when processing input"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    program_.app().voice_measure_stall = row.stall;
    // Rewrites the script and has it note its own process id first, so the pid file belongs to
    // this row's run even if the run is killed early.
    WriteFile(bin.path() / "ffmpeg",
              fmt::format("#!/bin/sh\necho $$ > '{}'\n{}", pid_file.string(), row.ffmpeg));
    ::chmod((bin.path() / "ffmpeg").c_str(), 0755);
    server_.Enqueue(FakeResponse::Text(
        200,
        R"({"text":"x","words":[{"word":"hello","start":0.5,"end":1},{"word":"world","start":1.2,"end":2.5}]})"));
    const auto began = std::chrono::steady_clock::now();
    const Result<Json> answer = program_.Invoke(
        "whisper_align",
        Json{{"req", {{"provider", "groq"}, {"audioPath", audio_.string()}, {"narration", "Hello world"}}}});
    // Far below the 600 s the scripts would sleep, so an answer in this time shows that the run
    // was not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(5));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    // The same words in every row, with the times the service gave: losing the measure changes
    // nothing in the answer here.
    EXPECT_EQ(WriteJsonCompact(*answer),
              R"({"words":[{"word":"Hello","startMs":500,"endMs":1000},{"word":"world","startMs":1200,"endMs":2500}]})");
    // What this row logged.
    const std::string log = testing::ReadFile(logs.path() / "Reelbinder.log").substr(log_read);
    log_read += log.size();
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    // No ffmpeg is left running.
    const pid_t pid = std::stoi(testing::ReadFile(pid_file));
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that was not
    // waited for would still exist, so this also shows that it was collected.
    EXPECT_NE(::kill(pid, 0), 0);
  }
  // The log folder goes out of scope as the test ends, so the logger has to let go of it first.
  UninstallLogger();
}

TEST(TranscriptionProgress, FourPartsPrintShortest) {
  std::vector<std::string> values;
  // The same sum as the progress of a recording in four parts. Exact arithmetic gives 0.7375 for
  // the last, but in doubles it lands just below, and the shortest text that reads back to that
  // double is 0.7374999999999999. Changing the order of the operations could change these digits.
  for (int k = 0; k < 4; ++k) values.push_back(FormatF64(0.1 + (0.85 * k) / 4));
  EXPECT_EQ(values, (std::vector<std::string>{"0.1", "0.3125", "0.525", "0.7374999999999999"}));
}

}  // namespace
}  // namespace rb
