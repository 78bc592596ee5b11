#include "narration/word_alignment.h"

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/number_text.h"
#include "core/text.h"
#include "core/util.h"
#include "narration/character_match.h"
#include "writing/written_words.h"

namespace rb {
namespace {

constexpr std::uint64_t kShortestWordMs = 40;
constexpr std::uint64_t kSpreadPerWordMs = 350;

__extension__ typedef unsigned __int128 Wide;

std::uint64_t AddSat(std::uint64_t a, std::uint64_t b) { return SaturatingAdd(a, b); }
std::uint64_t SubFloor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t MulSat(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  return product > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(product);
}
// a * b / c without overflow in the product; c > 0.
std::uint64_t MulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return static_cast<std::uint64_t>(static_cast<Wide>(a) * b / c);
}

using Slot = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// The full-width forms of ASCII letters and digits ("ＧＰＴ４") and the
// half-width Katakana ("ｶﾞ"), which a transcript may write for the ordinary
// ones.
bool IsWidthForm(char32_t c) { return c >= 0xFF00 && c <= 0xFFEF; }

// The ordinary forms of a stretch of width forms (NFKC, which also joins a
// half-width Kana and its voicing mark into one letter).
std::string FoldWidth(std::string_view stretch) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::string(stretch);
  const icu::UnicodeString folded =
      nfkc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(
                          stretch.data(), static_cast<std::int32_t>(stretch.size()))),
                      status);
  std::string out;
  if (U_FAILURE(status)) return std::string(stretch);
  return folded.toUTF8String(out);
}

bool HoldsHan(std::string_view key) {
  for (std::size_t i = 0; i < key.size();) {
    UErrorCode status = U_ZERO_ERROR;
    if (uscript_getScript(static_cast<UChar32>(NextChar(key, i)), &status) == USCRIPT_HAN)
      return true;
  }
  return false;
}

// ICU's Traditional-to-Simplified transliterator, made once (it reads a
// large table) and cloned for each thread, since one may not be shared
// between threads; null when ICU's data lacks it.
icu::Transliterator* TraditionalToSimplified() {
  static std::mutex clone_turn;
  static const std::unique_ptr<icu::Transliterator> made = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> one(
        icu::Transliterator::createInstance("Hant-Hans", UTRANS_FORWARD, status));
    return U_SUCCESS(status) ? std::move(one) : nullptr;
  }();
  thread_local const std::unique_ptr<icu::Transliterator> mine = [] {
    const std::lock_guard<std::mutex> turn(clone_turn);
    return std::unique_ptr<icu::Transliterator>(made ? made->clone() : nullptr);
  }();
  return mine.get();
}

// Chinese in its Simplified forms: services write Mandarin in either form,
// whatever form the narration was written in.
std::string Simplified(std::string key) {
  icu::Transliterator* transliterator = TraditionalToSimplified();
  if (transliterator == nullptr) return key;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(key.data(), static_cast<std::int32_t>(key.size())));
  transliterator->transliterate(text);
  std::string out;
  return text.toUTF8String(out);
}

// The end of the time the narration's last words may share: the end of the
// transcript's last entry, the latest end matched, or 350 ms a white-space
// run of the narration when that is later (a run of Chinese or Japanese cut
// into many short words counts once, or its last words would be placed far
// past the end of a recording spoken at their pace).
std::uint64_t Tail(const std::vector<NarrationWord>& narration,
                   const std::vector<WordTiming>& transcript, std::uint64_t latest) {
  const auto runs = static_cast<std::uint64_t>(
      std::count_if(narration.begin(), narration.end(),
                    [](const NarrationWord& word) { return word.starts_run; }));
  std::uint64_t tail = std::max(MulSat(kSpreadPerWordMs, runs), latest);
  if (!transcript.empty()) tail = std::max(tail, transcript.back().end_ms);
  return tail;
}

// Unmatched words share the gaps around them by weight, those at the end up
// to `tail`; then no word starts before the one before it ends, and each
// lasts at least 40 ms.
std::vector<WordTiming> FillAndTidy(const std::vector<NarrationWord>& narration,
                                    std::vector<Slot>& slots, std::uint64_t tail) {
  const std::size_t n = narration.size();
  for (std::size_t a = 0; a < n;) {
    if (slots[a]) {
      ++a;
      continue;
    }
    std::size_t b = a;
    while (b < n && !slots[b]) ++b;
    const std::uint64_t prev = a == 0 ? 0 : slots[a - 1]->second;
    const std::uint64_t next = b == n ? tail : slots[b]->first;
    const std::uint64_t window_end = std::max(AddSat(prev, kShortestWordMs), next);
    const std::uint64_t window = window_end - prev;
    std::uint64_t total = 0;
    for (std::size_t t = a; t < b; ++t) total = AddSat(total, narration[t].weight);
    total = std::max<std::uint64_t>(total, 1);
    std::uint64_t cur = prev;
    for (std::size_t t = a; t < b; ++t) {
      const std::uint64_t share =
          std::max(MulDiv(window, narration[t].weight, total), kShortestWordMs);
      const std::uint64_t cap = std::max(window_end, AddSat(cur, kShortestWordMs));
      const std::uint64_t e = std::min(AddSat(cur, share), cap);
      slots[t] = std::pair{cur, e};
      cur = e;
    }
    a = b;
  }

  std::vector<WordTiming> out;
  out.reserve(n);
  std::uint64_t last = 0;
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint64_t start = std::max(slots[t]->first, last);
    const std::uint64_t end = std::max(slots[t]->second, AddSat(start, kShortestWordMs));
    last = end;
    out.push_back(WordTiming{narration[t].text, start, end});
  }
  return out;
}

// One transcript entry that holds narration words `first` to `last` whole:
// each takes a share of its time by weight, at least 1 ms and a step of at
// most 40 ms past the share when the entry is too short for them all.
void ShareEntry(const std::vector<NarrationWord>& narration, const WordTiming& entry,
                std::size_t first, std::size_t last, std::vector<Slot>& slots) {
  const std::uint64_t start = entry.start_ms;
  const std::uint64_t end = entry.end_ms;
  const std::uint64_t span = std::max(SubFloor(end, start), kShortestWordMs);
  std::uint64_t total = 0;
  for (std::size_t t = first; t <= last; ++t) total = AddSat(total, narration[t].weight);
  total = std::max<std::uint64_t>(total, 1);
  std::uint64_t cur = start;
  for (std::size_t t = first; t <= last; ++t) {
    const std::uint64_t share = MulDiv(span, narration[t].weight, total);
    const std::uint64_t step = std::clamp<std::uint64_t>(share, 1, kShortestWordMs);
    const std::uint64_t limit = std::min(AddSat(cur, share), end);
    const std::uint64_t e = std::max(AddSat(cur, step), limit);
    slots[t] = std::pair{cur, e};
    cur = e;
  }
}

}  // namespace

std::string word_key(std::string_view word) {
  std::string key;
  std::string width;  // a stretch of width forms, folded as a whole
  const auto fold_width = [&] {
    if (!width.empty()) key += LowercaseUnicode(FoldWidth(std::exchange(width, {})));
  };
  std::size_t i = 0;
  while (i < word.size()) {
    const std::size_t start = i;
    const char32_t c = NextChar(word, i);
    if (!IsUnicodeAlphanumeric(c)) continue;
    if (IsWidthForm(c)) {
      width += word.substr(start, i - start);
      continue;
    }
    fold_width();
    // Each character alone: lower-casing the whole key would apply the
    // word-final sigma rule to a letter that only ends the key.
    key += LowercaseUnicode(word.substr(start, i - start));
  }
  fold_width();
  return HoldsHan(key) ? Simplified(std::move(key)) : key;
}

NarrationWord narration_word(std::string_view text, bool starts_run) {
  NarrationWord word;
  word.text = std::string(text);
  word.key = word_key(text);
  word.weight = std::max<std::uint64_t>(CountChars(word.key), 1);
  word.starts_run = starts_run;
  return word;
}

std::vector<NarrationWord> narration_words(std::string_view narration) {
  std::vector<NarrationWord> words;
  for (std::string_view text : split_written_words(narration)) {
    // Chinese and Japanese put no spaces between their words: a run of
    // theirs would otherwise be a whole sentence or paragraph timed, and
    // captioned, as one word.
    if (!HasTextWrittenWithoutSpaces(text)) {
      words.push_back(narration_word(text));
      continue;
    }
    bool first = true;
    for (std::string_view word : CutIntoWords(text)) {
      words.push_back(narration_word(word, std::exchange(first, false)));
    }
  }
  return words;
}

std::vector<WordTiming> snap_words(const std::vector<NarrationWord>& narration,
                                   const std::vector<WordTiming>& transcript) {
  // The narration's characters, each with its word.
  std::u32string said;
  std::vector<std::size_t> word_of;
  std::vector<std::size_t> first_of(narration.size() + 1);
  for (std::size_t w = 0; w < narration.size(); ++w) {
    first_of[w] = said.size();
    for (const char32_t c : DecodeUtf8(narration[w].key)) {
      said += c;
      word_of.push_back(w);
    }
  }
  first_of[narration.size()] = said.size();
  // The transcript's characters, an entry's time shared equally among its
  // characters: an entry may hold several narration words ("我们在", "2023年")
  // or a word only in part ("can" of "cannot").
  std::u32string heard;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heard_at;
  std::vector<std::size_t> entry_of;
  std::vector<std::size_t> entry_start;  // where each entry's characters begin in `heard`
  entry_start.reserve(transcript.size() + 1);
  for (const WordTiming& entry : transcript) {
    entry_start.push_back(heard.size());
    const std::u32string key = DecodeUtf8(word_key(entry.word));
    const std::uint64_t start = entry.start_ms;
    const std::uint64_t span = SubFloor(entry.end_ms, start);
    for (std::size_t c = 0; c < key.size(); ++c) {
      heard += key[c];
      entry_of.push_back(entry_start.size() - 1);
      heard_at.emplace_back(start + MulDiv(span, c, key.size()),
                            start + MulDiv(span, c + 1, key.size()));
    }
  }
  entry_start.push_back(heard.size());
  const std::vector<std::size_t> partner = MatchInOrder(said, heard, word_of, entry_of);
  const auto alike = [&](std::size_t c) {
    return partner[c] != kUnmatched && said[c] == heard[partner[c]];
  };

  // A word with a character heard right runs from the first to the last of
  // its characters heard, right or misheard, so a wrong or missing
  // character costs only its own word. A word with none is placed in the gap
  // its neighbours leave, as a word without letters is.
  std::vector<Slot> slots(narration.size());
  for (std::size_t w = 0; w < narration.size(); ++w) {
    const std::size_t from = first_of[w];
    const std::size_t to = first_of[w + 1];
    bool right = false;
    for (std::size_t c = from; c < to && !right; ++c) right = alike(c);
    if (!right) continue;
    std::size_t first = from;
    while (partner[first] == kUnmatched) ++first;
    std::size_t last = to - 1;
    while (partner[last] == kUnmatched) --last;
    slots[w] = std::pair{heard_at[partner[first]].first, heard_at[partner[last]].second};
  }

  // An entry that holds two or more whole words and nothing else ("New-York"
  // for "New York") is shared among them by their weight.
  std::vector<std::size_t> said_of(heard.size(), kUnmatched);
  for (std::size_t c = 0; c < said.size(); ++c) {
    if (alike(c)) said_of[partner[c]] = c;
  }
  for (std::size_t e = 0; e < transcript.size(); ++e) {
    const std::size_t r = entry_start[e];
    const std::size_t s = entry_start[e + 1];
    if (r == s || said_of[r] == kUnmatched) continue;
    const std::size_t p = said_of[r];
    bool whole = true;
    for (std::size_t t = r; t < s && whole; ++t) whole = said_of[t] == p + (t - r);
    if (!whole) continue;
    const std::size_t first_word = word_of[p];
    const std::size_t last_word = word_of[p + (s - r) - 1];
    if (first_word == last_word || first_of[first_word] != p ||
        first_of[last_word + 1] != p + (s - r))
      continue;
    ShareEntry(narration, transcript[e], first_word, last_word, slots);
  }

  std::uint64_t latest = 0;
  for (const Slot& slot : slots) {
    if (slot) latest = std::max(latest, slot->second);
  }
  return FillAndTidy(narration, slots, Tail(narration, transcript, latest));
}

}  // namespace rb
