#include "tts_sidecar/speech_words.h"

#include <algorithm>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

namespace rb::sidecar {
namespace {

// Silence in espeak's output is digital silence with a faint tail; anything
// above this is sound.
constexpr int kSoundLevel = 200;
// A pause shorter than this between two words is part of speaking them.
constexpr std::int64_t kPauseMs = 60;

struct Character {
  UChar32 code = 0;
  std::size_t byte = 0;  // offset in the text
};

std::vector<Character> DecodeCharacters(std::string_view text) {
  std::vector<Character> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    out.push_back({c < 0 ? 0xFFFD : c, static_cast<std::size_t>(at)});
  }
  return out;
}

bool WrittenWithoutSpaces(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(c, &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_KATAKANA_OR_HIRAGANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      return false;
  }
}

struct Token {
  std::size_t begin = 0;  // characters
  std::size_t end = 0;
};

struct OpenWord {
  std::size_t token = 0;
  std::size_t first = 0;  // character
  std::int64_t start_sample = 0;
};

}  // namespace

std::vector<SpokenWord> MapWordEvents(std::string_view text, std::span<const WordEvent> events) {
  const std::vector<Character> chars = DecodeCharacters(text);
  const std::size_t count = chars.size();
  std::vector<Token> tokens;
  std::vector<std::size_t> token_of(count, 0);
  for (std::size_t i = 0; i < count;) {
    if (u_isUWhiteSpace(chars[i].code)) {
      ++i;
      continue;
    }
    Token token{i, i};
    while (token.end < count && !u_isUWhiteSpace(chars[token.end].code)) {
      token_of[token.end] = tokens.size();
      ++token.end;
    }
    tokens.push_back(token);
    i = token.end;
  }

  std::vector<OpenWord> open;
  std::int64_t last_sample = 0;
  for (const WordEvent& event : events) {
    if (event.length <= 0 || event.text_position < 1) continue;
    std::size_t at = static_cast<std::size_t>(event.text_position - 1);
    while (at < count && u_isUWhiteSpace(chars[at].code)) ++at;
    if (at >= count) continue;
    const std::size_t token = token_of[at];
    last_sample = std::max(last_sample, event.sample);
    if (!open.empty()) {
      const OpenWord& current = open.back();
      const bool earlier = token < current.token || (token == current.token && at <= current.first);
      const bool joins = token == current.token && !WrittenWithoutSpaces(chars[at].code);
      if (earlier || joins) continue;
    }
    open.push_back({token, at, last_sample});
  }

  const auto text_of = [&](std::size_t from, std::size_t to) {
    const std::size_t begin = chars[from].byte;
    const std::size_t end = to < count ? chars[to].byte : text.size();
    return std::string(text.substr(begin, end - begin));
  };
  std::vector<SpokenWord> words;
  words.reserve(open.size());
  for (std::size_t w = 0; w < open.size(); ++w) {
    const OpenWord& word = open[w];
    std::size_t end = tokens[word.token].end;
    if (w + 1 < open.size() && open[w + 1].token == word.token) end = open[w + 1].first;
    std::size_t first = word.first;
    std::size_t last = end;
    while (first < last && u_ispunct(chars[first].code)) ++first;
    while (last > first && u_ispunct(chars[last - 1].code)) --last;
    if (first == last) {
      first = word.first;
      last = end;
    }
    words.push_back({text_of(first, last), word.start_sample});
  }
  return words;
}

std::uint64_t SamplesToMs(std::uint64_t samples, int sample_rate) {
  if (sample_rate <= 0) return 0;
  return samples * 1000 / static_cast<std::uint64_t>(sample_rate);
}

std::vector<TimedWord> TimeWords(std::span<const SpokenWord> words,
                                 std::span<const std::int16_t> samples, int sample_rate) {
  const auto total = static_cast<std::int64_t>(samples.size());
  const std::int64_t pause = sample_rate * kPauseMs / 1000;
  // Where the sound of [from, to) stops: one past its last loud sample, or
  // `from` when it is silent throughout.
  const auto sound_end = [&](std::int64_t from, std::int64_t to) {
    for (std::int64_t i = to; i > from; --i) {
      if (std::abs(static_cast<int>(samples[static_cast<std::size_t>(i - 1)])) > kSoundLevel) {
        return i;
      }
    }
    return from;
  };
  std::vector<TimedWord> out;
  out.reserve(words.size());
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::int64_t start = std::clamp<std::int64_t>(words[w].start_sample, 0, total);
    const bool last = w + 1 == words.size();
    const std::int64_t next =
        last ? total : std::clamp<std::int64_t>(words[w + 1].start_sample, start, total);
    const std::int64_t sounding = sound_end(start, next);
    const std::int64_t end = (last || next - sounding >= pause) ? sounding : next;
    out.push_back({words[w].word, SamplesToMs(static_cast<std::uint64_t>(start), sample_rate),
                   SamplesToMs(static_cast<std::uint64_t>(end), sample_rate)});
  }
  return out;
}

}  // namespace rb::sidecar
