#include "render/caption_style.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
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

double WordWidth(const WidthMeasure& measure, std::string_view marked) {
  // The marks take no room on screen.
  std::string word(marked);
  for (std::size_t at; (at = word.find(kRightToLeftMark)) != std::string::npos;) {
    word.erase(at, kRightToLeftMark.size());
  }
  if (measure.metrics != nullptr) {
    const CaptionFontMetrics& m = *measure.metrics;
    return measure_text(m, word) / m.units_per_em * m.font_size;
  }
  return static_cast<double>(CountChars(word)) * measure.font_size * 0.55;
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

std::string wrap_caption(const std::vector<std::string>& decorated,
                         const std::vector<std::string>& plain, bool rtl,
                         const WidthMeasure& measure, double max_width) {
  const std::size_t count = std::min(decorated.size(), plain.size());
  // Spaces are decided on the plain words: the tags around a word are not
  // part of its script.
  const std::vector<bool> spaces = SpacesBefore(plain);
  if (!rtl) return JoinWithSpaces(decorated, spaces, 0, count);
  // Greedy lines of word indices [begin, end).
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  const double space = SpaceWidth(measure);
  std::size_t begin = 0;
  double line_width = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double width = WordWidth(measure, plain[i]);
    if (i == begin) {
      line_width = width;
    } else if (line_width + (spaces[i] ? space : 0) + width > max_width) {
      lines.emplace_back(begin, i);
      begin = i;
      line_width = width;
    } else {
      line_width += (spaces[i] ? space : 0) + width;
    }
  }
  lines.emplace_back(begin, count);

  std::string out = "{\\q2}";
  for (std::size_t l = 0; l < lines.size(); ++l) {
    // Runs: consecutive plain words share one; each tagged word is its own.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    bool run_plain = false;
    for (std::size_t i = lines[l].first; i < lines[l].second; ++i) {
      const bool is_plain = decorated[i] == plain[i];
      if (is_plain && run_plain && !runs.empty()) {
        runs.back().second = i + 1;
      } else {
        runs.emplace_back(i, i + 1);
        run_plain = is_plain;
      }
    }
    if (l > 0) out += "\\N";
    // Two runs are parted as the words that meet between them are.
    for (std::size_t r = runs.size(); r-- > 0;) {
      if (r + 1 < runs.size() && spaces[runs[r + 1].first]) out += ' ';
      out += JoinWithSpaces(decorated, spaces, runs[r].first, runs[r].second);
    }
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
