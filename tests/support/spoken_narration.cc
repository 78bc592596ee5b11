/*
 * Makes narrations whose word times are known, recordings of them and transcripts with chosen
 * faults, then measures an alignment's answer against the true times. SpeakEnglish and SpeakRuns
 * give a text with its transcript; SayAloud gives a VoicedNarration, which Record turns into
 * samples and HearBadly into flawed transcripts that Misses judges answers by. Randomness comes
 * from seeded generators, and the order of the draws is part of the result: an added or moved draw
 * changes what follows for the same seed.
 */
#include "support/spoken_narration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <random>
#include <string_view>
#include <utility>

#include "narration/speech_finder.h"
#include "narration/word_alignment.h"

namespace rb::testing {
namespace {

// Common words, short and long, many of them sharing letters and endings, as
// a narration's words do.
constexpr std::string_view kWords[] = {
    "the",       "a",         "an",         "and",        "or",         "but",       "so",
    "of",        "to",        "in",         "on",         "at",         "for",       "with",
    "from",      "by",        "about",      "into",       "over",       "after",     "before",
    "under",     "between",   "through",    "during",     "without",    "again",     "it",
    "is",        "was",       "are",        "were",       "be",         "been",      "being",
    "have",      "has",       "had",        "do",         "did",        "does",      "done",
    "i",         "you",       "he",         "she",        "we",         "they",      "me",
    "him",       "her",       "us",         "them",       "my",         "your",      "his",
    "our",       "their",     "this",       "that",       "these",      "those",     "there",
    "here",      "where",     "when",       "why",        "how",        "what",      "which",
    "who",       "not",       "no",         "yes",        "all",        "some",      "any",
    "each",      "every",     "many",       "much",       "more",       "most",      "few",
    "less",      "one",       "two",        "three",      "four",       "five",      "ten",
    "hundred",   "thousand",  "first",      "second",     "last",       "next",      "time",
    "year",      "day",       "week",       "month",      "morning",    "evening",   "night",
    "today",     "tomorrow",  "yesterday",  "people",     "person",     "man",       "woman",
    "child",     "children",  "family",     "friend",     "friends",    "teacher",   "city",
    "town",      "village",   "country",    "world",      "river",      "mountain",  "forest",
    "ocean",     "island",    "road",       "house",      "home",       "school",    "office",
    "market",    "station",   "train",      "car",        "bus",        "ship",      "plane",
    "water",     "fire",      "earth",      "air",        "light",      "dark",      "sun",
    "moon",      "star",      "stars",      "rain",       "snow",       "wind",      "good",
    "bad",       "new",       "old",        "big",        "small",      "long",      "short",
    "high",      "low",       "great",      "little",     "young",      "fast",      "slow",
    "early",     "late",      "hard",       "easy",       "strong",     "weak",      "rich",
    "poor",      "happy",     "sad",        "go",         "went",       "come",      "came",
    "see",       "saw",       "know",       "knew",       "think",      "thought",   "take",
    "took",      "make",      "made",       "find",       "found",      "give",      "gave",
    "tell",      "told",      "ask",        "asked",      "work",       "worked",    "call",
    "called",    "try",       "tried",      "keep",       "kept",       "leave",     "left",
    "begin",     "began",     "feel",       "felt",       "bring",      "brought",   "watch",
    "watching",  "watched",   "learn",      "learning",   "build",      "building",  "built",
    "history",   "science",   "music",      "story",      "stories",    "question",  "answer",
    "problem",   "idea",      "ideas",      "government", "company",    "business",  "money",
    "market",    "energy",    "power",      "system",     "computer",   "internet",  "phone",
    "video",     "picture",   "language",   "languages",  "experience", "important", "interesting",
    "beautiful", "different", "difficult",  "possible",   "actually",   "probably",  "finally",
    "suddenly",  "together",  "everything", "something",  "nothing",    "anything",  "everyone",
    "someone",   "remember",  "understand", "discover",   "discovered", "explore",   "explored",
    "travel",    "travelled",
};

std::string Capitalised(std::string_view word) {
  std::string out(word);
  // The cast matters: toupper is undefined for a negative char.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Writes words into sentences of 6 to 18, a fifth of them questions, with a
// comma after 8% of the other words, drawing from the generator's `random`.
class Sentences {
 public:
  enum class After { kNothing, kComma, kStop };

  explicit Sentences(std::mt19937& random) : random_(random), until_stop_(length_(random)) {}

  struct Written {
    std::string text;
    After after = After::kNothing;
  };

  // `plain` as written in its place (`last`: the narration's last word),
  // and what follows it.
  Written Write(std::string_view plain, bool last) {
    Written out{starts_sentence_ ? Capitalised(plain) : std::string(plain)};
    // From here the flag speaks of the next word. With 6 drawn the count runs 5, 4, 3, 2, 1, 0, so
    // the sixth word gets the mark; the narration's last word gets one whatever the count.
    starts_sentence_ = --until_stop_ <= 0 || last;
    if (starts_sentence_) {
      out.text += chance_(random_) < 0.2 ? "?" : ".";
      until_stop_ = length_(random_);
      out.after = After::kStop;
    } else if (chance_(random_) < 0.08) {
      out.text += ",";
      out.after = After::kComma;
    }
    return out;
  }

 private:
  std::mt19937& random_;
  std::uniform_int_distribution<int> length_{6, 18};
  std::uniform_real_distribution<double> chance_{0, 1};
  // Must stay declared after length_: members are initialised in this order, and the constructor
  // draws this one from length_.
  int until_stop_;
  bool starts_sentence_ = true;
};

}  // namespace

// Draws the words first and speaks them afterwards, so that a misheard word can be swapped for one
// from anywhere in the narration. The narration and said carry the written form with capitals and
// marks, the transcript the plain one.
SpokenNarration SpeakEnglish(std::size_t words, std::uint32_t seed, Mishearing mishearing,
                             Pace pace) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::uniform_real_distribution<double> chance(0, 1);

  std::vector<std::string_view> plain;
  plain.reserve(words);
  for (std::size_t w = 0; w < words; ++w) plain.push_back(kWords[pick(random)]);

  SpokenNarration made;
  std::uint64_t at = 0;
  // Moves the shared clock on by a word and a pause: with 300 and 100 ms the first word is at
  // 0-300 and the second starts at 400.
  const auto say = [&](std::string_view word) {
    const WordTiming timed{std::string(word), at, at + pace.word_ms};
    at += pace.word_ms + pace.pause_ms;
    return timed;
  };
  // For 0 words the upper bound wraps round, but the loop doesn't run and nothing is drawn from
  // it.
  std::uniform_int_distribution<std::size_t> anywhere(0, words - 1);
  Sentences sentences(random);
  for (std::size_t w = 0; w < words; ++w) {
    const std::string written = sentences.Write(plain[w], w + 1 == words).text;
    if (!made.narration.empty()) made.narration += ' ';
    made.narration += written;

    WordTiming said = say(written);
    // One roll decides between three outcomes, so the shares must not add up to more than 1. With
    // misheard 0.1 and dropped 0.05, a roll below 0.1 swaps the word, one from 0.1 up to 0.15
    // leaves it out, and the rest keep it.
    const double roll = chance(random);
    if (roll < mishearing.misheard) {
      // Redraws until the word differs from the one said, so plain must hold two different words
      // whenever misheard is above 0.
      std::string_view other = plain[anywhere(random)];
      while (other == plain[w]) other = plain[anywhere(random)];
      made.transcript.push_back({std::string(other), said.start_ms, said.end_ms});
    } else if (roll >= mishearing.misheard + mishearing.dropped) {
      made.transcript.push_back({std::string(plain[w]), said.start_ms, said.end_ms});
    }
    made.said.push_back(std::move(said));
    // A filler goes through say and so takes time, pushing later words back, but it enters neither
    // the narration nor said.
    if (chance(random) < mishearing.filler) made.transcript.push_back(say("uh"));
  }
  return made;
}

// Each inner list becomes one white-space run of the narration while the transcript hears its
// parts as separate words. With 300 ms words and 100 ms pauses, {"twenty-", "five"} is heard at
// 0-300 and 400-700 and said as "twenty-five" at 0-700. A run needs at least one part.
SpokenNarration SpeakRuns(const std::vector<std::vector<std::string>>& runs, Pace pace) {
  SpokenNarration made;
  std::uint64_t at = 0;
  for (const std::vector<std::string>& run : runs) {
    std::string written;
    const std::uint64_t start = at;
    for (const std::string& word : run) {
      written += word;
      made.transcript.push_back({word, at, at + pace.word_ms});
      at += pace.word_ms + pace.pause_ms;
    }
    if (!made.narration.empty()) made.narration += ' ';
    made.narration += written;
    // The clock already stands past the pause after the last part, so that pause is taken off
    // again.
    made.said.push_back({written, start, at - pace.pause_ms});
  }
  return made;
}

// Gives the worse of the start and end errors for a word: said at 1000-1300 and answered at
// 1050-1200 gives 100. Stops at the shorter list, so a caller that cares about missing words must
// compare the sizes itself.
std::vector<std::uint64_t> DistancesFromSaid(const std::vector<WordTiming>& said,
                                             const std::vector<WordTiming>& answer) {
  // Subtracts the smaller from the larger, since an unsigned difference would wrap.
  const auto apart = [](std::uint64_t x, std::uint64_t y) { return x > y ? x - y : y - x; };
  std::vector<std::uint64_t> out;
  for (std::size_t w = 0; w < std::min(said.size(), answer.size()); ++w) {
    out.push_back(std::max(apart(said[w].start_ms, answer[w].start_ms),
                           apart(said[w].end_ms, answer[w].end_ms)));
  }
  return out;
}

// Lays words out in time as a speaker would: longer words take longer, and a new pace is drawn for
// each sentence. The entries of said and plain match by index, which the transcript makers below
// rely on.
VoicedNarration SayAloud(std::size_t words, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::uniform_real_distribution<double> pace_of(0.8, 1.25);

  VoicedNarration made;
  std::uint64_t at = 500;
  Sentences sentences(random);
  double pace = pace_of(random);
  for (std::size_t w = 0; w < words; ++w) {
    const std::string_view plain = kWords[pick(random)];
    const auto [written, ends] = sentences.Write(plain, w + 1 == words);
    // True when this word closes a sentence, so the next one starts another. That pause is a fixed
    // 700 ms; the 250 ms after a comma and the 40 ms between other words stretch with the pace.
    const bool starts_sentence = ends == Sentences::After::kStop;
    const auto after = static_cast<std::uint64_t>(
        starts_sentence ? 700 : std::lround((ends == Sentences::After::kComma ? 250 : 40) * pace));
    if (!made.narration.empty()) made.narration += ' ';
    made.narration += written;
    // At pace 1 a word of five letters lasts 40 + 5 * 50 = 290 ms.
    const auto length = static_cast<std::uint64_t>(
        std::lround(pace * (40.0 + 50.0 * static_cast<double>(plain.size()))));
    made.said.push_back({written, at, at + length});
    made.plain.emplace_back(plain);
    at += length + after;
    if (starts_sentence) pace = pace_of(random);
  }
  // A whole number of 10 ms, as ffmpeg tells a recording's length.
  made.length_ms = ((made.said.empty() ? 3500 : made.said.back().end_ms + 3000) + 9) / 10 * 10;
  return made;
}

// Moves the words back by the opening music and lengthens the recording by both stretches. It adds
// to what is there, so calls with 2000 and then 1000 ms leave 3000 ms on either side.
VoicedNarration WithMusicAround(VoicedNarration voiced, std::uint64_t music_ms) {
  for (WordTiming& word : voiced.said) {
    word.start_ms += music_ms;
    word.end_ms += music_ms;
  }
  voiced.length_ms += 2 * music_ms;
  voiced.music_around_ms += music_ms;
  return voiced;
}

// Mixes in doubles with the voice's tone at amplitude 1, then scales to the wanted peak, adds
// noise and rounds to 16 bits. The noise seed is fixed, so equal arguments give equal samples.
std::vector<std::int16_t> Record(const VoicedNarration& voiced, Level level) {
  constexpr std::uint32_t kRate = SpeechFinder::kSampleRate;
  const std::uint64_t samples = voiced.length_ms * kRate / 1000;
  std::vector<double> sound(samples, 0);
  constexpr double kPi = 3.14159265358979323846;
  // Held to the sample count, so a time past the end can't index outside sound.
  const auto at = [&](std::uint64_t ms) { return std::min<std::uint64_t>(ms * kRate / 1000, samples); };
  // A voice's pitch never holds: each word's tone sways 44 Hz either side
  // of 220 Hz, six times a second, as music's notes do not.
  double phase = 0;
  for (const WordTiming& word : voiced.said) {
    for (std::uint64_t s = at(word.start_ms); s < at(word.end_ms); ++s) {
      const double t = static_cast<double>(s) / kRate;
      // The phase is summed sample by sample because the pitch moves; computing it from t and the
      // current pitch alone would make the tone jump.
      phase += 2 * kPi * 220.0 * (1 + 0.2 * std::sin(2 * kPi * 6.0 * t)) / kRate;
      // Assigned, not added, so the voice must be laid down before the music is mixed in.
      sound[s] = std::sin(phase);
    }
  }
  // A chord of three notes with a beat of 4 a second, never silent.
  const auto play = [&](std::uint64_t from_ms, std::uint64_t to_ms, double gain) {
    for (std::uint64_t s = at(from_ms); s < at(to_ms); ++s) {
      const double t = static_cast<double>(s) / kRate;
      // The absolute value makes a 2 Hz sine peak four times a second, and the sum stays between
      // 0.6 and 1, so the music doesn't fade out between beats.
      const double beat = 0.6 + 0.4 * std::abs(std::sin(2 * kPi * 2.0 * t));
      sound[s] += gain * beat *
                  (std::sin(2 * kPi * 261.6 * t) + std::sin(2 * kPi * 329.6 * t) +
                   std::sin(2 * kPi * 392.0 * t)) /
                  2;
    }
  };
  if (voiced.music_around_ms > 0) {
    play(0, voiced.music_around_ms, 1.0);
    play(voiced.length_ms - voiced.music_around_ms, voiced.length_ms, 1.0);
  }
  // Decibels become an amplitude factor: 20 dB below the voice gives 0.1.
  if (voiced.music_under) play(0, voiced.length_ms, std::pow(10, -voiced.music_under_db / 20));
  // A peak_db of 0 is full scale, 32767; -20 gives about 3277.
  const double peak = 32767 * std::pow(10, level.peak_db / 20);
  // The voice's loudness is that of its tone: the peak over the square root of 2.
  const double noise_rms =
      level.noise_below_db > 0 ? peak / std::sqrt(2.0) * std::pow(10, -level.noise_below_db / 20) : 0;
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0, 1);
  std::vector<std::int16_t> pcm;
  pcm.reserve(samples);
  for (const double v : sound) {
    // Voice, music and noise can add up past 16 bits, so the sum is clamped before it is narrowed.
    pcm.push_back(static_cast<std::int16_t>(
        std::lround(std::clamp(peak * v + noise_rms * noise(random), -32768.0, 32767.0))));
  }
  return pcm;
}

// Gets silences and music by running the finder over the recorded samples, where SilencesOf works
// them out from the known word times.
Voice VoiceFound(const VoicedNarration& voiced, Level level, std::uint64_t min_ms,
                 const FinderModel& model) {
  SpeechFinder finder(model);
  finder.Feed(Record(voiced, level));
  SpeechFinder::Heard heard = finder.Read(min_ms, voiced.length_ms);
  return Voice{voiced.length_ms, std::move(heard.silences), std::move(heard.music)};
}

// Writes a mono 16-bit PCM WAV with a 44-byte header. Integers go out in the machine's own byte
// order, so this needs a little-endian host. If the file can't be opened, it returns without
// writing one.
void WriteRecording(const VoicedNarration& voiced, const std::filesystem::path& wav, Level level) {
  constexpr std::uint32_t kRate = SpeechFinder::kSampleRate;
  const std::vector<std::int16_t> pcm = Record(voiced, level);
  std::FILE* out = std::fopen(wav.c_str(), "wb");
  if (out == nullptr) return;
  const auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, out); };
  const auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, out); };
  const auto data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  std::fwrite("RIFF", 1, 4, out);
  // The RIFF size leaves out its own first 8 bytes: 1000 samples are 2000 data bytes, which gives
  // 2036.
  u32(36 + data_bytes);
  std::fwrite("WAVEfmt ", 1, 8, out);
  // The fmt chunk: 16 bytes long, PCM, one channel, then the sample rate, bytes a second, bytes a
  // sample and bits a sample.
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  std::fwrite("data", 1, 4, out);
  u32(data_bytes);
  std::fwrite(pcm.data(), 2, pcm.size(), out);
  std::fclose(out);
}

// Lists the gaps of at least min_ms between words, and between the words and the music or the
// recording's ends. With the first word at 500 and min_ms 400 the first entry is 0-500, while the
// 40 ms between words are left out.
std::vector<Pause> SilencesOf(const VoicedNarration& voiced, std::uint64_t min_ms) {
  std::vector<Pause> out;
  // Music under the whole voice leaves no silence.
  if (voiced.music_under) return out;
  std::uint64_t quiet_from = voiced.music_around_ms;
  for (const WordTiming& word : voiced.said) {
    // Written as a sum because the difference would wrap if a word started before quiet_from.
    if (word.start_ms >= quiet_from + min_ms) out.push_back({quiet_from, word.start_ms});
    quiet_from = word.end_ms;
  }
  const std::uint64_t quiet_to = voiced.length_ms - voiced.music_around_ms;
  if (quiet_to >= quiet_from + min_ms) out.push_back({quiet_from, quiet_to});
  return out;
}

std::vector<WordTiming> HeardWordForWord(const VoicedNarration& voiced) {
  std::vector<WordTiming> out;
  for (std::size_t w = 0; w < voiced.said.size(); ++w) {
    out.push_back({voiced.plain[w], voiced.said[w].start_ms, voiced.said[w].end_ms});
  }
  return out;
}

// Keeps the true times and swaps words for others of the same narration, so the wrong words do
// occur elsewhere in the text. A right_share of 0 swaps every word, 1 none. The narration must
// hold two different words if any is to be swapped.
std::vector<WordTiming> HeardAsOtherWords(const VoicedNarration& voiced, double right_share,
                                          std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> chance(0, 1);
  std::uniform_int_distribution<std::size_t> anywhere(0, voiced.plain.size() - 1);
  std::vector<WordTiming> out = HeardWordForWord(voiced);
  for (std::size_t w = 0; w < out.size(); ++w) {
    if (chance(random) < right_share) continue;
    std::string other = voiced.plain[anywhere(random)];
    while (other == voiced.plain[w]) other = voiced.plain[anywhere(random)];
    out[w].word = other;
  }
  return out;
}

// Shares the span out by weight: weights 1, 2 and 1 over 1000-2000 give 1000-1250, 1250-1750 and
// 1750-2000. A span that ends before it starts counts as empty, which puts the words at from_ms.
std::vector<WordTiming> EvenSpread(const std::string& narration, std::uint64_t from_ms,
                                   std::uint64_t to_ms) {
  const std::vector<NarrationWord> words = narration_words(narration);
  std::uint64_t total = 0;
  for (const NarrationWord& word : words) total += word.weight;
  std::vector<WordTiming> out;
  std::uint64_t before = 0;
  const std::uint64_t span = to_ms > from_ms ? to_ms - from_ms : 0;
  for (const NarrationWord& word : words) {
    // Computed from the running total, not from rounded lengths, so a word starts exactly where
    // the last one ended and rounding doesn't pile up.
    const std::uint64_t start = from_ms + span * before / std::max<std::uint64_t>(total, 1);
    before += word.weight;
    out.push_back({word.text, start, from_ms + span * before / std::max<std::uint64_t>(total, 1)});
  }
  return out;
}

// Builds one transcript per kind of bad hearing, with the range of words to judge and the even
// spread to compare with. Needs at least 62 words: then words 1 to 60 go unheard and words 0 and
// 61 remain to bound the gap. The words must not all be the same.
std::vector<HeardBadly> HearBadly(const VoicedNarration& v, std::uint32_t seed) {
  const std::size_t n = v.said.size();
  const std::uint64_t voice_start = v.said.front().start_ms;
  const std::uint64_t voice_end = v.said.back().end_ms;
  const std::vector<WordTiming> even = EvenSpread(v.narration, voice_start, voice_end);
  // The even spread with words [a, b) spread over [from_ms, to_ms] instead.
  const auto even_over = [&](std::size_t a, std::size_t b, std::uint64_t from_ms,
                             std::uint64_t to_ms) {
    std::string text;
    for (std::size_t w = a; w < b; ++w) text += (text.empty() ? "" : " ") + v.said[w].word;
    std::vector<WordTiming> out = even;
    const std::vector<WordTiming> spread = EvenSpread(text, from_ms, to_ms);
    // Matched by index, so narration_words must give one entry for each said word.
    for (std::size_t w = a; w < b; ++w) out[w] = spread[w - a];
    return out;
  };
  std::vector<HeardBadly> out;
  out.push_back({Hearing::kWordForWord, "word for word", HeardWordForWord(v), 0, n, even});
  out.push_back(
      {Hearing::kNothingRight, "nothing right", HeardAsOtherWords(v, 0, seed), 0, n, even});
  {
    std::vector<WordTiming> t = HeardAsOtherWords(v, 0, seed);
    // With 200 words, words 180 to 182 are heard at the times of the first three words from 4 s
    // on, a true phrase at a false place.
    const std::size_t phrase = n * 9 / 10;
    std::size_t at = 0;
    while (at + 3 < t.size() && t[at].start_ms < 4000) ++at;
    for (std::size_t k = 0; k < 3; ++k) t[at + k].word = v.plain[phrase + k];
    out.push_back({Hearing::kNothingRightButALatePhrase, "nothing right, a late phrase at 4 s", t,
                   0, n, even});
  }
  out.push_back(
      {Hearing::kOneInFive, "one in five right", HeardAsOtherWords(v, 0.2, seed), 0, n, even});
  {
    std::vector<WordTiming> t = HeardWordForWord(v);
    // With 200 words, words 70 to 129 go unheard, and the even spread fills the gap from the end
    // of word 69 to the start of word 130.
    const std::size_t a = n / 2 - 30;
    t.erase(t.begin() + static_cast<std::ptrdiff_t>(a),
            t.begin() + static_cast<std::ptrdiff_t>(a + 60));
    out.push_back({Hearing::kSixtyUnheard, "60 words unheard", t, a, a + 60,
                   even_over(a, a + 60, v.said[a - 1].end_ms, v.said[a + 60].start_ms)});
  }
  {
    std::vector<WordTiming> t = HeardWordForWord(v);
    // With 200 words the transcript stops after word 159, and words 160 to 199 are judged against
    // a spread up to the voice's end.
    const std::size_t a = n * 4 / 5;
    t.resize(a);
    out.push_back({Hearing::kLastFifthUnheard, "last fifth unheard", t, a, n,
                   even_over(a, n, v.said[a - 1].end_ms, voice_end)});
  }
  for (const bool misheard : {true, false}) {
    std::vector<WordTiming> t = HeardWordForWord(v);
    if (misheard) {
      // A spelling kWords doesn't have, so it equals none of the words said.
      t.back().word = "zzyzx";
    } else {
      t.pop_back();
    }
    // Four words nobody said. The last ends 2300 ms after the voice, still within the 3000 ms
    // SayAloud leaves at the end.
    std::uint64_t at = voice_end + 800;
    for (const char* word : {"Thank", "you", "for", "watching."}) {
      t.push_back({word, at, at + 300});
      at += 400;
    }
    out.push_back(
        {misheard ? Hearing::kMadeUpEndingLastMisheard : Hearing::kMadeUpEndingLastUnheard,
         misheard ? "made-up ending, last misheard" : "made-up ending, last unheard", t, n - 1, n,
         even});
  }
  {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> chance(0, 1);
    std::uniform_int_distribution<std::size_t> anywhere(0, n - 1);
    std::vector<WordTiming> t;
    for (std::size_t w = 0; w < n; ++w) {
      // One word in a hundred is swapped and one dropped, and a filler follows one in a hundred,
      // which makes the 3 percent.
      const double roll = chance(random);
      if (roll < 0.01) {
        std::string other = v.plain[anywhere(random)];
        while (other == v.plain[w]) other = v.plain[anywhere(random)];
        t.push_back({other, v.said[w].start_ms, v.said[w].end_ms});
      } else if (roll >= 0.02) {
        t.push_back({v.plain[w], v.said[w].start_ms, v.said[w].end_ms});
      }
      // Unlike in SpeakEnglish, this filler sits in the pause and moves no later word.
      if (chance(random) < 0.01) t.push_back({"uh", v.said[w].end_ms, v.said[w].end_ms + 40});
    }
    out.push_back({Hearing::kThreePercentWrong, "3% wrong", t, 0, n, even});
  }
  return out;
}

// Measures the words from `from` up to but not including `to`, which is cut to the shorter list.
// An empty range gives a default Closeness, so nothing is divided by zero.
Closeness Judge(const std::vector<WordTiming>& said, const std::vector<WordTiming>& answer,
                std::size_t from, std::size_t to) {
  to = std::min({to, said.size(), answer.size()});
  const auto apart = [](std::uint64_t x, std::uint64_t y) { return x > y ? x - y : y - x; };
  std::vector<std::uint64_t> starts;
  Closeness out;
  for (std::size_t w = from; w < to; ++w) {
    starts.push_back(apart(said[w].start_ms, answer[w].start_ms));
    // Counts words with both start and end within 400 ms; the division below turns the count into
    // a share.
    out.within_400 +=
        std::max(starts.back(), apart(said[w].end_ms, answer[w].end_ms)) <= 400 ? 1 : 0;
    // Adding 80 to the start avoids an unsigned wrap, and a word that ends before it starts counts
    // as short too.
    out.shorter_than_80 += answer[w].end_ms < answer[w].start_ms + 80 ? 1 : 0;
  }
  if (starts.empty()) return out;
  std::sort(starts.begin(), starts.end());
  // The list is sorted by now. Of 200 distances the median is at index 100 and the 95th percentile
  // at 190.
  out.median_start = starts[starts.size() / 2];
  out.p95_start = starts[std::min(starts.size() - 1, starts.size() * 95 / 100)];
  out.within_400 /= static_cast<double>(starts.size());
  out.shorter_than_80 /= static_cast<double>(starts.size());
  return out;
}

// Returns what the answer got wrong, joined by "; ", or an empty string when it meets the limits
// for its kind of hearing. The sizes are compared first because the checks below pair words by
// index.
std::string Misses(const VoicedNarration& voiced, const HeardBadly& heard,
                   const std::vector<WordTiming>& answer) {
  if (answer.size() != voiced.said.size()) {
    return fmt::format("{} words answered for {}", answer.size(), voiced.said.size());
  }
  const Closeness got = Judge(voiced.said, answer, heard.from, heard.to);
  // The even spread over the same words is the yardstick for hearings that give little or nothing
  // to align by.
  const Closeness even = Judge(voiced.said, heard.even, heard.from, heard.to);
  const auto apart = [](std::uint64_t x, std::uint64_t y) { return x > y ? x - y : y - x; };
  std::string misses;
  const auto miss = [&](bool missed, std::string what) {
    if (missed) misses += (misses.empty() ? "" : "; ") + what;
  };
  // Allows the answer to be worse than the even spread by the slack: if the even median is 800 ms
  // and the slack 1000, a median of 1800 still passes.
  const auto starts_near_even = [&](std::uint64_t median_slack, std::uint64_t p95_slack) {
    miss(got.median_start > even.median_start + median_slack ||
             got.p95_start > even.p95_start + p95_slack,
         fmt::format("starts {} / {} ms off (median / 95th), an even spread's {} / {}",
                     got.median_start, got.p95_start, even.median_start, even.p95_start));
  };
  const auto few_flashes = [&] {
    miss(got.shorter_than_80 > 0.02,
         fmt::format("{:.1f}% of the words shorter than 80 ms", 100 * got.shorter_than_80));
  };
  switch (heard.hearing) {
    case Hearing::kWordForWord:
      // With a perfect transcript the answer must carry its times over to the millisecond.
      for (std::size_t w = 0; w < answer.size(); ++w) {
        miss(answer[w].start_ms != voiced.said[w].start_ms ||
                 answer[w].end_ms != voiced.said[w].end_ms,
             fmt::format("word {} at {}-{}, its entry at {}-{}", w, answer[w].start_ms,
                         answer[w].end_ms, voiced.said[w].start_ms, voiced.said[w].end_ms));
      }
      break;
    case Hearing::kNothingRight:
    case Hearing::kNothingRightButALatePhrase:
      starts_near_even(1000, 2000);
      few_flashes();
      break;
    case Hearing::kOneInFive:
      miss(got.within_400 < 0.85,
           fmt::format("{:.1f}% of the words within 400 ms", 100 * got.within_400));
      few_flashes();
      break;
    case Hearing::kSixtyUnheard:
    case Hearing::kLastFifthUnheard:
      // Tighter than with nothing right, since the heard words beside the gap bound it. Only the
      // unheard words are in the range.
      starts_near_even(500, 1000);
      break;
    case Hearing::kMadeUpEndingLastMisheard:
    case Hearing::kMadeUpEndingLastUnheard:
      // Made-up words start 800 ms after the voice ends, so a last word pulled onto them fails the
      // 400 ms limit on its start.
      miss(apart(answer.back().start_ms, voiced.said.back().start_ms) > 400 ||
               apart(answer.back().end_ms, voiced.said.back().end_ms) > 1000,
           fmt::format("the last word at {}-{}, said at {}-{}", answer.back().start_ms,
                       answer.back().end_ms, voiced.said.back().start_ms,
                       voiced.said.back().end_ms));
      break;
    case Hearing::kThreePercentWrong:
      miss(got.within_400 < 0.99,
           fmt::format("{:.1f}% of the words within 400 ms", 100 * got.within_400));
      break;
  }
  // Checked for every kind of hearing: no word may outlast the recording.
  for (const WordTiming& word : answer) {
    miss(word.end_ms > voiced.length_ms,
         fmt::format("\"{}\" ends at {} ms, past the recording's {}", word.word, word.end_ms,
                     voiced.length_ms));
  }
  return misses;
}

// Lays out an opening, speech that isn't in the narration, and a closing, with 300 ms words
// starting 400 ms apart. Five opening words from 1000 put opening_end at 3000 and the ad-lib at
// 3700; 2000 ms of ad-lib end at 5700 and the closing starts at 6400.
SaidAfterAnAdLib SayAfterAnAdLib(const std::vector<std::string>& opening,
                                 const std::vector<std::string>& ad_lib, std::uint64_t ad_lib_ms,
                                 const std::vector<std::string>& closing_heard) {
  SaidAfterAnAdLib out;
  std::uint64_t at = 1000;
  const auto say = [&](const std::string& word) {
    out.transcript.push_back({word, at, at + 300});
    at += 400;
  };
  for (const std::string& w : opening) {
    out.said.push_back(at);
    say(w);
  }
  const std::uint64_t opening_end = at;
  at += 700;
  const std::uint64_t ad_lib_end = at + ad_lib_ms;
  // Repeats the ad-lib's words while a whole 400 ms slot fits: 2000 ms hold five. They go into the
  // transcript but not into said, and ad_lib must not be empty if a slot fits.
  for (std::size_t k = 0; at + 400 <= ad_lib_end; ++k) say(ad_lib[k % ad_lib.size()]);
  at = ad_lib_end + 700;
  // Index of the closing's first word in the transcript: five opening and five ad-lib words give
  // 10.
  out.closing_from = out.transcript.size();
  for (const std::string& w : closing_heard) {
    out.said.push_back(at);
    say(w);
  }
  const std::uint64_t length = at + 3000;
  // Silences start where a word's sound ends, 100 ms before the clock. In the example the second
  // is 2900-3700 and the third 5700-6400, the latter counted from the end of the ad-lib's time.
  out.voiced = Voice{length,
                     {{0, 1000}, {opening_end - 100, opening_end + 700},
                      {ad_lib_end, ad_lib_end + 700}, {at - 100, length}}};
  return out;
}

}  // namespace rb::testing
