// The stages a render calls, each as a seam: the orchestrator fixes when each
// runs, what it is handed and what it answers; the stages themselves live in
// their own modules. RenderStages holds one function per stage, so tests bind
// fakes (recording calls, failing, switching the encoder) and check the whole
// order of a render without ffmpeg.
//
// Thread contract: a render calls its stages from its own thread, except the
// scene and handle stages, which its scene pass may call from several
// threads at once (scene_workers); the jobs point into the render's own
// state and live for the call.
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
#include "core/error.h"
#include "render/render_state.h"
#include "render/audio_mix.h"
#include "render/camera_frames.h"
#include "render/encoder_choice.h"
#include "render/progress.h"
#include "render/step_runner.h"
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
  // Per scene, the seconds it dissolves in from the scene before it (0: a cut).
  std::vector<double> blends;
  // The scene before the run and its segment's frames, when the run's first
  // scene dissolves in from it.
  const RenderScene* before = nullptr;
  std::uint64_t before_frames = 0;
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

struct ComposeJob {
  const AppContext* app = nullptr;
  RenderState* state = nullptr;
  EncodeSettings* settings = nullptr;
  std::filesystem::path combined;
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

// What the final mix lays over the picture.
struct AudioMixRequest {
  // The picture the mix is muxed with (copied); empty: the sound alone goes
  // to `output` (an M4A muxed with the picture afterwards).
  std::filesystem::path video;
  std::optional<NarrationSpec> narration;
  std::vector<NarrationClipSpec> voice_clips;
  std::optional<MusicSpec> music;
  std::vector<AudioClipSpec> layers;
  std::optional<std::pair<std::filesystem::path, double>> sfx_track;  // path, volume
  std::vector<PenClipSpec> pens;
  std::uint64_t total_ms = 0;
  bool loudness = false;
  // With loudness on: a run that only measures (the sound goes to ffmpeg's
  // null output and the meter prints its summary), or the final mix, whose
  // gain comes from an earlier measure (none: no gain).
  bool measure_loudness = false;
  std::optional<LoudnessMeasure> measured;
  std::filesystem::path output;
};

struct RenderStages {
  std::function<EncoderDecision(const AppContext&)> choose_encoder;
  std::function<Result<std::uint64_t>(const SceneSegmentJob&)> render_scene_segment;
  std::function<Result<void>(const AppContext&, RenderState&,
                             const std::vector<std::filesystem::path>&,
                             const std::filesystem::path&, const ProgressStep&)>
      concat_segments;
  // Answers the script's path, or none when there is nothing to burn.
  std::function<Result<std::optional<std::filesystem::path>>(
      const AppContext&, const RenderRequest&, const std::filesystem::path& caption_font)>
      write_captions_ass;
  std::function<Result<std::string>(const AppContext&, const std::filesystem::path&)>
      ass_filter_arg;
  std::function<Result<void>(const ComposeJob&)> compose_layers;
  std::function<Result<bool>(const SfxTrackJob&)> build_sfx_track;
  std::function<Result<std::vector<AudioInput>>(const PremixJob&)> premix_audio_inputs;
  std::function<Result<std::vector<std::string>>(const AudioMixRequest&)> build_audio_mix;
  // Every ffmpeg run the orchestrator starts itself (the finishing pass, the mix).
  std::function<Result<std::uint64_t>(const StepRun&)> run_step;

  // What the program's scene stage takes on beyond one segment at a time;
  // stages left without it get the scenes one after the other, each handle
  // made with its scene, and a finishing pass over the joined picture.
  // Whether segments draw the finish and the captions (SceneSegmentJob::finish).
  bool scenes_finish = false;
  // How many scenes render at once with the CPU encoder.
  unsigned scene_workers = 1;
  // Whether a scene's outgoing handle can be made by a run of its own (so the
  // next scene need not wait for the whole scene), and that run.
  std::function<bool(const SceneSegmentJob&)> handle_apart;
  std::function<Result<void>(const SceneSegmentJob&)> render_scene_handle;
  // Whether a scene's frames can all be drawn by the program (the job's
  // incoming handle set as the pass plans it), and the run of such scenes.
  std::function<bool(const SceneSegmentJob&)> drawn_whole;
  std::function<Result<void>(const SceneRunJob&)> render_scene_run;
  // Whether the sound is made beside the picture (its events held until the
  // picture is done) and muxed with it by stream copy.
  bool sound_beside_picture = false;
};

// The stages of the program.
RenderStages program_render_stages();

}  // namespace rb
