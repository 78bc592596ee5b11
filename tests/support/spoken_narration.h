// Narrations as a speaker says them, with when each word was truly said, and
// the transcripts a transcription service answers for them: one entry a
// word, some misheard as another word of the text, some left out, some
// followed by a filler nobody wrote. The alignment tests and the alignment
// benchmark judge answers against the true times, not against a transcript
// that agrees. Pure functions of their seed; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "narration/audio_tools.h"
#include "narration/word_alignment.h"
#include "render_model/scene.h"

namespace rb::testing {

// Of every word, the chance that the service hears another word of the text
// in its place, leaves it out, or adds an "uh" after it.
struct Mishearing {
  double misheard = 0;
  double dropped = 0;
  double filler = 0;
};

struct SpokenNarration {
  std::string narration;
  // One per white-space run of the narration, in order: its true times.
  std::vector<WordTiming> said;
  std::vector<WordTiming> transcript;
};

// Each spoken word (or filler) lasts `word_ms`, with `pause_ms` of silence
// after it.
struct Pace {
  std::uint64_t word_ms = 300;
  std::uint64_t pause_ms = 100;
};

// An English narration of `words` words in sentences of 6 to 18, drawn from
// common words with the seed, spoken at `pace`, and its transcript with the
// given mishearing. The transcript writes words lower-case and without the
// narration's punctuation, as services often do.
SpokenNarration SpeakEnglish(std::size_t words, std::uint32_t seed, Mishearing mishearing,
                             Pace pace = {});

// The transcript of exactly the words of `runs` (white-space runs, each a
// list of words spoken as one run: a Thai phrase is written without spaces),
// one entry a word, every word said at `pace`.
SpokenNarration SpeakRuns(const std::vector<std::vector<std::string>>& runs, Pace pace = {});

// How far each word's answer lies from when it was said: the larger of the
// distances of the starts and of the ends, in milliseconds.
std::vector<std::uint64_t> DistancesFromSaid(const std::vector<WordTiming>& said,
                                             const std::vector<WordTiming>& answer);

// A narration said aloud, as a recording of it: each sentence at a pace of
// its own (0.8 to 1.25 times the usual), a word lasting 40 ms and 50 ms a
// letter (as espeak-ng says English), 40 ms between words, 250 ms after a
// comma, 700 ms of silence between sentences, 500 ms before the first word
// and 3 s after the last. About 500 words last three minutes.
struct VoicedNarration {
  std::string narration;
  // One per word (white-space run): its true times.
  std::vector<WordTiming> said;
  // Each word as services write it: lower case, without punctuation.
  std::vector<std::string> plain;
  std::uint64_t length_ms = 0;
  // Music for this long before the first word and after the last.
  std::uint64_t music_around_ms = 0;
  // Music under the whole recording, this many dB under the voice.
  bool music_under = false;
  double music_under_db = 15;
};
VoicedNarration SayAloud(std::size_t words, std::uint32_t seed);

// The same narration with `music_ms` of music before its first word and
// after its last: every word `music_ms` later, the recording 2 x `music_ms`
// longer.
VoicedNarration WithMusicAround(VoicedNarration voiced, std::uint64_t music_ms);

// How loud the recording is: the voice peaking at `peak_db` below full
// scale, a steady noise `noise_below_db` under it (none when 0).
struct Level {
  double peak_db = -12;
  double noise_below_db = 0;
};

// The recording: 16-bit mono PCM at 8 kHz, a tone swaying in pitch while
// each word is said, a chord where music plays (at the voice's loudness
// around it, 15 dB under it beneath it) and silence elsewhere, with the
// noise of `level`.
std::vector<std::int16_t> Record(const VoicedNarration& voiced, Level level = {});
// The same as a WAV file.
void WriteRecording(const VoicedNarration& voiced, const std::filesystem::path& wav,
                    Level level = {});
// The recording's voice as the command finds it (SpeechFinder, by `model`):
// its length, its silences of at least `min_ms` and its music.
Voice VoiceFound(const VoicedNarration& voiced, Level level, std::uint64_t min_ms,
                 const FinderModel& model = {});

// The silences of the recording at least `min_ms` long, as a detector finds
// them: between sentences, before the first word and after the last, where
// no music plays.
std::vector<Pause> SilencesOf(const VoicedNarration& voiced, std::uint64_t min_ms);

// Transcripts of the recording, one entry a word at the time it was said:
// every word as written; or each word heard right with the chance
// `right_share` and otherwise as another word of the text.
std::vector<WordTiming> HeardWordForWord(const VoicedNarration& voiced);
std::vector<WordTiming> HeardAsOtherWords(const VoicedNarration& voiced, double right_share,
                                          std::uint32_t seed);

// The transcripts a service answers when it hears a recording badly, each
// with the words it is judged on and what an even spread answers for them:
// every word as written; other words at the words' times (nothing right);
// the same with a phrase of the last fifth answered at 4 s; one word in
// five right and the rest other words; 60 words in the middle not heard;
// the last fifth not heard; "Thank you for watching." answered in the
// silence after the voice with the last word misheard or not heard; 1% of
// the words misheard, 1% left out and 1% followed by an "uh".
enum class Hearing {
  kWordForWord,
  kNothingRight,
  kNothingRightButALatePhrase,
  kOneInFive,
  kSixtyUnheard,
  kLastFifthUnheard,
  kMadeUpEndingLastMisheard,
  kMadeUpEndingLastUnheard,
  kThreePercentWrong,
};
struct HeardBadly {
  Hearing hearing;
  std::string name;
  std::vector<WordTiming> transcript;
  std::size_t from = 0;  // the words judged: [from, to)
  std::size_t to = 0;
  // One per word: an even spread over the voice, and for words not heard,
  // over the gap they leave (up to the end of the voice for the last fifth).
  std::vector<WordTiming> even;
};
std::vector<HeardBadly> HearBadly(const VoicedNarration& voiced, std::uint32_t seed);

// The narration's words spread by their letters over [from_ms, to_ms], as a
// caption file that knows only where the voice begins and ends would place
// them: the baseline an alignment must never fall behind.
std::vector<WordTiming> EvenSpread(const std::string& narration, std::uint64_t from_ms,
                                   std::uint64_t to_ms);

// How far answers lie from when the words were said, over words [from, to).
struct Closeness {
  std::uint64_t median_start = 0;  // of the distances between starts
  std::uint64_t p95_start = 0;
  double within_400 = 0;       // share of words whose start and end are both within 400 ms
  double shorter_than_80 = 0;  // share of words answered shorter than 80 ms
};
Closeness Judge(const std::vector<WordTiming>& said, const std::vector<WordTiming>& answer,
                std::size_t from = 0, std::size_t to = static_cast<std::size_t>(-1));

// What an alignment of `heard` misses of its goal, in words; empty when it
// meets it. Against when the words were said and against the even spread:
// word for word, every word exactly its entry; nothing right (with or
// without a late phrase), the median and 95th-percentile distance of the
// starts within 1 s and 2 s of the even spread's and at most 2% of the
// words shorter than 80 ms; one word in five right, at least 85% of the
// words within 400 ms and at most 2% shorter than 80 ms; words not heard,
// within 0.5 s and 1 s of an even spread over the gap they leave; a
// made-up ending, the last word starting within 400 ms of when it was said
// and ending within 1 s of its end; 3% wrong, 99% within 400 ms. No word
// ends past the recording.
std::string Misses(const VoicedNarration& voiced, const HeardBadly& heard,
                   const std::vector<WordTiming>& answer);

// A narrator says `opening`, then `ad_lib_ms` off the script (the words of
// `ad_lib` over and over), then the closing sentence, heard as
// `closing_heard`: one entry a word, 300 ms long and 400 ms apart, from 1 s
// on, 700 ms between sentences, the recording 3 s longer than the closing.
struct SaidAfterAnAdLib {
  std::vector<WordTiming> transcript;
  // When each word of the opening and of the closing began.
  std::vector<std::uint64_t> said;
  std::size_t closing_from = 0;  // the closing's first entry
  // The recording: sound where words are said, pauses between sentences.
  Voice voiced;
};
SaidAfterAnAdLib SayAfterAnAdLib(const std::vector<std::string>& opening,
                                 const std::vector<std::string>& ad_lib, std::uint64_t ad_lib_ms,
                                 const std::vector<std::string>& closing_heard);

}  // namespace rb::testing
