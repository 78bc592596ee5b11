#include "support/spoken_narration.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <string_view>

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
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

SpokenNarration SpeakEnglish(std::size_t words, std::uint32_t seed, Mishearing mishearing,
                             Pace pace) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> sentence(6, 18);
  std::uniform_real_distribution<double> chance(0, 1);

  std::vector<std::string_view> plain;
  plain.reserve(words);
  for (std::size_t w = 0; w < words; ++w) plain.push_back(kWords[pick(random)]);

  SpokenNarration made;
  std::uint64_t at = 0;
  const auto say = [&](std::string_view word) {
    const WordTiming timed{std::string(word), at, at + pace.word_ms};
    at += pace.word_ms + pace.pause_ms;
    return timed;
  };
  std::uniform_int_distribution<std::size_t> anywhere(0, words - 1);
  int until_stop = sentence(random);
  bool starts_sentence = true;
  for (std::size_t w = 0; w < words; ++w) {
    std::string written = starts_sentence ? Capitalised(plain[w]) : std::string(plain[w]);
    starts_sentence = --until_stop <= 0 || w + 1 == words;
    if (starts_sentence) {
      written += chance(random) < 0.2 ? "?" : ".";
      until_stop = sentence(random);
    } else if (chance(random) < 0.08) {
      written += ",";
    }
    if (!made.narration.empty()) made.narration += ' ';
    made.narration += written;

    WordTiming said = say(written);
    const double roll = chance(random);
    if (roll < mishearing.misheard) {
      std::string_view other = plain[anywhere(random)];
      while (other == plain[w]) other = plain[anywhere(random)];
      made.transcript.push_back({std::string(other), said.start_ms, said.end_ms});
    } else if (roll >= mishearing.misheard + mishearing.dropped) {
      made.transcript.push_back({std::string(plain[w]), said.start_ms, said.end_ms});
    }
    made.said.push_back(std::move(said));
    if (chance(random) < mishearing.filler) made.transcript.push_back(say("uh"));
  }
  return made;
}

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
    made.said.push_back({written, start, at - pace.pause_ms});
  }
  return made;
}

std::vector<std::uint64_t> DistancesFromSaid(const std::vector<WordTiming>& said,
                                             const std::vector<WordTiming>& answer) {
  const auto apart = [](std::uint64_t x, std::uint64_t y) { return x > y ? x - y : y - x; };
  std::vector<std::uint64_t> out;
  for (std::size_t w = 0; w < std::min(said.size(), answer.size()); ++w) {
    out.push_back(std::max(apart(said[w].start_ms, answer[w].start_ms),
                           apart(said[w].end_ms, answer[w].end_ms)));
  }
  return out;
}

}  // namespace rb::testing
