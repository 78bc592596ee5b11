// The records a render hands to its stages: one scene's segment job, a run
// of drawn scenes, the layers stage, the sound-effect track, a premix and
// the final mix. Plain data that points into the render's own state and
// lives for the call; the render's plan (render_plan.h) fills them and the
// stage modules read them. This header sits low in the folder: the stage
// modules include it, it includes none of them.
//
// Thread contract: none; a job is read by the one stage call it is made for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command.h"
#include "render/audio_mix.h"
#include "render/camera_frames.h"
#include "render/progress.h"
#include "render/render_state.h"
#include "render/step_runner.h"
#include "render/still_copy.h"
#include "render_model/render_request.h"

namespace rb {

// A transition handle: the file and the seconds it covers.
struct SegmentHandle {
  std::filesystem::path path;
  double seconds = 0;
  bool operator==(const SegmentHandle&) const = default;
};

struct SceneSegmentJob {
  const AppContext* app = nullptr;
  RenderState* state = nullptr;
  EncodeSettings* settings = nullptr;  // the stage may switch its encoder to cpu
  const RenderScene* scene = nullptr;
  std::size_t index = 0;  // the scene's place in the job, from 0 (for its name)
  const CaptionSpec* caption = nullptr;
  const LookSpec* look = nullptr;  // null when the job has no look
  std::string caption_font;
  double caption_size = 0;
  std::filesystem::path segment;
  std::optional<SegmentHandle> outgoing;  // the tail to write for the next scene
  std::optional<SegmentHandle> incoming;  // the previous scene's tail to blend from
  const ProgressStep* step = nullptr;
  // The frames the segment keeps (0: the scene's own length decides).
  std::uint64_t frames = 0;
  // Where the scene's first frame lies on its own clock, in microseconds
  // (frame_phase_us): its frames show it at phase + j ÷ fps (scene_clock.h).
  std::uint64_t phase_us = 0;
  // A frame-sized copy of the scene's picture to loop in its place.
  std::optional<std::filesystem::path> picture_copy;
  // The finish and caption filters of the whole video, drawn over this
  // segment's frames (which come at `first_frame` of the joined video), so
  // that no pass after the join has to encode the picture again.
  std::optional<std::string> finish;
  std::uint64_t first_frame = 0;
  // The scene's picture as the camera reads it (frame-sized, yuv420p): with
  // camera motion the frames are then drawn by the program and streamed to
  // ffmpeg instead of moved by ffmpeg's perspective filter.
  std::shared_ptr<const YuvPicture> camera_picture;
  // When set, stops this scene's ffmpeg at once (the scene pass stops the
  // scenes running beside one that failed); the render's cancel reaches it.
  std::optional<CancelToken> stop;
  // Added to the niceness of its ffmpeg (StepRun::niceness).
  int niceness = 0;
};

// A run of consecutive scenes whose every frame the program draws (pictures
// under a camera, joined by cuts and dissolves): one ffmpeg encodes the run
// and writes each scene's segment, so a long video of short scenes does not
// pay for a process and an encoder per scene and per handle.
struct SceneRunJob {
  const AppContext* app = nullptr;
  RenderState* state = nullptr;
  const EncodeSettings* settings = nullptr;  // always the CPU encoder
  std::size_t first = 0;                     // the run's first scene in the render
  std::vector<const RenderScene*> scenes;    // the run's scenes in order
  std::vector<std::filesystem::path> segments;
  std::vector<std::uint64_t> frames;  // the frames each segment keeps
  // Per scene, where its first frame lies on its own clock
  // (SceneSegmentJob::phase_us); none: every scene at 0.
  std::vector<std::uint64_t> phases_us;
  // Per scene, the seconds it dissolves in from the scene before it (0: a cut).
  std::vector<double> blends;
  // The scene before the run, its segment's frames and its phase, when the
  // run's first scene dissolves in from it.
  const RenderScene* before = nullptr;
  std::uint64_t before_frames = 0;
  std::uint64_t before_phase_us = 0;
  std::optional<std::string> finish;  // as SceneSegmentJob::finish
  std::uint64_t first_frame = 0;      // the run's first frame in the joined video
  // Scene k's picture as the camera reads it (k counts in the render; the
  // scene before the run too); null when it cannot be read.
  std::function<std::shared_ptr<const YuvPicture>(std::size_t k)> picture;
  // Scene k's picture is no longer read by this run.
  std::function<void(std::size_t k)> release;
  const ProgressStep* step = nullptr;  // the run's share, over all its frames
  std::optional<CancelToken> stop;
  int niceness = 0;  // as SceneSegmentJob::niceness
};

// What a join by stream copy reads: the files in order, the frames each
// holds and their rate, so that each file starts on the frame grid.
struct JoinList {
  std::vector<std::filesystem::path> files;
  std::vector<std::uint64_t> frames;  // per file
  std::uint32_t fps = 1;
};

struct ComposeJob {
  const AppContext* app = nullptr;
  RenderState* state = nullptr;
  EncodeSettings* settings = nullptr;
  std::filesystem::path combined;
  // The segments the join reads (the scenes that show) and their frames.
  std::vector<std::filesystem::path> segments;
  std::vector<std::uint64_t> frame_counts;
  std::filesystem::path segments_dir;
  std::vector<OverlaySpec> overlays;
  std::vector<GraphicLayerSpec> graphics;
  std::string caption_font;
  const CaptionSpec* caption = nullptr;
  std::filesystem::path stage;
  const ProgressStep* step = nullptr;
  double caption_size = 0;
  std::optional<std::string> finish;
  std::optional<std::filesystem::path> caption_script;
  std::optional<std::string> caption_filter;
  std::uint64_t total_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The still overlays' reduced copies, shared by every pass of the stage
  // (none: the pass makes its own).
  OverlayCopies* copies = nullptr;
};

// One time chunk of a composite with many layers: segments [first, end) of
// the scene pass, frames [start_frame, end_frame) of the video.
struct ComposeChunk {
  std::size_t first = 0;
  std::size_t end = 0;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  bool operator==(const ComposeChunk&) const = default;
};

// Chunk `index` of `count` of the layers stage `compose` (whose step is the
// stage's whole span): drawn into "chunk_{index:05}.mp4" in the segments
// folder, reporting into `step` (the chunk's share).
struct LayerChunkJob {
  const ComposeJob* compose = nullptr;
  ComposeChunk chunk;
  std::size_t index = 0;
  std::size_t count = 0;
  const ProgressStep* step = nullptr;
  // Ends the chunk's ffmpeg at once (the chunks beside a failed one stop).
  std::optional<CancelToken> stop;
  // Overlay copies made at once for this chunk.
  unsigned copy_threads = 1;
};

struct SfxTrackJob {
  std::filesystem::path library;
  std::vector<SfxCueSpec> cues;
  std::filesystem::path output;
  std::uint64_t total_ms = 0;
};

struct PremixJob {
  std::vector<AudioInput> inputs;
  std::string prefix;  // "voice", "layers" or "pens"
  std::filesystem::path segments_dir;
  const ProgressStep* step = nullptr;  // the sound preparation
  const AppContext* app = nullptr;
  RenderState* state = nullptr;
};

// What a measuring run of the mix found: its integrated loudness (EBU R128,
// in LUFS), which sets the gain of the final run.
struct LoudnessMeasure {
  double integrated = 0;
  bool operator==(const LoudnessMeasure&) const = default;
};

// How a sound is made again after its encoded make came out over the
// true-peak ceiling: the limiter sees the mix band-limited as the AAC encoder
// will carry it, and holds it `limit_cut_db` lower than usual, after a gain
// `lift_db` over the one the loudness measure set; the encoder codes the
// waveform itself (AacCoding::kWaveform); and the mix's run also prints the
// true peak of the samples it hands the encoder, so the next make knows
// where the mix's own peaks reach.
struct SoundRemake {
  double limit_cut_db = 0;
  double lift_db = 0;
  bool operator==(const SoundRemake&) const = default;
};

// What the final mix lays over the silent bed: the sound alone, which goes
// to `output` (an M4A the render muxes with the picture by stream copy).
struct AudioMixRequest {
  std::optional<NarrationSpec> narration;
  std::vector<NarrationClipSpec> voice_clips;
  std::optional<MusicSpec> music;
  std::vector<AudioClipSpec> layers;
  std::optional<std::pair<std::filesystem::path, double>> sfx_track;  // path, volume
  std::vector<PenClipSpec> pens;
  std::uint64_t total_ms = 0;  // the video's length (RenderFacts::video_ms)
  bool loudness = false;
  // With loudness on: a run that only measures (the sound goes to ffmpeg's
  // null output and the meter prints its summary), or the final mix, whose
  // gain comes from an earlier measure (none: no gain).
  bool measure_loudness = false;
  std::optional<LoudnessMeasure> measured;
  // With loudness on: set when the usual make came out over the true-peak
  // ceiling and the sound is made again (SoundRemake).
  std::optional<SoundRemake> remake;
  std::filesystem::path output;
  // The mixed samples go to `output` raw (16-bit stereo at 44.1 kHz) for an
  // encoder run beside it (sound_encode_args).
  bool raw_samples = false;
};

}  // namespace rb
