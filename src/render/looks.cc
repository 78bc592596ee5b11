/*
 * Builds ffmpeg filter text by string splicing: each stage gets the chain so far and returns it
 * with its own filters added behind, leaving the end unlabelled so the next stage can go on with a
 * comma. The light stages first resolve kind and strength through ActiveLight, then turn scene
 * length and hold into fixed-point times, and finally branch on the kind. Leak and flash generate
 * a layer and hand it to screen_blend, bloom splits the picture and brightens one copy, and glitch
 * only shifts colour planes in place. Nothing is kept between calls.
 */
#include "render/looks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/number_text.h"

namespace rb {
namespace {

double Clamp01(double v) { return std::min(std::max(v, 0.0), 1.0); }

// The effect's strength when the effect applies: a known kind and at least
// 0.01 after limiting to 0 ... 1.
std::optional<std::pair<LightTiming, double>> ActiveLight(const LightFxSpec& light) {
  const auto timing = light_timing(light.kind);
  const double strength = Clamp01(light.strength);
  // Written as a negated >= so that a NaN strength, which passes through Clamp01 unchanged, is
  // rejected too.
  if (!timing || !(strength >= 0.01)) return std::nullopt;
  return std::make_pair(*timing, strength);
}

// The glitch's shift in pixels: about 2 % of the width at full strength,
// never less than 2.
std::int64_t GlitchShift(std::uint32_t width, double strength) {
  // At width 1080 and strength 1 this is 20.52, so 21 pixels. The floor of 2 also keeps light_in's
  // green shift, k / 2, at 1 or more.
  const std::int64_t k = RoundHalfAway<std::int64_t>(width * 0.019 * strength);
  return k < 3 ? 2 : k;
}

// Half a frame side made even, at least 2: the leak window.
std::uint32_t EvenHalf(std::uint32_t side) {
  // 1080 gives 540, 1918 gives 959 and then 960, and 0 gives 2. The minimum of 2 also keeps hh - 1
  // in light_leak_source from wrapping.
  std::uint32_t half = side / 2;
  if (half % 2 == 1) ++half;
  return half < 3 ? 2 : half;
}

struct Palette {
  const char* c0;
  const char* c1;
  const char* c2;
};
constexpr std::array<Palette, 3> kLeakPalettes = {{
    {"0xFFE7B0", "0xFF8A2A", "0xC0203A"},
    {"0xFFD6EC", "0xFF4F9A", "0x7A1FA2"},
    {"0xDDF3FF", "0x5AB8FF", "0x2A3BC0"},
}};

}  // namespace

// light_in and light_out treat whatever is not leak, bloom or flash as a glitch, so a kind added
// here needs its own branch in both, or it is drawn as one.
std::optional<LightTiming> light_timing(std::string_view kind) {
  if (kind == "leak") return LightTiming{0.25, 0.65};
  if (kind == "bloom") return LightTiming{0.25, 0.7};
  if (kind == "flash") return LightTiming{0.08, 0.25};
  if (kind == "glitch") return LightTiming{0.07, 0.2};
  return std::nullopt;
}

std::string atmosphere_overlay(std::string_view chain, const AtmosLayerSpec& atmosphere,
                               std::uint32_t input_index, std::uint32_t width,
                               std::uint32_t height) {
  // The rgba format gives the clip an alpha plane, which colorchannelmixer then scales by the
  // opacity.
  std::string layer = fmt::format("scale={}:{}:flags=bicubic,format=rgba", width, height);
  if (atmosphere.flip) layer += ",hflip";
  const double opacity = Clamp01(atmosphere.opacity);
  if (opacity < 0.999) layer += fmt::format(",colorchannelmixer=aa={}", FixedText(opacity, 3));
  return fmt::format("[0:v]{}[ab];[{}:v]{}[at];[ab][at]overlay=x=0:y=0:format=auto", chain,
                     input_index, layer);
}

std::string apply_grade(std::string_view chain, const std::optional<LookSpec>& look) {
  if (!look || !look->grade) return std::string(chain);
  const double strength = Clamp01(look->strength);
  if (strength <= 0.001) return std::string(chain);
  if (strength >= 0.999) return fmt::format("{},{}", chain, *look->grade);
  // The graded copy is the blend's first input, and normal mode weights that one by all_opacity:
  // 0.4 gives 40 % graded and 60 % ungraded picture. Swapping the pads would invert the strength.
  return fmt::format(
      "{},format=gbrp,split[gro][grg];[grg]{},format=gbrp[grd];[grd][gro]blend=all_mode=normal:"
      "all_opacity={}",
      chain, *look->grade, FixedText(strength, 3));
}

std::string light_in(std::string_view chain, const LightFxSpec& light, std::uint32_t width,
                     std::uint32_t height, std::uint32_t fps, double scene_s,
                     const SceneClock& clock) {
  const auto active = ActiveLight(light);
  if (!active) return std::string(chain);
  const auto [timing, strength] = *active;
  // The hold takes at most a third of the scene, and the fade gets what is left, up to the kind's
  // own length. A leak with a 300 ms hold in a 3 s scene holds 0.3, fades 0.65 and ends at 0.95;
  // in a 0.6 s scene it holds 0.2, fades 0.4 and ends at 0.6.
  const double hold = std::fmin(static_cast<double>(light.hold_ms) / 1000.0, scene_s / 3);
  const double length = std::fmin(timing.second, std::fmax(scene_s - hold, 0.05));
  const double end = hold + length;
  const std::string h = FixedText(hold, 3);
  const std::string l = FixedText(length, 3);
  const std::string e = FixedText(end, 3);
  const std::string fade = fmt::format("fade=t=out:st={}:d={}", h, l);
  if (light.kind == "leak") {
    // The drift starts timing.first seconds in, just where light_out's leak stops, so with the
    // same variant, size and uncapped hold the leak moves on across a cut without a jump.
    const std::string layer = fmt::format(
        "{},{}",
        light_leak_source(light.variant, width, height, fps, end, timing.first,
                          timing.second + hold + timing.first, clock),
        fade);
    return screen_blend(chain, "li", layer, strength, true);
  }
  if (light.kind == "bloom") {
    return fmt::format(
        "{},format=gbrp,split[lib][lig];[lig]trim=duration={},{},{}[lio];[lib][lio]blend="
        "all_mode=screen:all_opacity={}:eof_action=pass",
        chain, e, bloom_filter(width), fade, FixedText(strength, 3));
  }
  if (light.kind == "flash") {
    const std::string layer = fmt::format(
        "{},format=gbrp,{}",
        clock.Shifted(fmt::format("color=c=white:s={}x{}:r={}:d={}", width, height, fps, e)), fade);
    return screen_blend(chain, "li", layer, strength, true);
  }
  // glitch
  const std::int64_t k = GlitchShift(width, strength);
  // With a hold of 0.3, red and blue split until 0.37, green shifts vertically from 0.37 to 0.43,
  // and red and blue split again until 0.5. The quotes keep the commas of the expressions from
  // ending the filter.
  return fmt::format(
      "{0},rgbashift=rh=-{1}:bh={1}:enable='lt(t,{2})+between(t,{3},{4})',rgbashift=gv={5}:"
      "enable='between(t,{2},{3})'",
      chain, k, FixedText(hold + 0.07, 3), FixedText(hold + 0.13, 3), FixedText(hold + 0.2, 3),
      k / 2);
}

std::string light_out(std::string_view chain, const LightFxSpec& light, std::uint32_t width,
                      std::uint32_t height, std::uint32_t fps, double scene_s,
                      const SceneClock& clock) {
  const auto active = ActiveLight(light);
  if (!active) return std::string(chain);
  const auto [timing, strength] = *active;
  const double length = std::fmin(timing.first, scene_s / 3);
  // Skips the effect in scenes shorter than about 0.06 s, where a third of the scene is under 0.02
  // s.
  if (!(length >= 0.02)) return std::string(chain);
  const std::string l = FixedText(length, 3);
  const std::string st = FixedText(scene_s - length, 3);
  // The black before the layer runs from the scene's first frame, which
  // comes the clock's phase after the scene's start.
  std::string black = st;
  if (!clock.Zero()) {
    // For a 3 s scene, a 0.25 s effect and a phase of 10000 µs, the black lasts 2740000 µs. The
    // comparison comes first because the subtraction is unsigned and would wrap.
    const auto start_us = RoundHalfAway<std::uint64_t>((scene_s - length) * 1e6);
    black = micros_seconds_text(start_us > clock.phase_us ? start_us - clock.phase_us : 0);
  }
  // The fade runs at the layer's own zero and tpad then puts the black in front; the other way
  // round, the fade would be spent on the black. Black leaves the picture unchanged under a screen
  // blend.
  const std::string fade_in =
      fmt::format("fade=t=in:st=0:d={},tpad=start_duration={}:color=black", l, black);
  if (light.kind == "leak") {
    const double span =
        timing.second + static_cast<double>(light.hold_ms) / 1000.0 + timing.first;
    // A shortened effect starts later in the drift, so it still ends at timing.first: a length of
    // 0.2 starts at 0.05 and stops at 0.25.
    const std::string layer = fmt::format(
        "{},{}",
        light_leak_source(light.variant, width, height, fps, length, timing.first - length, span),
        fade_in);
    return screen_blend(chain, "lo", layer, strength, false);
  }
  if (light.kind == "bloom") {
    // trim cuts at the scene's own time, hence st and not black. setpts then moves the copy to
    // zero, where fade_in expects it to start.
    return fmt::format(
        "{},format=gbrp,split[lob][log];[log]trim=start={},setpts=PTS-STARTPTS,{},{}[loo];"
        "[lob][loo]blend=all_mode=screen:all_opacity={}",
        chain, st, bloom_filter(width), fade_in, FixedText(strength, 3));
  }
  if (light.kind == "flash") {
    const std::string layer = fmt::format("color=c=white:s={}x{}:r={}:d={},format=gbrp,{}", width,
                                          height, fps, l, fade_in);
    return screen_blend(chain, "lo", layer, strength, false);
  }
  // glitch
  return fmt::format("{0},rgbashift=rh=-{1}:bh={1}:enable='gte(t,{2})'", chain,
                     GlitchShift(width, strength), st);
}

std::string light_leak_source(std::uint32_t variant, std::uint32_t width, std::uint32_t height,
                              std::uint32_t fps, double duration_s, double offset_s,
                              double span_s, const SceneClock& clock) {
  const Palette& palette = kLeakPalettes[variant % 3];
  const std::uint32_t hw = EvenHalf(width);
  const std::uint32_t hh = EvenHalf(height);
  const std::uint64_t w2 = 2 * static_cast<std::uint64_t>(hw);
  // The window travels 70 % of its own width over the whole span. For a 1080 wide frame and a span
  // of 1.2 s that is 378 pixels at 315 per second, so an offset of 0.25 starts at x = 78.75.
  const double speed = hw * 0.7 / std::fmax(span_s, 0.05);
  // Even variants drift right from 0 and odd ones left from hw. The limits keep x within 0 to hw,
  // as the gradient is just two windows wide. The palette repeats every three variants, so colour
  // and direction combine in six ways.
  const std::string position =
      variant % 2 == 0
          ? fmt::format("min({},({}+t)*{})", hw, FixedText(offset_s, 3), FixedText(speed, 2))
          : fmt::format("max(0,{}-({}+t)*{})", hw, FixedText(offset_s, 3), FixedText(speed, 2));
  const auto gx0 = SaturatingCast<std::uint32_t>(w2 * 0.365);
  const auto gy0 = SaturatingCast<std::uint32_t>(hh * 0.37);
  const auto gx1 = SaturatingCast<std::uint32_t>(w2 * 0.78);
  // The gradient's second point sits on the source's last row: ffmpeg puts
  // a point outside the picture (one row past it included) at random, and
  // the same job must draw the same leak every time.
  const std::uint32_t gy1 = hh - 1;
  const std::string source = fmt::format(
      "gradients=s={0}x{1}:r={2}:d={3}:c0={4}:c1={5}:c2={6}:c3=0x000000:nb_colors=4:type=radial:"
      "speed=0.00001:x0={7}:y0={8}:x1={9}:y1={10}",
      w2, hh, fps, FixedText(duration_s, 3), palette.c0, palette.c1, palette.c2, gx0, gy0, gx1, gy1);
  return fmt::format("{},crop={}:{}:'{}':0,scale={}:{}:flags=bilinear,format=gbrp", clock.Shifted(source),
                     hw, hh, position, width, height);
}

std::string bloom_filter(std::uint32_t width) {
  // The blur grows with the frame so that it looks alike at each size: sigma is 31.3 at width
  // 1080, with a floor of 1. The closing gbrp returns the frame to the format of the picture it is
  // blended with.
  return fmt::format("gblur=sigma={},exposure=exposure=0.6,format=gbrp",
                     FixedText(std::fmax(width * 0.029, 1), 1));
}

std::string screen_blend(std::string_view chain, std::string_view label, std::string_view layer,
                         double opacity, bool ends_early) {
  // The picture must stay the first input: all_opacity fades from that one towards the screened
  // result, and eof_action=pass lets it through alone once the layer has ended. Blending works
  // plane by plane, so both sides need to be RGB for screen to lighten without tinting.
  return fmt::format(
      "{0},format=gbrp[{1}b];{2}[{1}o];[{1}b][{1}o]blend=all_mode=screen:all_opacity={3}{4}", chain,
      label, layer, FixedText(opacity, 3), ends_early ? ":eof_action=pass" : "");
}

}  // namespace rb
