#include "render/render_plan.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/number_text.h"
#include "core/text.h"
#include "render/layer_compositor.h"
#include "render/scene_segment.h"
#include "render_model/frame_grid.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// One scene's ffmpeg keeps about three cores busy (its filters run on one
// thread); two at a time keep a machine of four to eight busy, with the
// memory of two encoders.
constexpr unsigned kCpuWorkers = 2;

// The last part of the layers span, which the join of the chunks takes.
constexpr double kChunksPart = 0.97;

std::string HandleName(std::size_t i) { return fmt::format("handle_{:03}.mp4", i); }

// Scene i as the scene builder's predicates judge it.
struct Judged {
  EncodeSettings settings;
  SceneSegmentJob job;
};
Judged JudgedJob(const RenderRequest& req, const EncodeSettings& settings, std::size_t i) {
  Judged judged{settings, {}};
  judged.job.scene = &req.scenes[i];
  judged.job.look = req.look ? &*req.look : nullptr;
  return judged;
}

struct ScenePlanner {
  const RenderRequest& req;
  const PlanInput& in;
  RenderPlan& plan;
  std::size_t n;
  std::vector<std::optional<std::size_t>> run_of;  // the run (unit) drawing each scene
  std::vector<std::optional<std::size_t>> handle_maker;  // the unit writing handle_{i}
  std::vector<std::size_t> segment_makers;

  std::optional<SegmentHandle> Incoming(std::size_t i) const {
    if (i == 0 || !plan.handles[i].on) return std::nullopt;
    return SegmentHandle{in.dir / HandleName(i - 1), plan.handles[i].seconds};
  }
  // The handle scene i writes for the next scene: only when that scene blends
  // from it and is made by ffmpeg (a run draws its own blend, from the
  // picture, and reads no handle).
  std::optional<SegmentHandle> Outgoing(std::size_t i) const {
    if (i + 1 >= n || !plan.handles[i + 1].on || run_of[i + 1]) return std::nullopt;
    return SegmentHandle{in.dir / HandleName(i),
                         plan.handles[i + 1].seconds + 2.0 / in.settings.fps};
  }

  // Scenes the program can draw whole go in runs. A scene may blend from a
  // drawn scene (whose tail the run draws too), never from one made by
  // ffmpeg, and one whose next scene is made by ffmpeg with a blend from it
  // is made by ffmpeg too (that scene needs its handle). Consecutive drawn
  // scenes are cut into as many runs of about equal frames as run at once.
  void PlanRuns() {
    std::vector<bool> drawn(n), ok(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (plan.frames[i] == 0) continue;  // not made at all
      Judged judged = JudgedJob(req, in.settings, i);
      judged.job.settings = &judged.settings;
      judged.job.incoming = Incoming(i);
      drawn[i] = segment_drawn_whole(judged.job);
    }
    for (std::size_t i = 0; i < n; ++i) ok[i] = drawn[i] && (i == 0 || !plan.handles[i].on || drawn[i - 1]);
    for (std::size_t i = n - 1; i-- > 0;) {
      if (ok[i] && plan.handles[i + 1].on && !ok[i + 1]) ok[i] = false;
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += ok[i] ? plan.frames[i] : 0;
    if (total == 0) return;
    const std::uint64_t share = (total + plan.workers - 1) / std::max(plan.workers, 1u);
    std::uint64_t run_frames = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!ok[i]) continue;
      if (i == 0 || !ok[i - 1] || run_frames >= share) {
        PlanUnit run;
        run.kind = UnitKind::kSceneRun;
        run.first = i;
        run.count = 0;
        run.encoder = Encoder::kCpu;
        run.before = i > 0 && plan.handles[i].on;
        if (run.before) run.pictures.push_back(i - 1);
        run.share.start = plan.scene_spans[i].start;
        plan.units.push_back(std::move(run));
        run_frames = 0;
      }
      PlanUnit& run = plan.units.back();
      ++run.count;
      run.blends.push_back(i > 0 && plan.handles[i].on ? plan.handles[i].seconds : 0.0);
      run.pictures.push_back(i);
      run.writes.push_back(plan.segments[i]);
      run.frames += plan.frames[i];
      run.share.end = plan.scene_spans[i].end;
      run_frames += plan.frames[i];
      run_of[i] = plan.units.size() - 1;
    }
    for (std::size_t u = 0; u < plan.units.size(); ++u) {
      PlanUnit& run = plan.units[u];
      std::vector<std::string> blends;
      for (double b : run.blends) blends.push_back(fmt::format("{}", b));
      run.key = fmt::format("run {}+{} before={} blends={}", run.first, run.count, run.before ? 1 : 0,
                            JoinTexts(blends, ","));
      segment_makers.push_back(u);
    }
  }

  // Scene i by ffmpeg: its handle by a run of its own first when that can
  // be made apart (the next scene then waits only for that short run).
  void PlanScene(std::size_t i, bool concurrent) {
    const std::optional<SegmentHandle> incoming = Incoming(i);
    std::optional<SegmentHandle> outgoing = Outgoing(i);
    bool apart = false;
    if (concurrent && outgoing) {
      Judged judged = JudgedJob(req, in.settings, i);
      judged.job.settings = &judged.settings;
      judged.job.incoming = incoming;
      judged.job.outgoing = outgoing;
      apart = handle_can_be_made_apart(judged.job);
    }
    if (apart) {
      PlanUnit handle;
      handle.kind = UnitKind::kHandle;
      handle.first = i;
      handle.incoming = incoming;
      handle.outgoing = outgoing;
      handle.pictures = {i};
      handle.writes = {outgoing->path};
      handle.encoder = Encoder::kCpu;  // a handle is always x264
      handle.key = fmt::format("handle {} in={}", i, incoming ? 1 : 0);
      plan.units.push_back(std::move(handle));
      handle_maker[i] = plan.units.size() - 1;
    }
    PlanUnit scene;
    scene.kind = UnitKind::kScene;
    scene.first = i;
    scene.incoming = incoming;
    if (!apart) scene.outgoing = outgoing;
    scene.pictures = {i};
    scene.writes = {plan.segments[i]};
    if (scene.outgoing) scene.writes.push_back(scene.outgoing->path);
    if (incoming) {
      scene.reads = {incoming->path};
      if (handle_maker[i - 1]) scene.after = {*handle_maker[i - 1]};
    }
    scene.frames = plan.frames[i];
    scene.encoder = in.settings.encoder;
    scene.share = plan.scene_spans[i];
    scene.key = fmt::format("scene {} {} in={} out={}", i, encoder_id(in.settings.encoder),
                            incoming ? 1 : 0, scene.outgoing ? 1 : 0);
    plan.units.push_back(std::move(scene));
    if (!apart && outgoing) handle_maker[i] = plan.units.size() - 1;
    segment_makers.push_back(plan.units.size() - 1);
  }
};

// Each scene's share of the scenes span, by its length on the timeline (by
// its place when the job has no length). A scene that shows no frame is not
// made: its share goes to the scene before it that is (or, when none is, to
// the first after it), so the scenes that are made fill the span.
std::vector<Span> SceneSpans(const RenderRequest& req, std::uint64_t total_ms,
                             const std::vector<std::uint64_t>& frames, Span scenes) {
  const std::size_t n = req.scenes.size();
  std::vector<Span> spans;
  std::uint64_t before_ms = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double start_f, end_f;
    if (total_ms == 0) {
      start_f = static_cast<double>(i) / static_cast<double>(n);
      end_f = static_cast<double>(i + 1) / static_cast<double>(n);
    } else {
      const double t = static_cast<double>(total_ms);
      start_f = std::min(1.0, static_cast<double>(before_ms) / t);
      end_f = std::min(1.0, static_cast<double>(before_ms + req.scenes[i].duration_ms) / t);
    }
    spans.push_back({scenes.start + (scenes.end - scenes.start) * start_f,
                     scenes.start + (scenes.end - scenes.start) * end_f});
    before_ms += req.scenes[i].duration_ms;
  }
  std::optional<std::size_t> made;  // the last scene made so far
  std::optional<double> lead;       // where the scenes before the first made one start
  for (std::size_t i = 0; i < n; ++i) {
    if (frames[i] == 0) {
      if (made) {
        spans[*made].end = spans[i].end;
      } else if (!lead) {
        lead = spans[i].start;
      }
      spans[i].start = spans[i].end;
      continue;
    }
    if (lead) spans[i].start = *lead;
    lead.reset();
    made = i;
  }
  return spans;
}

// The layers' frame spans, as the chunks are cut along them.
std::vector<FrameSpan> LayerSpans(const auto& layers, std::uint64_t total_ms, double fps) {
  std::vector<FrameSpan> spans;
  for (const auto& layer : layers) {
    const std::uint64_t end = std::min(SaturatingAdd(layer.start_ms, layer.duration_ms), total_ms);
    spans.push_back(layer_frame_span(layer.start_ms, end, fps));
  }
  return spans;
}

}  // namespace

StageSpans stage_spans(bool compose_on, bool effects_on) {
  const std::array<double, 5> weights = {1.0, 0.03, compose_on ? 0.6 : 0.0,
                                         effects_on ? 0.02 : 0.0, 0.1};
  double total = 0;
  for (double w : weights) total += w;
  std::array<Span, 5> spans{};
  double at = 0.01;
  for (std::size_t k = 0; k < weights.size(); ++k) {
    spans[k].start = at;
    spans[k].end = at + 0.99 * weights[k] / total;
    at = spans[k].end;
  }
  spans[4].end = 1.0;
  return {spans[0], spans[1], spans[2], spans[3], spans[4]};
}

RenderFacts read_render_facts(const RenderRequest& req) {
  RenderFacts d;
  for (const RenderScene& scene : req.scenes) d.total_ms += scene.duration_ms;
  d.total_s = std::max(static_cast<double>(d.total_ms) / 1000.0, 0.1);
  d.video_ms = video_length_ms(d.total_ms, req.fps);
  const bool any_words = std::any_of(req.scenes.begin(), req.scenes.end(),
                                     [](const RenderScene& s) { return !s.words.empty(); });
  d.captions_on = any_words && req.caption.enabled;
  d.has_music = req.music && !IsBlank(req.music->path) && req.music->volume > 0;
  for (const OverlaySpec& o : req.overlays) {
    if (o.start_ms < d.total_ms && o.duration_ms != 0 && !IsBlank(o.path)) d.overlays.push_back(o);
  }
  for (const AudioClipSpec& a : req.audio_clips) {
    if (a.start_ms < d.total_ms && a.duration_ms != 0 && a.volume > 0 && !IsBlank(a.path)) {
      d.layers.push_back(a);
    }
  }
  for (const GraphicLayerSpec& g : req.graphics) {
    if (g.start_ms < d.total_ms && g.duration_ms != 0) d.graphics.push_back(g);
  }
  d.has_layers = !d.overlays.empty() || !d.graphics.empty();
  if (req.look && req.look->finish && !IsBlank(*req.look->finish)) d.finish = *req.look->finish;
  if (req.sfx && req.sfx->volume > 0 && !req.sfx->cues.empty()) d.effects = &*req.sfx;
  return d;
}

std::string_view unit_kind_name(UnitKind kind) {
  switch (kind) {
    case UnitKind::kSceneRun: return "run";
    case UnitKind::kScene: return "scene";
    case UnitKind::kHandle: return "handle";
    case UnitKind::kJoin: return "join";
    case UnitKind::kStage: return "stage";
    case UnitKind::kLayers: return "layers";
    case UnitKind::kLayerChunk: return "chunk";
    case UnitKind::kLayerJoin: return "layers join";
    case UnitKind::kSound: return "sound";
    case UnitKind::kMux: return "mux";
  }
  return "unit";
}

const PlanUnit* RenderPlan::Find(std::string_view key) const {
  for (const PlanUnit& unit : units) {
    if (unit.key == key) return &unit;
  }
  return nullptr;
}

RenderPlan PlanRender(const RenderRequest& req, const RenderFacts& facts, const PlanInput& in) {
  RenderPlan plan;
  const std::size_t n = req.scenes.size();
  const std::uint32_t fps = std::max<std::uint32_t>(in.settings.fps, 1);
  plan.spans = stage_spans(facts.has_layers || facts.captions_on || facts.finish.has_value(),
                           facts.effects != nullptr);
  plan.frames = scene_frame_plan(req.scenes, fps);
  plan.handles = transition_handle_plan(req.scenes);
  plan.joined.fps = fps;
  std::uint64_t first = 0;
  std::uint64_t start_ms = 0;
  for (std::size_t i = 0; i < n; ++i) {
    plan.phases_us.push_back(frame_phase_us(start_ms, fps));
    start_ms = SaturatingAdd(start_ms, req.scenes[i].duration_ms);
    if (i < in.cut_hard.size() && in.cut_hard[i]) plan.handles[i].on = false;
    // A scene that shows no frame is not made, so nothing blends into it
    // or out of it: the scenes on either side meet with a cut.
    if (plan.frames[i] == 0 || (i > 0 && plan.frames[i - 1] == 0)) plan.handles[i].on = false;
    plan.first_frames.push_back(first);
    first += plan.frames[i];
    plan.segments.push_back(in.dir / segment_file_name(i));
    if (plan.frames[i] > 0) {
      plan.joined.files.push_back(plan.segments.back());
      plan.joined.frames.push_back(plan.frames[i]);
    }
  }
  plan.scene_spans = SceneSpans(req, facts.total_ms, plan.frames, plan.spans.scenes);
  plan.combined = in.dir / "combined.mp4";
  plan.stage = in.dir / "stage.mp4";
  plan.sound = in.dir / "sound.m4a";
  plan.scene_encoder = in.settings.encoder;
  plan.layers_encoder = in.layers_encoder;
  plan.workers =
      in.settings.encoder == Encoder::kCpu && in.layers_encoder == Encoder::kCpu ? kCpuWorkers : 1;

  // The scenes: one after the other with a hardware encoder (each handle
  // made with its scene), else several at once.
  const bool concurrent = plan.workers > 1 && n > 1;
  plan.scenes_bar = concurrent;
  ScenePlanner scenes{req, in, plan, n, std::vector<std::optional<std::size_t>>(n),
                      std::vector<std::optional<std::size_t>>(n), {}};
  if (concurrent && in.runs) scenes.PlanRuns();
  for (std::size_t i = 0; i < n; ++i) {
    if (!scenes.run_of[i] && plan.frames[i] > 0) scenes.PlanScene(i, concurrent);
  }

  // The join, after every segment.
  PlanUnit join;
  join.kind = UnitKind::kJoin;
  join.key = "join";
  join.reads = plan.joined.files;
  join.writes = {plan.combined};
  join.after = scenes.segment_makers;
  join.frames = first;
  join.share = plan.spans.concat;
  plan.units.push_back(std::move(join));
  const std::size_t join_unit = plan.units.size() - 1;

  // The picture: layers composited (in one pass, or in time chunks joined
  // after), or the joined segments copied (they drew the finish and the
  // captions themselves). The layers wait for the join so that the bar's
  // phases come one after another.
  const Span compose = plan.spans.compose;
  const std::string layers_encoder(encoder_id(in.layers_encoder));
  if (facts.has_layers && compose_is_chunked(facts.overlays.size(), facts.graphics.size())) {
    const std::uint64_t total_ms = layers_length_ms(facts.total_ms);
    const std::vector<ComposeChunk> chunks =
        plan_compose_chunks(plan.joined.frames, LayerSpans(facts.overlays, total_ms, fps),
                            LayerSpans(facts.graphics, total_ms, fps), fps);
    const double frames_total = static_cast<double>(std::max<std::uint64_t>(first, 1));
    auto at = [&](std::uint64_t frame) {
      return compose.start +
             (static_cast<double>(frame) / frames_total) * (compose.end - compose.start) * kChunksPart;
    };
    PlanUnit chunk_join;
    chunk_join.kind = UnitKind::kLayerJoin;
    chunk_join.key = fmt::format("layers join {}", layers_encoder);
    chunk_join.count = chunks.size();
    chunk_join.writes = {plan.stage};
    chunk_join.frames = first;
    chunk_join.share = {compose.start + (compose.end - compose.start) * kChunksPart, compose.end};
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      PlanUnit chunk;
      chunk.kind = UnitKind::kLayerChunk;
      chunk.first = k;
      chunk.count = chunks.size();
      chunk.chunk = chunks[k];
      chunk.key = fmt::format("chunk {} {}", k, layers_encoder);
      chunk.reads.assign(plan.joined.files.begin() + static_cast<std::ptrdiff_t>(chunks[k].first),
                         plan.joined.files.begin() + static_cast<std::ptrdiff_t>(chunks[k].end));
      chunk.writes = {in.dir / fmt::format("chunk_{:05}.mp4", k)};
      chunk.after = {join_unit};
      chunk.frames = chunks[k].end_frame - chunks[k].start_frame;
      chunk.encoder = in.layers_encoder;
      chunk.share = {at(chunks[k].start_frame), at(chunks[k].end_frame)};
      chunk_join.reads.push_back(chunk.writes.front());
      chunk_join.after.push_back(plan.units.size());
      plan.units.push_back(std::move(chunk));
    }
    plan.chunks_bar = plan.workers > 1 && chunks.size() > 1;
    plan.units.push_back(std::move(chunk_join));
    // The chunks read the segments themselves; the join stays for the
    // segments folder, which keeps every stage's file.
    plan.kept = {plan.combined};
  } else {
    PlanUnit picture;
    picture.kind = facts.has_layers ? UnitKind::kLayers : UnitKind::kStage;
    picture.key = facts.has_layers ? fmt::format("layers {}", layers_encoder) : std::string("stage");
    picture.reads = {plan.combined};
    picture.writes = {plan.stage};
    picture.after = {join_unit};
    picture.frames = first;
    picture.encoder = in.layers_encoder;
    picture.share = compose;
    plan.units.push_back(std::move(picture));
  }
  plan.picture = plan.units.size() - 1;

  // The sound, beside the picture from the start: nothing it reads is made
  // by the picture.
  PlanUnit sound;
  sound.kind = UnitKind::kSound;
  sound.key = "sound";
  sound.writes = {plan.sound};
  sound.beside = true;
  sound.share = plan.spans.audio;
  plan.units.push_back(std::move(sound));

  PlanUnit mux;
  mux.kind = UnitKind::kMux;
  mux.key = "mux";
  mux.reads = {plan.stage, plan.sound};
  mux.writes = {in.video};
  mux.after = {plan.picture, plan.units.size() - 1};
  mux.frames = first;
  plan.units.push_back(std::move(mux));
  return plan;
}

ProgressStep scene_progress_step(const RenderPlan& plan, std::size_t i, Encoder encoder,
                                 const RenderScene& scene) {
  // A scene's bar moves over at least 0.3 s, however few frames it has.
  const double seconds = std::max(static_cast<double>(scene.duration_ms) / 1000.0, 0.3);
  ProgressStep step("scenes", fmt::format("Rendering scenes · {}", encoder_label(encoder)),
                    plan.scene_spans[i].start, plan.scene_spans[i].end, seconds);
  step.scene = std::make_pair(static_cast<std::uint64_t>(i + 1),
                              static_cast<std::uint64_t>(plan.scene_spans.size()));
  return step;
}

}  // namespace rb
