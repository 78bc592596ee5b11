// The small text builders that every ffmpeg filter graph of a render shares:
// an eased 0-to-1 progress, the entrance motion of a text, escaping of text
// and of file paths inside filter options, a one-line font-size fit, the
// decoder options of WebM inputs, and the clock of ASS caption scripts.
//
// Pure functions of their arguments: nothing here reads files or keeps state,
// and the same inputs always give the same bytes, so a graph built twice is
// identical. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rb {

// (3*pow(P,2)-2*pow(P,3)) with P = clip((t)/d,0,1); durations of 0.05 s or
// less (and not-a-number) count as 0.05.
std::string smoothstep_expr(std::string_view time_expr, double duration_s);

// The x and y offsets a text adds to its resting place while it enters with
// `preset` ("pop", "fade-up", "fade-down", "zoom-in", "slide-left",
// "slide-right"; any other name, compared byte for byte, stays still: "0").
std::pair<std::string, std::string> entrance_offsets(std::string_view preset,
                                                     std::string_view time_expr,
                                                     std::string_view eased_expr,
                                                     double duration_s, std::uint32_t width,
                                                     std::uint32_t height);

// The text made safe inside drawtext's text='...' (with expansion on).
std::string escape_drawtext_text(std::string_view text);

// A file path made safe inside a quoted filter option (fontfile='...',
// ass='...', fontsdir='...'): backslash, colon and apostrophe escaped, so the
// option names exactly this file.
std::string escape_filter_path(std::string_view path);

// The wanted size, or the largest that keeps one line of `text` (counted in
// characters, an empty text as one) inside 88 % of the width; never below 12.
double fit_text_size(std::string_view text, std::uint32_t width, double size);

// "-c:v" "libvpx-vp9" for a path ending ".webm" (any letter case): ffmpeg's
// own VP9 decoder drops the alpha channel. Empty otherwise.
std::vector<std::string> input_decoder_args(std::string_view path);

// "H:MM:SS.CC": centiseconds rounded half away from zero; negative and
// not-a-number times are 0, huge ones saturate.
std::string ass_clock(double seconds);
// The centiseconds ass_clock writes for a time.
std::int64_t ass_centiseconds(double seconds);

// Seconds from "H:M:S" (white space around it allowed, pieces past the third
// ignored, each piece a plain decimal number); none when it does not read.
std::optional<double> parse_ass_clock(std::string_view text);

}  // namespace rb
