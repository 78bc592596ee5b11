/*
 * Checks how the timed words of scenes become SRT subtitle text and how the render_subtitles
 * command puts that text on disk. The plain tests build scenes with ImageScene and Laid, pass them
 * to build_srt, and compare either the cue texts that CueTexts cuts out or the whole output
 * rebuilt with Cue. The fixture tests send the same kind of scenes as JSON through a TestProgram
 * and look at the answer and at what is left in a temporary folder. Cue texts alone say nothing
 * about times, so numbering, offsets and end times are pinned only where Cue is used.
 */
#include "render/subtitles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"
#include "render/caption_style.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::ReadFile;
using rb::testing::TempDir;
using rb::testing::WriteFile;

// Word times count from the start of their own scene, so duration_ms matters even for a scene
// without words: it moves every later scene along.
RenderScene ImageScene(std::uint64_t duration_ms, std::vector<WordTiming> words) {
  RenderScene scene;
  scene.visual_kind = "image";
  scene.duration_ms = duration_ms;
  scene.words = std::move(words);
  return scene;
}

// One SRT block: number, time line, text, then an empty line, with CRLF throughout. The trailing
// empty line is part of the block, so expected files are made by plain concatenation.
std::string Cue(int n, const char* start, const char* end, const std::string& text) {
  return std::to_string(n) + "\r\n" + start + " --> " + end + "\r\n" + text + "\r\n\r\n";
}

// Words laid end to end, `each_ms` long.
std::vector<WordTiming> Laid(const std::vector<std::string>& texts, std::uint64_t from = 0,
                            std::uint64_t each_ms = 100) {
  std::vector<WordTiming> words;
  for (const std::string& text : texts) {
    // Each word starts exactly where the last one ended, so no pause can cut a cue and a test sees
    // only the length, sentence or span rules.
    words.push_back({text, from, from + each_ms});
    from += each_ms;
  }
  return words;
}

// The text of every cue, in order.
std::vector<std::string> CueTexts(const std::string& srt) {
  std::vector<std::string> texts;
  std::size_t at = 0;
  // Skips the number line and the time line, then takes everything up to the empty line. A single
  // CRLF inside the text is kept, which lets the rows check line breaks. This relies on each cue
  // ending in an empty line, the last one too; without it the search for the end finds nothing and
  // the position is meaningless.
  while (at < srt.size()) {
    const std::size_t times = srt.find("\r\n", at) + 2;
    const std::size_t text = srt.find("\r\n", times) + 2;
    const std::size_t end = srt.find("\r\n\r\n", text);
    texts.push_back(srt.substr(text, end - text));
    at = end + 4;
  }
  return texts;
}

TEST(SubtitlesTest, Timestamps) {
  EXPECT_EQ(srt_timestamp(0), "00:00:00,000");
  // 3,723,004 ms is 1 h (3,600,000) + 2 min (120,000) + 3 s (3,000) + 4 ms. The next two values
  // show that hours neither wrap nor get clipped at two digits.
  EXPECT_EQ(srt_timestamp(3'723'004), "01:02:03,004");
  EXPECT_EQ(srt_timestamp(360'000'000), "100:00:00,000");
  EXPECT_EQ(srt_timestamp(363'599'999), "100:59:59,999");
}

TEST(SubtitlesTest, EndsSentence) {
  // Quotes and brackets that close after the stop are looked through, so the stop need not be the
  // last character of the word.
  for (const char* word : {"late.", "late!", "why?", "late.\")", "why?\xE2\x80\x9D",
                           "end.\xE2\x80\x99'", "\xD8\x9F", "\xDB\x94", "so\xE2\x80\xA6",
                           "好。", "吗？", "好！"}) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(ends_sentence(word));
  }
  // Closing marks alone do not end a sentence: "(late)" has no stop under its bracket, and a lone
  // quote has nothing under it. Commas, wide ones included, do not count, nor does a stop with a
  // letter after it.
  for (const char* word : {"late", "late,", "(late)", ".x", "", "\"", "好，", "好、"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(ends_sentence(word));
  }
}

// Each row isolates one rule for cutting, merging or breaking lines. A lone word joins the cue
// before it, not the one after: "Okay" joins "came in late" despite an 800 ms pause, but not
// "late.", and an opening "Well" stays alone because no cue comes before it.
TEST(SubtitlesTest, Cues) {
  struct Row {
    const char* name;
    std::vector<RenderScene> scenes;
    std::vector<std::string> texts;
  };
  // Fifteen characters with a clause mark at the end. With "bbbb" and 22 c's the cue has 43
  // characters and needs two lines. Breaking after the comma gives 15 against 27, a difference of
  // 12, less 12 for the mark, so 0; breaking after "bbbb" gives 20 against 22, so 2, and the comma
  // wins. With "bbbbb" and 21 c's the second break gives 21 against 21, also 0, and the earlier
  // one is kept.
  const std::string a15 = std::string(14, 'a') + ",";
  // Eight of these words with seven spaces make 79 characters; a ninth would make 89, past the
  // limit of 80. Seven of them and a ten-letter word make exactly 80, which still fits.
  const std::string nine = "abcdefghi";
  // Each of these characters takes two columns and joins its neighbour without a space. Ninety of
  // them are 180 columns, cut into 40, 40 and 10 characters. The wide comma takes two columns as
  // well: 16 characters and a comma are 34 columns and close the cue, 13 and a comma are 28 and do
  // not.
  const auto han = [](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "天";
    return out;
  };
  // The pause is measured from the end of one word to the start of the next: 300 to 1200 is 900 ms
  // and cuts, 300 to 800 is 500 and does not, 300 to 1000 is 700 and already cuts.
  const Row rows[] = {
      {"a 900 ms pause cuts", {ImageScene(9000, {{"Well", 0, 300}, {"then", 1200, 1400},
                                            {"you", 1450, 1600}, {"go", 1650, 1900}})},
       {"Well", "then you go"}},
      {"a 500 ms pause does not", {ImageScene(9000, {{"Well", 0, 300}, {"then", 800, 1000},
                                                {"you", 1050, 1200}, {"go", 1250, 1400}})},
       {"Well then you go"}},
      {"700 ms exactly cuts", {ImageScene(9000, {{"one", 0, 300}, {"two", 1000, 1100},
                                            {"three", 1100, 1200}, {"four", 1200, 1300}})},
       {"one", "two three four"}},
      {"cut before passing 80 characters",
       {ImageScene(9000, Laid({nine, nine, nine, nine, nine, nine, nine, nine, nine, nine}))},
       {nine + " " + nine + " " + nine + " " + nine + "\r\n" + nine + " " + nine + " " + nine +
            " " + nine,
        nine + " " + nine}},
      {"80 characters exactly stay",
       {ImageScene(9000, Laid({nine, nine, nine, nine, nine, nine, nine, "abcdefghij", "x", "y"}))},
       {nine + " " + nine + " " + nine + " " + nine + "\r\n" + nine + " " + nine + " " + nine +
            " abcdefghij",
        "x y"}},
      {"a blank word is dropped", {ImageScene(9000, {{" ", 0, 100}, {" a ", 100, 200}})}, {"a"}},
      {"a lone word joins a cue without a sentence end",
       {ImageScene(9000, {{"came", 0, 200}, {"in", 200, 400}, {"late", 400, 600}, {"Okay", 1400, 1800}})},
       {"came in late Okay"}},
      {"after a sentence end it stays alone",
       {ImageScene(9000, {{"came", 0, 200}, {"in", 200, 400}, {"late.", 400, 600}, {"Okay", 1400, 1800}})},
       {"came in late.", "Okay"}},
      {"merged cues are looked at again",
       {ImageScene(9000, {{"a", 0, 100}, {"b", 100, 200}, {"c", 1000, 1100}, {"d", 2000, 2100}})},
       {"a b c d"}},
      {"a two-word cue keeps its words",
       {ImageScene(20000, {{"a", 0, 100}, {"b", 100, 200}, {"c", 5000, 9000}})}, {"a b", "c"}},
      {"the clause mark takes 12 off the imbalance",
       {ImageScene(9000, Laid({a15, "bbbb", std::string(22, 'c')}))},
       {a15 + "\r\nbbbb " + std::string(22, 'c')}},
      {"without it the later split wins",
       {ImageScene(9000, Laid({std::string(15, 'a'), "bbbb", std::string(22, 'c')}))},
       {std::string(15, 'a') + " bbbb\r\n" + std::string(22, 'c')}},
      {"ties keep the earliest split",
       {ImageScene(9000, Laid({a15, "bbbbb", std::string(21, 'c')}))},
       {a15 + "\r\nbbbbb " + std::string(21, 'c')}},
      {"42 characters stay on one line",
       {ImageScene(9000, Laid({std::string(15, 'a'), "bbbb", std::string(21, 'c')}))},
       {std::string(15, 'a') + " bbbb " + std::string(21, 'c')}},
      {"a single long word stays one line",
       {ImageScene(9000, Laid({std::string(60, 'x')}))}, {std::string(60, 'x')}},
      {"right to left marks each line",
       {ImageScene(9000, Laid({"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D."}))},
       {"\xE2\x80\x8F\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D."}},
      {"han words side by side, a sentence each",
       {ImageScene(9000, Laid({"今", "天", "好。", "你", "呢？", "Python", "很", "好"}))},
       {"今天好。", "你呢？", "Python 很好"}},
      {"han lengths count no spaces, and two columns a character",
       {ImageScene(9000, Laid(std::vector<std::string>(90, "天"), 0, 50))},
       {han(20) + "\r\n" + han(20), han(20) + "\r\n" + han(20), han(10)}},
      {"21 han characters fill a line of 42 columns",
       {ImageScene(9000, Laid(std::vector<std::string>(21, "天")))}, {han(21)}},
      {"22 take two lines",
       {ImageScene(9000, Laid(std::vector<std::string>(22, "天")))}, {han(11) + "\r\n" + han(11)}},
      {"hangul counts two a character as well",
       {ImageScene(9000, Laid({"안녕하세요", "안녕하세요", "안녕하세요", "안녕하세요"}))},
       {"안녕하세요 안녕하세요\r\n안녕하세요 안녕하세요"}},
      {"sentences closed inside quotes end their cues",
       {ImageScene(9000, Laid({"He", "said", "\"stop.\"", "Then", "she", "left.", "C'est", "la",
                               "fin\u00a0!\u00a0»", "Voilà", "tout."}))},
       {"He said \"stop.\"", "Then she left.", "C'est la fin\u00a0!\u00a0»", "Voilà tout."}},
      {"thai words keep the space between them",
       {ImageScene(9000, Laid({"สวัสดีครับ", "วันนี้อากาศดีมาก"}))},
       {"สวัสดีครับ วันนี้อากาศดีมาก"}},
      {"hindi sentences end at the danda and the question mark",
       {ImageScene(9000, Laid({"मैं", "घर", "आया।", "तुम",
                               "कहाँ", "हो?", "मुझे",
                               "पता", "नहीं।", "चलो",
                               "चलें॥"}))},
       {"मैं घर आया।", "तुम कहाँ हो?",
        "मुझे पता नहीं।",
        "चलो चलें॥"}},
      {"burmese, amharic and armenian full stops",
       {ImageScene(9000, Laid({"ကျွန်တော်", "သွားမယ်။",
                               "ሰላም", "ነው።", "Բարև",
                               "Ձեզ։"}))},
       {"ကျွန်တော် သွားမယ်။",
        "ሰላም ነው።", "Բարև Ձեզ։"}},
      {"sentences closed inside double angle brackets and single guillemets",
       {ImageScene(9000, Laid({"《活着。》", "你", "呢？", "我", "很",
                               "好。", "‹\u00a0Non.\u00a0›", "Puis", "la", "suite."}))},
       {"《活着。》", "你呢？", "我很好。",
        "‹\u00a0Non.\u00a0›", "Puis la suite."}},
      {"a chinese cue past 30 columns closes at the wide comma",
       {ImageScene(9000, Laid({han(15), "天，", "好", "好。"}))},
       {han(16) + "，", "好好。"}},
      {"and at the ideographic comma",
       {ImageScene(9000, Laid({han(15), "天、", "好", "好。"}))},
       {han(16) + "、", "好好。"}},
      {"not before 30 columns",
       {ImageScene(9000, Laid({han(12), "天，", "好", "好。"}))},
       {han(13) + "，好好。"}},
      {"more Latin letters get no mark",
       {ImageScene(9000, Laid({"\xD7\xA9\xD7\x9C", "hello"}))}, {"\xD7\xA9\xD7\x9C hello"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CueTexts(build_srt(row.scenes)), row.texts);
  }
}

// Thai vowel and tone marks sit on their letters and take no column: a cue
// cut at 80 columns holds 70 letters and more, the marks not counted.
TEST(SubtitlesTest, ThaiCuesCountTheirLettersNotTheirMarks) {
  // Five phrases hold 12+17+12+17+12 = 70 letters and, with four spaces, 74 columns; a sixth would
  // make 92. Were the marks counted, four phrases would take 75 columns and the fifth would not
  // fit, leaving 58 letters and failing the check below.
  std::vector<std::string> words;
  // Phrases of 12 and 17 letters, with 4 and 3 marks on them.
  for (int i = 0; i < 20; ++i) {
    words.push_back(i % 2 == 0 ? "วันนี้อากาศดีมาก" : "เราจะไปเที่ยวทะเลกัน");
  }
  const std::vector<std::string> cues = CueTexts(build_srt({ImageScene(9000, Laid(words, 0, 50))}));
  // A second cue proves that the first was closed by the width limit and not by running out of
  // words. All twenty phrases last one second together, so time does not cut them.
  ASSERT_GE(cues.size(), 2u);
  std::size_t letters = 0;
  for (std::size_t i = 0; i < cues[0].size();) {
    // NextChar moves i forward, which is why the loop header has no step.
    const char32_t c = NextChar(cues[0], i);
    letters += c != U' ' && c != U'\r' && c != U'\n' && !TakesNoRoom(c) ? 1 : 0;
  }
  EXPECT_GE(letters, 70u);
  EXPECT_LE(CountColumns(cues[0]), 80u + 2);  // the line break counts as two
}

TEST(SubtitlesTest, LoneWordTakesTheLastWordWhenTooLate) {
  // w0..w5 fill 6 s; w6 ends 7501 ms after w0 starts: no merge, and the
  // six-word cue hands w5 over.
  std::vector<WordTiming> words = Laid({"w0", "w1", "w2", "w3", "w4", "w5"}, 0, 1000);
  words.push_back({"w6", 6000, 7501});
  EXPECT_EQ(CueTexts(build_srt({ImageScene(9000, words)})),
            (std::vector<std::string>{"w0 w1 w2 w3 w4", "w5 w6"}));
  // One millisecond less and the merge is allowed: a merged cue may span 7500 ms, more than the 6
  // s at which w6 was first split off.
  words.back().end_ms = 7500;
  EXPECT_EQ(CueTexts(build_srt({ImageScene(9000, words)})),
            (std::vector<std::string>{"w0 w1 w2 w3 w4 w5 w6"}));
}

TEST(SubtitlesTest, SpansOfSixSeconds) {
  // c would stretch the cue to 9 s: it starts a cue of its own, too late to
  // merge back, and a two-word cue keeps both its words.
  EXPECT_EQ(CueTexts(build_srt({ImageScene(20000, Laid({"a", "b", "c"}, 0, 3000))})),
            (std::vector<std::string>{"a b", "c"}));
  // 6 s exactly stay one cue.
  EXPECT_EQ(CueTexts(build_srt({ImageScene(20000, Laid({"a", "b"}, 0, 3000))})),
            (std::vector<std::string>{"a b"}));
}

TEST(SubtitlesTest, WholeFileAndTimes) {
  // The empty scene yields no cue but shifts the word by 2000 ms. The word lasts 500 ms, yet its
  // cue is held for a full second, 2100 to 3100.
  EXPECT_EQ(build_srt({ImageScene(2000, {}), ImageScene(2000, {{"word", 100, 600}})}),
            Cue(1, "00:00:02,100", "00:00:03,100", "word"));
  // The end stops 40 ms before the next cue, and never before its own start.
  EXPECT_EQ(build_srt({ImageScene(9000, {{"a.", 0, 3000}, {"b", 2000, 2500}})}),
            Cue(1, "00:00:00,000", "00:00:01,960", "a.") +
                Cue(2, "00:00:02,000", "00:00:03,000", "b"));
  // Here b starts at 10 ms, so stopping 40 ms earlier would fall below zero; the first cue keeps 1
  // ms instead. The full stop in "a." keeps b from being merged into it.
  EXPECT_EQ(build_srt({ImageScene(9000, {{"a.", 0, 3000}, {"b", 10, 500}})}),
            Cue(1, "00:00:00,000", "00:00:00,001", "a.") +
                Cue(2, "00:00:00,010", "00:00:01,010", "b"));
  EXPECT_EQ(build_srt({ImageScene(3'723'004, {}), ImageScene(5000, {{"late", 0, 2000}})}),
            Cue(1, "01:02:03,004", "01:02:05,004", "late"));
  // With no cue to write the result is an empty string, whether the words are blank or there are
  // no scenes at all.
  EXPECT_EQ(build_srt({ImageScene(1000, {{" ", 0, 100}}), ImageScene(1000, {})}), "");
  EXPECT_EQ(build_srt({}), "");
}

class RenderSubtitlesTest : public ::testing::Test {
 protected:
  // Goes through the command by name with JSON arguments, so argument parsing and error text are
  // tested along with the file itself.
  Result<Json> Export(const fs::path& path, Json scenes) {
    return program_.Invoke("render_subtitles",
                           Json{{"scenes", std::move(scenes)}, {"path", path.string()}});
  }
  // The first cue ends at 900 ms and is stretched to 1000; the second starts at 2000 + 100 because
  // its scene follows a 2000 ms one.
  static Json Scenes() {
    return Json::parse(R"([
      {"visualKind": "image", "durationMs": 2000,
       "words": [{"word": "Hello", "startMs": 0, "endMs": 400},
                 {"word": "there.", "startMs": 450, "endMs": 900}]},
      {"visualKind": "image", "durationMs": 2000,
       "words": [{"word": "\u05e9\u05dc\u05d5\u05dd", "startMs": 100, "endMs": 600}]}])");
  }
  // Directory order is unspecified, so comparing this list directly works only while at most one
  // name is expected.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The test framework builds a new fixture for each test, so the folder starts empty and Names
  // shows just what that test left there.
  TempDir dir_;
  rb::testing::TestProgram program_;
};

TEST_F(RenderSubtitlesTest, WritesTheFile) {
  const fs::path path = dir_ / "video.srt";
  // Longer than the new text, so an overwrite that failed to shorten the file would leave a tail
  // and break the exact comparison.
  WriteFile(path, "an older file that is longer than the new one will be, surely");
  const auto answer = Export(path, Scenes());
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // The answer is the number of cues written, not of words or scenes.
  EXPECT_EQ(*answer, Json(2));
  EXPECT_EQ(ReadFile(path),
            Cue(1, "00:00:00,000", "00:00:01,000", "Hello there.") +
                Cue(2, "00:00:02,100", "00:00:03,100",
                    "\xE2\x80\x8F\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"));
  EXPECT_EQ(Names(), std::vector<std::string>{"video.srt"});
}

TEST_F(RenderSubtitlesTest, BlankWordsWriteNothing) {
  const fs::path path = dir_ / "video.srt";
  const auto answer = Export(path, Json::parse(R"([{"visualKind": "image", "durationMs": 1000,
      "words": [{"word": "  ", "startMs": 0, "endMs": 100}]}])"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, Json(0));
  // Zero cues is a success, but no empty file is created for it.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(RenderSubtitlesTest, MissingFolder) {
  const auto answer = Export(dir_ / "missing" / "video.srt", Scenes());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message,
            "could not write the subtitles: No such file or directory (os error 2)");
  // The missing parent folder is not created on the way to the error.
  EXPECT_TRUE(Names().empty());
}

TEST_F(RenderSubtitlesTest, FailedExportKeepsTheOldFile) {
  // A folder where the file should be: the rename fails, the folder stays,
  // and no temporary file is left beside it.
  const fs::path path = dir_ / "video.srt";
  // The inner folder makes the target non-empty and serves as a witness that its content survived.
  fs::create_directories(path / "inside");
  const auto answer = Export(path, Scenes());
  ASSERT_FALSE(answer.has_value());
  // Only the prefix is compared; the system's reason after it is left open.
  EXPECT_TRUE(answer.error().message.starts_with("could not write the subtitles: "))
      << answer.error().message;
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  EXPECT_EQ(Names(), std::vector<std::string>{"video.srt"});
}

}  // namespace
}  // namespace rb
