/*
 * Checks that captions and subtitle cues split the same words into the same sentences for scripts
 * with their own full stops. Each row's words are given even timings and put into one captioned
 * scene. That scene goes through both the ASS caption builder and the SRT cue builder, and both
 * results are compared with one list of expected sentences.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "render/captions_ass.h"
#include "render/subtitles.h"
#include "support/shown_captions.h"

namespace rb {
namespace {

// Words given with their times (400 ms apart, no pause long enough to end a
// cue): a caption a sentence and the subtitle cues close at every script's
// full stop, and only there.
TEST(SentenceMarks, CaptionsAndCuesCloseAtEachScriptsFullStop) {
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> sentences;
  };
  // The first row closes twice at U+17D4 and once at U+17D5, so nine words give three sentences.
  // In the second, U+104A ends the fourth word without closing anything, and only U+104B on the
  // seventh word does, which leaves one sentence. Expected sentences join their words with single
  // spaces.
  const Row rows[] = {
      {"khmer khan and bariyoosan",
       {"\u1781\u17D2\u1789\u17BB\u17C6", "\u1791\u17C5", "\u1795\u17D2\u179F\u17B6\u179A\u17D4",
        "\u1790\u17D2\u1784\u17C3\u1793\u17C1\u17C7", "\u1798\u17C1\u1783", "\u179F\u17D2\u179A\u17A1\u17C7\u17D4",
        "\u1799\u17BE\u1784", "\u1789\u17C9\u17B6\u17C6", "\u1794\u17B6\u1799\u17D5"},
       {"\u1781\u17D2\u1789\u17BB\u17C6 \u1791\u17C5 \u1795\u17D2\u179F\u17B6\u179A\u17D4",
        "\u1790\u17D2\u1784\u17C3\u1793\u17C1\u17C7 \u1798\u17C1\u1783 \u179F\u17D2\u179A\u17A1\u17C7\u17D4",
        "\u1799\u17BE\u1784 \u1789\u17C9\u17B6\u17C6 \u1794\u17B6\u1799\u17D5"}},
      {"a burmese sentence with its little section inside",
       {"\u1000\u103B\u103D\u1014\u103A\u1010\u1031\u102C\u103A\u1010\u102D\u102F\u1037",
        "\u100A\u1014\u1031\u1015\u102D\u102F\u1004\u103A\u1038",
        "\u1015\u1004\u103A\u101C\u101A\u103A\u1000\u1019\u103A\u1038\u1001\u103C\u1031\u1000\u102D\u102F",
        "\u101E\u103D\u102C\u1038\u1019\u101A\u103A\u104A", "\u1015\u103C\u102E\u1038\u101B\u1004\u103A",
        "\u1015\u1004\u103A\u101C\u101A\u103A\u1005\u102C", "\u1005\u102C\u1038\u1019\u101A\u103A\u104B"},
       {"\u1000\u103B\u103D\u1014\u103A\u1010\u1031\u102C\u103A\u1010\u102D\u102F\u1037 "
        "\u100A\u1014\u1031\u1015\u102D\u102F\u1004\u103A\u1038 "
        "\u1015\u1004\u103A\u101C\u101A\u103A\u1000\u1019\u103A\u1038\u1001\u103C\u1031\u1000\u102D\u102F "
        "\u101E\u103D\u102C\u1038\u1019\u101A\u103A\u104A \u1015\u103C\u102E\u1038\u101B\u1004\u103A "
        "\u1015\u1004\u103A\u101C\u101A\u103A\u1005\u102C \u1005\u102C\u1038\u1019\u101A\u103A\u104B"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<WordTiming> words;
    for (const std::string& word : row.words) {
      // The size is read before the push, so word n starts at 400n: the first runs 0 to 350, the
      // second 400 to 750.
      const std::uint64_t start = 400 * words.size();
      words.push_back({word, start, start + 350});
    }
    // For nine words this passes 4100, which is 550 past the last word's end at 3550.
    const RenderRequest job = testing::CaptionedScene(words, 400 * words.size() + 500, 0);
    EXPECT_EQ(testing::CaptionTexts(build_captions_ass(job, nullptr)), row.sentences);
    // A cue's two lines, read as one.
    std::vector<std::string> cues;
    for (std::string cue : testing::CueTexts(build_srt_cues(job.scenes).text)) {
      // Only the first line break is replaced, so a cue of three lines would keep a break and fail
      // the comparison.
      if (const std::size_t at = cue.find("\r\n"); at != std::string::npos) cue.replace(at, 2, " ");
      cues.push_back(cue);
    }
    EXPECT_EQ(cues, row.sentences);
  }
}

}  // namespace
}  // namespace rb
