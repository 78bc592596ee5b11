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

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct Range {
  std::size_t begin = 0;  // characters
  std::size_t end = 0;
};

// The text as written words, which word each character belongs to (white
// space belongs to none), and up to which character an event starts its
// word.
class WrittenWords {
 public:
  WrittenWords(std::string_view text, const std::vector<WrittenChar>& chars)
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
      // A token holding Han or Kana is cut into the words its readers see,
      // the same words word alignment gives a recording, each timed by an
      // event on its first letter (or the marks before it): events inside
      // it are espeak's own cuts, not the reader's. Any other token is one
      // word, timed by any of its events.
      const bool cut = HasTextWrittenWithoutSpaces(Slice(token));
      const std::vector<Range> pieces = cut ? Pieces(token) : std::vector<Range>{token};
      for (std::size_t p = 0; p < pieces.size(); ++p) {
        words_.emplace_back();
        std::size_t timed_up_to = pieces[p].end - 1;
        if (cut) {
          timed_up_to = pieces[p].begin;
          while (timed_up_to + 1 < pieces[p].end && !IsLetterOrNumber(chars_[timed_up_to].code)) {
            ++timed_up_to;
          }
        }
        timed_up_to_.push_back(timed_up_to);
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
      timed_up_to_.push_back(chars_.size());
      for (const Range& token : waiting) Append(words_.size() - 1, token);
    }
  }

  const std::vector<std::string>& words() const { return words_; }
  std::size_t WordOf(std::size_t character) const { return word_of_[character]; }
  // Whether an event on `character` starts the word it belongs to.
  bool Times(std::size_t character) const {
    const std::size_t word = word_of_[character];
    return word != kNone && character <= timed_up_to_[word];
  }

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

  std::string_view Slice(Range range) const { return WrittenSlice(text_, chars_, range.begin, range.end); }

  // A token cut into its words (CutIntoWords), as ranges of characters.
  std::vector<Range> Pieces(Range token) const {
    const std::string_view written = Slice(token);
    std::vector<Range> pieces;
    std::size_t at = token.begin;
    for (const std::string_view word : CutIntoWords(written)) {
      const std::size_t end_byte = static_cast<std::size_t>(word.data() + word.size() - text_.data());
      Range piece{at, at};
      while (piece.end < token.end && chars_[piece.end].byte < end_byte) ++piece.end;
      pieces.push_back(piece);
      at = piece.end;
    }
    return pieces;
  }

  // Adds a range of the text to a word, after one space when the word has
  // text already.
  void Append(std::size_t word, Range range) {
    std::string& out = words_[word];
    if (!out.empty()) out += ' ';
    out += Slice(range);
    for (std::size_t i = range.begin; i < range.end; ++i) word_of_[i] = word;
  }

  std::string_view text_;
  const std::vector<WrittenChar>& chars_;
  std::vector<std::string> words_;
  std::vector<std::size_t> timed_up_to_;
  std::vector<std::size_t> word_of_;
};

}  // namespace

std::vector<SpokenSpan> MapWordEvents(std::string_view text, std::span<const WordEvent> events) {
  const std::vector<WrittenChar> chars = DecodeWritten(text);
  const std::size_t count = chars.size();
  // Each event's character: an event in white space belongs to the token
  // after it; a length-0 event (the trailer) and one past the text count not.
  const WrittenWords written(text, chars);
  const std::vector<std::string>& words = written.words();

  std::vector<std::optional<std::int64_t>> start(words.size());
  std::size_t last_word = kNone;
  std::int64_t last_sample = 0;
  for (const WordEvent& event : events) {
    if (event.length <= 0 || event.text_position < 1) continue;
    std::size_t at = static_cast<std::size_t>(event.text_position - 1);
    while (at < count && IsWhiteSpaceChar(chars[at].code)) ++at;
    if (at >= count || !written.Times(at)) continue;
    const std::size_t word = written.WordOf(at);
    if (last_word != kNone && word < last_word) continue;
    last_sample = std::max(last_sample, event.sample);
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
