#include "render/caption_style.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/number_text.h"
#include "core/settings.h"
#include "core/text.h"
#include "render/filter_expr.h"
#include "render/words.h"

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
  DirectionCount count;
  count.Add(text);
  return count.MoreRightToLeft();
}

void DirectionCount::Add(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = NextChar(text, i);
    if (InRtlRange(c)) {
      rtl_first_ = rtl_first_ || (rtl_ == 0 && letters_ == 0);
      ++rtl_;
    } else if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) {
      ++letters_;
    }
  }
}

void DirectionCount::Add(const DirectionCount& other) {
  rtl_first_ = rtl_first_ || (rtl_ == 0 && letters_ == 0 && other.rtl_first_);
  rtl_ += other.rtl_;
  letters_ += other.letters_;
}

bool ReadsRightToLeft(std::string_view sentence) {
  DirectionCount count;
  count.Add(sentence);
  return count.RightToLeft();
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
  return caption_set_rtl(direction, is_rtl_text(text));
}

bool caption_set_rtl(std::string_view direction, bool text_reads_rtl) {
  const std::string setting = LowercaseUnicode(TrimWhiteSpace(direction));
  if (setting == "rtl") return true;
  if (setting == "ltr") return false;
  return text_reads_rtl;
}

std::string escape_ass_text(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (char c : word) {
    switch (c) {
      // libass has no escape for a back-slash: one before 'N', 'n', 'h',
      // '{' or '}' starts a sequence, and a doubled one still escapes a
      // brace after it. A word joiner after it ends every sequence, so the
      // back-slash is drawn as itself and takes nothing after it along.
      case '\\': out += "\\\u2060"; break;
      case '{': out += "\\{"; break;
      case '}': out += "\\}"; break;
      case '\r':
      case '\n': out += ' '; break;
      default: out += c;
    }
  }
  return out;
}

std::size_t CountColumns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = NextChar(text, i);
    columns += TakesNoRoom(c) ? 0 : IsWideChar(c) ? 2 : 1;
  }
  return columns;
}

namespace {

// The tags in front of and behind the text a word shows, when its decorated
// form is tags, its plain text, tags; none when it is not.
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

}  // namespace

// The renderer breaks left-to-right lines at spaces by itself, so the
// program lays out only right-to-left text, text with joins the renderer
// cannot break, words too wide for a line, and words that pop (the renderer
// would break the lines again as the spoken word grows, moving words from
// line to line, and each line needs its room for the popped word); and of
// those, left-to-right lines that start only at spaces and do not pop go
// back to it.
CaptionPlan PlanCaption(const std::vector<std::string>& plain, bool rtl, bool pop,
                        const WidthMeasure& measure, double max_width) {
  CaptionWords words;
  words.text.assign(plain.begin(), plain.end());
  words.pop = pop;
  CaptionPlan plan;
  // Spaces are decided on the plain words: the tags around a word are not
  // part of its script.
  plan.spaces = SpacesBefore(words.text);
  words.spaces = plan.spaces;
  const std::size_t count = words.text.size();
  bool unspaced = false, over_wide = false;
  for (std::size_t i = 0; i < count; ++i) {
    unspaced = unspaced || (i > 0 && !plan.spaces[i]);
    over_wide = over_wide ||
                CaptionTextWidth(measure, words.text[i]) * (words.pop ? 1.25 : 1) > max_width;
  }
  if (!rtl && !unspaced && !over_wide && !words.pop) return plan;
  plan.lines = LayOutCaptionLines(words, measure, max_width);
  const bool at_spaces = std::all_of(plan.lines.begin() + 1, plan.lines.end(),
                                     [&](const std::vector<LinePiece>& line) {
                                       const LinePiece& head = line.front();
                                       return head.begin == 0 && plan.spaces[head.word];
                                     });
  plan.renderer_breaks = !rtl && at_spaces && !words.pop;
  plan.pop = words.pop;
  return plan;
}

double WidthShare(const WidthMeasure& measure, std::string_view word, std::size_t at) {
  if (at >= word.size()) return 1;
  if (at == 0) return 0;
  const double whole = CaptionTextWidth(measure, word);
  if (whole <= 0) return static_cast<double>(at) / static_cast<double>(word.size());
  return CaptionTextWidth(measure, word.substr(0, at)) / whole;
}

namespace {

// The event text of the plan's lines: each piece of a word as `piece_text`
// writes it, the pieces in the order they are read. With pop, each line
// ends with its room for the popped word.
template <typename PieceText>
std::string DrawLines(const CaptionPlan& plan, const std::vector<std::string>& plain,
                      std::size_t count, PieceText piece_text) {
  const std::string_view mark = plan.direction == LineDirection::kRightToLeft   ? kRightToLeftMark
                                : plan.direction == LineDirection::kLeftToRight ? kLeftToRightMark
                                                                                : "";
  if (plan.renderer_breaks) {
    std::vector<std::string> words;
    words.reserve(count);
    for (std::size_t w = 0; w < count; ++w) words.push_back(piece_text(LinePiece{w, 0, plain[w].size()}));
    return fmt::format("{}{}", mark, JoinWithSpaces(words, plan.spaces, 0, count));
  }
  const std::vector<bool>& spaces = plan.spaces;
  // The words go in the order they are read, right-to-left lines too: the
  // renderer puts them in the order they are seen, a Latin run inside keeping
  // its place, and the tags (the highlight, karaoke's fill) follow the words.
  std::string out = "{\\q2}";
  for (std::size_t l = 0; l < plan.lines.size(); ++l) {
    if (l > 0) out += "\\N";
    out += mark;
    std::string shown;  // the line's plain text, for its room
    bool first = true;
    for (const LinePiece& piece : plan.lines[l]) {
      if (piece.word >= count) continue;
      if (!first && piece.begin == 0 && spaces[piece.word]) {
        out += ' ';
        shown += ' ';
      }
      first = false;
      out += piece_text(piece);
      shown += std::string_view(plain[piece.word]).substr(piece.begin, piece.end - piece.begin);
    }
    if (plan.pop && !shown.empty()) {
      // The line's room for a popped word: its text again at the popped
      // height, of no width and without outline, so not drawn. The renderer
      // picks a character's face by what is around it too, so the line's
      // own text, not a sample of its faces, is sure to stand as tall as
      // any of its words popped. A mark of the line's direction before it
      // keeps the line's last punctuation where it was.
      out += fmt::format("{}{{\\fscx0\\fscy125\\bord0}}{}{{\\fscx100\\fscy100\\bord{}}}", mark,
                         shown, plan.border);
    }
  }
  return out;
}

// A word's time up to byte `at` of it, shared by width: `from` at its start,
// `to` at its end; rounded once, so that the shares of its parts add up.
std::int64_t ShareUpTo(const WidthMeasure& measure, std::string_view word, std::size_t at,
                       std::int64_t from, std::int64_t to) {
  if (at >= word.size()) return to;
  if (at == 0) return from;
  const double share = WidthShare(measure, word, at);
  return std::min(to, from + RoundHalfAway<std::int64_t>(static_cast<double>(to - from) * share));
}

// A stretch of a word's text that the renderer draws in one direction:
// letters of right-to-left scripts, or letters and digits of left-to-right
// ones; what has no direction of its own goes with the stretch before it.
struct DirectionRun {
  std::size_t begin;
  std::size_t end;
  bool rtl;
};
std::vector<DirectionRun> DirectionRuns(std::string_view text, std::size_t begin, std::size_t end) {
  std::vector<DirectionRun> runs{{begin, end, false}};
  bool decided = false;
  for (std::size_t i = begin; i < end;) {
    const std::size_t at = i;
    const UCharDirection direction = u_charDirection(static_cast<UChar32>(NextChar(text, i)));
    const bool rtl = direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC;
    const bool ltr = direction == U_LEFT_TO_RIGHT || direction == U_EUROPEAN_NUMBER ||
                     direction == U_ARABIC_NUMBER;
    if (!rtl && !ltr) continue;
    if (!decided) {
      runs.back().rtl = rtl;
      decided = true;
    } else if (runs.back().rtl != rtl) {
      runs.back().end = at;
      runs.push_back({at, end, rtl});
    }
  }
  return runs;
}

// The renderer fills a karaoke syllable from its left edge, but from its
// right edge in text turned by between 90 and 270 degrees in the picture's
// plane. Half a turn about each of the three axes leaves the text as it was
// (the same pixels), and fills it from the right.
constexpr std::string_view kFillFromTheRight = "\\frx180\\fry180\\frz180";
constexpr std::string_view kUnturned = "{\\frx0\\fry0\\frz0}";

}  // namespace

std::vector<KaraokeFill> KaraokeFills(const std::vector<WordTiming>& words, double event_start_s) {
  const std::int64_t origin = ass_centiseconds(event_start_s);
  const auto at = [&](std::uint64_t ms) {
    return ass_centiseconds(static_cast<double>(ms) / 1000.0) - origin;
  };
  std::vector<KaraokeFill> fills;
  fills.reserve(words.size());
  std::int64_t filled = 0;  // where the fill of the words before stops
  for (const WordTiming& w : words) {
    const std::int64_t start = std::max(at(w.start_ms), filled);
    filled = std::max(at(w.end_ms), start + 1);
    fills.push_back({start, filled});
  }
  return fills;
}

std::string DrawKaraokeCaption(const CaptionPlan& plan, const std::vector<std::string>& plain,
                               const std::vector<KaraokeFill>& fills, const WidthMeasure& measure) {
  std::int64_t filled = 0;  // where the syllables written so far stop
  const auto piece_text = [&](const LinePiece& piece) {
    const std::string_view word = plain[piece.word];
    const KaraokeFill& fill = fills[piece.word];
    std::string out;
    for (const DirectionRun& run : DirectionRuns(word, piece.begin, piece.end)) {
      const std::int64_t from = ShareUpTo(measure, word, run.begin, fill.start_cs, fill.end_cs);
      const std::int64_t to = ShareUpTo(measure, word, run.end, fill.start_cs, fill.end_cs);
      if (from > filled) out += fmt::format("{{\\k{}}}", from - filled);
      out += fmt::format("{{\\kf{}{}}}", to - std::max(from, filled),
                         run.rtl ? kFillFromTheRight : "");
      out += word.substr(run.begin, run.end - run.begin);
      if (run.rtl) out += kUnturned;
      filled = std::max(to, filled);
    }
    return out;
  };
  return DrawLines(plan, plain, std::min(plain.size(), fills.size()), piece_text);
}

std::string DrawCaption(const CaptionPlan& plan, const std::vector<std::string>& decorated,
                        const std::vector<std::string>& plain) {
  const std::size_t count = std::min(decorated.size(), plain.size());
  std::vector<std::optional<Decoration>> decorations;
  if (!plan.renderer_breaks) {
    decorations.resize(count);
    for (std::size_t i = 0; i < count; ++i) decorations[i] = SplitDecoration(decorated[i], plain[i]);
  }
  // The text of a piece: the whole decorated word, or the piece with the
  // word's tags around it. A word whose tags cannot be parted from its text
  // is written whole with its first piece.
  const auto piece_text = [&](const LinePiece& piece) -> std::string {
    const std::string_view word = plain[piece.word];
    if (piece.begin == 0 && piece.end == word.size()) return decorated[piece.word];
    if (!decorations[piece.word]) return piece.begin == 0 ? decorated[piece.word] : "";
    const Decoration& tags = *decorations[piece.word];
    return fmt::format("{}{}{}", tags.before, word.substr(piece.begin, piece.end - piece.begin), tags.after);
  };
  return DrawLines(plan, plain, count, piece_text);
}

bool IsChineseText(std::string_view text) {
  if (HasKana(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    UErrorCode status = U_ZERO_ERROR;
    if (uscript_getScript(static_cast<UChar32>(NextChar(text, i)), &status) == USCRIPT_HAN) {
      return true;
    }
  }
  return false;
}

std::string NameRunFaces(std::string_view text, const RunFaces& faces) {
  const CaptionFontMetrics* metrics = faces.metrics;
  // How a character is drawn: the face named for it (empty: the
  // renderer's choice) and its scale.
  struct Style {
    std::string_view face;
    double scale = 1;
    bool operator==(const Style&) const = default;
  };
  const auto style_of = [&](char32_t c) -> Style {
    if (faces.fallbacks != nullptr) {
      if (const ShapingFace* named = faces.fallbacks->NamedFaceFor(c)) {
        return {FaceFamily(*named), FaceScale(*named)};
      }
    }
    if (metrics == nullptr || CaptionFontHas(*metrics, c)) return {};
    const auto code = static_cast<UChar32>(c);
    UErrorCode status = U_ZERO_ERROR;
    if (!faces.han_face.empty() &&
        (uscript_hasScript(code, USCRIPT_HAN) ||
         (IsWideChar(c) && uscript_getScript(code, &status) == USCRIPT_COMMON))) {
      return {faces.han_face, 1};
    }
    if (faces.fallbacks != nullptr) {
      if (const ShapingFace* face = faces.fallbacks->FaceFor(c)) return {{}, FaceScale(*face)};
    }
    return {};
  };
  std::string out;
  out.reserve(text.size());
  Style open;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (text[i] == '{') {
      const std::size_t close = text.find('}', i);
      i = close == std::string_view::npos ? text.size() : close + 1;
      out += text.substr(at, i - at);
      continue;
    }
    Style style;
    if (text[i] == '\\' && i + 1 < text.size()) {
      // An escaped character, or a line break, which leaves a run open.
      if (text[i + 1] == 'N') style = open;
      ++i;
      NextChar(text, i);
    } else {
      const char32_t c = NextChar(text, i);
      // A mark stays in its letter's run: a tag between them would draw it
      // apart.
      style = TakesNoRoom(c) ? open : style_of(c);
    }
    if (style != open) {
      std::string tags;
      if (style.face != open.face) {
        tags += fmt::format("\\fn{}", style.face.empty() ? faces.font : style.face);
      }
      if (style.scale != open.scale) {
        tags += fmt::format("\\fs{:g}", std::round(faces.size * style.scale * 10) / 10);
      }
      out += "{" + tags + "}";
    }
    open = style;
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
