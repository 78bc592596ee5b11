// Word alignment judged on real speech: a few recordings as users make them,
// the transcripts a real, weak recogniser heard in them, and when each word
// was truly said. The recording is measured by ffmpeg as whisper_align
// measures it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "narration/voice_measure.h"
#include "narration/word_alignment.h"
#include "support/real_speech.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

// Within this of when a word was said, at both ends, a caption reads with
// the voice.
constexpr std::uint64_t kCloseMs = 400;

// The share (%) of words placed within kCloseMs of when they were said.
double Within(const std::vector<WordTiming>& said, const std::vector<WordTiming>& got) {
  if (said.empty() || got.size() != said.size()) return 0;
  std::size_t close = 0;
  for (std::size_t w = 0; w < said.size(); ++w) {
    const auto off = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; };
    if (off(got[w].start_ms, said[w].start_ms) <= kCloseMs &&
        off(got[w].end_ms, said[w].end_ms) <= kCloseMs)
      ++close;
  }
  return 100.0 * static_cast<double>(close) / static_cast<double>(said.size());
}

// The narration's words spread by their letters over the transcript's span:
// what a captioner that trusts no hearing would answer.
std::vector<WordTiming> EvenSpread(const std::vector<NarrationWord>& words,
                                   const std::vector<WordTiming>& transcript) {
  std::uint64_t from = transcript.front().start_ms;
  std::uint64_t to = transcript.front().end_ms;
  std::uint64_t total = 0;
  for (const WordTiming& entry : transcript) {
    from = std::min(from, entry.start_ms);
    to = std::max(to, entry.end_ms);
  }
  for (const NarrationWord& word : words) total += std::max<std::uint64_t>(word.weight, 1);
  std::vector<WordTiming> out;
  std::uint64_t before = 0;
  for (const NarrationWord& word : words) {
    const std::uint64_t start = from + (to - from) * before / total;
    before += std::max<std::uint64_t>(word.weight, 1);
    out.push_back({word.text, start, from + (to - from) * before / total});
  }
  return out;
}

TEST(RealSpeech, TimedWithTheVoiceAtLeastAsWellAsBefore) {
  // The share each recording reached with the builds before (before the
  // recording was measured, and the release it replaces), and the share it
  // reaches now; neither may fall by more than 5 points. An even spread of
  // the words is held to as well.
  struct Floor {
    const char* name;
    double before;
    double now;
  };
  const Floor floors[] = {
      {"short_us_clean", 98.3, 100.0},
      {"short_us_music_around", 71.7, 95.0},
      {"short_us_quiet_30", 90.0, 100.0},
      // The ad-lib holds the narration's words by chance; the words before
      // it are held by the phrases heard in them ("toward the rock").
      {"short_us_ad_lib", 48.3, 80.0},
      // Pink noise 30 dB under the voice: the hearings of the first words
      // lie where the transcript's order puts them, not only the pace.
      {"short_gb_noise_30", 58.3, 100.0},
      // 20 s of music before the voice, which the recogniser filled with
      // words: the music is told from the voice by its held notes.
      {"short_gb_music_before", 48.3, 75.0},
      // A room's echo: the recogniser hears many phrases of common words
      // ("and the") where they were not said, which hold no word.
      {"medium_us_room_echo", 70.6, 84.6},
      // An organ held 5 dB under the voice's mean level, and one as loud as
      // it: the voice hardly stands out of it, and is a voice all the same.
      {"short_us_organ_5", 90.0, 86.7},
      {"short_gb_organ_5", 21.7, 91.7},
      {"medium_us_organ_0", 73.3, 92.0},
      // A fast voice (about 260 words a minute) the recogniser heard poorly
      // in stretches, writing "the" and "and" all through them: a word met
      // that often near anywhere places nothing over a word heard once
      // (84.1 while each counted as though met once).
      {"medium_us_fast_clean", 76.8, 96.8},
      // The finder's music test, each number moved in either direction,
      // loses one of these: a second synthesizer's voice under an organ as
      // loud as itself (63.3 with spectra as alike as 0.8 held for music), a
      // sung intro and outro (91.7 at 0.95, over a second, or with 90% of
      // the frames held asked), the slow voice under an organ 5 dB down
      // (63.3 with 70% asked) and under a piano (81.7 with 90%).
      {"short_festival_organ_0", 10.0, 98.3},
      {"medium_us_fast_sung_around", 86.7, 98.4},
      {"short_us_slow_organ_5", 51.7, 76.7},
      {"short_us_slow_piano_10", 61.7, 98.3},
      // Music that holds no note, told by its beat: drums under the voice
      // and 5 s either side of it (85.1 without), a sung intro and outro
      // (6.7 without). Under the drums the voice's pauses are what stands
      // out of their loop nowhere (63.3 for the slow voice while the drums
      // filled them, 94.5 for the fast one).
      {"medium_us_fast_drums_10", 86.4, 98.6},
      {"short_us_fast_sung_around", 66.7, 100.0},
      {"short_us_slow_drums_10", 88.3, 100.0},
      // Swung drums at 90 bpm, 14 dB under the voice's mean level: a beat
      // of 66.7 frames, whose strokes fall a frame early or late of one
      // another. Counted sharp, the onsets of the 5 s of drums before the
      // voice (the first faded in) never came again alike enough to be a
      // beat, and they and the drums after it were taken for the voice
      // (40.0).
      {"short_us_slow_drums90_14", 40.0, 100.0},
      // Shuffled drums at 75 bpm, 12 dB under: a kick and a snare a beat
      // apart sound unlike, and the two beats come again only after 1.6 s.
      // While the longest lag was 1.5 s no beat was found (5.0).
      {"short_gb_drums75_12", 5.0, 93.3},
      // Drums 10 dB under the voice, which the recogniser heard in single
      // words: "the optic and" for "the glass and", 1.5 s early. Placed
      // without the voice's pace, "the" there stood for its word across the
      // misheard one and drew the fourteen words before it early (68.3).
      {"short_gb_drums_10", 76.7, 88.3},
      // What the recogniser heard of another text: nothing places the words
      // but the pauses that end the narration's sentences (51.5 when they
      // were matched one by one, and not past the 32nd).
      {"fivehundred_us_other_text", 48.3, 96.6},
  };
  EXPECT_EQ(testing::RealSpeechNames().size(), std::size(floors));
  testing::TestProgram program;
  testing::TempDir folder;
  for (const Floor& floor : floors) {
    SCOPED_TRACE(floor.name);
    const Result<testing::RealSpeech> speech = testing::LoadRealSpeech(floor.name);
    ASSERT_TRUE(speech) << speech.error().message;
    const std::filesystem::path recording = folder / (std::string(floor.name) + ".wav");
    const Result<void> made = testing::MakeRecording(*speech, recording);
    ASSERT_TRUE(made) << made.error().message;
    // As whisper_align measures it: pauses of a quarter of a second.
    const Result<Voice> voice = measure_voice(program.app(), recording, 250, CancelToken{});
    ASSERT_TRUE(voice) << voice.error().message;
    const std::vector<NarrationWord> words = narration_words(speech->narration);
    const double share = Within(speech->said, snap_words(words, speech->transcript, *voice));
    const double even = Within(speech->said, EvenSpread(words, speech->transcript));
    // Never more than 5 points below what it reaches now, the builds
    // before or an even spread.
    EXPECT_GE(share, floor.now - 5);
    EXPECT_GE(share, floor.before - 5);
    EXPECT_GE(share, even - 5);
  }
}

}  // namespace
}  // namespace rb
