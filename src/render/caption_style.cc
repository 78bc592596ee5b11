#include "render/caption_style.h"

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/number_text.h"
#include "core/settings.h"
#include "core/text.h"
#include "projects/font_face.h"
#include "render/words.h"

#include FT_ADVANCES_H

namespace rb {
namespace {

constexpr std::array<std::pair<char32_t, char32_t>, 12> kRtlRanges = {{
    {0x0590, 0x05FF}, {0x0600, 0x06FF}, {0x0700, 0x074F}, {0x0750, 0x077F},
    {0x0780, 0x07BF}, {0x07C0, 0x07FF}, {0x0800, 0x085F}, {0x0860, 0x08FF},
    {0xFB1D, 0xFDFF}, {0xFE70, 0xFEFF}, {0x10800, 0x10FFF}, {0x1E800, 0x1EFFF},
}};

bool InRtlRange(char32_t c) {
  for (const auto& [first, last] : kRtlRanges) {
    if (c >= first && c <= last) return true;
  }
  return false;
}

// The pairs of a "#" colour are copied as they are, so only plain ASCII
// letters and digits may reach the Style line and the override tags.
bool AllAsciiAlnum(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return IsAsciiAlnum(c); });
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

double SpaceWidth(const WidthMeasure& measure) {
  if (measure.metrics != nullptr) {
    const CaptionFontMetrics& m = *measure.metrics;
    return std::fmax(measure_text(m, " ") / m.units_per_em * m.font_size, 1);
  }
  return std::fmax(0.55 * measure.font_size, 1);
}

}  // namespace

std::vector<WordTiming> fit_scene_words(const std::vector<WordTiming>& words,
                                        std::uint64_t scene_ms) {
  std::uint64_t last_end = 0;
  for (const WordTiming& w : words) last_end = std::max(last_end, w.end_ms);
  std::vector<WordTiming> out = words;
  if (scene_ms == 0 || scene_ms >= last_end) return out;
  const double factor = static_cast<double>(scene_ms) / static_cast<double>(last_end);
  for (WordTiming& w : out) {
    w.start_ms = std::min(RoundHalfAway<std::uint64_t>(w.start_ms * factor), scene_ms);
    w.end_ms = std::min(RoundHalfAway<std::uint64_t>(w.end_ms * factor), scene_ms);
  }
  return out;
}

bool is_rtl_text(std::string_view text) {
  std::size_t rtl = 0;
  std::size_t letters = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = NextChar(text, i);
    if (InRtlRange(c)) {
      ++rtl;
    } else if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) {
      ++letters;
    }
  }
  return rtl > letters;
}

std::string ass_colour(std::string_view setting) {
  if (setting.starts_with('#')) {
    const std::string_view rest = setting.substr(1);
    if ((rest.size() == 8 || rest.size() == 6) && AllAsciiAlnum(rest)) {
      const std::string hex = AsciiUpper(rest);
      const std::string alpha = rest.size() == 8 ? hex.substr(6, 2) : "00";
      return "&H" + alpha + hex.substr(4, 2) + hex.substr(2, 2) + hex.substr(0, 2);
    }
  }
  const std::string name = LowercaseUnicode(TrimWhiteSpace(setting));
  if (name == "red") return "&H000000FF";
  if (name == "white") return "&H00FFFFFF";
  if (name == "black") return "&H00000000";
  if (name == "green") return "&H0000FF00";
  if (name == "yellow") return "&H0000FFFF";
  if (name == "blue") return "&H00FF0000";
  if (name == "violet" || name == "purple") return "&H00FF5C7C";
  return "&H00FFFFFF";
}

CaptionAnchor caption_anchor(std::string_view position) {
  const std::string name = LowercaseUnicode(position);
  if (name == "center") return {5, 0};
  if (name == "top") return {8, 60};
  return {2, 90};
}

std::string caption_animation(std::string_view animation) {
  for (std::string_view known : {"none", "pop", "ghost", "slide_up", "karaoke"}) {
    if (animation == known) return std::string(known);
  }
  return "none";
}

bool caption_is_rtl(std::string_view direction, std::string_view text) {
  const std::string setting = LowercaseUnicode(TrimWhiteSpace(direction));
  if (setting == "rtl") return true;
  if (setting == "ltr") return false;
  return is_rtl_text(text);
}

std::string escape_ass_text(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '{': out += "\\{"; break;
      case '}': out += "\\}"; break;
      case '\r':
      case '\n': out += ' '; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<CaptionFontMetrics> build_caption_font_metrics(const std::filesystem::path& font,
                                                             std::uint32_t size) {
  const auto bytes = read_file_bytes(font);
  if (!bytes) return std::nullopt;
  const auto face = FontFace::Open(*bytes);
  if (!face || face->get()->units_per_EM == 0) return std::nullopt;
  CaptionFontMetrics metrics;
  metrics.units_per_em = face->get()->units_per_EM;
  metrics.font_size = size;
  for (char32_t c = 0x20; c <= 0xFFFE; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const FT_UInt glyph = FT_Get_Char_Index(face->get(), c);
    if (glyph == 0) continue;
    FT_Fixed advance = 0;
    if (FT_Get_Advance(face->get(), glyph, FT_LOAD_NO_SCALE, &advance) != 0) continue;
    metrics.advances.emplace(c, static_cast<double>(advance));
  }
  const auto zero = metrics.advances.find(U'0');
  metrics.default_advance =
      zero != metrics.advances.end() ? zero->second : 0.5 * metrics.units_per_em;
  return metrics;
}

double measure_text(const CaptionFontMetrics& metrics, std::string_view text) {
  double sum = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto found = metrics.advances.find(NextChar(text, i));
    sum += found != metrics.advances.end() ? found->second : metrics.default_advance;
  }
  return sum;
}

bool IsWideChar(char32_t c) {
  const auto width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH;
}

bool TakesNoRoom(char32_t c) {
  const std::int8_t category = u_charType(static_cast<UChar32>(c));
  return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
         category == U_FORMAT_CHAR;
}

std::size_t CountColumns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = NextChar(text, i);
    columns += TakesNoRoom(c) ? 0 : IsWideChar(c) ? 2 : 1;
  }
  return columns;
}

struct LineBreaker::Iterator {
  std::unique_ptr<icu::BreakIterator> icu;
};

LineBreaker::LineBreaker() = default;
LineBreaker::~LineBreaker() = default;

std::vector<bool> LineBreaker::Opportunities(std::string_view text) {
  std::vector<bool> starts(text.size() + 1, false);
  starts.front() = starts.back() = true;
  if (!iterator_ && !failed_) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !made) {
      failed_ = true;
    } else {
      iterator_ = std::make_unique<Iterator>(Iterator{std::move(made)});
    }
  }
  if (!iterator_) return starts;
  // ICU counts in UTF-16 units: the byte offset where each unit's character
  // starts, and the end.
  icu::UnicodeString utf16;
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    utf16.append(static_cast<UChar32>(NextChar(text, i)));
    offsets.resize(static_cast<std::size_t>(utf16.length()), at);
  }
  offsets.push_back(text.size());
  icu::BreakIterator& breaks = *iterator_->icu;
  breaks.setText(utf16);
  for (std::int32_t at = breaks.first(); at != icu::BreakIterator::DONE; at = breaks.next()) {
    starts[offsets[static_cast<std::size_t>(at)]] = true;
  }
  return starts;
}

double CaptionTextWidth(const WidthMeasure& measure, std::string_view text) {
  double units = 0;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = NextChar(text, i);
    if (c == U'\u200F') continue;  // the marks take no room on screen
    ++chars;
    if (measure.metrics == nullptr) continue;
    const CaptionFontMetrics& m = *measure.metrics;
    const auto found = m.advances.find(c);
    units += found != m.advances.end() ? found->second
             : IsWideChar(c)           ? m.units_per_em
                                       : m.default_advance;
  }
  if (measure.metrics != nullptr) {
    return units / measure.metrics->units_per_em * measure.metrics->font_size;
  }
  return static_cast<double>(chars) * measure.font_size * 0.55;
}

namespace {

// A stretch [begin, end) of the plain text of one word, in bytes.
struct Piece {
  std::size_t word;
  std::size_t begin;
  std::size_t end;
};

// The tags in front of and behind the text a word shows, when its decorated
// form is tags, its plain text, tags; none when it is not (then the word is
// never broken).
struct Decoration {
  std::string_view before, after;
};
std::optional<Decoration> SplitDecoration(std::string_view decorated, std::string_view plain) {
  std::size_t first = std::string_view::npos, last = 0;
  for (std::size_t i = 0; i < decorated.size();) {
    if (decorated[i] == '{') {
      const std::size_t close = decorated.find('}', i);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
      continue;
    }
    const std::size_t at = i;
    if (decorated[i] == '\\') ++i;  // an escaped character
    if (i < decorated.size()) NextChar(decorated, i);
    if (first == std::string_view::npos) first = at;
    last = i;
  }
  if (first == std::string_view::npos || decorated.substr(first, last - first) != plain) {
    return std::nullopt;
  }
  return Decoration{decorated.substr(0, first), decorated.substr(last)};
}

// The tags in front of a piece of a word: a karaoke length "\kf" becomes the
// piece's share, so that the pieces together last as long as the word.
std::string WithKaraokeShare(std::string_view before, std::uint64_t share) {
  const std::size_t at = before.find("\\kf");
  if (at == std::string_view::npos) return std::string(before);
  std::size_t digits = at + 3;
  while (digits < before.size() && before[digits] >= '0' && before[digits] <= '9') ++digits;
  return fmt::format("{}{}{}", before.substr(0, at + 3), share, before.substr(digits));
}

// The karaoke length in the tags in front of a word, if they hold one.
std::optional<std::uint64_t> KaraokeLength(std::string_view before) {
  const std::size_t at = before.find("\\kf");
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t length = 0;
  std::from_chars(before.data() + at + 3, before.data() + before.size(), length);
  return length;
}

// True when the byte offset `at` of an escaped word falls between a
// back-slash and the character it escapes.
bool InsideEscape(std::string_view word, std::size_t at) {
  std::size_t slashes = 0;
  while (slashes < at && word[at - 1 - slashes] == '\\') ++slashes;
  return slashes % 2 == 1;
}

// The caption's words in lines no wider than `max_width`, greedily: a line
// may start at a join with a space, at a join without one where Unicode's
// line breaking allows it, and, in a group of words that no such join parts
// and that is too wide for a line, where it allows inside a word. The first
// stretch of a line always goes on it. Unicode's rules are asked only when
// `ask_unicode` (a join without a space, or a word too wide for a line).
std::vector<std::vector<Piece>> LayOutLines(const std::vector<std::string_view>& plain,
                                            const std::vector<bool>& spaces,
                                            const std::vector<double>& widths,
                                            const std::vector<bool>& breakable,
                                            const WidthMeasure& measure, double max_width,
                                            bool ask_unicode) {
  const std::size_t count = plain.size();
  // Where each word starts in the caption's plain text, and where lines may
  // start in it.
  std::vector<std::size_t> starts(count);
  std::vector<bool> opportunities;
  if (ask_unicode) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0 && spaces[i]) text += ' ';
      starts[i] = text.size();
      text += plain[i];
    }
    std::optional<LineBreaker> own;
    LineBreaker& breaker = measure.breaker != nullptr ? *measure.breaker : own.emplace();
    opportunities = breaker.Opportunities(text);
  }
  const auto join_breaks = [&](std::size_t i) {
    return i == 0 || spaces[i] || (!opportunities.empty() && opportunities[starts[i]]);
  };

  // Stretches: the words, cut where a group too wide for a line may break.
  struct Stretch {
    Piece piece;
    double width;
    bool line_may_start;
  };
  std::vector<Stretch> stretches;
  for (std::size_t first = 0; first < count;) {
    std::size_t last = first + 1;
    double group_width = widths[first];
    for (; last < count && !join_breaks(last); ++last) group_width += widths[last];
    for (std::size_t w = first; w < last; ++w) {
      std::size_t begin = 0;
      if (group_width > max_width && breakable[w] && !opportunities.empty()) {
        for (std::size_t at = 1; at < plain[w].size(); ++at) {
          if (!opportunities[starts[w] + at] || InsideEscape(plain[w], at)) continue;
          stretches.push_back({{w, begin, at},
                               CaptionTextWidth(measure, plain[w].substr(begin, at - begin)),
                               begin == 0 ? w == first : true});
          begin = at;
        }
      }
      stretches.push_back({{w, begin, plain[w].size()},
                           begin == 0 ? widths[w]
                                      : CaptionTextWidth(measure, plain[w].substr(begin)),
                           begin == 0 ? w == first : true});
    }
    first = last;
  }

  const double space = SpaceWidth(measure);
  std::vector<std::vector<Piece>> lines(1);
  double line_width = 0;
  for (std::size_t s = 0; s < stretches.size();) {
    // A unit: the stretches up to the next place a line may start.
    std::size_t end = s + 1;
    double width = stretches[s].width;
    for (; end < stretches.size() && !stretches[end].line_may_start; ++end) {
      width += stretches[end].width;
    }
    const Piece& head = stretches[s].piece;
    const double gap = head.begin == 0 && head.word > 0 && spaces[head.word] ? space : 0;
    if (s == 0) {
      line_width = width;
    } else if (line_width + gap + width > max_width) {
      lines.emplace_back();
      line_width = width;
    } else {
      line_width += gap + width;
    }
    for (; s < end; ++s) {
      const Piece& piece = stretches[s].piece;
      std::vector<Piece>& line = lines.back();
      if (!line.empty() && line.back().word == piece.word && line.back().end == piece.begin) {
        line.back().end = piece.end;
      } else {
        line.push_back(piece);
      }
    }
  }
  return lines;
}

}  // namespace

std::string wrap_caption(const std::vector<std::string>& decorated,
                         const std::vector<std::string>& plain, bool rtl,
                         const WidthMeasure& measure, double max_width) {
  const std::size_t count = std::min(decorated.size(), plain.size());
  const std::vector<std::string_view> words(plain.begin(), plain.begin() + count);
  // Spaces are decided on the plain words: the tags around a word are not
  // part of its script.
  const std::vector<bool> spaces = SpacesBefore(words);
  std::vector<double> widths(count);
  bool unspaced = false, over_wide = false;
  for (std::size_t i = 0; i < count; ++i) {
    widths[i] = CaptionTextWidth(measure, words[i]);
    unspaced = unspaced || (i > 0 && !spaces[i]);
    over_wide = over_wide || widths[i] > max_width;
  }
  // The renderer breaks left-to-right lines at spaces by itself.
  if (!rtl && !unspaced && !over_wide) return JoinWithSpaces(decorated, spaces, 0, count);
  std::vector<std::optional<Decoration>> decorations(count);
  std::vector<bool> breakable(count);
  for (std::size_t i = 0; i < count; ++i) {
    decorations[i] = SplitDecoration(decorated[i], words[i]);
    breakable[i] = decorations[i].has_value();
  }
  const std::vector<std::vector<Piece>> lines =
      LayOutLines(words, spaces, widths, breakable, measure, max_width, unspaced || over_wide);
  if (!rtl) {
    // Lines the renderer breaks as well by itself (one line, or breaks at
    // spaces alone) are left to it.
    bool renderer_cannot = false;
    for (std::size_t l = 1; l < lines.size(); ++l) {
      const Piece& head = lines[l].front();
      renderer_cannot = renderer_cannot || head.begin > 0 || !spaces[head.word];
    }
    if (!renderer_cannot) return JoinWithSpaces(decorated, spaces, 0, count);
  }

  // The text of a piece: the whole decorated word, or the piece with the
  // word's tags around it.
  const auto piece_text = [&](const Piece& piece) {
    if (piece.begin == 0 && piece.end == words[piece.word].size()) return decorated[piece.word];
    const std::string_view word = words[piece.word];
    const Decoration& tags = *decorations[piece.word];
    std::string before(tags.before);
    if (const std::optional<std::uint64_t> length = KaraokeLength(tags.before)) {
      // The share of the word's length up to each end of the piece, by
      // width, so that the shares of the pieces add up to the length.
      const double whole = widths[piece.word];
      const auto upto = [&](std::size_t at) -> std::uint64_t {
        if (at == word.size()) return *length;
        if (at == 0 || whole <= 0) return 0;
        const double part = CaptionTextWidth(measure, word.substr(0, at)) / whole;
        return std::min(*length, RoundHalfAway<std::uint64_t>(static_cast<double>(*length) * part));
      };
      before = WithKaraokeShare(tags.before, upto(piece.end) - upto(piece.begin));
    }
    return fmt::format("{}{}{}", before, word.substr(piece.begin, piece.end - piece.begin),
                       tags.after);
  };

  std::string out = "{\\q2}";
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const std::vector<Piece>& line = lines[l];
    // Runs: consecutive plain pieces share one; each tagged one is its own.
    struct Run {
      std::string text;
      bool space_before;
    };
    std::vector<Run> runs;
    bool run_plain = false;
    for (std::size_t p = 0; p < line.size(); ++p) {
      const Piece& piece = line[p];
      const bool space = p > 0 && piece.begin == 0 && spaces[piece.word];
      const bool is_plain = decorated[piece.word] == plain[piece.word];
      if (is_plain && run_plain && !runs.empty()) {
        runs.back().text += space ? " " : "";
      } else {
        runs.push_back({"", space});
        run_plain = is_plain;
      }
      runs.back().text += piece_text(piece);
    }
    if (l > 0) out += "\\N";
    // A right-to-left line's runs go in the order the renderer draws them;
    // two runs are parted as the pieces that meet between them are.
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const std::size_t r = rtl ? runs.size() - 1 - k : k;
      const std::size_t after = rtl ? r + 1 : r;  // the run logically after the gap
      if (k > 0 && runs[after].space_before) out += ' ';
      out += runs[r].text;
    }
  }
  return out;
}

bool IsChineseText(std::string_view text) {
  bool han = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<UChar32>(NextChar(text, i));
    // Kana, or a mark only Kana uses (the long-vowel mark); the ideographic
    // full stop and comma are shared with Han.
    if ((uscript_hasScript(c, USCRIPT_HIRAGANA) || uscript_hasScript(c, USCRIPT_KATAKANA)) &&
        !uscript_hasScript(c, USCRIPT_HAN)) {
      return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    han = han || uscript_getScript(c, &status) == USCRIPT_HAN;
  }
  return han;
}

std::string NameFaceForHanRuns(std::string_view text, const CaptionFontMetrics& metrics,
                               std::string_view face, std::string_view font) {
  const auto in_run = [&](char32_t c) {
    if (metrics.advances.contains(c)) return false;
    const auto code = static_cast<UChar32>(c);
    UErrorCode status = U_ZERO_ERROR;
    return uscript_hasScript(code, USCRIPT_HAN) ||
           (IsWideChar(c) && uscript_getScript(code, &status) == USCRIPT_COMMON);
  };
  std::string out;
  out.reserve(text.size());
  bool open = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (text[i] == '{') {
      const std::size_t close = text.find('}', i);
      i = close == std::string_view::npos ? text.size() : close + 1;
      out += text.substr(at, i - at);
      continue;
    }
    bool run = false;
    if (text[i] == '\\' && i + 1 < text.size()) {
      i += 2;  // an escaped character, or a line break, which leaves a run open
      run = open && text[at + 1] == 'N';
    } else {
      run = in_run(NextChar(text, i));
    }
    if (run != open) out += fmt::format("{{\\fn{}}}", run ? face : font);
    open = run;
    out += text.substr(at, i - at);
  }
  return out;
}

std::string pop_tag(std::string_view text, std::uint64_t event_ms) {
  const double d = static_cast<double>(event_ms);
  const auto grow = SaturatingCast<std::uint64_t>(
      std::fmax(1, std::fmin(d, std::fmin(80, std::fmax(15, 0.4 * d)))));
  return fmt::format("{{\\t(0,{0},\\fscx125\\fscy125)\\t({0},{1},\\fscx100\\fscy100)}}{2}"
                     "{{\\fscx100\\fscy100}}",
                     grow, event_ms, text);
}

std::string slide_up_tag(std::uint32_t width, std::uint32_t height, std::uint8_t alignment,
                         std::uint32_t margin_v, std::uint64_t event_ms) {
  const double x = width * 0.5;
  const double rest = alignment == 5   ? height * 0.5
                      : alignment == 8 ? static_cast<double>(margin_v)
                                       : static_cast<double>(height) - margin_v;
  const double start = rest + static_cast<double>(RoundHalfAway<std::int64_t>(0.03 * height));
  const std::uint64_t slide = std::clamp<std::uint64_t>(event_ms, 30, 150);
  return fmt::format("{{\\an{}\\move({},{},{},{},0,{})}}", alignment, WholeText(x),
                     WholeText(start), WholeText(x), WholeText(rest), slide);
}

}  // namespace rb
