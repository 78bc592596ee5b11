#include "render/scene_segment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/ffmpeg.h"
#include "core/input_file.h"
#include "core/number_text.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"
#include "render/filter_expr.h"
#include "render/graphic_card.h"
#include "render/looks.h"
#include "render/render_output.h"
#include "render/scene_clock.h"
#include "render/transitions.h"
#include "render_model/frame_grid.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

__extension__ typedef unsigned __int128 U128;

std::string Secs3(double seconds) { return FixedText(seconds, 3); }

double Clamped(double value, double low, double high) { return std::clamp(value, low, high); }

void Append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (std::string& arg : more) to.push_back(std::move(arg));
}

bool StartsGraph(std::string_view chain) { return !chain.empty() && chain.front() == '['; }

// A transition clip that can be read; any other is left out and the
// transition falls back to a plain dissolve.
bool Readable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), R_OK) == 0;
}

// Marks: pictures laid over a picture scene for a stretch of time.
std::string MarksGraph(const std::string& chain, const std::vector<MarkLayerSpec>& marks,
                       std::uint32_t width, std::uint32_t height, double scene_s) {
  struct Placed {
    double s, e;
    std::int64_t x, y;
  };
  std::string graph;
  std::vector<Placed> placed;
  for (std::size_t k = 0; k < marks.size(); ++k) {
    const MarkLayerSpec& mark = marks[k];
    const double s = std::min(static_cast<double>(mark.start_ms) / 1000.0, scene_s);
    const double u = static_cast<double>(mark.until_ms) / 1000.0;
    const double e = std::min(scene_s, std::max(s, u));
    std::uint32_t w = RoundHalfAway<std::uint32_t>(Clamped(mark.w, 0.002, 1.0) * width);
    if (w % 2 == 1 && w < UINT32_MAX) ++w;
    if (w < 3) w = 2;
    const auto x = RoundHalfAway<std::int64_t>(Clamped(mark.x, 0.0, 1.0) * width);
    const auto y = RoundHalfAway<std::int64_t>(Clamped(mark.y, 0.0, 1.0) * height);
    std::string filters = fmt::format(
        "scale={}:-2:flags=bicubic,format=rgba,tpad=start_duration={}:start_mode=add:"
        "color=black@0.0:stop_mode=clone:stop_duration={}",
        w, Secs3(s), Secs3(scene_s));
    if (scene_s - 0.05 > e) {
      const double d = Clamped((e - s) * 0.5, 0.04, 0.25);
      filters += fmt::format(",fade=t=out:st={}:d={}:alpha=1", Secs3(e - d), Secs3(d));
    }
    graph += fmt::format("[{}:v]{}[mk{}];", k + 1, filters, k + 1);
    placed.push_back({s, e, x, y});
  }
  graph += StartsGraph(chain) ? chain + "[mb0]" : "[0:v]" + chain + "[mb0]";
  for (std::size_t k = 0; k < placed.size(); ++k) {
    graph += fmt::format(
        ";[mb{}][mk{}]overlay=x={}:y={}:eof_action=repeat:format=auto:enable='between(t,{},{})'", k,
        k + 1, placed[k].x, placed[k].y, Secs3(placed[k].s), Secs3(placed[k].e));
    if (k + 1 < placed.size()) graph += fmt::format("[mb{}]", k + 1);
  }
  return graph;
}

// The frames of a scene's opening blend of `d` seconds that pass xfade: the
// handle holds d·F + 2 frames and xfade blends one past the duration; one
// frame more is margin (it passes through untouched).
std::int64_t BlendHeadFrames(double d, std::uint32_t fps) {
  return SaturatingCast<std::int64_t>(std::ceil(std::max(d, 0.0) * fps)) + 3;
}

// The blend from the previous scene's handle (input `h`) over `d` seconds.
// xfade works in yuv444p only (ffmpeg 5.1): fed the whole scene it would
// convert every frame there and back. So only the scene's first frames, all
// the blend can reach, pass through it; the rest join after it untouched
// (through one concat, which keeps the frame grid).
//
// xfade ends the blend early when its first input (the handle) has ended
// while the scene's next frame is not there yet, which depends on how fast
// each input arrives; the scene then comes one frame late after the blend,
// a repeated frame on a moving picture. The handle of a moving scene is
// therefore held on its last frame past its end (xfade drops what it does
// not blend), so the blend always ends by its own clock.
//
// Both come in on the scene's clock: the handle's frame j is the previous
// scene where the timeline meets the scene's frame j, so the two are blended
// frame by frame, and the blend, which starts at the scene's start, is
// `clock`'s phase along on the first of them.
std::string HandleTransition(const std::string& chain, bool has_prefix, std::string_view kind,
                             double d, std::uint32_t h, bool clip_added, std::uint32_t width,
                             std::uint32_t height, std::uint32_t fps, bool moving,
                             const SceneClock& clock) {
  const std::string n =
      fmt::format("fps={},format=yuv420p,setsar=1,settb=AVTB,setpts=PTS-STARTPTS", fps);
  const std::string handle_n = clock.Shifted(n);
  // The scene's frames carry its own times already, a frame apart: fps
  // would put them back on the frame grid, and a phase of half a frame
  // could round either way.
  const std::string body_n = clock.Zero() ? n : std::string("format=yuv420p,setsar=1,settb=AVTB");
  const std::string b = has_prefix || StartsGraph(chain) ? chain : "[0:v]" + chain;
  if (is_clip_transition(kind) && clip_added) {
    return fmt::format(
        "{},{}[tb];[{}:v]scale={}:{},{}[th];[th]trim=end={}[ta];[tb]trim=start={},"
        "setpts=PTS-STARTPTS[tz];[ta][tz]concat=n=2:v=1:a=0[tc];[{}:v]scale={}:{}:flags=bicubic,"
        "format=rgba[td];[tc][td]overlay=x=0:y=0:eof_action=pass:format=auto",
        b, body_n, h, width, height, handle_n, Secs3(d * 0.5), Secs3(d * 0.5), h + 1, width, height);
  }
  const std::int64_t head = BlendHeadFrames(d, fps);
  const bool zoom = kind == "zoom-through";
  const std::int64_t g = std::max<std::int64_t>(1, RoundHalfAway<std::int64_t>(fps * d));
  // zoom-through's scene zoom is back at 1 after g frames: it only needs the head.
  const std::string head_zoom = zoom ? "," + centre_zoom(zoom_through_scene_zoom(g, clock)) : "";
  const std::string handle_zoom = (zoom ? "," + centre_zoom(zoom_through_handle_zoom(g, clock)) : "") +
                                  (moving ? ",tpad=stop=-1:stop_mode=clone" : "");
  const std::string lead = fmt::format(
      "{0},{1},split=2[tx][tr];[tx]trim=end_frame={2}{3}[tb];[tr]trim=start_frame={2},"
      "setpts=PTS-STARTPTS[tz];[{4}:v]scale={5}:{6},{7}{8}[th];",
      b, body_n, head, head_zoom, h, width, height, handle_n, handle_zoom);
  // xfade counts the blend from the handle's first frame, which comes the
  // phase after the blend's start.
  const std::string offset = clock.Zero() ? std::string("0") : "-" + clock.SecondsText();
  auto xfade = [&](std::string_view name) {
    return fmt::format(
        "[th][tb]xfade=transition={}:duration={}:offset={},format=yuv420p[tf];[tf][tz]concat=n=2:"
        "v=1:a=0",
        name, Secs3(d), offset);
  };
  if (kind == "whip" || kind == "whip-right") {
    const auto blur = std::clamp<std::int64_t>(RoundHalfAway<std::int64_t>(width / 28.0), 2, 1024);
    return fmt::format("{}{},avgblur=sizeX={}:sizeY=1:enable='between(t,{},{})'", lead,
                       xfade(kind == "whip" ? "slideleft" : "slideright"), blur, Secs3(0.12 * d),
                       Secs3(0.88 * d));
  }
  if (kind == "slice") {
    std::int64_t k = RoundHalfAway<std::int64_t>(width * 0.019);
    if (k < 3) k = 2;
    return fmt::format("{}{},rgbashift=rh=-{}:bh={}:enable='lt(t,{})'", lead, xfade("hlslice"), k,
                       k, Secs3(d));
  }
  return lead + xfade("fade");
}

// A transition that needs no handle: the scene comes in by itself.
std::optional<std::string> IntroTransition(const TransitionSpec& transition, double scene_s,
                                           std::uint32_t width, std::uint32_t height,
                                           std::uint32_t fps, const SceneClock& clock = {}) {
  const double t = static_cast<double>(transition.duration_ms) / 1000.0;
  const double third = scene_s / 3.0;
  const double d = std::isnan(third) ? t : std::min(t, third);
  if (!(d > 0)) return std::nullopt;
  const std::string ds = Secs3(d);
  const std::string_view kind = transition.kind;
  if (kind == "fade") return fmt::format("fade=t=in:st=0:d={}", ds);
  if (kind == "rise") {
    return fmt::format("pad={0}:{1}:0:{2}:color=black,crop={0}:{2}:0:'{2}*t/{3}'", width,
                       std::uint64_t{height} * 2, height, ds);
  }
  if (kind == "slide") {
    return fmt::format("pad={0}:{1}:{2}:0:color=black,crop={2}:{1}:'{2}*t/{3}':0",
                       std::uint64_t{width} * 2, height, width, ds);
  }
  if (kind == "slide-right") {
    return fmt::format("pad={0}:{1}:0:0:color=black,crop={2}:{1}:'{2}*({3}-t)/{3}':0",
                       std::uint64_t{width} * 2, height, width, ds);
  }
  if (kind == "zoom") {
    const std::int64_t g = std::max<std::int64_t>(1, SaturatingCast<std::int64_t>(std::trunc(d * fps)));
    return zoom_intro_perspective(zoom_intro_zoom(g, clock));
  }
  return std::nullopt;
}

// `lead`: filters the clip goes through before its clock restarts (a held
// clip's skip to its first frame).
std::string BoardPrefix(const std::vector<BoardVideoSpec>& boards, std::uint32_t fps,
                        std::string_view lead) {
  std::string prefix = fmt::format("[0:v]{}setpts=PTS-STARTPTS[ov0];", lead);
  for (std::size_t k = 0; k < boards.size(); ++k) {
    const BoardVideoSpec& board = boards[k];
    const std::uint32_t w = board.w < 3 ? 2 : board.w;
    const std::uint32_t h = board.h < 3 ? 2 : board.h;
    const std::string s = Secs3(static_cast<double>(board.start_ms) / 1000.0);
    const std::string e = Secs3(static_cast<double>(board.end_ms) / 1000.0);
    prefix += fmt::format(
        "[{0}:v]scale={1}:{2}:force_original_aspect_ratio=increase,crop={1}:{2},fps={3},"
        "setpts=PTS-STARTPTS+{4}/TB[ovin{5}];             [ov{5}][ovin{5}]overlay={6}:{7}:"
        "enable='between(t,{4},{8})':eof_action=pass[ov{0}];",
        k + 1, w, h, fps, s, k, board.x, board.y, e);
  }
  return prefix + fmt::format("[ov{}]", boards.size());
}

}  // namespace

namespace {
constexpr std::string_view kSegmentPrefix = "seg_";
constexpr int kSegmentDigits = 3;
constexpr std::string_view kSegmentExtension = ".mp4";
}  // namespace

std::string segment_file_name(std::size_t i) {
  return fmt::format("{}{:0{}}{}", kSegmentPrefix, i, kSegmentDigits, kSegmentExtension);
}

std::string segment_name_pattern() {
  return fmt::format("{}%0{}d{}", kSegmentPrefix, kSegmentDigits, kSegmentExtension);
}

namespace {

// The frames a scene of `duration_ms` gets on the grid alone: those of its
// own length, and at least the one a video always has.
std::uint64_t FramesAlone(std::uint64_t duration_ms, std::uint32_t fps) {
  return std::max<std::uint64_t>(frame_at_or_after(duration_ms, fps), 1);
}

}  // namespace

double scene_length_seconds(const RenderScene& scene, std::uint32_t fps) {
  return std::max(static_cast<double>(scene.duration_ms) / 1000.0,
                  1.0 / std::max<std::uint32_t>(fps, 1));
}

std::string segment_length_text(std::uint64_t frames, std::uint32_t fps,
                                std::uint64_t duration_ms) {
  fps = std::max<std::uint32_t>(fps, 1);
  if (frames == 0) frames = FramesAlone(duration_ms, fps);
  const U128 ms = static_cast<U128>(frames) * 1000 / fps;
  const auto whole = static_cast<std::uint64_t>(ms / 1000);
  return fmt::format("{}.{:03}", whole, static_cast<unsigned>(ms % 1000));
}

namespace {

// The frames that come before the handle's first: the segment's own (the
// scene's alone on the frame grid when the job does not say).
std::uint64_t CutFrames(const SceneSegmentJob& job, std::uint32_t fps) {
  if (job.frames != 0) return job.frames;
  return FramesAlone(job.scene->duration_ms, fps);
}

bool IsVideoScene(const RenderScene& scene) {
  return scene.visual_kind == "video" && scene.visual_path.has_value();
}

bool HasAtmosphere(const RenderScene& scene) {
  return scene.atmosphere && scene.atmosphere->loop_ms != 0;
}

// Whether the scene opens with a blend from the previous scene's handle
// (the handle is an input), and whether that blend lays a transition clip.
bool BlendsIn(const SceneSegmentJob& job) {
  return job.scene->transition && job.incoming && is_handle_transition(job.scene->transition->kind);
}
bool BlendsWithClip(const SceneSegmentJob& job) {
  const std::optional<std::string>& clip = job.scene->transition->clip;
  return clip && is_clip_transition(job.scene->transition->kind) && Readable(*clip);
}

// A held clip whose sourceInMs lies in its last second, or past its end,
// where the seek alone may keep no frame at all (ffmpeg keeps the frames
// that start at or after the seek, and the clip's last starts up to a frame
// before its end): the clip is read from its last second on and the filters
// skip to sourceInMs, its last frame repeated from its end on, so that frame
// fills the scene when sourceInMs leaves none. `lead` holds those filters,
// in the clip's own clock (which starts at `seek_ms`).
constexpr std::uint64_t kHeldTailMs = 1000;

struct HeldStart {
  std::uint64_t seek_ms = 0;
  std::string lead;
};

// None when the seek alone keeps the clip's frames: sourceInMs 0, a clip
// whose length cannot be had, or a sourceInMs more than a second before the
// end of a clip whose file told its length. A sourceInMs past the end starts
// at the end, on the last frame, so the frames read and cloned do not grow
// with how far past it lies. A clip whose file told no length may have
// nothing to seek by (ffmpeg then keeps no frame at all): it is read from
// its start, and the filters skip to sourceInMs.
std::optional<HeldStart> HeldClipStart(const RenderScene& scene, double total_s, const ClipLengthProbe& probe) {
  if (scene.source_in_ms == 0 || !probe) return std::nullopt;
  const Result<ClipLength> length = probe(*scene.visual_path);
  if (!length || length->ms == 0 ||
      (length->told && SaturatingAdd(scene.source_in_ms, kHeldTailMs) <= length->ms)) {
    return std::nullopt;
  }
  HeldStart start;
  start.seek_ms = length->told && length->ms > kHeldTailMs ? length->ms - kHeldTailMs : 0;
  const std::uint64_t from_ms = std::min(scene.source_in_ms, length->ms);
  const double skip_s = static_cast<double>(from_ms - start.seek_ms) / 1000.0;
  start.lead = fmt::format("tpad=stop_mode=clone:stop_duration={},trim=start={},", Secs3(skip_s + total_s),
                           Secs3(skip_s));
  return start;
}

// The scene's inputs and graph; with `tail`, only its frames from the cut on
// and only the stages that still act there (build_scene_handle).
SegmentEncode BuildSegment(const SceneSegmentJob& job, const ClipLengthProbe& given_probe, bool tail) {
  const RenderScene& scene = *job.scene;
  const EncodeSettings& settings = *job.settings;
  const std::uint32_t w = settings.width, h = settings.height, f = settings.fps;
  const double s = scene_length_seconds(scene, f);
  const double x = job.outgoing ? job.outgoing->seconds : 0.0;
  // The tail starts at the segment's last frame + 1, with its own time.
  const std::uint64_t tail_first = CutFrames(job, f);
  const std::string scene_text = segment_length_text(tail_first, f, scene.duration_ms);
  const double cut_s = static_cast<double>(static_cast<U128>(tail_first) * 1000 / f) / 1000.0;
  const double t = cut_s + x;
  const bool video = IsVideoScene(scene);
  const bool picture = !video && scene.visual_path.has_value();
  const double input_s = tail ? x : t;
  const bool camera_frames = picture && scene.ken_burns && job.camera_picture != nullptr &&
                             job.camera_picture->width == w && job.camera_picture->height == h;
  // A held clip's length is probed once, whichever of its uses asks first.
  std::optional<Result<ClipLength>> probed;
  ClipLengthProbe probe;
  if (given_probe) {
    probe = [&](const fs::path& clip) -> Result<ClipLength> {
      if (!probed) probed = given_probe(clip);
      return *probed;
    };
  }
  const SceneClock clock{job.phase_us, f};
  const std::optional<HeldStart> held_start =
      video && scene.hold_last ? HeldClipStart(scene, t, probe) : std::nullopt;

  SegmentEncode enc;
  enc.inputs = {"-y"};
  std::vector<std::string>& in = enc.inputs;
  std::uint32_t next_input = 1;
  // A looped picture or colour runs one frame past the cut, so the output's
  // cut, not the input's end, decides the last frame.
  const std::string looped_text = Secs3(input_s + 1.0 / f);
  if (video) {
    if (!scene.hold_last) Append(in, {"-stream_loop", "-1"});
    Append(in, seek_args(held_start ? held_start->seek_ms : scene.source_in_ms));
    Append(in, {"-i", FfmpegInputPath(*scene.visual_path)});
    for (const BoardVideoSpec& board : scene.overlays) {
      Append(in, seek_args(board.source_in_ms));
      Append(in, {"-i", FfmpegInputPath(board.path)});
      ++next_input;
    }
  } else if (camera_frames) {
    // As many frames as the looped picture would give (one past the cut),
    // and one more: the cut, not the input's end, decides the last frame.
    enc.camera = CameraFeed{tail ? static_cast<std::int64_t>(tail_first) : 0,
                            SaturatingCast<std::int64_t>(std::ceil(input_s * f - 1e-6)) + 2};
    Append(in, {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", fmt::format("{}x{}", w, h),
                "-framerate", std::to_string(f), "-i", "pipe:0"});
  } else if (picture) {
    const fs::path source = job.picture_copy ? *job.picture_copy : fs::path(*scene.visual_path);
    Append(in, {"-loop", "1", "-t", looped_text, "-i", FfmpegInputPath(source)});
  } else {
    std::string colour = "0x0B0B0E";
    if (scene.graphic) {
      colour = card_background(*scene.graphic,
                               card_accent(*scene.graphic, job.caption->highlight_color));
    }
    Append(in, {"-f", "lavfi", "-t", looped_text, "-i",
                fmt::format("color=c={}:s={}x{}:r={}", colour, w, h, f)});
  }
  const bool marks = picture && !scene.marks.empty() && !tail;
  if (marks) {
    for (const MarkLayerSpec& mark : scene.marks) {
      Append(in, input_decoder_args(mark.path));
      Append(in, {"-i", FfmpegInputPath(mark.path)});
      ++next_input;
    }
  }
  std::optional<std::uint32_t> atmosphere_input;
  if (picture && HasAtmosphere(scene) && !tail) {
    const AtmosLayerSpec& atmosphere = *scene.atmosphere;
    atmosphere_input = next_input++;
    Append(in, {"-stream_loop", "-1", "-ss",
                Secs3(static_cast<double>(atmosphere.offset_ms % atmosphere.loop_ms) / 1000.0)});
    Append(in, input_decoder_args(atmosphere.path));
    Append(in, {"-i", FfmpegInputPath(atmosphere.path)});
  }
  std::optional<std::uint32_t> handle_input;
  bool clip_added = false;
  if (BlendsIn(job) && !tail) {
    handle_input = next_input;
    Append(in, {"-i", FfmpegInputPath(job.incoming->path)});
    if (BlendsWithClip(job)) {
      const std::string& clip = *scene.transition->clip;
      Append(in, input_decoder_args(clip));
      Append(in, {"-i", FfmpegInputPath(clip)});
      clip_added = true;
    }
  }

  // Base chain.
  std::string chain;
  if (video && scene.hold_last) {
    chain = clock.ClipShift() + held_clip_chain(scene, w, h, f, s, t, probe, clock);
    // A blend whose scene ran dry would wait for good for the frames it
    // still has to blend (xfade ends only when the scene's frames do): a
    // clip that gives no frame at all is followed by plain frames enough
    // for the blend, so the run ends, short of its frames.
    if (handle_input) {
      chain += fmt::format(",tpad=stop={}", BlendHeadFrames(job.incoming->seconds, f));
    }
  } else if (camera_frames) {
    // The frames come drawn, at the frame's size and rate.
    chain = "null";
  } else if (picture && scene.ken_burns) {
    chain = ken_burns_chain(*scene.ken_burns, w, h, f, s, clock);
  } else {
    chain = fmt::format("{3}scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1},fps={2}{4}",
                        w, h, f, video ? clock.ClipShift() : std::string(),
                        video ? clock.ClipRounding() : std::string());
  }
  // The tail's frames carry the times they have in the scene.
  if (tail) chain = camera_frames ? fmt::format("setpts=PTS+{}", tail_first)
                                  : fmt::format("{},setpts=PTS+{}", chain, tail_first);
  // A seek that falls between two of the clip's frames leaves the first kept
  // frame a little after zero; fps would then start its grid one frame late
  // and the cut would lose the scene's last frame. Boards already restart the
  // clip's clock in their prefix.
  const std::string_view held_lead = held_start ? std::string_view(held_start->lead) : std::string_view();
  if (video && scene.overlays.empty()) chain = fmt::format("{}setpts=PTS-STARTPTS,{}", held_lead, chain);
  // From here on the frames carry the scene's own times (SceneClock).
  chain = clock.Shifted(chain);
  // Stages, in order. The tail leaves out those that end before it (punch,
  // the opening transition) but keeps what they do to every frame.
  if (atmosphere_input) chain = atmosphere_overlay(chain, *scene.atmosphere, *atmosphere_input, w, h);
  if (scene.grade && job.look != nullptr) chain = apply_grade(chain, *job.look);
  if (marks) chain = MarksGraph(chain, scene.marks, w, h, s);
  if (scene.graphic) {
    chain = fmt::format("{},{}", chain,
                        graphic_card_filters(*scene.graphic, w, h, s, job.caption_size,
                                             job.caption_font, job.caption->highlight_color));
  }
  if (scene.punch > 0 && !tail) chain = fmt::format("{},{}", chain, punch_filter(scene.punch, f, clock));
  if (video && !scene.overlays.empty()) enc.board_prefix = BoardPrefix(scene.overlays, f, held_lead);
  if (tail) {
    // The blend's own timing filters, whose format and clock every frame after it keeps.
    if (BlendsIn(job)) chain += ",format=yuv420p,setsar=1,settb=AVTB";
  } else if (handle_input) {
    chain = HandleTransition(chain, enc.board_prefix.has_value(), scene.transition->kind,
                             job.incoming->seconds, *handle_input, clip_added, w, h, f,
                             video || (picture && scene.ken_burns), clock);
  } else if (scene.transition) {
    if (std::optional<std::string> intro = IntroTransition(*scene.transition, s, w, h, f, clock)) {
      chain = fmt::format("{},{}", chain, *intro);
    }
  }
  const double third = s / 3.0;
  const double fade_s = static_cast<double>(scene.fade_out_ms) / 1000.0;
  const double fd = std::isnan(third) ? fade_s : std::min(fade_s, third);
  if (fd > 0 && s > fd) {
    chain = fmt::format("{},fade=t=out:st={}:d={}", chain, Secs3(s - fd), Secs3(fd));
  }
  if (scene.light_in) chain = light_in(chain, *scene.light_in, w, h, f, s, clock);
  if (scene.light_out) chain = light_out(chain, *scene.light_out, w, h, f, s, clock);
  // Back on the frame grid, as the encoder and the handle's cut count.
  chain = clock.Unshifted(chain);

  enc.chain = std::move(chain);
  enc.scene_text = scene_text;
  if (job.outgoing) enc.handle = job.outgoing->path;
  enc.segment = job.segment;
  enc.handle_seconds = x;
  enc.fps = f;
  enc.complex = enc.board_prefix.has_value() || marks || atmosphere_input.has_value() ||
                handle_input.has_value() || job.outgoing.has_value();
  enc.handle_only = tail;
  if (job.finish && !tail) enc.finish = segment_finish_filter(*job.finish, job.first_frame, f);
  return enc;
}

}  // namespace

SegmentEncode build_scene_segment(const SceneSegmentJob& job, const ClipLengthProbe& probe) {
  return BuildSegment(job, probe, false);
}

bool handle_can_be_made_apart(const SceneSegmentJob& job) {
  const RenderScene& scene = *job.scene;
  if (!job.outgoing || IsVideoScene(scene)) return false;
  const bool picture = scene.visual_path.has_value();
  if ((picture && (!scene.marks.empty() || HasAtmosphere(scene))) || scene.graphic ||
      scene.light_in || scene.light_out) {
    return false;
  }
  if (BlendsIn(job)) {
    if (BlendsWithClip(job)) return false;
    const std::uint32_t f = job.settings->fps;
    if (static_cast<std::uint64_t>(BlendHeadFrames(job.incoming->seconds, f)) > CutFrames(job, f)) {
      return false;
    }
  }
  return true;
}

bool blend_is_dissolve(const SceneSegmentJob& job) {
  if (!BlendsIn(job)) return false;
  const std::string_view kind = job.scene->transition->kind;
  return !is_clip_transition(kind) && kind != "whip" && kind != "whip-right" && kind != "slice" &&
         kind != "zoom-through";
}

bool segment_drawn_whole(const SceneSegmentJob& job) {
  const RenderScene& scene = *job.scene;
  const EncodeSettings& settings = *job.settings;
  if (IsVideoScene(scene) || !scene.visual_path || !scene.ken_burns) return false;
  if (settings.width % 2 != 0 || settings.height % 2 != 0) return false;
  if (!scene.marks.empty() || HasAtmosphere(scene) || scene.graphic || scene.light_in ||
      scene.light_out || scene.punch > 0 || scene.fade_out_ms > 0 || !scene.overlays.empty() ||
      (scene.grade && job.look != nullptr)) {
    return false;
  }
  if (BlendsIn(job)) return blend_is_dissolve(job);
  if (scene.transition) {
    const double s = scene_length_seconds(scene, settings.fps);
    return !IntroTransition(*scene.transition, s, settings.width, settings.height, settings.fps);
  }
  return true;
}

SegmentEncode build_scene_handle(const SceneSegmentJob& job) {
  return BuildSegment(job, ClipLengthProbe(), true);
}

std::string segment_finish_filter(std::string_view filter, std::uint64_t first_frame,
                                  std::uint32_t fps) {
  // The MP4 muxer's time scale of a video at `fps` frames a second.
  std::uint64_t scale = std::max<std::uint32_t>(fps, 1);
  while (scale < 10000) scale *= 2;
  const std::uint64_t step = scale / std::max<std::uint32_t>(fps, 1);
  const std::uint64_t offset = first_frame * step;
  return fmt::format("format=yuv420p,settb=1/{},setpts=N*{}+{},{},setpts=PTS-{}", scale, step,
                     offset, filter, offset);
}

std::vector<std::string> segment_encode_args(const SegmentEncode& enc,
                                             const EncodeSettings& settings) {
  std::vector<std::string> args = enc.inputs;
  const std::string prefix = enc.board_prefix.value_or("");
  const std::string c = StartsGraph(enc.chain) || enc.board_prefix ? enc.chain : "[0:v]" + enc.chain;
  // The segment's own last filters: the finish and captions, then its format.
  const std::string last = enc.finish ? *enc.finish + ",format=yuv420p" : "format=yuv420p";
  // A handle run of its own (a few frames beside the scenes' runs) takes the
  // quickest preset: the same quality (the CRF) in a larger file, read once
  // by the next scene.
  const std::string preset = enc.handle_only ? "ultrafast" : "veryfast";
  const std::vector<std::string> handle_output = {
      "-map", "[hout]", "-c:v", "libx264", "-preset", preset, "-crf", "12", "-pix_fmt",
      "yuv420p", "-r", std::to_string(enc.fps), "-an", "-t", Secs3(enc.handle_seconds),
      enc.handle ? enc.handle->string() : std::string()};
  if (enc.handle_only) {
    Append(args, {"-filter_complex",
                  fmt::format("{}{},trim=start={},setpts=PTS-STARTPTS,format=yuv420p[hout]", prefix,
                              c, enc.scene_text)});
    Append(args, handle_output);
    // One encoder thread starts fastest and leaves the cores to the scenes.
    args.insert(args.end() - 1, {"-threads", "1"});
    return args;
  }
  if (enc.handle) {
    Append(args, {"-filter_complex",
                  fmt::format("{}{},split=2[vm][hraw];[hraw]trim=start={},setpts=PTS-STARTPTS,"
                              "format=yuv420p[hout];[vm]{}[vout]",
                              prefix, c, enc.scene_text, encoder_video_filter(settings.encoder, last))});
  } else if (enc.complex) {
    Append(args, {"-filter_complex",
                  fmt::format("{}{}[vout]", prefix,
                              encoder_video_filter(settings.encoder,
                                                   fmt::format("{},{}", enc.chain, last)))});
  } else {
    Append(args, {"-vf", encoder_video_filter(settings.encoder, fmt::format("{},{}", enc.chain, last))});
  }
  Append(args, settings_encoder_args(settings));
  Append(args, {"-r", std::to_string(enc.fps), "-an", "-map", enc.complex ? "[vout]" : "0:v", "-t",
                enc.scene_text, enc.segment.string()});
  if (enc.handle) Append(args, handle_output);
  return args;
}

namespace {

// Threads that draw one scene's camera frames: one stays well ahead of the
// encoder, which takes many times as long per frame (and more would only
// take cores from it).
constexpr unsigned kCameraThreads = 1;

// Feeds the camera's frames of `feed` to ffmpeg's standard input; a frame
// that could not be drawn ends the input and leaves its text in `failure`.
std::function<void(const StdinWrite&)> CameraStream(const SceneSegmentJob& job, CameraFeed feed,
                                                    std::optional<std::string>& failure) {
  auto path = std::make_shared<const CameraPath>(*job.scene->ken_burns, job.settings->fps,
                                                 scene_length_seconds(*job.scene, job.settings->fps),
                                                 SceneClock{job.phase_us, job.settings->fps});
  return [picture = job.camera_picture, path, feed, &failure](const StdinWrite& write) {
    Result<bool> streamed =
        stream_camera_frames(*picture, *path, feed.first, feed.count, kCameraThreads, write);
    if (!streamed) failure = streamed.error().message;
  };
}

// One run of the scene's arguments, with the camera's frames when it has them.
// A frame that could not be drawn fails the run, whatever ffmpeg made of the
// frames before it.
std::function<Result<std::uint64_t>(const StepRun&)> SegmentRunner(const SceneSegmentJob& job,
                                                                   const SegmentEncode& enc) {
  return [&job, &enc](const StepRun& given) -> Result<std::uint64_t> {
    StepRun run = given;
    run.stop = job.stop;
    run.niceness = job.niceness;
    // Written by the thread that streams the frames, which ends before the
    // run does.
    std::optional<std::string> failure;
    if (enc.camera) run.stdin_stream = CameraStream(job, *enc.camera, failure);
    Result<std::uint64_t> frames = run_ffmpeg_step(run);
    if (failure) return Fail(*failure);
    return frames;
  };
}

SceneSegmentJob WithCameraPicture(const SceneSegmentJob& job) {
  SceneSegmentJob with = job;
  if (!with.camera_picture) with.camera_picture = load_camera_picture(job);
  return with;
}

}  // namespace

std::shared_ptr<const YuvPicture> load_camera_picture(const SceneSegmentJob& job) {
  const RenderScene& scene = *job.scene;
  if (!scene.ken_burns || !scene.visual_path || IsVideoScene(scene)) return nullptr;
  const std::uint32_t w = job.settings->width, h = job.settings->height;
  if (job.picture_copy && job.picture_copy->extension() == ".pgmyuv") {
    if (std::optional<YuvPicture> copy = read_pgmyuv(*job.picture_copy)) {
      if (copy->width == w && copy->height == h) {
        return std::make_shared<const YuvPicture>(std::move(*copy));
      }
    }
  }
  if (w % 2 != 0 || h % 2 != 0 || job.app == nullptr || job.state == nullptr) return nullptr;
  // The picture as the camera's own chain would hand it to its perspective
  // filter: scaled to cover the frame and cut to it, in yuv420p.
  const fs::path source = job.picture_copy ? *job.picture_copy : fs::path(*scene.visual_path);
  Result<fs::path> program = ffmpeg_for_encoder(*job.app, Encoder::kCpu);
  if (!program) return nullptr;
  FfmpegLaunch launch;
  launch.program = *program;
  launch.args = {"-nostdin", "-hide_banner", "-v", "error", "-i", FfmpegInputPath(source), "-vf",
                 fmt::format("scale={0}:{1}:force_original_aspect_ratio=increase:flags=bicubic,"
                             "crop={0}:{1},format=yuv420p",
                             w, h),
                 "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1"};
  launch.keep_stdout = true;
  launch.keep_stderr = false;
  launch.stdout_limit = std::size_t{w} * h / 2 * 3 + 1;
  launch.cancel = job.stop ? *job.stop : job.state->cancel_token();
  Result<ProcessOutcome> outcome = launch_ffmpeg(*job.app, std::move(launch));
  if (!outcome || !outcome->success()) return nullptr;
  std::optional<YuvPicture> frame = yuv_picture_from_raw(std::move(outcome->stdout_text), w, h);
  if (!frame) return nullptr;
  return std::make_shared<const YuvPicture>(std::move(*frame));
}

Result<ClipLength> held_clip_length(const AppContext& app, const fs::path& clip,
                                    const CancelToken& cancel) {
  TRY_VOID(RefuseSpecialFile(clip));
  const FfmpegRun probe = TRY(run_ffmpeg(app, {"-i", FfmpegInputPath(clip)}, cancel));
  if (std::optional<std::uint64_t> length = parse_ffmpeg_duration_ms(probe.log)) return *length;
  // A file written through a pipe tells no length (Duration: N/A): its
  // video is decoded once, as far as it goes, and ends where its last frame
  // does.
  ProgressLineReader reader;
  FfmpegLaunch decode;
  decode.args = {"-nostdin", "-hide_banner", "-v", "error", "-i", FfmpegInputPath(clip), "-map",
                 "0:v:0", "-f", "null", "-progress", "pipe:1", "-nostats", "-"};
  decode.cancel = cancel;
  decode.keep_stderr = false;
  decode.on_stdout_line = [&](std::string_view line) { reader.Read(TrimWhiteSpace(line), nullptr); };
  const ProcessOutcome decoded = TRY(launch_ffmpeg(app, std::move(decode)));
  if (decoded.cancelled) return Fail("cancelled");
  if (reader.out_time_us.value_or(0) > 0) return ClipLength((*reader.out_time_us + 500) / 1000, false);
  return Fail(fmt::format("could not read the length of the clip {}: {}", PathText(clip),
                          last_log_lines(probe.log)));
}

Result<std::uint64_t> render_scene_segment(const SceneSegmentJob& given) {
  const SceneSegmentJob job = WithCameraPicture(given);
  const AppContext& app = *job.app;
  RenderState& state = *job.state;
  const RenderScene& scene = *job.scene;
  // Read once, whichever use asks first.
  std::optional<Result<ClipLength>> length;
  const ClipLengthProbe probe = [&](const fs::path& clip) {
    if (!length) length = held_clip_length(app, clip, job.stop ? *job.stop : state.cancel_token());
    return *length;
  };
  // A held clip that starts after its first frame needs its length to know
  // whether any frame is left there: without it the scene would come out
  // without its picture, so the reason the length could not be had is the
  // answer.
  if (IsVideoScene(scene) && scene.hold_last && scene.source_in_ms != 0) {
    if (const Result<ClipLength> known = probe(*scene.visual_path); !known) return Fail(known.error());
  }
  const SegmentEncode enc = build_scene_segment(job, probe);
  const std::uint64_t frames = TRY(run_step_with_cpu_fallback(
      app, state, *job.settings, *job.step,
      [&](const EncodeSettings& settings) { return segment_encode_args(enc, settings); },
      SegmentRunner(job, enc)));
  // A held clip plays once: ffmpeg ends well when it runs dry (a clip with
  // no frame after its seek writes a file without a picture), and the join
  // would then fail on it, or the video lose the scene's time against its
  // sound. Looped clips, pictures and colours cannot run dry.
  if (IsVideoScene(scene) && scene.hold_last && job.frames != 0 && frames < job.frames) {
    return Fail(fmt::format("{} came out short: ffmpeg wrote {} of its {} frames",
                            scene_name(scene, job.index), frames, job.frames));
  }
  return frames;
}

Result<void> render_scene_handle(const SceneSegmentJob& given) {
  const SceneSegmentJob job = WithCameraPicture(given);
  const SegmentEncode enc = build_scene_handle(job);
  StepRun run;
  run.app = job.app;
  run.state = job.state;
  run.encoder = Encoder::kCpu;  // the handle is always x264
  run.args = segment_encode_args(enc, *job.settings);
  TRY(SegmentRunner(job, enc)(run));
  return Ok();
}

namespace {

// The time of frame `frame` at `fps`, in whole microseconds (the concat
// demuxer's clock), rounded to the nearest.
std::uint64_t FrameMicros(std::uint64_t frame, std::uint32_t fps) {
  const U128 twice = static_cast<U128>(frame) * 2000000 / fps;
  return static_cast<std::uint64_t>(std::min<U128>((twice + 1) / 2, UINT64_MAX));
}

}  // namespace

std::string concat_list_text(const std::vector<fs::path>& files, const std::vector<std::uint64_t>& frames,
                             std::uint32_t fps) {
  fps = std::max<std::uint32_t>(fps, 1);
  std::string text;
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string quoted;
    for (char c : files[i].string()) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    text += fmt::format("file '{}'\n", quoted);
    if (i < frames.size()) {
      // Each file starts where its first frame lies in the whole: the sum of
      // the lengths never drifts from the frames' own times.
      const std::uint64_t after = before + frames[i];
      const std::uint64_t us = FrameMicros(after, fps) - FrameMicros(before, fps);
      text += fmt::format("duration {}.{:06}\n", us / 1000000, us % 1000000);
      before = after;
    }
  }
  return text;
}

std::string join_decode_times_filter(std::uint32_t fps) {
  return fmt::format("setts=pts=PTS:dts=max(PREV_OUTDTS+1\\,min(DTS\\,(N-2)/({}*TB)))",
                     std::max<std::uint32_t>(fps, 1));
}

Result<void> concat_segments(const AppContext& app, RenderState& state, const JoinList& join,
                             const fs::path& output, const ProgressStep& step) {
  const std::vector<fs::path>& segments = join.files;
  if (segments.empty()) return Fail("no segments to join");
  if (segments.size() == 1) {
    std::error_code ec;
    fs::copy_file(segments.front(), output, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(fmt::format("copy failed: {}", OsErrorText(ec)));
    return Ok();
  }
  if (!segments.front().has_parent_path()) return Fail("invalid segment path");
  const fs::path list = segments.front().parent_path() / "concat.txt";
  if (Result<void> written = write_file_bytes(list, concat_list_text(segments, join.frames, join.fps));
      !written) {
    return Fail(fmt::format("failed to write concat list: {}", written.error().message));
  }
  StepRun run;
  run.args = {"-y", "-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", "-bsf:v",
              join_decode_times_filter(join.fps), output.string()};
  run.app = &app;
  run.state = &state;
  run.step = &step;
  run.encoder = Encoder::kCpu;
  TRY(run_ffmpeg_step(run));
  return Ok();
}

}  // namespace rb
