// What a render will do, decided in one place before any of it runs.
// PlanRender turns a job, its encoder and what earlier attempts learned into
// a RenderPlan: a list of units (a run of scenes the program draws whole, a
// scene made by ffmpeg, a transition handle made apart, the join, the
// picture's last pass or copy, the time chunks of a large composite and
// their join, the sound, the mux), each with the files it reads and writes,
// the units it waits for, its frames and its share of the progress bar. The
// executor (plan_executor.h) only runs what the plan says; nothing else in a
// render decides what is made or when.
//
// A render that learns something while it runs plans again and goes on with
// the new plan (the executor keeps every unit whose key stays the same):
// - a hardware encoder that fell back to the CPU in a scene or a chunk: the
//   scenes (or the chunks) are made again on the CPU, so that the pieces
//   joined by stream copy all come from one encoder;
// - a run of drawn scenes that failed: the scenes are made by ffmpeg, which
//   reads the pictures itself and says why when it cannot;
// - a transition handle that could not be made: that transition cuts hard.
//
// Thread-safe: pure functions of their arguments; no file is touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/encoder.h"
#include "render/progress.h"
#include "render/render_jobs.h"
#include "render/transitions.h"
#include "render_model/render_request.h"

namespace rb {

// The five stages' shares of the progress bar: scenes, concat, compose,
// effects, audio.
struct StageSpans {
  Span scenes, concat, compose, effects, audio;
};
StageSpans stage_spans(bool compose_on, bool effects_on);

// What a job asks for, read once: its length, whether it has captions,
// music, layers, a finish and effects, and the layers that really show.
struct RenderFacts {
  std::uint64_t total_ms = 0;
  double total_s = 0.1;  // at least 0.1
  // The video's length, the timeline in whole frames (video_length_ms): the
  // sound lasts as long as the picture.
  std::uint64_t video_ms = 0;
  bool captions_on = false;
  bool has_music = false;
  std::vector<OverlaySpec> overlays;    // visible
  std::vector<AudioClipSpec> layers;    // audible
  std::vector<GraphicLayerSpec> graphics;  // visible
  bool has_layers = false;
  std::optional<std::string> finish;  // the look's finish, when it has text
  const SfxSpec* effects = nullptr;   // the job's effects, when it has any
};
RenderFacts read_render_facts(const RenderRequest& req);

enum class UnitKind {
  kSceneRun,    // scenes the program draws whole, one ffmpeg writing their segments
  kScene,       // one scene by ffmpeg (with its outgoing handle when `outgoing`)
  kHandle,      // a scene's outgoing handle by a run of its own
  kJoin,        // the segments joined into combined.mp4
  kStage,       // combined.mp4 copied to stage.mp4 (the segments drew the finish)
  kLayers,      // the layers in one pass into stage.mp4
  kLayerChunk,  // one time chunk of the layers
  kLayerJoin,   // the chunks joined into stage.mp4
  kSound,       // the sound, made beside the picture into sound.m4a
  kMux,         // picture and sound into the video by stream copy
};

// "run", "scene", "handle", "join", "stage", "layers", "chunk",
// "layers join", "sound", "mux".
std::string_view unit_kind_name(UnitKind kind);

struct PlanUnit {
  UnitKind kind = UnitKind::kScene;
  // Names what the unit makes and how: a unit of a new plan with the key of
  // one already made (or under way) is that one.
  std::string key;
  // The run's, scene's or handle's (first) scene; the chunk's number.
  std::size_t first = 0;
  // The scenes of a run, the chunks of a composite.
  std::size_t count = 1;
  std::optional<SegmentHandle> incoming;  // kScene, kHandle: the blend it opens with
  std::optional<SegmentHandle> outgoing;  // kScene, kHandle: the handle it writes
  // kSceneRun: per scene, the seconds it dissolves in from the scene before
  // it (0: a cut); `before`: its first scene dissolves from the scene
  // before the run, whose tail the run draws too.
  std::vector<double> blends;
  bool before = false;
  ComposeChunk chunk;  // kLayerChunk
  // The scenes whose pictures it reads (their still copies stay until it is done).
  std::vector<std::size_t> pictures;
  std::vector<std::filesystem::path> reads;
  std::vector<std::filesystem::path> writes;
  std::vector<std::size_t> after;  // units of this plan it waits for
  std::uint64_t frames = 0;        // the frames it writes
  Encoder encoder = Encoder::kCpu;  // what encodes its picture
  // Runs beside the picture, not on its workers (the sound: one thread,
  // mostly waiting on its encoder).
  bool beside = false;
  // Its share of the bar: a scene's, a run's, a chunk's; empty when it
  // reports none of its own.
  Span share;
};

// What the plan is made from besides the job.
struct PlanInput {
  // Size, rate and preset; `encoder` is the scenes'.
  EncodeSettings settings;
  Encoder layers_encoder = Encoder::kCpu;
  bool runs = true;  // drawn scenes may go in runs (not once a run failed)
  // Per scene: its opening blend cuts hard (the handle it needed failed).
  std::vector<bool> cut_hard;
  std::filesystem::path dir;  // the segments folder
  std::filesystem::path video;  // the job's output
};

struct RenderPlan {
  std::vector<PlanUnit> units;  // in the order they are started when ready
  Encoder scene_encoder = Encoder::kCpu;
  Encoder layers_encoder = Encoder::kCpu;
  // How many picture units run at once: two with the CPU encoder (each
  // ffmpeg keeps about three cores busy), one with a hardware encoder (a GPU
  // takes few sessions, and its fallback makes the rest again).
  unsigned workers = 1;
  // Whether the scenes (or chunks) report into one bar of their shares
  // (they run beside each other) or each as its own step.
  bool scenes_bar = false;
  bool chunks_bar = false;
  // Per scene, the frames it shows (frame_grid.h); a scene of none is not
  // made at all.
  std::vector<std::uint64_t> frames;
  std::vector<std::uint64_t> first_frames;  // each scene's first frame in the video
  // Where each scene's first frame lies on its own clock (frame_phase_us).
  std::vector<std::uint64_t> phases_us;
  std::vector<HandlePlan> handles;          // as the plan uses them (cut hard ones off)
  std::vector<std::filesystem::path> segments;  // per scene
  JoinList joined;  // the segments of the scenes that show, as the join reads them
  StageSpans spans;
  // Each scene's share of the scenes span (empty for a scene not made).
  std::vector<Span> scene_spans;
  std::size_t picture = 0;  // the unit that ends the picture (stage.mp4)
  std::filesystem::path combined, stage, sound;
  // Files kept for the folder's sake though no unit reads them: the join
  // of the segments, which chunks of layers do not read.
  std::vector<std::filesystem::path> kept;

  // The unit with `key`, if any.
  const PlanUnit* Find(std::string_view key) const;
};

// The plan of a job. `facts` are read_render_facts(req).
RenderPlan PlanRender(const RenderRequest& req, const RenderFacts& facts, const PlanInput& input);

// Scene i's step: phase "scenes", "Rendering scenes · {label}", its share,
// the scene's length (at least 0.3 s), "Scene {i+1} of {n}".
ProgressStep scene_progress_step(const RenderPlan& plan, std::size_t i, Encoder encoder,
                                 const RenderScene& scene);

}  // namespace rb
