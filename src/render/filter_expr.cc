/*
 * Turns times, sizes and strings into the text that ffmpeg filter options expect. Motion comes in
 * layers: a clipped linear progress, its smoothstep easing, and offsets built from either, so
 * entrance_offsets must get the same time expression and duration that its eased expression was
 * made from. The motion expressions hold commas and belong inside quoted options.
 */
#include "render/filter_expr.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/number_text.h"
#include "core/text.h"
#include "render/words.h"

namespace rb {
namespace {

// clip((t)/d,0,1): the linear progress that the eased form is built on.
std::string LinearProgress(std::string_view time_expr, double duration_s) {
  const double d = duration_s > 0.05 ? duration_s : 0.05;
  return fmt::format("clip(({})/{},0,1)", time_expr, FixedText(d, 3));
}

// Works in one pass and never rescans what it inserted, so one backslash can become several.
// `from` must not be empty, or the loop would not advance.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

constexpr std::string_view kPi = "3.14159265";

}  // namespace

std::string smoothstep_expr(std::string_view time_expr, double duration_s) {
  const std::string p = LinearProgress(time_expr, duration_s);
  return fmt::format("(3*pow({0},2)-2*pow({0},3))", p);
}

std::pair<std::string, std::string> entrance_offsets(std::string_view preset,
                                                     std::string_view time_expr,
                                                     std::string_view eased_expr,
                                                     double duration_s, std::uint32_t width,
                                                     std::uint32_t height) {
  const std::string rest = fmt::format("(1-{})", eased_expr);
  // Starts at the full amplitude and shrinks to 0. y grows downwards, so "fade-up" at height 1080
  // starts about 86 pixels low.
  auto towards = [&](double amplitude, bool negative) {
    return fmt::format("({}{}*{})", negative ? "-" : "", rest, WholeText(amplitude));
  };
  // A half sine over the linear progress, 0 at both ends and full in the middle: "pop" at height
  // 1080 rises 54 pixels and returns.
  auto swing = [&](double amplitude, bool negative) {
    return fmt::format("({}{}*sin({}*{}))", negative ? "-" : "", WholeText(amplitude),
                       LinearProgress(time_expr, duration_s), kPi);
  };
  const double w = width;
  const double h = height;
  if (preset == "pop") return {"0", swing(h * 0.05, true)};
  if (preset == "fade-up") return {"0", towards(h * 0.08, false)};
  if (preset == "fade-down") return {"0", towards(h * 0.08, true)};
  if (preset == "zoom-in") return {swing(w * 0.04, false), "0"};
  if (preset == "slide-left") return {towards(w * 0.14, false), "0"};
  if (preset == "slide-right") return {towards(w * 0.14, true), "0"};
  return {"0", "0"};
}

std::string escape_drawtext_text(std::string_view text) {
  std::string out(text);
  // Must come first: run later, it would multiply the backslashes that the other escapes add.
  ReplaceAll(out, "\\", "\\\\\\\\");
  ReplaceAll(out, ":", "\\:");
  ReplaceAll(out, "%", "\\\\\\%");
  // Closes the quoted string, adds the escaped apostrophe and opens the quotes again.
  ReplaceAll(out, "'", "'\\\\\\''");
  return out;
}

std::string escape_filter_path(std::string_view path) {
  // Backslashes stay backslashes: on this system one is part of a file name,
  // and a slash in its place would name another file.
  std::string out(path);
  ReplaceAll(out, "\\", "\\\\");
  ReplaceAll(out, ":", "\\:");
  ReplaceAll(out, "'", "'\\\\\\''");
  return out;
}

double fit_text_size(std::string_view text, std::uint32_t width, double size) {
  const std::size_t n = std::max<std::size_t>(CountChars(text), 1);
  // Takes a character as 0.6 of the font size wide: 20 characters at width 1920 give 1689.6 / 12 =
  // 140.8.
  const double limit = std::max(width * 0.88 / (static_cast<double>(n) * 0.6), 12.0);
  // std::min would hand a NaN size back, as comparisons with it are false.
  if (std::isnan(size)) return limit;
  return std::min(size, limit);
}

std::vector<std::string> input_decoder_args(std::string_view path) {
  constexpr std::string_view kSuffix = ".webm";
  if (path.size() < kSuffix.size()) return {};
  if (!EqualsIgnoringAsciiCase(path.substr(path.size() - kSuffix.size()), kSuffix)) return {};
  return {"-c:v", "libvpx-vp9"};
}

std::int64_t ass_centiseconds(double seconds) {
  const double x = seconds > 0 ? seconds : 0.0;  // negative and NaN are 0
  return RoundHalfAway<std::int64_t>(x * 100.0);
}

std::string ass_clock(double seconds) {
  const std::int64_t c = ass_centiseconds(seconds);
  // The fields all come from one rounded count, so 59.999 s carries to 0:01:00.00 instead of
  // showing 60 seconds.
  return fmt::format("{}:{:02}:{:02}.{:02}", c / 360000, (c % 360000) / 6000, (c % 6000) / 100,
                     c % 100);
}

std::optional<double> parse_ass_clock(std::string_view text) {
  text = TrimWhiteSpace(text);
  double parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t colon = text.find(':');
    // Only the third piece may end without a colon.
    if (colon == std::string_view::npos && i < 2) return std::nullopt;
    const auto value = ParsePlainDecimal(text.substr(0, colon));
    if (!value) return std::nullopt;
    parts[i] = *value;
    text.remove_prefix(colon == std::string_view::npos ? text.size() : colon + 1);
  }
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

}  // namespace rb
