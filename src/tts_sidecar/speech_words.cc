#include "tts_sidecar/speech_words.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "writing/characters.h"
#include "writing/written_words.h"

namespace rb::sidecar {
namespace {

// Silence in espeak's output is digital silence with a faint tail; anything
// above this is sound.
constexpr int kSoundLevel = 200;
// A pause shorter than this between two words is part of speaking them.
constexpr std::int64_t kPauseMs = 60;

// White space parts the tokens of the text, except a no-break space, which
// holds its neighbours together as written ("pas\u00a0:", "10\u202f000").
bool PartsTokens(char32_t c) {
  return IsWhiteSpaceChar(c) && c != 0x00A0 && c != 0x2007 && c != 0x202F;
}

// How much of a span a word takes: its letters and digits, at least 1.
std::int64_t Weight(std::string_view word) {
  std::int64_t count = 0;
  for (const WrittenChar& c : DecodeWritten(word)) count += IsLetterOrNumber(c.code) ? 1 : 0;
  return std::max<std::int64_t>(count, 1);
}

// Whether an event on character `at` starts a word inside its token: it is
// Han or Kana, or the last letter before it in the token is ("说。AI" is two
// words, "3.5%" one, "ยินดีต้อนรับ" one).
bool StartsWordInToken(const std::vector<WrittenChar>& chars, std::size_t at) {
  if (WrittenWithoutSpaces(chars[at].code)) return true;
  for (std::size_t i = at; i-- > 0 && !PartsTokens(chars[i].code);) {
    if (IsLetterOrNumber(chars[i].code)) return WrittenWithoutSpaces(chars[i].code);
  }
  return false;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct Range {
  std::size_t begin = 0;  // characters
  std::size_t end = 0;
};

// The text as written words, and which word each character belongs to
// (white space belongs to none).
class WrittenWords {
 public:
  WrittenWords(std::string_view text, const std::vector<WrittenChar>& chars,
               const std::vector<bool>& cut)
      : text_(text), chars_(chars), word_of_(chars.size(), kNone) {
    std::vector<Range> waiting;  // tokens without a letter before the first word
    for (const Range& token : Tokens()) {
      if (!HasLetter(token)) {
        if (words_.empty()) {
          waiting.push_back(token);
        } else {
          Append(words_.size() - 1, token);
        }
        continue;
      }
      const std::vector<Range> pieces = Pieces(token, cut);
      for (std::size_t p = 0; p < pieces.size(); ++p) {
        words_.emplace_back();
        if (p == 0) {
          for (const Range& before : waiting) Append(words_.size() - 1, before);
          waiting.clear();
        }
        Append(words_.size() - 1, pieces[p]);
      }
    }
    // A text without a letter or a digit anywhere is one word.
    if (!waiting.empty()) {
      words_.emplace_back();
      for (const Range& token : waiting) Append(words_.size() - 1, token);
    }
  }

  const std::vector<std::string>& words() const { return words_; }
  std::size_t WordOf(std::size_t character) const { return word_of_[character]; }

 private:
  std::vector<Range> Tokens() const {
    std::vector<Range> tokens;
    for (std::size_t i = 0; i < chars_.size();) {
      if (PartsTokens(chars_[i].code)) {
        ++i;
        continue;
      }
      Range token{i, i};
      while (token.end < chars_.size() && !PartsTokens(chars_[token.end].code)) ++token.end;
      tokens.push_back(token);
      i = token.end;
    }
    return tokens;
  }

  bool HasLetter(Range range) const {
    for (std::size_t i = range.begin; i < range.end; ++i) {
      if (IsLetterOrNumber(chars_[i].code)) return true;
    }
    return false;
  }

  // A token cut before every marked character, or before the opening marks
  // right in front of it ("。」《春" cuts before "《"); a piece without a
  // letter stays with the piece before it in the token, or the one after it
  // when it comes first ("「你" keeps its bracket).
  std::vector<Range> Pieces(Range token, const std::vector<bool>& cut) const {
    std::u32string codes;
    std::vector<bool> starts;
    for (std::size_t i = token.begin; i < token.end; ++i) {
      codes += chars_[i].code;
      starts.push_back(cut[i]);
    }
    StartWordsAtTheirOpeningMarks(codes, starts);
    std::vector<Range> pieces;
    bool letterless_first = false;
    std::size_t begin = token.begin;
    for (std::size_t i = token.begin + 1; i <= token.end; ++i) {
      if (i < token.end && !starts[i - token.begin]) continue;
      const Range piece{begin, i};
      begin = i;
      const bool lettered = HasLetter(piece);
      if (pieces.empty()) {
        pieces.push_back(piece);
        letterless_first = !lettered;
      } else if (!lettered || letterless_first) {
        pieces.back().end = piece.end;
        letterless_first = letterless_first && !lettered;
      } else {
        pieces.push_back(piece);
      }
    }
    return pieces;
  }

  // Adds a range of the text to a word, after one space when the word has
  // text already.
  void Append(std::size_t word, Range range) {
    std::string& out = words_[word];
    if (!out.empty()) out += ' ';
    const std::size_t begin = chars_[range.begin].byte;
    const std::size_t end = range.end < chars_.size() ? chars_[range.end].byte : text_.size();
    out += text_.substr(begin, end - begin);
    for (std::size_t i = range.begin; i < range.end; ++i) word_of_[i] = word;
  }

  std::string_view text_;
  const std::vector<WrittenChar>& chars_;
  std::vector<std::string> words_;
  std::vector<std::size_t> word_of_;
};

}  // namespace

std::vector<SpokenSpan> MapWordEvents(std::string_view text, std::span<const WordEvent> events) {
  const std::vector<WrittenChar> chars = DecodeWritten(text);
  const std::size_t count = chars.size();
  // Each event's character: an event in white space belongs to the token
  // after it; a length-0 event (the trailer) and one past the text count not.
  std::vector<std::size_t> event_at;
  std::vector<bool> cut(count, false);
  for (const WordEvent& event : events) {
    std::size_t at = kNone;
    if (event.length > 0 && event.text_position >= 1) {
      at = static_cast<std::size_t>(event.text_position - 1);
      while (at < count && IsWhiteSpaceChar(chars[at].code)) ++at;
      if (at >= count) {
        at = kNone;
      } else {
        cut[at] = StartsWordInToken(chars, at);
      }
    }
    event_at.push_back(at);
  }
  const WrittenWords written(text, chars, cut);
  const std::vector<std::string>& words = written.words();

  std::vector<std::optional<std::int64_t>> start(words.size());
  std::size_t last_word = kNone;
  std::int64_t last_sample = 0;
  for (std::size_t e = 0; e < events.size(); ++e) {
    if (event_at[e] == kNone) continue;
    const std::size_t word = written.WordOf(event_at[e]);
    if (last_word != kNone && word < last_word) continue;
    last_sample = std::max(last_sample, events[e].sample);
    if (word == last_word) continue;
    start[word] = last_sample;
    last_word = word;
  }

  std::vector<SpokenSpan> spans;
  std::vector<std::string> before_any;  // words before the first event join its span
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (start[w]) {
      spans.push_back({*start[w], std::exchange(before_any, {})});
      spans.back().words.push_back(words[w]);
    } else if (spans.empty()) {
      before_any.push_back(words[w]);
    } else {
      spans.back().words.push_back(words[w]);
    }
  }
  // Nothing was timed: the words share the whole audio.
  if (!before_any.empty()) spans.push_back({0, std::move(before_any)});
  return spans;
}

std::uint64_t SamplesToMs(std::uint64_t samples, int sample_rate) {
  if (sample_rate <= 0) return 0;
  return samples * 1000 / static_cast<std::uint64_t>(sample_rate);
}

std::vector<TimedWord> TimeWords(std::span<const SpokenSpan> spans,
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
  const auto ms = [&](std::int64_t sample) {
    return SamplesToMs(static_cast<std::uint64_t>(sample), sample_rate);
  };
  std::vector<TimedWord> out;
  std::int64_t previous_start = 0;
  for (std::size_t s = 0; s < spans.size(); ++s) {
    const std::int64_t start =
        std::clamp<std::int64_t>(spans[s].start_sample, previous_start, total);
    previous_start = start;
    const bool last = s + 1 == spans.size();
    const std::int64_t next =
        last ? total : std::clamp<std::int64_t>(spans[s + 1].start_sample, start, total);
    const std::int64_t sounding = sound_end(start, next);
    const std::int64_t end = (last || next - sounding >= pause) ? sounding : next;

    // The span's words follow one another without gaps, each taking its
    // share of the letters.
    std::int64_t letters = 0;
    std::vector<std::int64_t> weights;
    for (const std::string& word : spans[s].words) letters += weights.emplace_back(Weight(word));
    std::int64_t before = 0;
    std::int64_t word_start = start;
    for (std::size_t w = 0; w < spans[s].words.size(); ++w) {
      before += weights[w];
      const std::int64_t word_end = start + (end - start) * before / letters;
      out.push_back({spans[s].words[w], ms(word_start), ms(word_end)});
      word_start = word_end;
    }
  }
  return out;
}

}  // namespace rb::sidecar
