/*
 * Turns the scenes' narration timings into SRT text in stages: the words are trimmed, measured and
 * given their spacing, cut into cues in one forward pass, lone words are moved or merged, and then
 * each cue is timed and broken into lines. A cue is just a range of indices into the one word
 * list, so that list must not change until the text is written. The cutter and the merger both
 * keep the cues in order, without gaps or overlaps, and the later steps rely on it.
 */
#include "render/subtitles.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "core/number_text.h"
#include "core/settings.h"
#include "core/text.h"
#include "render/caption_style.h"
#include "render/captions_ass.h"
#include "render/words.h"

namespace rb {
namespace {

// Lengths are in columns: a wide character (Han, Kana, Hangul, full-width
// forms) counts two, as subtitle tools and terminals count it.
constexpr std::size_t kLineColumns = 42;
constexpr std::size_t kCueColumns = 80;
// The merge limits are looser than the cutting ones, so a word pushed out for length can still
// rejoin its cue; 84 is two full lines of 42.
constexpr std::size_t kMergedColumns = 84;
constexpr std::uint64_t kCueSpanMs = 6000;
constexpr std::uint64_t kMergedSpanMs = 7500;
constexpr std::uint64_t kPauseMs = 700;

struct TimedWord {
  std::string text;
  std::size_t columns;  // a wide character counts two
  std::uint64_t start_ms;
  std::uint64_t end_ms;
  bool space_before = true;  // as the narration writes it after the word before
};

// Words first to first + count - 1 of the word list; count is never 0.
struct Cue {
  std::size_t first;
  std::size_t count;
};

// Stops at 0: where timings overlap or run backwards, a wrapped unsigned difference would read as
// a huge span or pause.
std::uint64_t Minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The last character of a text, or 0 for an empty one.
char32_t LastChar(std::string_view text) {
  char32_t last = 0;
  for (std::size_t i = 0; i < text.size();) last = NextChar(text, i);
  return last;
}

bool EndsClause(std::string_view word) {
  switch (LastChar(word)) {
    case U',': case U';': case U':': case U'\u060C': case U'\u061B': case U'\u2014':
    // the wide forms Chinese and Japanese write, and the ideographic comma
    case U'\uFF0C': case U'\uFF1B': case U'\uFF1A': case U'\u3001':
      return true;
    default: return false;
  }
}

std::vector<TimedWord> TimedWords(const std::vector<RenderScene>& scenes) {
  std::vector<TimedWord> out;
  for (const auto& words : timeline_words(scenes)) {
    for (const WordTiming& w : words) {
      const std::string_view text = TrimWhiteSpace(w.word);
      if (text.empty()) continue;
      out.push_back({std::string(text), CountColumns(text), w.start_ms, w.end_ms});
    }
  }
  // The views point into out, so they are taken once it has stopped growing. Spacing is worked out
  // across all scenes together, since a word without letters looks to its neighbours.
  std::vector<std::string_view> texts;
  for (const TimedWord& word : out) texts.push_back(word.text);
  const std::vector<bool> spaces = SpacesBefore(texts);
  for (std::size_t i = 0; i < out.size(); ++i) out[i].space_before = spaces[i];
  return out;
}

std::vector<Cue> CutCues(const std::vector<TimedWord>& words) {
  std::vector<Cue> cues;
  std::size_t first = 0;
  std::size_t length = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const TimedWord& word = words[i];
    const std::size_t space = word.space_before ? 1 : 0;
    // The cue closes before a word that would take it past either limit: 75 columns, a space and a
    // 5-column word make 81, so that word opens the next cue. With first < i no empty cue is
    // pushed, and a word too long by itself still gets a cue.
    if (first < i && (word.columns + length + space > kCueColumns ||
                      Minus(word.end_ms, words[first].start_ms) > kCueSpanMs)) {
      cues.push_back({first, i - first});
      first = i;
      length = 0;
    }
    // After a cut just above, first equals i, and the space before a cue's first word is not
    // counted.
    length += word.columns + (first < i ? space : 0);
    const bool pause =
        i + 1 < words.size() && Minus(words[i + 1].start_ms, word.end_ms) >= kPauseMs;
    // A clause mark closes the cue only from 30 columns on, this word included, so a short opening
    // such as "Yes," runs on into what follows.
    if (pause || ends_sentence(word.text) || (EndsClause(word.text) && length >= 30)) {
      cues.push_back({first, i + 1 - first});
      first = i + 1;
      length = 0;
    }
  }
  if (first < words.size()) cues.push_back({first, words.size() - first});
  return cues;
}

std::size_t JoinedColumns(const std::vector<TimedWord>& words, std::size_t first,
                          std::size_t count) {
  std::size_t columns = 0;
  for (std::size_t i = first; i < first + count; ++i) {
    columns += words[i].columns + (i > first && words[i].space_before ? 1 : 0);
  }
  return columns;
}

// A lone word after a cue that does not end a sentence joins it when the two
// stay short, or takes the earlier cue's last word for company.
void MergeLoneWords(const std::vector<TimedWord>& words, std::vector<Cue>& cues) {
  std::size_t c = 1;
  while (c < cues.size()) {
    Cue& before = cues[c - 1];
    Cue& lone = cues[c];
    if (lone.count != 1 || ends_sentence(words[before.first + before.count - 1].text)) {
      ++c;
      continue;
    }
    // Cues are contiguous, so one word more than the earlier cue holds is the lone word itself.
    const std::size_t joined = JoinedColumns(words, before.first, before.count + 1);
    const std::uint64_t span = Minus(words[lone.first].end_ms, words[before.first].start_ms);
    if (joined <= kMergedColumns && span <= kMergedSpanMs) {
      before.count += 1;
      cues.erase(cues.begin() + static_cast<std::ptrdiff_t>(c));
      continue;  // the same position holds the next cue now
    }
    // From three words up, the earlier cue still keeps two and does not become a lone word in
    // turn: counts of 5 and 1 become 4 and 2.
    if (before.count >= 3) {
      before.count -= 1;
      lone.first -= 1;
      lone.count += 1;
    }
    ++c;
  }
}

std::string CueText(const std::vector<std::string>& texts) {
  const std::string joined = JoinAsWritten(texts, 0, texts.size());
  const bool rtl = is_rtl_text(joined);
  // The mark heads both lines, because a line break starts a new paragraph for text direction; it
  // is left out of the column counts.
  const std::string mark(rtl ? kRightToLeftMark : "");
  if (CountColumns(joined) <= kLineColumns || texts.size() == 1) return mark + joined;
  auto best = score_split(texts, 1);
  // Splits run from 1 to size - 1, so neither line is empty. Only overflow and imbalance are
  // compared, and strictly, so on a tie the earliest split stays.
  for (std::size_t k = 2; k < texts.size(); ++k) {
    const auto score = score_split(texts, k);
    if (std::tie(std::get<0>(score), std::get<1>(score)) <
        std::tie(std::get<0>(best), std::get<1>(best))) {
      best = score;
    }
  }
  const std::size_t k = std::get<2>(best);
  return mark + JoinAsWritten(texts, 0, k) + "\r\n" + mark + JoinAsWritten(texts, k, texts.size());
}

}  // namespace

bool ends_sentence(std::string_view word) { return EndsSentence(word); }

std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> score_split(
    const std::vector<std::string>& words, std::size_t k) {
  const std::uint64_t a = CountColumns(JoinAsWritten(words, 0, k));
  const std::uint64_t b = CountColumns(JoinAsWritten(words, k, words.size()));
  const std::uint64_t overflow = Minus(a, kLineColumns) + Minus(b, kLineColumns);
  std::uint64_t imbalance = a > b ? a - b : b - a;
  // A first line ending in a clause mark is forgiven 12 columns: 36 and 26 with a comma score 0
  // and beat 30 and 32 without one, which score 2. The test on k guards the index.
  if (k >= 1 && EndsClause(words[k - 1])) imbalance = Minus(imbalance, 12);
  return {overflow, imbalance, k};
}

// Hours are not wrapped, and two digits is only their least width: 3725042 ms gives
// "01:02:05,042".
std::string srt_timestamp(std::uint64_t ms) {
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, (ms / 60'000) % 60,
                     (ms / 1000) % 60, ms % 1000);
}

SrtText build_srt_cues(const std::vector<RenderScene>& scenes) {
  const std::vector<TimedWord> words = TimedWords(scenes);
  std::vector<Cue> cues = CutCues(words);
  MergeLoneWords(words, cues);
  SrtText out;
  for (std::size_t k = 0; k < cues.size(); ++k) {
    const Cue& cue = cues[k];
    const std::uint64_t start = words[cue.first].start_ms;
    const std::uint64_t last_end = words[cue.first + cue.count - 1].end_ms;
    // A cue lasts at least a second, but ends 40 ms before the next one starts, and the last step
    // keeps it 1 ms long at least. Starting at 1000 with the next cue at 1800 it ends at 1760 if
    // its words are over by then; with the next at 1020 it ends at 1001.
    std::uint64_t end = std::max(SaturatingAdd(start, 1000), last_end);
    if (k + 1 < cues.size()) end = std::min(end, Minus(words[cues[k + 1].first].start_ms, 40));
    end = std::max(end, SaturatingAdd(start, 1));
    std::vector<std::string> texts;
    for (std::size_t i = cue.first; i < cue.first + cue.count; ++i) texts.push_back(words[i].text);
    out.text += fmt::format("{}\r\n{} --> {}\r\n{}\r\n\r\n", k + 1, srt_timestamp(start),
                            srt_timestamp(end), CueText(texts));
  }
  out.cues = cues.size();
  return out;
}

std::string build_srt(const std::vector<RenderScene>& scenes) { return build_srt_cues(scenes).text; }

void BindSubtitleCommands(CommandTable& table) {
  table.Bind("render_subtitles", [](CommandContext&, const Args& args) -> Result<Json> {
    // The argument reader has read the scenes already.
    const auto* scenes = args.Record<std::vector<RenderScene>>("scenes");
    if (scenes == nullptr) return Fail("the scenes were not read");
    const std::string path = args.Text("path");
    const SrtText srt = build_srt_cues(*scenes);
    // Without cues the answer is 0 and nothing is written, so a file already at the path stays as
    // it was.
    if (srt.text.empty()) return Json(0);
    // Through a sibling file and a rename: a failed export keeps the old file.
    if (auto written = ReplaceFileContents(path, srt.text); !written) {
      return Fail(fmt::format("could not write the subtitles: {}", written.error().message));
    }
    return Json(srt.cues);
  });
}

}  // namespace rb
