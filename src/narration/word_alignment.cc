#include "narration/word_alignment.h"

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/number_text.h"
#include "core/text.h"
#include "core/util.h"
#include "narration/character_match.h"
#include "narration/voice_pace.h"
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

// Characters of scripts with thousands of them (Han, Kana, Hangul): one
// heard alike says more than a letter of an alphabet does.
bool IsStrong(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(static_cast<UChar32>(c), &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
      return true;
    default:
      return false;
  }
}

// The characters of the narration's keys and of the transcript's, matched
// against each other.
struct Characters {
  std::u32string said;
  std::vector<std::size_t> word_of;
  std::vector<std::size_t> first_of;  // where each word's characters begin, and the end
  std::vector<bool> strong;           // whether a word holds Han, Kana or Hangul
  std::u32string heard;
  std::vector<std::size_t> entry_of;
  std::vector<std::size_t> entry_start;  // where each entry's characters begin, and the end
  std::vector<std::string> entry_keys;
  // An entry's time shared equally among its characters: an entry may hold
  // several narration words ("我们在", "2023年") or a word only in part
  // ("can" of "cannot").
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heard_at;

  // The characters of narration word `w`, and of entry `e`.
  std::u32string_view SaidOf(std::size_t w) const {
    return std::u32string_view(said).substr(first_of[w], first_of[w + 1] - first_of[w]);
  }
  std::u32string_view HeardOf(std::size_t e) const {
    return std::u32string_view(heard).substr(entry_start[e], entry_start[e + 1] - entry_start[e]);
  }

  Characters(const std::vector<NarrationWord>& narration, const std::vector<WordTiming>& transcript)
      : first_of(narration.size() + 1), strong(narration.size(), false) {
    for (std::size_t w = 0; w < narration.size(); ++w) {
      first_of[w] = said.size();
      for (const char32_t c : DecodeUtf8(narration[w].key)) {
        said += c;
        word_of.push_back(w);
        if (!strong[w]) strong[w] = IsStrong(c);
      }
    }
    first_of[narration.size()] = said.size();
    entry_start.reserve(transcript.size() + 1);
    // A transcript says the same words again and again (one entry a
    // character in Chinese): each is made a key once.
    std::unordered_map<std::string_view, std::string> keys;
    for (const WordTiming& entry : transcript) {
      entry_start.push_back(heard.size());
      auto [known, fresh] = keys.try_emplace(entry.word);
      if (fresh) known->second = word_key(entry.word);
      entry_keys.push_back(known->second);
      const std::u32string key = DecodeUtf8(entry_keys.back());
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
  }
};

// How a word was heard: its characters with a partner that lie together
// (in one entry or in entries next to each other), the largest such group.
struct Hearing {
  bool credible = false;
  std::size_t first = 0;  // its first and last character of that group
  std::size_t last = 0;
  std::size_t alike = 0;
  std::size_t errors = 0;  // letters of the word not heard, or heard that are not the word's
};

// A word of an alphabet takes times from the transcript only when nearly
// all its letters were heard together and little else was heard with them:
// short words whole, longer ones with a letter or two wrong (the model's
// letters). A word of Han, Kana or Hangul takes them with half its
// characters heard.
bool Credible(std::size_t length, bool strong, std::size_t alike, std::size_t unlike_word,
              std::size_t unlike_heard, const HearingModel& model) {
  if (alike == 0) return false;
  if (strong) return 2 * alike >= length && unlike_heard <= length;
  const auto allowed = [&]() -> std::size_t {
    if (length <= model.whole_word_letters) return 0;
    if (length <= model.one_wrong_letters) return 1;
    if (length <= model.two_wrong_letters) return 2;
    return length / model.letters_a_wrong_one;
  };
  return std::max(unlike_word, unlike_heard) <= allowed();
}

// A stretch of the narration's characters and of the transcript's matched
// again: [said_from, said_to) against [heard_from, heard_to).
struct Span {
  std::size_t said_from, said_to, heard_from, heard_to;
};

// Never characters of a narration or a transcript: those taken out of the
// match, different on either side so that they never meet.
constexpr char32_t kTakenOutOfTheNarration = 0x110000;
constexpr char32_t kTakenOutOfTheTranscript = 0x110001;

// The characters of both texts as matched: those taken out replaced.
struct Match {
  std::u32string said;
  std::u32string heard;
  std::vector<std::size_t> partner;  // for each narration character
  bool Alike(std::size_t c) const {
    return partner[c] != kUnmatched && said[c] == heard[partner[c]];
  }
};

// What to take out of a match before matching again.
struct TakeOut {
  std::vector<std::size_t> said;  // narration characters
  std::vector<std::pair<std::size_t, std::size_t>>
      heard;                             // transcript characters, and the word that held them
  std::vector<std::size_t> strays_gone;  // words whose stray letters were taken out
};

// Every word's hearing under a match, and what to take out of it so that
// the next match gives each word only letters it can use: the letters
// paired by chance far from a word's group (a stray "z" heard 18 s before
// "ebra" for "zebra") leave the transcript, so that the word's other letters
// pair with those heard beside the rest; a word heard by no credible group
// otherwise leaves the narration, so that the letters it held may go to a
// word heard whole ("we" of "twenty" to "we"). A word whose strays went
// already (`strays_gone`) leaves at once.
std::vector<Hearing> Hear(const Characters& ch, const Match& m,
                          const std::vector<bool>& strays_gone, const HearingModel& model,
                          TakeOut& take) {
  const std::size_t words = ch.first_of.size() - 1;
  std::vector<std::size_t> owner(ch.heard.size(), kUnmatched);
  for (std::size_t c = 0; c < m.said.size(); ++c) {
    if (m.partner[c] != kUnmatched) owner[m.partner[c]] = ch.word_of[c];
  }
  std::vector<Hearing> out(words);
  for (std::size_t w = 0; w < words; ++w) {
    const std::size_t from = ch.first_of[w];
    const std::size_t to = ch.first_of[w + 1];
    Hearing best;
    Hearing group;
    std::size_t previous = kUnmatched;
    for (std::size_t c = from; c < to; ++c) {
      if (m.partner[c] == kUnmatched) continue;
      const bool together = previous != kUnmatched &&
                            ch.entry_of[m.partner[c]] <= ch.entry_of[m.partner[previous]] + 1 &&
                            m.partner[c] <= m.partner[previous] + 3;
      if (!together) {
        if (group.alike > best.alike) best = group;
        group = Hearing{false, c, c, 0, 0};
      }
      group.last = c;
      group.alike += m.Alike(c) ? 1 : 0;
      previous = c;
    }
    if (group.alike > best.alike) best = group;
    if (best.alike == 0) continue;
    // A character misheard at either end of the group belongs to it only
    // when it was heard in the entry of the letters beside it, or in an
    // entry next to it that holds nothing else (咖非 for 咖啡).
    const auto belongs = [&](std::size_t c, std::size_t alike) {
      const std::size_t entry = ch.entry_of[m.partner[c]];
      const std::size_t next_to = ch.entry_of[m.partner[alike]];
      if (entry == next_to) return true;
      if (entry + 1 != next_to && next_to + 1 != entry) return false;
      for (std::size_t h = ch.entry_start[entry]; h < ch.entry_start[entry + 1]; ++h) {
        if (owner[h] != w) return false;
      }
      return true;
    };
    std::size_t first_alike = best.first;
    while (!m.Alike(first_alike)) ++first_alike;
    std::size_t last_alike = best.last;
    while (!m.Alike(last_alike)) --last_alike;
    const std::size_t group_first = best.first;
    const std::size_t group_last = best.last;
    best.first = first_alike;
    for (std::size_t c = first_alike; c-- > group_first;) {
      if (m.partner[c] == kUnmatched) continue;
      if (!belongs(c, first_alike)) break;
      best.first = c;
    }
    best.last = last_alike;
    for (std::size_t c = last_alike + 1; c <= group_last; ++c) {
      if (m.partner[c] == kUnmatched) continue;
      if (!belongs(c, last_alike)) break;
      best.last = c;
    }
    const std::size_t first_entry = ch.entry_of[m.partner[best.first]];
    const std::size_t last_entry = ch.entry_of[m.partner[best.last]];
    std::size_t heard_here = 0;
    for (std::size_t h = ch.entry_start[first_entry]; h < ch.entry_start[last_entry + 1]; ++h) {
      heard_here += owner[h] == kUnmatched || owner[h] == w ? 1 : 0;
    }
    const std::size_t length = to - from;
    const std::size_t unlike_word = length - best.alike;
    const std::size_t unlike_heard = heard_here - std::min(heard_here, best.alike);
    best.errors = std::max(unlike_word, unlike_heard);
    best.credible = Credible(length, ch.strong[w], best.alike, unlike_word, unlike_heard, model);
    std::vector<std::size_t> strays;
    for (std::size_t c = from; c < to; ++c) {
      if ((c < best.first || c > best.last) && m.Alike(c)) strays.push_back(c);
    }
    if (best.credible || (!strays.empty() && !strays_gone[w])) {
      for (const std::size_t c : strays) take.heard.emplace_back(m.partner[c], w);
      if (!best.credible) take.strays_gone.push_back(w);
    } else {
      for (std::size_t c = from; c < to; ++c) {
        if (m.Alike(c)) take.said.push_back(c);
      }
    }
    if (best.credible) out[w] = best;
  }
  return out;
}

constexpr int kMostRounds = 8;

// The words' hearings: the characters matched, then what Hear takes out
// taken out and the stretch between the clean credible words around each
// change matched again, until nothing changes, for at most twice the
// narration's characters matched again (a transcript of other words would
// otherwise be matched all over again round after round: its words are
// found again by their place instead, in snap_words).
std::vector<Hearing> HearAll(const Characters& ch, const HearingModel& model, Match& m) {
  m.said = ch.said;
  m.heard = ch.heard;
  m.partner = MatchInOrder(m.said, m.heard, ch.word_of, ch.entry_of);
  const std::size_t words = ch.first_of.size() - 1;
  std::vector<bool> strays_gone(words, false);
  std::size_t budget = 2 * m.said.size() + 1000;
  std::vector<Hearing> hearing;
  for (int round = 1;; ++round) {
    TakeOut take;
    hearing = Hear(ch, m, strays_gone, model, take);
    std::vector<bool> dirty(words, false);
    for (const std::size_t c : take.said) {
      dirty[ch.word_of[c]] = dirty[ch.word_of[c]] || m.said[c] != kTakenOutOfTheNarration;
      m.said[c] = kTakenOutOfTheNarration;
    }
    for (const auto& [h, w] : take.heard) {
      dirty[w] = dirty[w] || m.heard[h] != kTakenOutOfTheTranscript;
      m.heard[h] = kTakenOutOfTheTranscript;
    }
    for (const std::size_t w : take.strays_gone) strays_gone[w] = true;
    if (std::find(dirty.begin(), dirty.end(), true) == dirty.end() || round == kMostRounds) break;
    const auto clean = [&](std::size_t w) { return hearing[w].credible && !dirty[w]; };
    std::vector<Span> spans;
    std::size_t work = 0;
    for (std::size_t w = 0; w < words;) {
      if (!dirty[w]) {
        ++w;
        continue;
      }
      std::size_t a = w;
      while (a > 0 && !clean(a - 1)) --a;
      std::size_t b = w + 1;
      while (b < words && !clean(b)) ++b;
      Span span{ch.first_of[a], ch.first_of[b], 0, ch.heard.size()};
      for (std::size_t c = a == 0 ? 0 : ch.first_of[a - 1]; c < span.said_from; ++c) {
        if (m.partner[c] != kUnmatched)
          span.heard_from = std::max(span.heard_from, m.partner[c] + 1);
      }
      for (std::size_t c = span.said_to; b < words && c < ch.first_of[b + 1]; ++c) {
        if (m.partner[c] != kUnmatched) span.heard_to = std::min(span.heard_to, m.partner[c]);
      }
      span.heard_to = std::max(span.heard_to, span.heard_from);
      spans.push_back(span);
      work += span.said_to - span.said_from;
      w = b;
    }
    if (work > budget) break;
    budget -= work;
    for (const Span& span : spans) {
      const std::vector<std::size_t> again = MatchInOrder(
          std::u32string_view(m.said).substr(span.said_from, span.said_to - span.said_from),
          std::u32string_view(m.heard).substr(span.heard_from, span.heard_to - span.heard_from),
          std::span(ch.word_of).subspan(span.said_from, span.said_to - span.said_from),
          std::span(ch.entry_of).subspan(span.heard_from, span.heard_to - span.heard_from));
      for (std::size_t c = span.said_from; c < span.said_to; ++c) {
        const std::size_t p = again[c - span.said_from];
        m.partner[c] = p == kUnmatched ? kUnmatched : p + span.heard_from;
      }
    }
  }
  return hearing;
}

// How often each word's key (its first 8 characters) occurs in the heard
// characters: a word the transcript holds many times may be met by chance.
std::vector<std::uint32_t> TimesHeard(const std::vector<NarrationWord>& narration,
                                      std::u32string_view heard) {
  constexpr std::size_t kLongest = 8;
  constexpr std::uint64_t kBase = 1000003;
  const auto hash_of = [](std::uint64_t hash, std::size_t length) { return hash * 31 + length; };
  std::unordered_map<std::uint64_t, std::uint32_t> counts;
  std::vector<std::uint64_t> word_hash(narration.size(), 0);
  for (std::size_t w = 0; w < narration.size(); ++w) {
    const std::u32string key = DecodeUtf8(narration[w].key);
    if (key.empty()) continue;
    std::uint64_t hash = 0;
    const std::size_t length = std::min(key.size(), kLongest);
    for (std::size_t c = 0; c < length; ++c) hash = hash * kBase + key[c];
    word_hash[w] = hash_of(hash, length);
    counts.emplace(word_hash[w], 0);
  }
  for (std::size_t i = 0; i < heard.size(); ++i) {
    std::uint64_t hash = 0;
    for (std::size_t length = 1; length <= kLongest && i + length <= heard.size(); ++length) {
      hash = hash * kBase + heard[i + length - 1];
      if (auto found = counts.find(hash_of(hash, length)); found != counts.end()) ++found->second;
    }
  }
  std::vector<std::uint32_t> out(narration.size(), 0);
  for (std::size_t w = 0; w < narration.size(); ++w) {
    if (!narration[w].key.empty()) out[w] = counts[word_hash[w]];
  }
  return out;
}

// What a voice tells of where the words no hearing times go.
struct VoiceFill {
  const VoiceClock& clock;
  // The pace the heard words keep.
  Pace pace;
  // The letters the transcript heard a voiced millisecond where it heard
  // anything: the speaker's own pace, off the script too.
  double transcript_letters_per_ms = 0;
  // Milliseconds a stretch said off the script holds besides what its words
  // need: none where the voice is measured; timed by the transcript alone,
  // what the model's `off_script_entries` take (a filler and a pause are not
  // an aside).
  double off_script_ms = 0;
  // Whether `clock` is the recording's measured voice, or only the wall
  // clock over the transcript's span: that says nothing of where a run of
  // words may end, so it only places the words beside a stretch said off
  // the script.
  bool measured = true;
};

// Whether a word closes a sentence or a clause: a speaker may pause after
// it. `ClosesWhat` says which.
enum class Closes { kNothing, kClause, kSentence };

Closes ClosesWhat(std::string_view text) {
  while (!text.empty() && (text.back() == '"' || text.back() == '\'' || text.back() == ')'))
    text.remove_suffix(1);
  if (text.empty()) return Closes::kNothing;
  if (std::string_view(".!?").find(text.back()) != std::string_view::npos) return Closes::kSentence;
  if (std::string_view(";:,").find(text.back()) != std::string_view::npos) return Closes::kClause;
  return Closes::kNothing;
}

bool ClosesASentence(std::string_view text) { return ClosesWhat(text) != Closes::kNothing; }

// Of words [a, b) said over voiced [from_v, to_v], those that end where the
// voice pauses. Every pause either ends a sentence or clause or is a breath
// (or a stop the text does not mark), and every sentence end is either a
// pause or said straight on; the breaks taken are those the pace and what
// each of those choices costs make likeliest over the whole stretch at once,
// so that one breath taken for a sentence's end shifts no sentence after it.
// Answers (word, voiced time of the pause), in order.
std::vector<std::pair<std::size_t, std::uint64_t>> SentenceBreaks(
    const std::vector<NarrationWord>& narration, std::size_t a, std::size_t b, std::uint64_t from_v,
    std::uint64_t to_v, const VoiceClock& clock, const HearingModel& model) {
  std::vector<std::pair<std::size_t, std::uint64_t>> out;
  if (b - a < 2 || to_v <= from_v) return out;
  struct Closing {
    std::size_t word;
    double letters;  // through the word
    double matched;  // what a pause after it costs
    double skipped;  // what none costs
  };
  double letters = 0;
  std::vector<Closing> closing;
  for (std::size_t t = a; t < b; ++t) {
    letters += static_cast<double>(narration[t].weight);
    if (t + 1 == b) break;
    switch (ClosesWhat(narration[t].text)) {
      case Closes::kSentence:
        closing.push_back({t, letters, 0, model.sentence_said_on});
        break;
      case Closes::kClause:
        closing.push_back({t, letters, model.clause_paused, 0});
        break;
      case Closes::kNothing:
        break;
    }
  }
  const std::vector<std::uint64_t> pause_at = clock.PausesIn(from_v, to_v);
  if (closing.empty() || pause_at.empty()) return out;
  const double span = static_cast<double>(to_v - from_v);
  const Pace pace{model, letters / span};
  std::vector<double> pauses;
  pauses.reserve(pause_at.size());
  for (const std::uint64_t p : pause_at) pauses.push_back(static_cast<double>(p - from_v));
  // What the closings before each one cost when none is a pause; between
  // two, from the first when `after` is `kStart` (whose next is 0).
  std::vector<double> skipped_before(closing.size() + 1, 0);
  for (std::size_t c = 0; c < closing.size(); ++c)
    skipped_before[c + 1] = skipped_before[c] + closing[c].skipped;
  const auto skipped_between = [&](std::size_t after, std::size_t before) {
    return skipped_before[before] - skipped_before[after + 1];
  };
  // The sentence ends after each closing (the closings said on at a cost).
  std::vector<std::size_t> sentences_after(closing.size(), 0);
  for (std::size_t c = closing.size() - 1; c-- > 0;)
    sentences_after[c] = sentences_after[c + 1] + (closing[c + 1].skipped > 0 ? 1 : 0);

  // A pause is sought only among the closings whose letters put them within
  // `break_reach` deviations of it, the pace's deviation between the
  // stretch's two ends (a Brownian bridge), so that long narrations stay
  // quick; beyond that the pace alone outweighs any choice.
  struct State {
    std::size_t closing;
    double cost;
    std::size_t from_pause;  // the pause and state before, or `kStart`
    std::size_t from_state;
  };
  constexpr std::size_t kStart = static_cast<std::size_t>(-1);
  std::vector<std::vector<State>> states(pauses.size());
  // The least any state at a pause or one before it costs, less a breath for
  // each pause before it: through pause k, a state at pause j costs at least
  // that and the j - 1 breaths.
  std::vector<double> least_through(pauses.size(), std::numeric_limits<double>::infinity());
  const auto said_at = [&](const Closing& c) { return c.letters / pace.letters_per_ms; };
  for (std::size_t j = 0; j < pauses.size(); ++j) {
    const double p = pauses[j];
    const double reach =
        model.break_reach * std::sqrt(pace.Variance(p * std::max(span - p, 0.0) / span));
    const auto first = std::partition_point(
        closing.begin(), closing.end(), [&](const Closing& c) { return said_at(c) < p - reach; });
    for (auto c = static_cast<std::size_t>(first - closing.begin());
         c < closing.size() && said_at(closing[c]) <= p + reach; ++c) {
      State best{c,
                 pace.Stray(closing[c].letters, p) + model.breath * static_cast<double>(j) +
                     skipped_between(kStart, c),
                 kStart, kStart};
      // Every cost is at least 0, so a pause further back than the breaths
      // between could pay for is never the one before; nor one more than the
      // model's `most_breaths` back.
      for (std::size_t k = j; k-- > 0 && j - k <= model.most_breaths + 1;) {
        if (least_through[k] + model.breath * static_cast<double>(j - 1) >= best.cost) break;
        const double breaths = model.breath * static_cast<double>(j - k - 1);
        for (std::size_t s = 0; s < states[k].size(); ++s) {
          const State& before = states[k][s];
          if (before.closing >= c) break;
          const double cost =
              before.cost + breaths +
              pace.Stray(closing[c].letters - closing[before.closing].letters, p - pauses[k]) +
              skipped_between(before.closing, c);
          if (cost < best.cost) best = State{c, cost, k, s};
        }
      }
      best.cost += closing[c].matched;
      states[j].push_back(best);
    }
    // Only the likeliest choices for each pause go on (`break_beam`), each
    // weighed with the least what is left of the stretch must still cost
    // it: a choice that took fewer sentence ends leaves more to take the
    // pauses after, one that took more leaves more pauses for breaths.
    const auto at_least_still = [&](const State& state) {
      const auto pauses_left = static_cast<double>(pauses.size() - 1 - j);
      const auto closings_left = static_cast<double>(closing.size() - 1 - state.closing);
      return model.breath * std::max(pauses_left - closings_left, 0.0) +
             model.sentence_said_on *
                 std::max(static_cast<double>(sentences_after[state.closing]) - pauses_left, 0.0);
    };
    double least = std::numeric_limits<double>::infinity();
    double least_weighed = std::numeric_limits<double>::infinity();
    for (const State& state : states[j]) {
      least = std::min(least, state.cost);
      least_weighed = std::min(least_weighed, state.cost + at_least_still(state));
    }
    std::erase_if(states[j], [&](const State& state) {
      return state.cost + at_least_still(state) > least_weighed + model.break_beam;
    });
    least_through[j] = least - model.breath * static_cast<double>(j);
    if (j > 0) least_through[j] = std::min(least_through[j], least_through[j - 1]);
  }
  // The stretch's end; with no break at all, every pause a breath.
  double best_cost =
      model.breath * static_cast<double>(pauses.size()) + skipped_between(kStart, closing.size());
  std::size_t last_pause = kStart;
  std::size_t last_state = kStart;
  for (std::size_t j = 0; j < pauses.size(); ++j) {
    for (std::size_t s = 0; s < states[j].size(); ++s) {
      const State& state = states[j][s];
      const double cost = state.cost +
                          pace.Stray(letters - closing[state.closing].letters, span - pauses[j]) +
                          model.breath * static_cast<double>(pauses.size() - j - 1) +
                          skipped_between(state.closing, closing.size());
      if (cost < best_cost) {
        best_cost = cost;
        last_pause = j;
        last_state = s;
      }
    }
  }
  while (last_pause != kStart) {
    const State& state = states[last_pause][last_state];
    out.emplace_back(closing[state.closing].word, pause_at[last_pause]);
    last_pause = state.from_pause;
    last_state = state.from_state;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Where words of `letters` said from voiced `from_v` on, after the last word
// heard, end: the voice's end `to_v`, or a pause before it where the pace
// makes that likelier by more than music or a sign-off after the narration
// costs (a bed the finder took for voice, played on after the words).
std::uint64_t NarrationEnd(double letters, std::uint64_t from_v, std::uint64_t to_v,
                           const VoiceClock& clock, const Pace& pace) {
  double least = pace.Stray(letters, static_cast<double>(to_v - from_v));
  std::uint64_t end = to_v;
  for (const std::uint64_t at : clock.PausesIn(from_v, to_v)) {
    const double cost =
        pace.Stray(letters, static_cast<double>(at - from_v)) + pace.model.most_at_the_edges;
    if (cost < least) {
      least = cost;
      end = at;
    }
  }
  return end;
}

// Words [t0, t1) spread by their letters over voiced [from_v, to_v], kept
// within [prev, next].
void SpreadOver(const std::vector<NarrationWord>& narration, const VoiceClock& clock,
                std::size_t t0, std::size_t t1, std::uint64_t from_v, std::uint64_t to_v,
                std::uint64_t prev, std::uint64_t next, std::vector<Slot>& slots) {
  std::uint64_t letters_in = 0;
  for (std::size_t u = t0; u < t1; ++u) letters_in += narration[u].weight;
  letters_in = std::max<std::uint64_t>(letters_in, 1);
  const std::uint64_t voiced = SubFloor(to_v, from_v);
  std::uint64_t before = 0;
  for (std::size_t t = t0; t < t1; ++t) {
    const std::uint64_t start_v = from_v + MulDiv(voiced, before, letters_in);
    before += narration[t].weight;
    const auto [start, end] = clock.Span(start_v, from_v + MulDiv(voiced, before, letters_in));
    slots[t] = std::pair{std::clamp(start, prev, next), std::clamp(end, prev, next)};
  }
}

// Unmatched words share the gaps around them by weight, those at the end up
// to `tail`: over the voice's own time where a `measured` `fill` tells it,
// else evenly. With a voice, the words before the first word heard and
// after the last take the time their letters need at the pace, next to the
// word heard (a recording may open or close with music, a jingle or a
// sign-off), or all the voice there is when it lasts about that long
// anyway (after the last, up to a pause where the pace makes the rest
// likelier music played on: NarrationEnd); between two words heard, where
// the voice holds far more than the words need (an ad-lib), the words of
// each one's sentence take that time next to it (on the wall clock too, of
// a `fill` not `measured`). Then no word starts before the one before it
// ends, each lasts at least 40 ms, and none ends past the recording's length
// when it is known (the words are packed back from it, shorter than 40 ms
// only when the recording is too short for them all).
std::vector<WordTiming> FillAndTidy(const std::vector<NarrationWord>& narration,
                                    std::vector<Slot>& slots, std::uint64_t tail,
                                    const VoiceFill* fill,
                                    std::optional<std::uint64_t> length_ms) {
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
    std::uint64_t total = 0;
    for (std::size_t t = a; t < b; ++t) total = AddSat(total, narration[t].weight);
    total = std::max<std::uint64_t>(total, 1);
    if (fill != nullptr) {
      const VoiceClock& clock = fill->clock;
      const HearingModel& model = fill->pace.model;
      std::uint64_t voiced_from = clock.Voiced(prev);
      std::uint64_t voiced_to = clock.Voiced(next);
      const auto needed = static_cast<std::uint64_t>(std::llround(
          static_cast<double>(total) / std::max(fill->pace.letters_per_ms, 1e-9)));
      const auto room = static_cast<double>(SubFloor(voiced_to, voiced_from));
      // Only a stretch that holds far more speech than the words' letters
      // need holds something else as well (another speaker, an ad-lib, music
      // not told apart); the words fill any other, however fast or slowly
      // they are said.
      const bool fills_it = room <= model.far_more_speech * static_cast<double>(needed) +
                                        model.slack_ms + fill->off_script_ms;
      // Between two words heard, such a stretch holds something said off
      // the script: the words of the sentence the first word heard ends are
      // said after it, those of the sentence the next one starts, before
      // it, each at the pace.
      std::optional<std::size_t> closes;  // the last word of [a - 1, b) to close a sentence
      if (a > 0 && b < n && !fills_it) {
        for (std::size_t t = b; t-- > a - 1;) {
          if (ClosesASentence(narration[t].text)) {
            closes = t;
            break;
          }
        }
      }
      if (closes) {
        // The heard words' pace counts the time said off the script as
        // theirs; the speaker's own is faster.
        const double pace =
            std::max({fill->pace.letters_per_ms, fill->transcript_letters_per_ms, 1e-9});
        std::uint64_t left = 0;
        for (std::size_t t = a; t <= *closes; ++t) left += narration[t].weight;
        const auto left_ms = static_cast<std::uint64_t>(std::llround(static_cast<double>(left) / pace));
        const auto right_ms = static_cast<std::uint64_t>(
            std::llround(static_cast<double>(total - left) / pace));
        SpreadOver(narration, clock, a, *closes + 1, voiced_from,
                   std::min(voiced_to, AddSat(voiced_from, left_ms)), prev, next, slots);
        SpreadOver(narration, clock, *closes + 1, b,
                   std::max(voiced_from, SubFloor(voiced_to, right_ms)), voiced_to, prev, next,
                   slots);
        a = b;
        continue;
      }
      // Without a voice, any other stretch is shared evenly (below).
      if (fill->measured) {
        if (a == 0 && b == n) {
          voiced_from = 0;
          voiced_to = clock.Total();
        } else if (a == 0 && !fills_it) {
          voiced_from = SubFloor(voiced_to, needed);
        } else if (b == n && !fills_it) {
          voiced_to = std::min(voiced_to, AddSat(voiced_from, needed));
        } else if (b == n && voiced_to > voiced_from) {
          voiced_to =
              NarrationEnd(static_cast<double>(total), voiced_from, voiced_to, clock, fill->pace);
        }
        if (voiced_to > voiced_from) {
          // The words spread by their letters between the pauses that close
          // their sentences, each run of them over its own stretch.
          // Not where the words before the first word heard or after the
          // last were given the time their letters need: that stretch ends
          // where the pace says, not where the voice does, and its pauses
          // would each be taken for the wrong sentence's end.
          const bool sized_by_pace = (a == 0) != (b == n) && !fills_it;
          const std::vector<std::pair<std::size_t, std::uint64_t>> breaks =
              sized_by_pace ? std::vector<std::pair<std::size_t, std::uint64_t>>{}
                            : SentenceBreaks(narration, a, b, voiced_from, voiced_to, clock, model);
          std::size_t t = a;
          std::uint64_t part_from = voiced_from;
          for (std::size_t k = 0; k <= breaks.size(); ++k) {
            const std::size_t part_end = k < breaks.size() ? breaks[k].first + 1 : b;
            const std::uint64_t part_to = k < breaks.size() ? breaks[k].second : voiced_to;
            SpreadOver(narration, clock, t, part_end, part_from, part_to, prev, next, slots);
            t = part_end;
            part_from = part_to;
          }
          a = b;
          continue;
        }
      }
    }
    const std::uint64_t window_end = std::max(AddSat(prev, kShortestWordMs), next);
    const std::uint64_t window = window_end - prev;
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
  if (length_ms && last > *length_ms) {
    const std::uint64_t shortest =
        std::min<std::uint64_t>(kShortestWordMs, *length_ms / std::max<std::size_t>(n, 1));
    std::uint64_t limit = *length_ms;
    for (std::size_t t = n; t-- > 0;) {
      WordTiming& word = out[t];
      if (word.end_ms <= limit) break;
      word.end_ms = limit;
      word.start_ms = std::min(word.start_ms, SubFloor(limit, shortest));
      limit = word.start_ms;
    }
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

// Of each entry, whether it and the entries beside it hold three words of
// the narration in a row, each whole and in order: a phrase as said is
// nothing a service makes up, wherever it timed it (two words may meet by
// chance, "you for" in a made-up "Thank you for watching." looped).
std::vector<bool> InAPhrase(const std::vector<NarrationWord>& narration,
                            const std::vector<WordTiming>& entries) {
  std::vector<bool> out(entries.size(), false);
  if (entries.size() < 3 || narration.size() < 3) return out;
  std::unordered_map<std::string_view, std::string> keys;
  std::vector<const std::string*> key_of;
  key_of.reserve(entries.size());
  for (const WordTiming& entry : entries) {
    auto [known, fresh] = keys.try_emplace(entry.word);
    if (fresh) known->second = word_key(entry.word);
    key_of.push_back(&known->second);
  }
  using Phrase = std::tuple<std::string_view, std::string_view, std::string_view>;
  std::set<Phrase> said;
  for (std::size_t w = 0; w + 2 < narration.size(); ++w) {
    if (!narration[w].key.empty() && !narration[w + 1].key.empty() && !narration[w + 2].key.empty())
      said.emplace(narration[w].key, narration[w + 1].key, narration[w + 2].key);
  }
  for (std::size_t e = 0; e + 2 < entries.size(); ++e) {
    if (said.contains(Phrase{*key_of[e], *key_of[e + 1], *key_of[e + 2]}))
      out[e] = out[e + 1] = out[e + 2] = true;
  }
  return out;
}

// Where the recording's voice sounds, with the entries that lie in its
// silences taken out of `entries`: the service made them up, however many
// it made, unless they hold a phrase of the narration (the service heard it
// and mistimed it). None when the recording could not be measured or no
// sound is found in it: the transcript is then trusted alone.
std::optional<VoiceClock> ClockOf(const std::vector<NarrationWord>& narration,
                                  const Voice& voice, const HearingModel& model,
                                  std::vector<WordTiming>& entries) {
  if (!voice.length_ms) return std::nullopt;
  VoiceClock clock(*voice.length_ms, voice.silences, voice.unknown, model);
  if (!clock.HasSound()) return std::nullopt;
  // A voice under a held chord may be taken for music nearly throughout:
  // sound too short to say the narration in, however fast, tells nothing.
  std::uint64_t letters = 0;
  for (const NarrationWord& word : narration) letters += word.weight;
  if (static_cast<double>(clock.Total()) * model.most_letters_a_ms < static_cast<double>(letters))
    return std::nullopt;
  std::vector<bool> silent(entries.size(), false);
  bool any = false;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    silent[e] = clock.Silent(entries[e].start_ms, entries[e].end_ms);
    any = any || silent[e];
  }
  if (!any) return clock;
  const std::vector<bool> in_a_phrase = InAPhrase(narration, entries);
  std::size_t kept = 0;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (silent[e] && !in_a_phrase[e]) continue;
    if (kept != e) entries[kept] = std::move(entries[e]);
    ++kept;
  }
  entries.resize(kept);
  return clock;
}

// How likely the transcript is to meet a narration word by chance: a word
// it holds once in a long transcript says much, one it holds everywhere
// little, and a letter wrong less still.
class Chances {
 public:
  Chances(const std::vector<NarrationWord>& narration, const std::vector<WordTiming>& entries,
          const Characters& ch, const HearingModel& model)
      : narration_(narration),
        ch_(ch),
        model_(model),
        times_heard_(TimesHeard(narration, ch.heard)),
        entries_(entries.size()),
        reach_(static_cast<double>(ch.heard.size())) {
    if (!entries.empty() && entries.back().end_ms > entries.front().start_ms) {
      reach_ = std::min(reach_,
                        static_cast<double>(ch.heard.size()) * model.chance_reach_ms /
                            static_cast<double>(entries.back().end_ms - entries.front().start_ms));
    }
    for (const std::string& key : ch.entry_keys) ++entry_count_[key];
  }

  // A hearing of word `w` with `alike` of its letters, and `errors` letters
  // of it not heard or heard that are not its own: how unlikely by chance,
  // in nats.
  double Evidence(std::size_t w, std::size_t alike, std::size_t errors) const {
    const double chance = std::min(1.0, TimesNear(w));
    const double length = static_cast<double>(ch_.SaidOf(w).size());
    return -std::log(chance) * static_cast<double>(alike) / length - static_cast<double>(errors);
  }

  // How many times over the transcript meets word `w` by chance near its
  // time, in nats: none for a word met at most once there.
  double Crowd(std::size_t w) const { return std::max(0.0, std::log(TimesNear(w))); }

  // How likely an entry is to be word `w` by chance: the share of the other
  // entries that are.
  double ByChance(std::size_t w) const {
    if (w >= narration_.size() || entries_ == 0) return 0.0;
    const auto found = entry_count_.find(narration_[w].key);
    const double others =
        found == entry_count_.end() ? 0.0 : static_cast<double>(found->second) - 1;
    return std::max(others, 0.0) / static_cast<double>(entries_) + model_.stray_word_share;
  }

 private:

  // How many times chance meets word `w` within a hearing's reach of its
  // time.
  double TimesNear(std::size_t w) const {
    const double others = std::max<double>(times_heard_[w], 1) - 1;
    const double heard = std::max<double>(static_cast<double>(ch_.heard.size()), 1);
    return (others / heard + model_.stray_word_share / model_.stray_word_letters) * reach_;
  }

  const std::vector<NarrationWord>& narration_;
  const Characters& ch_;
  const HearingModel& model_;
  std::vector<std::uint32_t> times_heard_;
  std::size_t entries_;
  double reach_;  // the heard characters of the time a hearing by chance may lie from its word
  std::unordered_map<std::string_view, std::size_t> entry_count_;
};

std::vector<bool> KeepInOrder(const std::vector<HeardWord>& heard, const HearingModel& model,
                              const std::vector<std::size_t>* ends_before = nullptr,
                              const std::vector<std::size_t>* next_alike = nullptr);

// For each word, and past the last, the words before it that close a
// sentence or a clause.
std::vector<std::size_t> EndsBefore(const std::vector<NarrationWord>& narration) {
  std::vector<std::size_t> ends(narration.size() + 1, 0);
  for (std::size_t w = 0; w < narration.size(); ++w) {
    ends[w + 1] = ends[w] + (ClosesASentence(narration[w].text) ? 1 : 0);
  }
  return ends;
}

// The earliest start and the latest end of `entries` (not empty).
std::pair<std::uint64_t, std::uint64_t> SpanOf(const std::vector<WordTiming>& entries) {
  std::uint64_t first = entries.front().start_ms;
  std::uint64_t last = entries.front().end_ms;
  for (const WordTiming& entry : entries) {
    first = std::min(first, entry.start_ms);
    last = std::max(last, entry.end_ms);
  }
  return {first, last};
}

// What the voice's pace is measured against. The pace: the letters the
// transcript heard in the voiced time it spans (the words it heard wrong are
// about as long as those said), or, for a transcript without a letter, the
// narration's letters in all the voiced time.
Narrated PaceOf(const std::vector<NarrationWord>& narration, const std::vector<WordTiming>& entries,
                const Characters& ch, const Chances& chances, const VoiceClock& clock,
                const std::vector<HeardWord>& heard, const HearingModel& model) {
  Narrated narrated;
  narrated.letters_before.assign(narration.size() + 1, 0);
  narrated.ends_before = EndsBefore(narration);
  for (std::size_t w = 0; w < narration.size(); ++w) {
    narrated.letters_before[w + 1] =
        narrated.letters_before[w] + static_cast<double>(narration[w].weight);
  }
  narrated.letters_per_ms =
      narrated.letters_before.back() / std::max<double>(static_cast<double>(clock.Total()), 1);
  if (!entries.empty()) {
    const auto [first, last] = SpanOf(entries);
    const auto spanned = static_cast<double>(clock.Voiced(last) - clock.Voiced(first));
    if (spanned > 0 && !ch.heard.empty()) {
      narrated.letters_per_ms = static_cast<double>(ch.heard.size()) / spanned;
    }
  }
  narrated.entries = entries.size();
  if (!narration.empty()) {
    narrated.entries_per_word =
        static_cast<double>(entries.size()) / static_cast<double>(narration.size());
  }
  // A stretch said off the script (an ad-lib, another speaker) adds entries
  // but no narration words: where the transcript holds far more entries a
  // word than the steps between words heard whole in order do, the steps
  // tell how it spells the narration.
  const std::vector<bool> in_order = KeepInOrder(heard, model);
  std::vector<double> steps;
  for (std::size_t k = 0, last = kUnmatched; k < heard.size(); ++k) {
    if (!in_order[k] || !heard[k].whole) continue;
    if (last != kUnmatched && heard[k].first_entry > heard[last].last_entry) {
      steps.push_back(static_cast<double>(heard[k].first_entry - heard[last].last_entry) /
                      static_cast<double>(heard[k].word - heard[last].word));
    }
    last = k;
  }
  if (steps.size() >= model.fewest_entry_steps) {
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                     steps.end());
    const double median = steps[steps.size() / 2];
    if (narrated.entries_per_word > model.far_more_entries * median) {
      narrated.entries_per_word = median;
    }
  }
  narrated.by_chance = [&chances](std::size_t w) { return chances.ByChance(w); };
  narrated.crowd = [&chances](std::size_t w) { return chances.Crowd(w); };
  return narrated;
}

// Sorts hearings by word, and a word's by start; hearings found later join
// the others so.
void SortByWord(std::vector<HeardWord>& heard) {
  std::stable_sort(heard.begin(), heard.end(), [](const HeardWord& x, const HeardWord& y) {
    return x.word != y.word ? x.word < y.word : x.start < y.start;
  });
}

// Adds to `heard` the entries that hold a narration word whole within 10 s
// of where `near` puts it (the 8 nearest at most), and marks the hearings
// already there that lie that near; `heard` is sorted by word, and then by
// start, again.
void FindAgainNearby(const std::vector<NarrationWord>& narration,
                     const std::vector<WordTiming>& entries, const Characters& ch,
                     const Chances& chances, const std::vector<WordTiming>& near,
                     const HearingModel& model, std::vector<HeardWord>& heard) {
  std::vector<std::size_t> nearby;
  // Each key's entries by their start.
  std::unordered_map<std::string_view, std::vector<std::pair<std::uint64_t, std::size_t>>> by_key;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (ch.entry_start[e + 1] > ch.entry_start[e]) {
      by_key[ch.entry_keys[e]].emplace_back(entries[e].start_ms, e);
    }
  }
  for (auto& [key, starts] : by_key) std::sort(starts.begin(), starts.end());
  // The entry of each word heard in one entry already.
  std::vector<std::size_t> known(narration.size(), kUnmatched);
  for (HeardWord& h : heard) {
    h.near = h.start + model.nearby_ms >= near[h.word].start_ms &&
             h.start <= near[h.word].start_ms + model.nearby_ms;
    if (h.first_entry == h.last_entry) known[h.word] = h.first_entry;
  }
  for (std::size_t w = 0; w < narration.size(); ++w) {
    const auto found = by_key.find(narration[w].key);
    if (narration[w].key.empty() || found == by_key.end()) continue;
    const std::uint64_t from = SubFloor(near[w].start_ms, model.nearby_ms);
    const std::uint64_t to = AddSat(near[w].start_ms, model.nearby_ms);
    const auto& starts = found->second;
    const std::size_t length = ch.SaidOf(w).size();
    // The nearest few: a transcript that says one word over and over gives
    // no more hearings a word than that.
    nearby.clear();
    for (auto at = std::lower_bound(starts.begin(), starts.end(), std::pair{from, std::size_t{0}});
         at != starts.end() && at->first <= to; ++at) {
      if (known[w] != at->second) nearby.push_back(at->second);
    }
    const auto apart = [&](std::size_t e) {
      return std::max(entries[e].start_ms, near[w].start_ms) -
             std::min(entries[e].start_ms, near[w].start_ms);
    };
    if (nearby.size() > model.most_nearby) {
      std::nth_element(nearby.begin(), nearby.begin() + model.most_nearby, nearby.end(),
                       [&](std::size_t x, std::size_t y) { return apart(x) < apart(y); });
      nearby.resize(model.most_nearby);
    }
    for (const std::size_t e : nearby) {
      heard.push_back({w, e, e, entries[e].start_ms, entries[e].end_ms,
                       chances.Evidence(w, length, 0), false, true});
    }
  }
  SortByWord(heard);
}

// How the words no hearing times are placed over `clock`: at the pace the
// words heard keep (the narration's letters from the first word heard to the
// last, over the voiced time between them), or `fallback` letters a voiced
// millisecond when they span too little to tell.
VoiceFill FillOf(const std::vector<NarrationWord>& narration, const std::vector<Slot>& slots,
                 const VoiceClock& clock, double fallback, const HearingModel& model) {
  VoiceFill fill{clock, Pace{model, fallback}, fallback};
  std::size_t first = kUnmatched;
  std::size_t last = kUnmatched;
  double letters = 0;
  for (std::size_t w = 0; w < slots.size(); ++w) {
    if (!slots[w]) continue;
    if (first == kUnmatched) first = w;
    last = w;
  }
  if (first == kUnmatched) return fill;
  for (std::size_t w = first; w <= last; ++w) letters += static_cast<double>(narration[w].weight);
  const auto voiced = static_cast<double>(SubFloor(clock.Voiced(slots[last]->second),
                                                   clock.Voiced(slots[first]->first)));
  if (voiced >= model.pace_span_ms && letters >= model.pace_letters)
    fill.pace.letters_per_ms = letters / voiced;
  return fill;
}

// How many letters two keys share in order (the longest common
// subsequence): "awl" and "all" two.
std::size_t LettersAlike(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (const char32_t c : a) {
    std::size_t diagonal = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::size_t above = row[j + 1];
      row[j + 1] = c == b[j] ? diagonal + 1 : std::max(row[j], above);
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Whether two keys differ by one letter at most: one put in, left out, or
// heard as another.
bool OneLetterApart(std::u32string_view a, std::u32string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  if (a.size() > b.size() + 1) return false;
  std::size_t i = 0;
  while (i < b.size() && a[i] == b[i]) ++i;
  if (a.size() == b.size()) return i == a.size() || a.substr(i + 1) == b.substr(i + 1);
  return a.substr(i + 1) == b.substr(i);
}

// Marks the hearings that a neighbour of their word, heard in the entry next
// to them in order, supports (in a phrase, when one of the two is seldom
// met by chance), and adds the entries beside an entry that holds a
// neighbour of a word whole which hold the word whole or one letter off (a
// long word): a phrase heard as said is seldom met by chance, and a word
// met by chance elsewhere ("the" in sentences said off the script) gives
// way to it. A word's entries are looked for between the entries of the
// kept hearings around it, the 32 nearest to where they put it; from a word
// found whole so, its phrase goes on into the entries next to it wherever
// those hearings lie (the match may have heard the phrase's first words in
// an ad-lib before it, which bounded the search). Two words
// heard either side of a misheard one make a phrase only when the hearings
// are `held_to_the_pace` (see below). `heard` is sorted by word, and then by
// start, again.
void FindBesideNeighbours(const std::vector<NarrationWord>& narration,
                          const std::vector<WordTiming>& entries, const Characters& ch,
                          const Chances* chances, const std::vector<bool>& kept,
                          const HearingModel& model, bool held_to_the_pace,
                          std::vector<HeardWord>& heard) {
  const std::size_t n = narration.size();
  // Each key's entries, in order.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_key;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (ch.entry_start[e + 1] > ch.entry_start[e]) by_key[ch.entry_keys[e]].push_back(e);
  }
  // The entries the kept hearings of the words before and after each word
  // end and begin at.
  std::vector<std::size_t> kept_of(n, kUnmatched);
  for (std::size_t k = 0; k < heard.size(); ++k) {
    if (kept[k]) kept_of[heard[k].word] = k;
  }
  std::vector<std::pair<std::size_t, std::size_t>> before(n);  // (word, last entry)
  std::vector<std::pair<std::size_t, std::size_t>> after(n);   // (word, first entry)
  std::pair<std::size_t, std::size_t> last_kept{kUnmatched, 0};
  for (std::size_t w = 0; w < n; ++w) {
    before[w] = last_kept;
    if (kept_of[w] != kUnmatched) last_kept = {w, heard[kept_of[w]].last_entry};
  }
  std::pair<std::size_t, std::size_t> next_kept{kUnmatched, entries.size()};
  for (std::size_t w = n; w-- > 0;) {
    after[w] = next_kept;
    if (kept_of[w] != kUnmatched) next_kept = {w, heard[kept_of[w]].first_entry};
  }
  // The whole and near hearings there are, by word and entry.
  std::set<std::pair<std::size_t, std::size_t>> known;
  for (const HeardWord& h : heard) {
    if (h.first_entry == h.last_entry) known.emplace(h.word, h.first_entry);
  }
  std::vector<HeardWord> found;
  const auto add = [&](std::size_t w, std::size_t e, std::size_t errors) {
    if (!known.emplace(w, e).second) return;
    const std::size_t length = ch.SaidOf(w).size();
    found.push_back({w, e, e, entries[e].start_ms, entries[e].end_ms,
                     chances ? chances->Evidence(w, length - errors, errors) : 0, false,
                     errors == 0, true, true});
  };
  const auto keys_of = [&](std::size_t w, std::size_t e) -> std::optional<std::size_t> {
    if (ch.entry_keys[e] == narration[w].key) return 0;
    const std::u32string_view said = ch.SaidOf(w);
    if (said.size() >= model.long_word && OneLetterApart(said, ch.HeardOf(e))) return 1;
    return std::nullopt;
  };
  std::vector<std::size_t> looked;
  for (std::size_t w = 0; w < n; ++w) {
    if (narration[w].key.empty()) continue;
    const std::size_t from = before[w].first == kUnmatched ? 0 : before[w].second + 1;
    const std::size_t to = after[w].second;  // exclusive
    if (from >= to) continue;
    // Where the kept hearings around put the word.
    const std::size_t word_from = before[w].first == kUnmatched ? 0 : before[w].first;
    const std::size_t word_to = after[w].first == kUnmatched ? n : after[w].first;
    const std::size_t expected =
        from + MulDiv(to - from, w - std::min(w, word_from), std::max<std::size_t>(word_to - word_from, 1));
    // The words beside it, and those one further with a word misheard
    // between ("it as the end" for "it was the end").
    for (const int side : {-1, 1, -2, 2}) {
      const std::size_t neighbour = w + static_cast<std::size_t>(side);
      if (neighbour >= n || narration[neighbour].key.empty()) continue;
      const auto found_key = by_key.find(narration[neighbour].key);
      if (found_key == by_key.end()) continue;
      const std::vector<std::size_t>& at = found_key->second;
      // The neighbour's entries as far on the other side of one in [from, to).
      const auto shift = [&](std::size_t e) {
        return side < 0 ? e - std::min<std::size_t>(e, static_cast<std::size_t>(-side))
                        : e + static_cast<std::size_t>(side);
      };
      const std::size_t low = shift(from);
      const std::size_t high = shift(to);
      looked.assign(std::lower_bound(at.begin(), at.end(), low),
                    std::lower_bound(at.begin(), at.end(), high));
      const auto apart = [&](std::size_t e) { return e > expected ? e - expected : expected - e; };
      if (looked.size() > model.most_beside) {
        std::nth_element(looked.begin(), looked.begin() + model.most_beside, looked.end(),
                         [&](std::size_t x, std::size_t y) { return apart(x) < apart(y); });
        looked.resize(model.most_beside);
      }
      for (const std::size_t e_neighbour : looked) {
        if (side > 0 && e_neighbour < static_cast<std::size_t>(side)) continue;
        const std::size_t e = side < 0 ? e_neighbour + static_cast<std::size_t>(-side)
                                       : e_neighbour - static_cast<std::size_t>(side);
        if (e < from || e >= to || e >= entries.size()) continue;
        const std::optional<std::size_t> errors = keys_of(w, e);
        if (!errors) continue;
        add(w, e, *errors);
        add(neighbour, e_neighbour, 0);
      }
    }
  }
  // "it" of a closing "it was cold and dark" lies beside the "was" found
  // there, outside the search's bounds: the match heard "it was" in an
  // ad-lib before it.
  for (std::size_t f = 0; f < found.size(); ++f) {
    if (!found[f].whole) continue;
    const std::size_t w = found[f].word;
    const std::size_t e = found[f].first_entry;
    for (const int side : {-1, 1, -2, 2}) {
      const std::size_t other = w + static_cast<std::size_t>(side);
      const std::size_t at = e + static_cast<std::size_t>(side);
      if (other >= n || at >= entries.size() || narration[other].key.empty()) continue;
      if (const std::optional<std::size_t> errors = keys_of(other, at)) add(other, at, *errors);
    }
  }
  heard.insert(heard.end(), found.begin(), found.end());
  SortByWord(heard);
  // Support, among the hearings heard whole or with evidence against chance.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> ends;  // (word, last entry)
  for (std::size_t k = 0; k < heard.size(); ++k) {
    if (heard[k].whole || heard[k].evidence >= 0) ends.emplace(std::pair{heard[k].word, heard[k].last_entry}, k);
  }
  // The word before, in the entry before; or, with one word misheard
  // between ("it as the end" for "it was the end"), two words and two
  // entries before. A phrase reaches as far as its words are heard so: "it"
  // of "it as the end" is in the phrase "the end" holds. Two words across a
  // misheard one make a phrase of their own only where the voice's pace
  // weighs them too: without it, "the optic and" heard 1.5 s early for "the
  // glass and" under drums would place "the", which chance meets
  // everywhere, and pull the words before it early.
  std::vector<std::pair<std::size_t, std::size_t>> links;
  for (std::size_t k = 0; k < heard.size(); ++k) {
    HeardWord& h = heard[k];
    for (const std::size_t apart : {1, 2}) {
      if (h.word < apart || h.first_entry < apart) continue;
      const auto neighbour = ends.find({h.word - apart, h.first_entry - apart});
      if (neighbour == ends.end()) continue;
      h.supported = true;
      heard[neighbour->second].supported = true;
      links.emplace_back(neighbour->second, k);
      if ((apart == 1 || held_to_the_pace) &&
          (h.evidence > 0 || heard[neighbour->second].evidence > 0)) {
        h.in_phrase = true;
        heard[neighbour->second].in_phrase = true;
      }
      break;
    }
  }
  const auto spread = [&](const std::pair<std::size_t, std::size_t>& link) {
    const bool either = heard[link.first].in_phrase || heard[link.second].in_phrase;
    heard[link.first].in_phrase = heard[link.second].in_phrase = either;
  };
  std::for_each(links.begin(), links.end(), spread);
  std::for_each(links.rbegin(), links.rend(), spread);
}

// Without a voice to tell, the hearings that keep the narration's order and
// the transcript's: the most of them, those a neighbour supports counting
// twice, so that a word heard beside its neighbours wins over the same word
// met elsewhere. Given `ends_before` (EndsBefore), two words of one sentence
// or clause kept far more entries apart than the words between them could
// fill cost some hearings: one seldom stops mid-phrase to say something
// else, so "it was" met in an ad-lib loses to the "it" that a closing "it as
// the end" heard beside its sentence, while "we fed the" and "zebra at noon"
// heard either side of an aside are still kept together. So do two
// neighbours with fewer entries between them that hold a word of their
// sentence said again ("that is how it" said in an ad-lib, then the closing
// "that as how it ended": the ad-lib's "it" and the closing's "ended").
// Of chains that weigh alike, the one that reaches the latest word wins,
// then, given `next_alike` (each hearing's letters alike in the entry after
// it and the word after it), the one whose next word was heard in part
// there ("awl" for the "all" of "and that is all", where an ad-lib said
// "and that is how"), then the earliest. `heard` is sorted by word.
std::vector<bool> KeepInOrder(const std::vector<HeardWord>& heard, const HearingModel& model,
                              const std::vector<std::size_t>* ends_before,
                              const std::vector<std::size_t>* next_alike) {
  const std::size_t count = heard.size();
  std::vector<double> best(count, 0);
  std::vector<std::size_t> from(count, kUnmatched);
  // The hearings by their first entry.
  std::vector<std::pair<std::size_t, std::size_t>> by_entry;  // (first entry, word)
  if (ends_before != nullptr) {
    for (const HeardWord& h : heard) by_entry.emplace_back(h.first_entry, h.word);
    std::sort(by_entry.begin(), by_entry.end());
  }
  // Whether an entry between `a` and `b` (neighbours) holds a word of their
  // sentence before `a`'s: the sentence was said again from there, and `a`
  // was not where it was said for the narration. (`a`'s own word again is a
  // stammer.)
  const auto said_again = [&](const HeardWord& a, const HeardWord& b) {
    auto at = std::lower_bound(by_entry.begin(), by_entry.end(),
                               std::pair{a.last_entry + 1, std::size_t{0}});
    for (; at != by_entry.end() && at->first < b.first_entry; ++at) {
      if (at->second < a.word && (*ends_before)[at->second] == (*ends_before)[a.word]) return true;
    }
    return false;
  };
  const auto mid_phrase = [&](const HeardWord& a, const HeardWord& b) {
    if (ends_before == nullptr || (*ends_before)[b.word] > (*ends_before)[a.word]) return 0.0;
    const std::size_t entries_between = b.first_entry - a.last_entry;
    const std::size_t words_between = b.word - a.word;
    if (entries_between > model.off_script_entries + model.entries_a_word_at_most * words_between)
      return model.mid_phrase_stray;
    if (words_between == 1 && entries_between > 1 && said_again(a, b)) return model.mid_phrase_stray;
    // Of chains that keep as many, the one whose words of a sentence lie as
    // close as they were said: "it was" heard beside "the end" rather than
    // a few entries before it. Too little to outweigh a hearing however
    // long the narration.
    constexpr double kCloser = 1e-7;
    return entries_between > words_between
               ? kCloser * static_cast<double>(entries_between - words_between)
               : 0.0;
  };
  for (std::size_t k = 0; k < count; ++k) {
    const HeardWord& b = heard[k];
    const double own = b.supported ? model.beside_weight : 1;
    best[k] = own;
    for (std::size_t j = k > model.look_back ? k - model.look_back : 0; j < k; ++j) {
      if (!CanFollow(heard[j], b)) continue;
      const double through = best[j] + own - mid_phrase(heard[j], b);
      if (through > best[k]) {
        best[k] = through;
        from[k] = j;
      }
    }
  }
  std::vector<bool> kept(count, false);
  if (count == 0) return kept;
  // The ad-lib's "it was cold and" weighs as much as the closing's "it is
  // cold and dark", which reaches "dark".
  const auto wins = [&](std::size_t k, std::size_t over) {
    if (best[k] != best[over]) return best[k] > best[over];
    if (heard[k].word != heard[over].word) return heard[k].word > heard[over].word;
    return next_alike != nullptr && (*next_alike)[k] > (*next_alike)[over];
  };
  std::size_t last = 0;
  for (std::size_t k = 1; k < count; ++k) {
    if (wins(k, last)) last = k;
  }
  for (std::size_t k = last; k != kUnmatched; k = from[k]) kept[k] = true;
  return kept;
}

// An entry that holds two or more whole words and nothing else ("New-York"
// for "New York") is shared among them by their weight, when the character
// match heard them so (`from_the_match`).
void ShareWholeWordEntries(const std::vector<NarrationWord>& narration,
                           const std::vector<WordTiming>& entries, const Characters& ch,
                           const Match& match, const std::vector<bool>& from_the_match,
                           std::vector<Slot>& slots) {
  std::vector<std::size_t> said_of(ch.heard.size(), kUnmatched);
  for (std::size_t c = 0; c < ch.said.size(); ++c) {
    if (from_the_match[ch.word_of[c]] && match.Alike(c)) said_of[match.partner[c]] = c;
  }
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const std::size_t r = ch.entry_start[e];
    const std::size_t s = ch.entry_start[e + 1];
    if (r == s || said_of[r] == kUnmatched) continue;
    const std::size_t p = said_of[r];
    bool whole = true;
    for (std::size_t t = r; t < s && whole; ++t) whole = said_of[t] == p + (t - r);
    if (!whole) continue;
    const std::size_t first_word = ch.word_of[p];
    const std::size_t last_word = ch.word_of[p + (s - r) - 1];
    if (first_word == last_word || ch.first_of[first_word] != p ||
        ch.first_of[last_word + 1] != p + (s - r)) {
      continue;
    }
    ShareEntry(narration, entries[e], first_word, last_word, slots);
  }
}

// The hearings the character match found: each word heard credibly, from
// the first of its letters heard to the last.
std::vector<HeardWord> HeardWords(const std::vector<NarrationWord>& narration, const Characters& ch,
                                  const Match& match, const std::vector<Hearing>& hearing,
                                  const Chances* chances) {
  std::vector<HeardWord> heard;
  for (std::size_t w = 0; w < narration.size(); ++w) {
    const Hearing& h = hearing[w];
    if (!h.credible) continue;
    const std::size_t first = match.partner[h.first];
    const std::size_t last = match.partner[h.last];
    heard.push_back({w, ch.entry_of[first], ch.entry_of[last], ch.heard_at[first].first,
                     ch.heard_at[last].second,
                     chances ? chances->Evidence(w, h.alike, h.errors) : 0, true, h.errors == 0});
  }
  return heard;
}

// How many phrases of the narration a transcript must hold to be trusted
// alone.
double EnoughPhrases(std::size_t words, const HearingModel& model) {
  return std::max(static_cast<double>(model.fewest_phrases),
                  model.phrases_a_word * static_cast<double>(words));
}

// The hearings the transcript alone keeps in order, how many of them are in
// a phrase, and how many of those `kept` gives up (none when not given).
struct InOrder {
  std::vector<bool> kept;
  std::size_t count = 0;
  std::size_t lost = 0;
};
InOrder PhrasesInOrder(const std::vector<HeardWord>& heard, const HearingModel& model,
                       const std::vector<bool>* kept = nullptr) {
  InOrder out{KeepInOrder(heard, model)};
  for (std::size_t k = 0; k < heard.size(); ++k) {
    if (!out.kept[k] || !heard[k].in_phrase) continue;
    ++out.count;
    out.lost += kept != nullptr && !(*kept)[k] ? 1 : 0;
  }
  return out;
}

// Whether the hearings the transcript keeps in order hold that many phrases:
// two words heard whole in neighbouring entries, one of them seldom met by
// chance.
bool HoldsManyPhrases(std::size_t words, std::vector<HeardWord> heard, const HearingModel& model) {
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> ends;  // (word, last entry)
  for (std::size_t k = 0; k < heard.size(); ++k) {
    if (heard[k].whole) ends.emplace(std::pair{heard[k].word, heard[k].last_entry}, k);
  }
  for (HeardWord& h : heard) {
    if (!h.whole || h.word == 0 || h.first_entry == 0) continue;
    const auto neighbour = ends.find({h.word - 1, h.first_entry - 1});
    if (neighbour == ends.end()) continue;
    if (h.evidence <= 0 && heard[neighbour->second].evidence <= 0) continue;
    h.supported = h.in_phrase = true;
    heard[neighbour->second].supported = heard[neighbour->second].in_phrase = true;
  }
  return static_cast<double>(PhrasesInOrder(heard, model).count) >= EnoughPhrases(words, model);
}

// Of the hearings that weigh against chance or stand in a phrase, those the
// transcript alone keeps in order: the words chance meets everywhere ("the",
// "and") would pull the words around them to wherever it met them.
std::vector<bool> KeepWeighty(const std::vector<HeardWord>& heard, const HearingModel& model) {
  std::vector<HeardWord> weighty;
  std::vector<std::size_t> at;
  for (std::size_t k = 0; k < heard.size(); ++k) {
    if (heard[k].evidence <= 0 && !heard[k].in_phrase) continue;
    weighty.push_back(heard[k]);
    at.push_back(k);
  }
  const std::vector<bool> kept_weighty = KeepInOrder(weighty, model);
  std::vector<bool> kept(heard.size(), false);
  for (std::size_t i = 0; i < at.size(); ++i) kept[at[i]] = kept_weighty[i];
  return kept;
}

// Of the hearings `kept`, those that weigh against chance: how many, and
// how much in all (in nats).
struct Weight {
  std::size_t count = 0;
  double evidence = 0;
};
Weight WeightOf(const std::vector<HeardWord>& heard, const std::vector<bool>& kept) {
  Weight out;
  for (std::size_t k = 0; k < heard.size(); ++k) {
    if (!kept[k] || heard[k].evidence <= 0) continue;
    ++out.count;
    out.evidence += heard[k].evidence;
  }
  return out;
}

// The transcript with its words moved to other entries (`word_of`, for
// each entry, the entry whose word it takes), its times and pauses as they
// are, heard as snap_words hears a transcript; `then` is given its
// characters, its chances and its hearings.
template <typename Word, typename Then>
auto HeardMoved(const std::vector<NarrationWord>& narration,
                const std::vector<WordTiming>& entries, const HearingModel& model,
                Word word_of, Then then) {
  std::vector<WordTiming> moved = entries;
  for (std::size_t e = 0; e < entries.size(); ++e) moved[e].word = entries[word_of(e)].word;
  const Characters ch(narration, moved);
  Match match;
  const std::vector<Hearing> hearing = HearAll(ch, model, match);
  const Chances chances(narration, moved, ch, model);
  return then(moved, ch, chances, HeardWords(narration, ch, match, hearing, &chances));
}

// What chance alone gives a chain of hearings: the gain of the chain kept
// when the transcript's words are heard half the recording away (each
// entry's word moved to the entry half the transcript on). A transcript of
// other words fares as well so; one that heard the narration, far worse.
double ChanceGain(const std::vector<NarrationWord>& narration,
                  const std::vector<WordTiming>& entries, const VoiceClock& clock,
                  const HearingModel& model) {
  const std::size_t m = entries.size();
  if (m < 2) return 0;
  return HeardMoved(
      narration, entries, model, [m](std::size_t e) { return (e + m / 2) % m; },
      [&](const std::vector<WordTiming>& moved, const Characters& ch, const Chances& chances,
          const std::vector<HeardWord>& heard) {
        double gain = 0;
        KeepThePace(heard, PaceOf(narration, moved, ch, chances, clock, heard, model), clock,
                    model, &gain);
        return gain;
      });
}

// What chance alone gives the words kept in order, their times aside: the
// weight of those the transcript keeps with its words in the reverse order.
// Half the words moved would still be in order among themselves.
Weight ChanceInOrder(const std::vector<NarrationWord>& narration,
                     const std::vector<WordTiming>& entries, const HearingModel& model) {
  const std::size_t m = entries.size();
  return HeardMoved(
      narration, entries, model, [m](std::size_t e) { return m - 1 - e; },
      [&](const std::vector<WordTiming>&, const Characters&, const Chances&,
          const std::vector<HeardWord>& heard) { return WeightOf(heard, KeepWeighty(heard, model)); });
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

std::vector<WordTiming> TimesTheRecordingHolds(std::vector<WordTiming> entries,
                                               std::optional<std::uint64_t> length_ms) {
  for (WordTiming& entry : entries) {
    if (length_ms) {
      entry.start_ms = std::min(entry.start_ms, *length_ms);
      entry.end_ms = std::min(entry.end_ms, *length_ms);
    }
    entry.end_ms = std::max(entry.end_ms, entry.start_ms);
  }
  return entries;
}

std::vector<WordTiming> snap_words(const std::vector<NarrationWord>& narration,
                                   const std::vector<WordTiming>& transcript, const Voice& voice,
                                   const HearingModel& model) {
  std::vector<WordTiming> entries = TimesTheRecordingHolds(transcript, voice.length_ms);
  const std::optional<VoiceClock> clock = ClockOf(narration, voice, model, entries);
  const Characters ch(narration, entries);
  Match match;
  const std::vector<Hearing> hearing = HearAll(ch, model, match);
  // Only the pace of a voice weighs hearings against chance.
  std::optional<Chances> chances;
  if (clock) chances.emplace(narration, entries, ch, model);
  std::vector<HeardWord> heard =
      HeardWords(narration, ch, match, hearing, chances ? &*chances : nullptr);

  // A recording whose voice cannot be told is timed by its transcript
  // alone: the most hearings that keep the narration's order and the
  // transcript's are kept, a phrase heard as said before a word met by
  // chance elsewhere. Otherwise the hearings are held to the pace of the
  // voice, and the words kept tell where the others were said: entries
  // beside a neighbour's hearing, and entries heard whole near there, are
  // hearings too, each time held to the pace again (a transcript that is
  // mostly wrong leads the character match astray, and words heard right
  // between wrong ones are found again by their place).
  std::vector<bool> kept(heard.size(), true);
  double transcript_pace = 0;
  // Whether the hearings are held to the voice's pace, and whether the
  // words not heard share the voice's time (or the transcript's).
  bool held_to_the_pace = clock.has_value();
  bool trust_voice = clock.has_value();
  std::optional<Narrated> narrated;
  if (clock) {
    narrated.emplace(PaceOf(narration, entries, ch, *chances, *clock, heard, model));
    transcript_pace = narrated->letters_per_ms;
    double gain = 0;
    kept = KeepThePace(heard, *narrated, *clock, model, &gain);
    // A transcript of other words meets a long narration here and there in
    // a chain that keeps a pace; only one that explains the transcript
    // better than the same entries heard half a narration away, by more
    // than the best of as many chances would, times anything by the pace.
    // But a transcript that holds many phrases of the narration in order
    // heard them, whatever the pace makes of a measure that misled it
    // (drums or a held chord under the voice): it then times the narration
    // alone.
    const bool many = HoldsManyPhrases(narration.size(), heard, model);
    const double tries =
        std::log(std::max(1.0, static_cast<double>(narration.size()) / model.gain_free_words));
    if (gain <= 0 ||
        (!many && gain <= ChanceGain(narration, entries, *clock, model) + tries)) {
      held_to_the_pace = false;
      if (!many) {
        // Words heard far more often in order than chance would have them
        // (a voice under drums or a song heard in single words, seldom two
        // in a row) place the narration, and the voice's time is shared
        // between them; otherwise the transcript tells nothing, and the
        // narration is spread over the voice.
        const Weight weight = WeightOf(heard, KeepWeighty(heard, model));
        if (weight.evidence <= model.least_evidence ||
            static_cast<double>(weight.count) <
                model.least_heard_in_order * static_cast<double>(narration.size()) ||
            weight.evidence <=
                model.over_chance * ChanceInOrder(narration, entries, model).evidence +
                    model.least_evidence) {
          std::vector<Slot> none(narration.size());
          const VoiceFill fill = FillOf(narration, none, *clock, narrated->letters_per_ms, model);
          return FillAndTidy(narration, none, clock->End(), &fill, voice.length_ms);
        }
      } else {
        trust_voice = false;
      }
    }
  }
  // Held to the pace, the voice is trusted: its chances weigh the entries
  // found beside neighbours.
  FindBesideNeighbours(narration, entries, ch, trust_voice ? &*chances : nullptr, kept, model,
                       held_to_the_pace, heard);
  if (!held_to_the_pace) {
    if (trust_voice) {
      kept = KeepWeighty(heard, model);
    } else {
      const std::vector<std::size_t> ends = EndsBefore(narration);
      std::vector<std::size_t> next_alike(heard.size(), 0);
      for (std::size_t k = 0; k < heard.size(); ++k) {
        const std::size_t w = heard[k].word + 1;
        const std::size_t e = heard[k].last_entry + 1;
        if (w >= narration.size() || e >= entries.size()) continue;
        next_alike[k] = LettersAlike(ch.SaidOf(w), ch.HeardOf(e));
      }
      kept = KeepInOrder(heard, model, &ends, &next_alike);
    }
  } else {
    kept = KeepThePace(heard, *narrated, *clock, model);
    std::vector<Slot> slots(narration.size());
    for (std::size_t k = 0; k < heard.size(); ++k) {
      if (kept[k]) slots[heard[k].word] = std::pair{heard[k].start, heard[k].end};
    }
    const VoiceFill fill = FillOf(narration, slots, *clock, narrated->letters_per_ms, model);
    const std::vector<WordTiming> near =
        FillAndTidy(narration, slots, clock->End(), &fill, voice.length_ms);
    FindAgainNearby(narration, entries, ch, *chances, near, model, heard);
    kept = KeepThePace(heard, *narrated, *clock, model);
    // The measure may mislead the pace (a voice under drums or a held chord
    // taken for music, a singer taken for a voice): a chain that gives up
    // most of the phrases the transcript heard in order is worse than the
    // transcript alone, which then times the narration.
    InOrder in_order = PhrasesInOrder(heard, model, &kept);
    if (static_cast<double>(in_order.count) >= EnoughPhrases(narration.size(), model) &&
        static_cast<double>(in_order.lost) >
            static_cast<double>(in_order.count) * model.most_phrases_lost) {
      kept = std::move(in_order.kept);
      trust_voice = false;
    }
  }

  std::vector<Slot> slots(narration.size());
  std::vector<bool> from_the_match(narration.size(), false);
  for (std::size_t k = 0; k < heard.size(); ++k) {
    if (!kept[k]) continue;
    slots[heard[k].word] = std::pair{heard[k].start, heard[k].end};
    from_the_match[heard[k].word] = heard[k].shared;
  }
  ShareWholeWordEntries(narration, entries, ch, match, from_the_match, slots);
  // A word heard right whose entry lies where the recording is silent was
  // mistimed by the service: it keeps its place among the words heard, and
  // shares the speech beside it with the words not heard.
  if (trust_voice) {
    for (Slot& slot : slots) {
      if (slot && clock->Silent(slot->first, slot->second)) slot.reset();
    }
  }
  std::uint64_t latest = 0;
  for (const Slot& slot : slots) {
    if (slot) latest = std::max(latest, slot->second);
  }
  std::uint64_t tail = trust_voice ? clock->End() : Tail(narration, entries, latest);
  if (voice.length_ms) tail = std::min(tail, *voice.length_ms);
  if (!trust_voice) {
    // Without a voice to trust, the entries tell the speaker's pace, on the
    // wall clock: the words beside a stretch said off the script keep to it.
    if (entries.empty() || ch.heard.empty())
      return FillAndTidy(narration, slots, tail, nullptr, voice.length_ms);
    const auto [first, last] = SpanOf(entries);
    const std::uint64_t reach = std::max({tail, latest, last});
    if (reach <= first) return FillAndTidy(narration, slots, tail, nullptr, voice.length_ms);
    const double pace = static_cast<double>(ch.heard.size()) / static_cast<double>(reach - first);
    const VoiceClock wall(AddSat(reach, 1), {}, {}, model);
    const VoiceFill beside{wall, Pace{model, pace}, pace,
                           static_cast<double>(model.off_script_entries) *
                               static_cast<double>(reach - first) /
                               static_cast<double>(entries.size()),
                           false};
    return FillAndTidy(narration, slots, tail, &beside, voice.length_ms);
  }
  const VoiceFill fill = FillOf(narration, slots, *clock, transcript_pace, model);
  return FillAndTidy(narration, slots, tail, &fill, voice.length_ms);
}

}  // namespace rb
