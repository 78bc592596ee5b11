// One scene of a render into its own segment, with one ffmpeg run: the
// scene's inputs (a picture, a clip or a plain colour, marks, an atmosphere
// clip, board videos, the previous scene's transition handle and a
// transition clip), one filter graph in a fixed order of stages (picture and
// camera, atmosphere, grade, marks, graphic card, punch-in, opening
// transition, fade-out, light effects), the encoder's arguments, and, when
// the next scene blends from this one, the scene's tail written as a handle
// by the same run. Also the join of the finished segments by stream copy.
//
// The argument list is built apart from the run (build_scene_segment,
// segment_encode_args), so graphs are compared with golden texts.
//
// Thread contract: a call blocks its thread until ffmpeg ends; the settings
// are lent to one call at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "render/camera.h"
#include "render/render_jobs.h"
#include "render/step_runner.h"

namespace rb {

// Frames the program draws and streams to ffmpeg's standard input: frames
// `first` … `first + count - 1` of the scene's camera.
struct CameraFeed {
  std::int64_t first = 0;
  std::int64_t count = 0;
  bool operator==(const CameraFeed&) const = default;
};

// What segment_encode_args turns into the argument list.
struct SegmentEncode {
  std::vector<std::string> inputs;
  std::string chain;  // a filter chain, or a graph whose last filter has no output label
  std::string scene_text;  // the segment's length, "{:.3}"
  std::optional<std::string> board_prefix;
  std::optional<std::filesystem::path> handle;
  std::filesystem::path segment;
  double handle_seconds = 0;
  std::uint32_t fps = 1;
  bool complex = false;
  // Input 0 is the camera's frames from standard input.
  std::optional<CameraFeed> camera;
  // Filters drawn over the segment's own frames last (the finish and the
  // captions), never over the handle's.
  std::optional<std::string> finish;
  // Only the handle is written (a run of its own, beside the scene's).
  bool handle_only = false;
  bool operator==(const SegmentEncode&) const = default;
};

// Scene i's segment in the segments folder, "seg_{:03}.mp4", and the same
// name as the segment muxer's pattern ("seg_%03d.mp4"), which a run that
// writes several scenes' segments hands to ffmpeg.
std::string segment_file_name(std::size_t i);
std::string segment_name_pattern();

// The scene's length in seconds, as its stages (camera, fades, cards, light)
// are timed: its own, and at least the one frame it always shows at `fps`.
double scene_length_seconds(const RenderScene& scene, std::uint32_t fps);

// The segment's length as ffmpeg's cut reads it: `frames` frames at `fps`,
// in milliseconds rounded down (a length rounded up would let one more frame
// through where the graph keeps microsecond time stamps); the frames a scene
// of `duration_ms` alone gets on the grid when `frames` is 0.
std::string segment_length_text(std::uint64_t frames, std::uint32_t fps, std::uint64_t duration_ms);

// The inputs and the graph of a scene. Reads only the transition clip's
// metadata and, for a held clip, its length through `probe`.
SegmentEncode build_scene_segment(const SceneSegmentJob& job, const ClipLengthProbe& probe);

// Whether the scene's outgoing handle can be made by a run of its own that
// draws only the scene's tail: the scene has one, and none of its stages
// reaches past the scene's end other than frame by frame (a picture or
// colour scene without marks, atmosphere, card or light effects, whose
// opening blend ends before its tail).
bool handle_can_be_made_apart(const SceneSegmentJob& job);

// Whether every frame of the scene is the camera over its picture, or a
// plain dissolve into it from the previous scene's tail (which must be such
// a scene too), with only the finish and captions over them: then the
// program can draw the frames itself (scene_run.h). `job.incoming` is set as
// the pass plans it; the picture itself is not read here.
bool segment_drawn_whole(const SceneSegmentJob& job);

// Whether the blend into the job's scene is a plain dissolve (xfade's fade).
bool blend_is_dissolve(const SceneSegmentJob& job);

// The run that makes only the handle: the scene's frames from its cut on,
// through the stages that still act there.
SegmentEncode build_scene_handle(const SceneSegmentJob& job);

// The filters that draw `filter` (the finish and the captions) over a
// segment whose first frame is frame `first_frame` of the joined video: the
// frames get the joined video's own time stamps (its MP4 time scale, so the
// captions see the very times a pass over the joined file would), and their
// own back after.
std::string segment_finish_filter(std::string_view filter, std::uint64_t first_frame,
                                  std::uint32_t fps);

// The complete argument list (without the runner's fixed options).
std::vector<std::string> segment_encode_args(const SegmentEncode& encode,
                                             const EncodeSettings& settings);

// Renders only the scene's outgoing handle (build_scene_handle).
// Failure: the runner's texts.
Result<void> render_scene_handle(const SceneSegmentJob& job);

// The scene's picture as the camera reads it, for frames drawn by the
// program: its frame-sized copy, or the picture scaled and cut to the frame
// by ffmpeg. None for scenes without camera motion or when it cannot be had
// (the camera then stays with ffmpeg).
std::shared_ptr<const YuvPicture> load_camera_picture(const SceneSegmentJob& job);

// The length of a held clip: the one its file tells, or, when it tells none
// (a raw stream, a file written through a pipe), where its video's last
// frame ends, decoding it once. `cancel` ends either run at once.
// Failure: "cancelled", the ffmpeg runner's texts, a special file's refusal,
// or "could not read the length of the clip {path}: {last log lines}".
Result<ClipLength> held_clip_length(const AppContext& app, const std::filesystem::path& clip,
                                    const CancelToken& cancel);

// Renders the scene; answers the frame count ffmpeg reported (0 when none).
// A hardware encoder that fails is replaced by the CPU for the rest of the
// render and the scene rendered again. A held clip's segment with fewer
// frames than the job's `frames` (none at all: no picture) fails.
// Failure: held_clip_length's texts for a held clip that starts past its
// first frame, the runner's texts, "{label} failed ({}); the CPU encoder then
// failed too: {}", or "{scene_name} came out short: ffmpeg wrote {} of its
// {} frames".
Result<std::uint64_t> render_scene_segment(const SceneSegmentJob& job);

// The concat demuxer's list of the files: "file '{path}'" lines, each
// apostrophe written as '\''. With `frames` (one count per file) each file
// also gets a "duration" line, its frames' exact length at `fps`: left to
// itself the demuxer places each file after the length its MP4 header
// tells, in whole milliseconds rounded up (a frame of 1/30 s reads as 34 ms),
// and every frame after it comes late.
std::string concat_list_text(const std::vector<std::filesystem::path>& files,
                             const std::vector<std::uint64_t>& frames, std::uint32_t fps);

// The bitstream filter the join passes its picture through, at `fps`. x264
// writes a file of one or two frames with no reordering delay and a longer
// one with two frames of it, so the first decoding time of a file that
// follows a short one would lie before the short one's last. Each packet's
// decoding time becomes two frames before its place in decoding order (what
// the longer files have already, so joins of those stay as they were), its
// own when that is earlier, and always after the one before; presentation
// times stay.
std::string join_decode_times_filter(std::uint32_t fps);

// Joins the files by stream copy into `output` (one file: a copy), each
// placed after the frames before it (concat_list_text).
// Failure: "copy failed: {}", "invalid segment path", "failed to write
// concat list: {}", "no segments to join", or the runner's texts.
Result<void> concat_segments(const AppContext& app, RenderState& state, const JoinList& join,
                             const std::filesystem::path& output, const ProgressStep& step);

}  // namespace rb
