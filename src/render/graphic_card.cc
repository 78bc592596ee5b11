/*
 * Builds the chain of drawtext and drawbox filters that draws one text card and animates its
 * entrance. graphic_card_filters looks up the template, fills a Card with escaped text, checked
 * colours, timings and motion expressions, and passes it to the builder of the template's layout.
 * Colours depend on each other in order: accent, then background, then a text colour that
 * contrasts with it. The chain does not paint the background; card_background only names its
 * colour. Filters draw in chain order, so a later one covers an earlier one.
 */
#include "render/graphic_card.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "core/number_text.h"
#include "core/text.h"
#include "core/util.h"
#include "render/colour.h"
#include "render/filter_expr.h"
#include "render/words.h"

namespace rb {
namespace {

enum class Layout { kPlain, kStat, kQuote, kUnderlineTitle, kTwoTone, kBoxed, kFramed, kSlide };

struct Template {
  std::string_view name;
  // A preset name for entrance_offsets. "fade" is not one it knows, so such a text stays in place
  // and only its alpha changes.
  std::string_view entrance;
  Layout layout;
};

// The first entry is also the fallback for unknown names, so it has to stay first; the order of
// the others doesn't matter while names are unique.
constexpr Template kTemplates[] = {
    {"statement", "pop", Layout::kPlain},
    {"stat", "zoom-in", Layout::kStat},
    {"quote", "fade-up", Layout::kQuote},
    {"underline-title", "fade", Layout::kUnderlineTitle},
    {"two-tone", "fade-down", Layout::kTwoTone},
    {"boxed", "fade", Layout::kBoxed},
    {"framed", "slide-left", Layout::kFramed},
    {"rise", "fade-up", Layout::kPlain},
    {"slide", "slide-right", Layout::kSlide},
    {"drop", "fade-down", Layout::kPlain},
    {"icon-title", "fade-up", Layout::kPlain},
    {"number-label", "fade", Layout::kPlain},
    {"list", "fade", Layout::kPlain},
    {"rank", "fade", Layout::kPlain},
    {"flow", "fade", Layout::kPlain},
    {"date", "fade", Layout::kPlain},
};

const Template& FindTemplate(std::string_view name) {
  for (const Template& t : kTemplates) {
    if (t.name == name) return t;
  }
  return kTemplates[0];
}

std::int64_t Round(double v) { return RoundHalfAway<std::int64_t>(v); }

// A share of the frame width as whole pixels, truncated.
std::uint32_t WidthShare(std::uint32_t width, double share) {
  return SaturatingCast<std::uint32_t>(width * share);
}

std::string HexByte(std::uint8_t v) { return fmt::format("{:02X}", v); }

// What every layout is drawn from.
struct Card {
  std::string font;         // escaped
  std::string text;         // escaped
  // Escaping adds characters, so sizes measured on `text` would come out too small; TwoTone also
  // splits this form and escapes each line afterwards.
  std::string raw_text;     // as given, for counting and fitting
  std::string accent;       // checked
  std::string text_colour;  // contrasts with the background
  std::string eased;        // E
  std::string dx, dy;
  double entrance_s = 0;  // T
  double bar_s = 0;       // T3
  std::uint32_t width = 0, height = 0;
  double base = 0;  // B
};

// The centred text, moved by the entrance and faded in by it.
std::string Drawtext(const Card& c, double size, std::string_view colour) {
  // The offsets bring their own parentheses and sign, so a plain "+" works for both directions.
  return fmt::format(
      "drawtext=fontfile='{}':text='{}':fontsize={}:fontcolor='{}':x='(w/2)-(tw/2)+{}':"
      "y='(h/2)-(th/2)+{}':alpha='{}'",
      c.font, c.text, FixedText(size, 1), colour, c.dx, c.dy, c.eased);
}

std::string Plain(const Card& c) {
  return Drawtext(c, fit_text_size(c.raw_text, c.width, c.base * 1.5), c.text_colour);
}

std::string Stat(const Card& c) {
  const double fs = fit_text_size(c.raw_text, c.width, c.base * 1.7);
  // At width 1920 this is 307 pixels, and half of it, 153.5, is written unrounded into x.
  const std::int64_t bar = Round(0.16 * c.width);
  const std::int64_t lift = Round(0.85 * fs);
  // drawbox uses in_w and in_h for the picture because w and h mean the box itself there. The bar
  // waits for bar_s, while the text fades in from the start.
  return fmt::format(
      "drawbox=x='(in_w/2)-{}':y='(in_h/2)-{}':w={}:h=6:color='{}@0.95':t=fill:"
      "enable='gte(t,{})',{}",
      ShortestText(bar * 0.5), lift, bar, c.accent, FixedText(c.bar_s, 3),
      Drawtext(c, fs, c.text_colour));
}

std::string Quote(const Card& c) {
  // Fitting to 85 % of the width leaves the quote narrower than a plain text: at most 0.88 * 0.85,
  // about 75 % of the frame by the estimate.
  const double fs = fit_text_size(c.raw_text, WidthShare(c.width, 0.85), c.base * 1.3);
  const std::int64_t mark_size = Round(c.base * 3.0);
  const std::int64_t drop = Round(0.7 * fs);
  return fmt::format(
      "drawtext=fontfile='{}':text='\"':fontsize={}:fontcolor='{}':x='(w/2)-(tw/2)':"
      "y='(h/2)-{}-th+{}':alpha='{}',{}",
      c.font, FixedText(static_cast<double>(mark_size), 1), c.accent, c.dy, drop, c.eased,
      Drawtext(c, fs, c.text_colour));
}

// Leaves out dx and dy, so the title only fades, whatever entrance its template names. Its bottom
// edge sits on the middle of the frame and the line lies `gap` below that, 30 pixels at font size
// 100.
std::string UnderlineTitle(const Card& c) {
  const double fs = fit_text_size(c.raw_text, c.width, c.base * 1.4);
  const std::int64_t line = Round(0.3 * c.width);
  const std::int64_t gap = Round(0.3 * fs);
  return fmt::format(
      "drawtext=fontfile='{}':text='{}':fontsize={}:fontcolor='{}':x='(w/2)-(tw/2)':"
      "y='(h/2)-th':alpha='{}',drawbox=x='(in_w/2)-{}':y='(in_h/2)+{}':w={}:h=5:color='{}':"
      "t=fill:enable='gte(t,{})'",
      c.font, c.text, FixedText(fs, 1), c.text_colour, c.eased, ShortestText(line * 0.5), gap,
      line, c.accent, FixedText(c.bar_s, 3));
}

// The text inside an accent box (filled, or a frame `thickness` pixels
// wide) that appears at `shown_s`; `pad` is the box's extra width and `tall`
// its height, both in font sizes.
std::string InBox(const Card& c, double width_share, double pad, double tall,
                  std::string_view thickness, double shown_s, std::string_view text_colour) {
  const double fs = fit_text_size(c.raw_text, WidthShare(c.width, width_share), c.base * 1.4);
  const double n = static_cast<double>(std::max<std::size_t>(CountChars(c.raw_text), 1));
  // Counts 0.62 of the font size per character, a little more than fit_text_size does, so the box
  // is wider than the estimated text. Ten characters at size 100 with pad 1.4 give 620 + 140 =
  // 760; the cap keeps the box inside the frame.
  const std::int64_t bw = Round(std::fmin(n * 0.62 * fs + pad * fs, 0.94 * c.width));
  const std::int64_t bh = Round(tall * fs);
  // The box comes before the text in the chain, or a filled one would cover it.
  return fmt::format(
      "drawbox=x='(in_w/2)-{}':y='(in_h/2)-{}':w={}:h={}:color='{}':t={}:enable='gte(t,{})',{}",
      ShortestText(bw * 0.5), ShortestText(bh * 0.5), bw, bh, c.accent, thickness,
      FixedText(shown_s, 3), Drawtext(c, fs, text_colour));
}

// A filled box from T3 on; the text contrasts with the accent.
std::string Boxed(const Card& c) {
  return InBox(c, 0.85, 1.4, 1.8, "fill", c.bar_s, contrast_text_colour(c.accent));
}

// A 6-pixel frame once the entrance is over.
std::string Framed(const Card& c) {
  // The frame's inside is not filled, so the text keeps the colour that contrasts with the
  // background.
  return InBox(c, 0.8, 2.2, 2.2, "6", c.entrance_s, c.text_colour);
}

// The bar under the text waits for the end of the entrance, so it does not show while the text is
// still sliding.
std::string Slide(const Card& c) {
  const double fs = fit_text_size(c.raw_text, c.width, c.base * 1.5);
  const std::int64_t bar = Round(0.12 * c.width);
  const std::int64_t drop = Round(0.8 * fs);
  return fmt::format(
      "{},drawbox=x='(in_w/2)-{}':y='(in_h/2)+{}':w={}:h=6:color='{}':t=fill:enable='gte(t,{})'",
      Drawtext(c, fs, c.text_colour), ShortestText(bar * 0.5), drop, bar, c.accent,
      FixedText(c.entrance_s, 3));
}

std::string TwoTone(const Card& c) {
  const std::vector<std::string_view> words = split_words(c.raw_text);
  if (words.size() < 2) return Plain(c);
  // Rounds up, so the first line gets the extra word: five words split into three and two.
  const std::size_t first_count = (words.size() + 1) / 2;
  const std::string line1 = JoinWithSpaces(words, 0, first_count);
  const std::string line2 = JoinWithSpaces(words, first_count, words.size());
  // Both lines take the smaller of the two fitted sizes, so they match and the longer one still
  // fits.
  const double fs = std::fmin(fit_text_size(line1, c.width, c.base * 1.5),
                              fit_text_size(line2, c.width, c.base * 1.5));
  const std::int64_t gap = Round(0.12 * fs);
  // The second line follows 0.15 s later and always rises into place.
  const std::string later = fmt::format("(t-{})", FixedText(0.15, 3));
  // The clip inside the progress holds it at 0 until 0.15 s, which keeps the second line invisible
  // until then. With an entrance of 0.5 s it is at rest at 0.65 s.
  const std::string eased2 = smoothstep_expr(later, c.entrance_s);
  const auto offsets2 =
      entrance_offsets("fade-up", later, eased2, c.entrance_s, c.width, c.height);
  return fmt::format(
      "drawtext=fontfile='{0}':text='{1}':fontsize={2}:fontcolor='{3}':x='(w/2)-(tw/2)':"
      "y='(h/2)-th-{4}+{5}':alpha='{6}',drawtext=fontfile='{0}':text='{7}':fontsize={2}:"
      "fontcolor='{8}':x='(w/2)-(tw/2)':y='(h/2)+{4}+{9}':alpha='{10}'",
      c.font, escape_drawtext_text(line1), FixedText(fs, 1), c.text_colour, gap, c.dy, c.eased,
      escape_drawtext_text(line2), c.accent, offsets2.second, eased2);
}

}  // namespace

// The result is pasted into filter options, so a colour that fails the check is passed over for
// the next choice, ending at "white".
std::string card_accent(const GraphicCardSpec& graphic, std::string_view default_accent) {
  if (graphic.accent_color && is_filter_colour(*graphic.accent_color)) {
    return *graphic.accent_color;
  }
  if (is_filter_colour(default_accent)) return std::string(default_accent);
  return "white";
}

// Returns "0xRRGGBB". A background that does not parse counts as not given, and the accent then
// decides.
std::string card_background(const GraphicCardSpec& graphic, std::string_view accent) {
  if (graphic.background_color) {
    if (const auto rgb = parse_hex_colour(*graphic.background_color)) {
      return "0x" + HexByte((*rgb)[0]) + HexByte((*rgb)[1]) + HexByte((*rgb)[2]);
    }
  }
  if (const auto rgb = parse_hex_colour(accent)) {
    constexpr double kLift[3] = {15, 17, 22};
    std::string out = "0x";
    for (int i = 0; i < 3; ++i) {
      // A dark base with 5 % of the accent: (255, 128, 0) gives 28, 23, 22, so 0x1C1716. A black
      // accent gives the same colour as the fallback below.
      const std::int64_t tint = Round((*rgb)[i] * 0.05 + kLift[i]);
      out += HexByte(static_cast<std::uint8_t>(std::clamp<std::int64_t>(tint, 0, 255)));
    }
    return out;
  }
  return "0x0F1116";
}

std::string graphic_card_filters(const GraphicCardSpec& graphic, std::uint32_t width,
                                 std::uint32_t height, double scene_s, double base_size,
                                 std::string_view font_path, std::string_view default_accent) {
  const Template& tmpl = FindTemplate(graphic.template_name);
  Card c;
  c.font = escape_filter_path(font_path);
  c.text = escape_drawtext_text(graphic.text);
  c.raw_text = graphic.text;
  c.accent = card_accent(graphic, default_accent);
  c.text_colour = contrast_text_colour(card_background(graphic, c.accent));
  // A third of the scene, at most half a second: a 0.9 s scene gets 0.3 s and a bar at 0.09 s, and
  // scenes from 1.5 s on get 0.5 s and 0.15 s.
  c.entrance_s = std::fmin(scene_s / 3, 0.5);
  c.bar_s = 0.3 * c.entrance_s;
  c.eased = smoothstep_expr("t", c.entrance_s);
  // Needs `eased` and `entrance_s` set above, so that movement and fade end together.
  std::tie(c.dx, c.dy) = entrance_offsets(tmpl.entrance, "t", c.eased, c.entrance_s, width, height);
  c.width = width;
  c.height = height;
  c.base = base_size;
  switch (tmpl.layout) {
    case Layout::kPlain: return Plain(c);
    case Layout::kStat: return Stat(c);
    case Layout::kQuote: return Quote(c);
    case Layout::kUnderlineTitle: return UnderlineTitle(c);
    case Layout::kTwoTone: return TwoTone(c);
    case Layout::kBoxed: return Boxed(c);
    case Layout::kFramed: return Framed(c);
    case Layout::kSlide: return Slide(c);
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new layout lacks a case.
  return Plain(c);
}

}  // namespace rb
