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
constexpr std::size_t kMostJoined = 4;
constexpr std::size_t kMostAhead = 4;

__extension__ typedef unsigned __int128 Wide;

std::uint64_t AddSat(std::uint64_t a, std::uint64_t b) { return SaturatingAdd(a, b); }
std::uint64_t SubFloor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t MulSat(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  return product > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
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
  const icu::UnicodeString folded = nfkc->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(stretch.data(), static_cast<std::int32_t>(stretch.size()))),
      status);
  std::string out;
  if (U_FAILURE(status)) return std::string(stretch);
  return folded.toUTF8String(out);
}

bool HoldsHan(std::string_view key) {
  for (std::size_t i = 0; i < key.size();) {
    UErrorCode status = U_ZERO_ERROR;
    if (uscript_getScript(static_cast<UChar32>(NextChar(key, i)), &status) == USCRIPT_HAN) return true;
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
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<std::int32_t>(key.size())));
  transliterator->transliterate(text);
  std::string out;
  return text.toUTF8String(out);
}

// The end of the time the narration's last words may share: the end of the
// transcript's last entry, the latest end matched, or 350 ms a white-space
// run of the narration when that is later (a run of Chinese or Japanese cut
// into many short words counts once, or its last words would be placed far
// past the end of a recording spoken at their pace).
std::uint64_t Tail(const std::vector<NarrationWord>& narration, const std::vector<WordTiming>& transcript,
                   std::uint64_t latest) {
  const auto runs = static_cast<std::uint64_t>(
      std::count_if(narration.begin(), narration.end(), [](const NarrationWord& word) { return word.starts_run; }));
  std::uint64_t tail = std::max(MulSat(kSpreadPerWordMs, runs), latest);
  if (!transcript.empty()) tail = std::max(tail, transcript.back().end_ms);
  return tail;
}

// Unmatched words share the gaps around them by weight, those at the end up
// to `tail`; then no word starts before the one before it ends, and each
// lasts at least 40 ms.
std::vector<WordTiming> FillAndTidy(const std::vector<NarrationWord>& narration, std::vector<Slot>& slots,
                                    std::uint64_t tail) {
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
      const std::uint64_t share = std::max(MulDiv(window, narration[t].weight, total), kShortestWordMs);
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
  const std::size_t n = narration.size();
  const std::size_t m = transcript.size();
  std::vector<std::string> tkeys;
  tkeys.reserve(m);
  for (const WordTiming& word : transcript) tkeys.push_back(word_key(word.word));
  std::vector<Slot> slots(n);

  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n && j < m) {
    const std::string& key = narration[i].key;
    if (key.empty()) {
      ++i;
      continue;
    }
    if (key == tkeys[j]) {
      slots[i] = std::pair{transcript[j].start_ms, transcript[j].end_ms};
      ++i;
      ++j;
      continue;
    }

    // Several narration words spoken as one transcript word.
    std::optional<std::size_t> last_joined;
    {
      std::string joined;
      for (std::size_t k = i; k < std::min(i + kMostJoined, n); ++k) {
        joined += narration[k].key;
        if (joined.size() > tkeys[j].size()) break;
        if (joined.size() == tkeys[j].size() && joined == tkeys[j]) {
          last_joined = k;
          break;
        }
      }
    }
    if (last_joined) {
      const std::uint64_t start = transcript[j].start_ms;
      const std::uint64_t end = transcript[j].end_ms;
      const std::uint64_t span = std::max(SubFloor(end, start), kShortestWordMs);
      std::uint64_t total = 0;
      for (std::size_t t = i; t <= *last_joined; ++t) total = AddSat(total, narration[t].weight);
      total = std::max<std::uint64_t>(total, 1);
      std::uint64_t cur = start;
      for (std::size_t t = i; t <= *last_joined; ++t) {
        const std::uint64_t share = MulDiv(span, narration[t].weight, total);
        const std::uint64_t step = std::clamp<std::uint64_t>(share, 1, kShortestWordMs);
        const std::uint64_t limit = std::min(AddSat(cur, share), end);
        const std::uint64_t e = std::max(AddSat(cur, step), limit);
        slots[t] = std::pair{cur, e};
        cur = e;
      }
      i = *last_joined + 1;
      ++j;
      continue;
    }

    // One narration word spoken as several transcript words.
    std::optional<std::size_t> last_split;
    {
      std::string joined;
      for (std::size_t k = j; k < std::min(j + kMostJoined, m); ++k) {
        joined += tkeys[k];
        if (joined.size() > key.size()) break;
        if (joined.size() == key.size() && joined == key) {
          last_split = k;
          break;
        }
      }
    }
    if (last_split) {
      slots[i] = std::pair{transcript[j].start_ms, transcript[*last_split].end_ms};
      ++i;
      j = *last_split + 1;
      continue;
    }

    // The service repeated or inserted words: look ahead in the transcript.
    bool found = false;
    for (std::size_t k = j + 1; k <= j + kMostAhead && k < m; ++k) {
      if (tkeys[k] == key) {
        slots[i] = std::pair{transcript[k].start_ms, transcript[k].end_ms};
        ++i;
        j = k + 1;
        found = true;
        break;
      }
    }
    if (found) continue;

    // Words of the narration that were not spoken: look ahead in the narration.
    for (std::size_t k = i + 1; k <= i + kMostAhead && k < n; ++k) {
      if (narration[k].key == tkeys[j]) {
        i = k;
        found = true;
        break;
      }
    }
    if (found) continue;

    ++i;
    ++j;
  }

  std::uint64_t latest = 0;
  for (const Slot& slot : slots) {
    if (slot) latest = std::max(latest, slot->second);
  }
  return FillAndTidy(narration, slots, Tail(narration, transcript, latest));
}

std::vector<WordTiming> align_characters(const std::vector<NarrationWord>& narration,
                                         const std::vector<WordTiming>& transcript) {
  // The narration's characters, each with its word.
  std::u32string said;
  std::vector<std::size_t> word_of;
  for (std::size_t w = 0; w < narration.size(); ++w) {
    for (const char32_t c : DecodeUtf8(narration[w].key)) {
      said += c;
      word_of.push_back(w);
    }
  }
  // The transcript's characters, an entry's time shared equally among its
  // characters: an entry may hold several narration words ("我们在") or a
  // number with its counter ("2023年").
  std::u32string heard;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heard_at;
  for (const WordTiming& entry : transcript) {
    const std::u32string key = DecodeUtf8(word_key(entry.word));
    const std::uint64_t start = entry.start_ms;
    const std::uint64_t span = SubFloor(entry.end_ms, start);
    for (std::size_t c = 0; c < key.size(); ++c) {
      heard += key[c];
      heard_at.emplace_back(start + MulDiv(span, c, key.size()), start + MulDiv(span, c + 1, key.size()));
    }
  }
  const std::vector<std::size_t> match = MatchInOrder(said, heard);

  // Matched characters take the times of the characters heard; those
  // between two matched ones share the time between them, so a misheard or
  // missing character costs only its own word.
  std::uint64_t latest = 0;
  for (const std::size_t m : match) {
    if (m != kUnmatched) latest = std::max(latest, heard_at[m].second);
  }
  const std::uint64_t tail = Tail(narration, transcript, latest);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> said_at(said.size());
  std::uint64_t before = 0;  // the end of the last matched character
  for (std::size_t i = 0; i < said.size();) {
    if (match[i] != kUnmatched) {
      said_at[i] = heard_at[match[i]];
      before = said_at[i].second;
      ++i;
      continue;
    }
    std::size_t k = i;
    while (k < said.size() && match[k] == kUnmatched) ++k;
    const std::uint64_t after = k < said.size() ? heard_at[match[k]].first : tail;
    const std::uint64_t span = SubFloor(after, before);
    const std::size_t count = k - i;
    for (std::size_t t = 0; t < count; ++t) {
      said_at[i + t] = {before + MulDiv(span, t, count), before + MulDiv(span, t + 1, count)};
    }
    i = k;
  }

  // Each word from the start of its first character to the end of its
  // last; words without a letter or a number share the gaps as ever.
  std::vector<Slot> slots(narration.size());
  for (std::size_t i = 0; i < said.size(); ++i) {
    Slot& slot = slots[word_of[i]];
    if (!slot) {
      slot = said_at[i];
    } else {
      slot->second = said_at[i].second;
    }
  }
  return FillAndTidy(narration, slots, tail);
}

std::vector<WordTiming> align_words(const std::vector<NarrationWord>& narration,
                                    const std::vector<WordTiming>& transcript) {
  const bool unspaced = std::any_of(narration.begin(), narration.end(), [](const NarrationWord& word) {
    return HasTextWrittenWithoutSpaces(word.text);
  });
  return unspaced ? align_characters(narration, transcript) : snap_words(narration, transcript);
}

}  // namespace rb
