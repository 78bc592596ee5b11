#include "render/plan_executor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"
#include "core/number_text.h"
#include "render/captions_ass.h"
#include "render/layer_compositor.h"
#include "render/render_output.h"
#include "render/scene_segment.h"
#include "render/sound.h"
#include "render/soundtrack.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

using Relay = std::shared_ptr<const std::function<void(const ProgressStep&, double)>>;

// Events sent while the picture still renders, held back and sent in their
// order once it is done, so that the page sees the stages one after another.
class HeldEvents : public EventSink {
 public:
  explicit HeldEvents(EventSink* target) : target_(target) {}

  void Emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    if (released_) {
      if (target_ != nullptr) target_->Emit(event, payload);
      return;
    }
    held_.emplace_back(std::string(event), payload);
  }

  // Sends what was held and every event after it as it comes.
  void Release() {
    std::lock_guard lock(mu_);
    if (target_ != nullptr) {
      for (const auto& [event, payload] : held_) target_->Emit(event, payload);
    }
    held_.clear();
    released_ = true;
  }

 private:
  std::mutex mu_;
  EventSink* target_;
  std::vector<std::pair<std::string, Json>> held_;  // guarded by mu_
  bool released_ = false;                           // guarded by mu_
};

// The render's progress as the page sees it: one bar that never goes back.
// A step made again (on the CPU after its hardware encoder failed, or a
// remake of the sound) reports from its start once more; the bar holds where
// it was, with the step's own message and detail, until the remake passes it.
class ForwardBar : public EventSink {
 public:
  explicit ForwardBar(EventSink* target) : target_(target) {}

  void Emit(std::string_view event, const Json& payload) override {
    if (target_ == nullptr) return;
    if (event != "render://progress" || !payload.contains("value") || !payload["value"].is_number()) {
      target_->Emit(event, payload);
      return;
    }
    std::lock_guard lock(mu_);
    const double value = payload["value"].get<double>();
    if (value >= last_) {
      last_ = value;
      target_->Emit(event, payload);
      return;
    }
    Json held = payload;
    held["value"] = last_;
    target_->Emit(event, held);
  }

 private:
  std::mutex mu_;
  EventSink* target_;
  double last_ = 0;  // guarded by mu_
};

void WarnNoHandle(const RenderScene& scene, const std::string& failure) {
  std::fputs(fmt::format("[render] {}: no handle for the next transition ({}); it cuts hard\n",
                         scene.origin, failure)
                 .c_str(),
             stderr);
}

// How a unit ended, as it tells the executor, which alone decides what
// follows (goes on, plans again, or fails the render).
struct Outcome {
  enum class What {
    kMade,          // made as planned
    kFellBack,      // made, on the CPU, after its hardware encoder failed
    kFailed,        // failed: `failure` is its text
    kHandleFailed,  // the transition handle it makes could not be made (`failure`)
    kRunFailed,     // a run of drawn scenes could not be made (`failure`)
    kStopped,       // stopped by the executor (it left the plan, or another unit failed)
  };
  What what = What::kMade;
  std::string failure;
  static Outcome Made() { return {}; }
  static Outcome Of(What what, std::string text = {}) { return {what, std::move(text)}; }
  static Outcome Failed(std::string text) { return {What::kFailed, std::move(text)}; }
  static Outcome Stopped() { return {What::kStopped, {}}; }
};

using PlanPtr = std::shared_ptr<const RenderPlan>;

// What a unit reads of the run while it works: the plan it was started
// under (a new plan may come meanwhile), its bar, and its own copy of the
// encode settings, which its stage may switch to the CPU (the unit then
// tells it; the render's settings are the executor's).
struct UnitView {
  PlanPtr plan;
  std::shared_ptr<SceneStepsBar> bar;  // the scenes' or the chunks', when they share one
  CancelToken stop;
  Encoder encoder = Encoder::kCpu;  // the render's encoder as the unit starts
  EncodeSettings settings;          // the unit's own, from the render's as it starts
  // Made on the CPU after its hardware encoder failed.
  bool FellBack() const { return settings.encoder != encoder; }
};

class Executor {
 public:
  Executor(const RenderRun& run, RenderPlan plan, const std::function<RenderPlan(const Replan&)>& replan)
      : run_(run),
        plan_(std::make_shared<const RenderPlan>(std::move(plan))),
        replan_(replan),
        bar_(run.app->events),
        held_(&bar_),
        app_(*run.app),
        sound_app_(*run.app),
        settings_(*run.settings),
        link_(run.state->cancel_token(), [stop = stop_] { stop.Cancel(); }) {
    app_.events = &bar_;
    sound_app_.events = &held_;
  }
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Every unit still running is stopped and joined, whatever way the run ends.
  ~Executor() {
    stop_.Cancel();
    threads_.clear();
  }

  Result<void> Run() {
    std::unique_lock lock(mu_);
    Adopt();
    for (;;) {
      if (!failure_) StartReady();
      if (failure_) break;
      if (AllMade()) return Ok();
      TakeOutcomes(lock);
    }
    // The rest are stopped and waited for: their failures follow from it.
    stop_.Cancel();
    while (!running_.empty()) TakeOutcomes(lock);
    if (run_.state->IsCancelled()) return Fail("cancelled");
    return Fail(*failure_);
  }

 private:
  struct Running {
    CancelToken stop;
    bool beside = false;
    bool dropped = false;  // no longer in the plan: its end is not looked at
  };

  // --- Scheduling (REQUIRES: mu_ held) ------------------------------------------------

  void TakeOutcomes(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return !outcomes_.empty(); });
    while (!outcomes_.empty()) {
      auto [key, outcome] = std::move(outcomes_.front());
      outcomes_.pop_front();
      Take(key, std::move(outcome));
    }
  }

  bool AllMade() const {
    return std::all_of(plan_->units.begin(), plan_->units.end(),
                       [&](const PlanUnit& u) { return made_.contains(u.key); });
  }

  // What a plan brings: running units no longer in it are stopped (made
  // ones stay made); the bars and copies follow it.
  void Adopt() {
    for (auto& [key, running] : running_) {
      if (!running.dropped && plan_->Find(key) == nullptr) {
        running.dropped = true;
        running.stop.Cancel();
      }
    }
    if (plan_->scenes_bar) {
      // One bar per encoder: the scenes made again after a fallback to the
      // CPU start their bar again.
      std::shared_ptr<SceneStepsBar>& bar = scene_bars_[plan_->scene_encoder];
      if (!bar) {
        std::vector<double> shares;
        std::vector<bool> not_made;
        for (std::size_t i = 0; i < plan_->scene_spans.size(); ++i) {
          shares.push_back(plan_->scene_spans[i].end - plan_->scene_spans[i].start);
          not_made.push_back(plan_->frames[i] == 0);
        }
        bar = std::make_shared<SceneStepsBar>(app_, plan_->spans.scenes.start, std::move(shares), not_made);
      }
      run_.copies->SetAhead(plan_->workers);
    }
    if (plan_->chunks_bar) {
      std::shared_ptr<SceneStepsBar>& bar = chunk_bars_[plan_->layers_encoder];
      if (!bar) {
        std::vector<double> shares;
        for (const PlanUnit& unit : plan_->units) {
          if (unit.kind == UnitKind::kLayerChunk) shares.push_back(unit.share.end - unit.share.start);
        }
        bar = std::make_shared<SceneStepsBar>(app_, plan_->spans.compose.start, std::move(shares));
      }
    }
  }

  std::size_t PictureRunning() const {
    return static_cast<std::size_t>(std::count_if(running_.begin(), running_.end(), [](const auto& r) {
      return !r.second.beside && !r.second.dropped;
    }));
  }

  void StartReady() {
    const PlanPtr plan = plan_;
    for (const PlanUnit& unit : plan->units) {
      if (made_.contains(unit.key) || running_.contains(unit.key)) continue;
      const bool ready = std::all_of(unit.after.begin(), unit.after.end(), [&](std::size_t a) {
        return made_.contains(plan->units[a].key);
      });
      if (!ready) continue;
      if (!unit.beside && PictureRunning() >= plan->workers) continue;
      // Every unit looks at the render's cancel before it starts.
      if (run_.state->IsCancelled()) {
        failure_ = "cancelled";
        return;
      }
      Start(unit);
      if (failure_) return;
    }
  }

  void Start(const PlanUnit& unit) {
    UnitView view;
    view.plan = plan_;
    view.encoder = settings_.encoder;
    view.settings = settings_;
    if (unit.kind == UnitKind::kScene || unit.kind == UnitKind::kSceneRun) {
      if (plan_->scenes_bar) view.bar = scene_bars_[plan_->scene_encoder];
    } else if (unit.kind == UnitKind::kLayerChunk) {
      if (plan_->chunks_bar) view.bar = chunk_bars_[plan_->layers_encoder];
    }
    Running& running = running_[unit.key];
    running.stop = view.stop;
    running.beside = unit.beside;
    auto link = std::make_shared<CancelCallback>(stop_, [stop = view.stop] { stop.Cancel(); });
    if (unit.kind == UnitKind::kSound) sound_file_.emplace(plan_->sound);
    if (unit.kind == UnitKind::kLayers || unit.kind == UnitKind::kLayerChunk) PrepareLayers();
    try {
      threads_[unit.key] = std::jthread([this, unit, view, link]() mutable {
        Outcome outcome = Outcome::Failed("cancelled");
        try {
          outcome = Work(unit, view);
        } catch (const std::exception& e) {
          outcome = Fault(unit, view, e.what());
        } catch (...) {
          outcome = Fault(unit, view, "task panicked");
        }
        link.reset();
        std::lock_guard guard(mu_);
        outcomes_.emplace_back(unit.key, std::move(outcome));
        changed_.notify_all();
      });
    } catch (const std::exception& e) {
      running_.erase(unit.key);
      failure_ = fmt::format("could not start the render's work: {}", e.what());
    }
  }

  void Take(const std::string& key, Outcome outcome) {
    const auto it = running_.find(key);
    const bool dropped = it == running_.end() || it->second.dropped;
    if (it != running_.end()) running_.erase(it);
    // Its thread has nothing left to do but end: a long render does not
    // keep a stack for every unit it ran.
    if (const auto thread = threads_.find(key); thread != threads_.end()) {
      thread->second.join();
      threads_.erase(thread);
    }
    const PlanUnit* unit = plan_->Find(key);
    if (dropped || unit == nullptr || failure_) return;
    switch (outcome.what) {
      case Outcome::What::kStopped:
        failure_ = "cancelled";
        return;
      case Outcome::What::kFailed:
        // Whichever side failed (the sound too, before the picture is done):
        // the render ends with it, and the rest is stopped.
        failure_ = std::move(outcome.failure);
        return;
      case Outcome::What::kHandleFailed:
        // The next transition cuts hard rather than the render failing; the
        // new plan makes this scene again without the handle.
        WarnNoHandle(run_.req->scenes[unit->first], outcome.failure);
        Again(Replan{Replan::Reason::kCutHard, unit->kind, unit->first + 1});
        return;
      case Outcome::What::kRunFailed:
        // Its scenes go to ffmpeg, which reads the pictures itself and says
        // why when it cannot.
        Again(Replan{Replan::Reason::kRunFailed, unit->kind, unit->first});
        return;
      case Outcome::What::kFellBack:
        // The rest of the render encodes on the CPU. The pieces joined by
        // copy must all come from one encoder: the scenes (or the chunks)
        // are made again.
        settings_.encoder = Encoder::kCpu;
        if (unit->kind == UnitKind::kScene || unit->kind == UnitKind::kLayerChunk) {
          made_.insert(key);
          Again(Replan{Replan::Reason::kEncoderFellBack, unit->kind, unit->first});
          return;
        }
        break;
      case Outcome::What::kMade:
        break;
    }
    made_.insert(key);
    if (unit->kind == UnitKind::kLayerChunk) LayerChunksDone();
    if (plan_->units[plan_->picture].key == key) {
      overlay_copies_.reset();
      held_.Release();
    }
    Settle();
  }

  void Again(const Replan& replan) {
    plan_ = std::make_shared<const RenderPlan>(replan_(replan));
    Adopt();
    Settle();
  }

  // Copies of the scenes before every one still to be read are no longer
  // read (a copy may serve a later scene of the same picture, so they go in
  // scene order).
  void Settle() {
    std::set<std::size_t> read;
    for (const PlanUnit& unit : plan_->units) {
      if (made_.contains(unit.key)) continue;
      for (std::size_t k : unit.pictures) {
        if (!released_.contains({unit.key, k})) read.insert(k);
      }
    }
    while (settled_ < plan_->frames.size() && !read.contains(settled_)) run_.copies->Done(settled_++);
  }

  // The overlay copies no chunk still to be drawn shows go, chunk by chunk
  // in order.
  void LayerChunksDone() {
    if (!overlay_copies_) return;
    const double fps = std::max<double>(settings_.fps, 1.0);
    for (bool more = true; more;) {
      more = false;
      for (const PlanUnit& unit : plan_->units) {
        if (unit.kind != UnitKind::kLayerChunk || unit.first != chunks_settled_ || !made_.contains(unit.key)) {
          continue;
        }
        overlay_copies_->Done(SaturatingCast<std::uint64_t>(
            std::floor(static_cast<double>(unit.chunk.end_frame) / fps * 1000.0)));
        ++chunks_settled_;
        more = true;
      }
    }
  }

  // The layers stage's job, shared by its units.
  void PrepareLayers() {
    if (compose_) return;
    const RenderFacts& d = *run_.facts;
    overlay_copies_ = std::make_unique<OverlayCopies>(d.overlays, run_.req->width, layers_length_ms(d.total_ms),
                                                      plan_->combined.parent_path());
    layers_step_ = ProgressStep("layers",
                                run_.caption_script ? "Compositing layers & captions…" : "Compositing layers…",
                                plan_->spans.compose.start, plan_->spans.compose.end, d.total_s);
    auto job = std::make_unique<ComposeJob>();
    job->app = &app_;
    job->state = run_.state;
    job->settings = nullptr;  // each unit lends its own
    job->combined = plan_->combined;
    job->segments = plan_->joined.files;
    job->frame_counts = plan_->joined.frames;
    job->segments_dir = plan_->combined.parent_path();
    job->overlays = d.overlays;
    job->graphics = d.graphics;
    job->caption_font = run_.caption_font;
    job->caption = &run_.req->caption;
    job->stage = plan_->stage;
    job->step = &layers_step_;
    job->caption_size = run_.caption_size;
    job->finish = d.finish;
    job->caption_script = run_.caption_script;
    job->caption_filter = run_.caption_filter;
    job->total_ms = d.total_ms;
    job->width = run_.req->width;
    job->height = run_.req->height;
    job->copies = overlay_copies_.get();
    compose_ = std::move(job);
  }

  // --- Units (on their own threads; they read the run, their view, and
  // what Start prepared) ----------------------------------------------------------------

  // A unit's failure: "cancelled" when the render is, its own stop when it
  // was stopped, else its text.
  Outcome Failure(const UnitView& view, const std::string& text) const {
    if (run_.state->IsCancelled()) return Outcome::Failed("cancelled");
    if (view.stop.IsCancelled()) return Outcome::Stopped();
    return Outcome::Failed(text);
  }

  // A failure of `kind` (a handle, a run) when the unit failed of itself.
  Outcome FailureOf(Outcome::What kind, const UnitView& view, const std::string& text) const {
    Outcome failure = Failure(view, text);
    if (failure.what == Outcome::What::kFailed) failure.what = kind;
    return failure;
  }

  // Made, or made on the CPU after its hardware encoder failed.
  static Outcome MadeBy(const UnitView& view) {
    return view.FellBack() ? Outcome::Of(Outcome::What::kFellBack) : Outcome::Made();
  }

  // An exception in a unit: a run of drawn scenes failed (its scenes go to
  // ffmpeg), anything else fails the render.
  Outcome Fault(const PlanUnit& unit, const UnitView& view, const std::string& text) const {
    if (unit.kind == UnitKind::kSceneRun) return FailureOf(Outcome::What::kRunFailed, view, text);
    return Failure(view, text);
  }

  Outcome Work(const PlanUnit& unit, UnitView& view) {
    switch (unit.kind) {
      case UnitKind::kSceneRun: return SceneRunUnit(unit, view);
      case UnitKind::kScene: return SceneUnit(unit, view);
      case UnitKind::kHandle: return HandleUnit(unit, view);
      case UnitKind::kJoin: return JoinUnit(view);
      case UnitKind::kStage: return StageUnit(view);
      case UnitKind::kLayers: return LayersUnit(view);
      case UnitKind::kLayerChunk: return ChunkUnit(unit, view);
      case UnitKind::kLayerJoin: return LayerJoinUnit(unit, view);
      case UnitKind::kSound: return SoundUnit(view);
      case UnitKind::kMux: return MuxUnit(view);
    }
    return Outcome::Failed("unknown unit");
  }

  // Scene i's job, with its picture's copy (made now unless made ahead),
  // encoding with the unit's own settings.
  SceneSegmentJob SceneJob(UnitView& view, std::size_t i) const {
    const RenderRequest& req = *run_.req;
    const RenderPlan& plan = *view.plan;
    SceneSegmentJob job;
    job.app = &app_;
    job.state = run_.state;
    job.settings = &view.settings;
    job.scene = &req.scenes[i];
    job.index = i;
    job.caption = &req.caption;
    job.look = req.look ? &*req.look : nullptr;
    job.caption_font = run_.caption_font;
    job.caption_size = run_.caption_size;
    job.segment = plan.segments[i];
    job.frames = plan.frames[i];
    job.phase_us = plan.phases_us[i];
    job.finish = run_.segments_finish;
    job.first_frame = plan.first_frames[i];
    job.niceness = run_.scene_niceness;
    job.stop = view.stop;
    job.picture_copy = run_.copies->For(i);
    return job;
  }

  // The layers stage's job, encoding with the unit's own settings.
  ComposeJob LayersJob(UnitView& view) const {
    ComposeJob job = *compose_;
    job.settings = &view.settings;
    return job;
  }

  Outcome SceneUnit(const PlanUnit& unit, UnitView& view) {
    const std::size_t i = unit.first;
    SceneSegmentJob job = SceneJob(view, i);
    job.incoming = unit.incoming;
    job.outgoing = unit.outgoing;
    ProgressStep step = scene_progress_step(*view.plan, i, view.encoder, run_.req->scenes[i]);
    if (view.bar) step.relay = SceneStepsBar::Relay(view.bar);
    job.step = &step;
    const Result<std::uint64_t> made = run_.stages->render_scene_segment(job);
    if (made) return MadeBy(view);
    // Made again without its handle, the next transition cutting hard.
    if (unit.outgoing) return FailureOf(Outcome::What::kHandleFailed, view, made.error().message);
    return Failure(view, made.error().message);
  }

  Outcome HandleUnit(const PlanUnit& unit, UnitView& view) {
    SceneSegmentJob job = SceneJob(view, unit.first);
    job.incoming = unit.incoming;
    job.outgoing = unit.outgoing;
    const Result<void> made = run_.stages->render_scene_handle(job);
    if (made) return Outcome::Made();
    return FailureOf(Outcome::What::kHandleFailed, view, made.error().message);
  }

  Outcome SceneRunUnit(const PlanUnit& unit, UnitView& view) {
    const RenderRequest& req = *run_.req;
    const RenderPlan& plan = *view.plan;
    SceneRunJob job;
    job.app = &app_;
    job.state = run_.state;
    job.settings = &view.settings;
    job.first = unit.first;
    for (std::size_t k = 0; k < unit.count; ++k) {
      const std::size_t i = unit.first + k;
      job.scenes.push_back(&req.scenes[i]);
      job.segments.push_back(plan.segments[i]);
      job.frames.push_back(plan.frames[i]);
      job.phases_us.push_back(plan.phases_us[i]);
    }
    job.blends = unit.blends;
    if (unit.before) {
      job.before = &req.scenes[unit.first - 1];
      job.before_frames = plan.frames[unit.first - 1];
      job.before_phase_us = plan.phases_us[unit.first - 1];
    }
    job.finish = run_.segments_finish;
    job.first_frame = plan.first_frames[unit.first];
    job.picture = [this, &view](std::size_t k) { return load_camera_picture(SceneJob(view, k)); };
    // The run's own scenes are settled when it ends; the scene before it as
    // soon as its dissolve is drawn.
    job.release = [this, &unit](std::size_t k) {
      if (k >= unit.first && k < unit.first + unit.count) return;
      std::lock_guard lock(mu_);
      released_.insert({unit.key, k});
      Settle();
    };
    ProgressStep step = scene_progress_step(plan, unit.first, Encoder::kCpu, req.scenes[unit.first]);
    step.seconds = static_cast<double>(unit.frames) / std::max<double>(view.settings.fps, 1.0);
    if (view.bar) step.relay = SceneStepsBar::RunRelay(view.bar, unit.first, job.frames);
    job.step = &step;
    job.stop = view.stop;
    job.niceness = run_.scene_niceness;
    const Result<void> made = run_.stages->render_scene_run(job);
    if (made) {
      if (view.bar) view.bar->ReportRun(step, unit.first, job.frames, 1.0);
      return Outcome::Made();
    }
    return Fault(unit, view, made.error().message);
  }

  Outcome JoinUnit(const UnitView& view) {
    const RenderPlan& plan = *view.plan;
    const ProgressStep join("concat", "Joining scenes…", plan.spans.concat.start, plan.spans.concat.end,
                            run_.facts->total_s);
    const Result<void> joined = run_.stages->concat_segments(app_, *run_.state, plan.joined, plan.combined, join);
    return joined ? Outcome::Made() : Failure(view, joined.error().message);
  }

  Outcome StageUnit(const UnitView& view) {
    const RenderPlan& plan = *view.plan;
    auto copy = [&]() -> Outcome {
      std::error_code ec;
      fs::copy_file(plan.combined, plan.stage, fs::copy_options::overwrite_existing, ec);
      if (ec) return Failure(view, fmt::format("failed to write output: {}", OsErrorText(ec)));
      return Outcome::Made();
    };
    if (!run_.segments_finish) return copy();
    // The segments drew the finish and the captions: the phase is reported
    // done now that they are joined.
    const ProgressStep step("captions", run_.caption_script ? "Burning captions…" : "Finishing the picture…",
                            plan.spans.compose.start, plan.spans.compose.end, run_.facts->total_s);
    emit_step_progress(step, app_, 0, 0);
    Outcome copied = copy();
    if (copied.what == Outcome::What::kMade) emit_step_progress(step, app_, 1, step.seconds);
    return copied;
  }

  Outcome LayersUnit(UnitView& view) {
    const Result<void> composed = run_.stages->compose_layers(LayersJob(view));
    return composed ? MadeBy(view) : Failure(view, composed.error().message);
  }

  Outcome ChunkUnit(const PlanUnit& unit, UnitView& view) {
    ProgressStep step(layers_step_.phase, layers_step_.message, unit.share.start, unit.share.end,
                      std::max(static_cast<double>(unit.frames) / std::max<double>(view.settings.fps, 1.0), 0.05));
    step.scene = std::make_pair(static_cast<std::uint64_t>(unit.first + 1), static_cast<std::uint64_t>(unit.count));
    if (view.bar) step.relay = SceneStepsBar::Relay(view.bar);
    const ComposeJob compose = LayersJob(view);
    LayerChunkJob job;
    job.compose = &compose;
    job.chunk = unit.chunk;
    job.index = unit.first;
    job.count = unit.count;
    job.step = &step;
    job.stop = view.stop;
    job.copy_threads = overlay_copy_threads(view.bar ? view.plan->workers : 1);
    const Result<fs::path> drawn = run_.stages->compose_layer_chunk(job);
    return drawn ? MadeBy(view) : Failure(view, drawn.error().message);
  }

  Outcome LayerJoinUnit(const PlanUnit& unit, const UnitView& view) {
    const ProgressStep join(layers_step_.phase, "Joining the composited video…", unit.share.start,
                            unit.share.end, run_.facts->total_s);
    JoinList chunks{unit.reads, {}, view.settings.fps};
    for (const PlanUnit& chunk : view.plan->units) {
      if (chunk.kind == UnitKind::kLayerChunk) chunks.frames.push_back(chunk.frames);
    }
    const Result<void> joined = run_.stages->concat_segments(app_, *run_.state, chunks, view.plan->stage, join);
    return joined ? Outcome::Made() : Failure(view, joined.error().message);
  }

  Outcome SoundUnit(const UnitView& view) {
    const RenderPlan& plan = *view.plan;
    RenderSoundJob job;
    job.app = &sound_app_;
    job.state = run_.state;
    job.req = run_.req;
    job.facts = run_.facts;
    job.spans = plan.spans;
    job.dir = plan.sound.parent_path();
    job.output = plan.sound;
    job.stop = view.stop;
    const Result<void> made = make_render_sound(job, *run_.stages);
    return made ? Outcome::Made() : Failure(view, made.error().message);
  }

  Outcome MuxUnit(const UnitView& view) {
    const RenderPlan& plan = *view.plan;
    const fs::path out(run_.req->out_path);
    Result<TempFileGuard> output = CreateOutputTemp(out);
    if (!output) return Failure(view, output.error().message);
    StepRun mux;
    mux.app = &app_;
    mux.state = run_.state;
    mux.encoder = Encoder::kCpu;
    mux.stop = view.stop;
    mux.args = sound_mux_args(plan.stage, plan.sound, run_.facts->video_ms, output->path());
    if (const Result<std::uint64_t> muxed = run_.stages->run_step(mux); !muxed) {
      return Failure(view, muxed.error().message);
    }
    // A cancel that came while the mux ran, or comes now, leaves the earlier
    // video at the output as it was.
    const Result<void> landed = run_.state->FinishUnlessCancelled([&] { return LandOutputTemp(*output, out); });
    if (!landed) return Failure(view, landed.error().message);
    return Outcome::Made();
  }

  const RenderRun& run_;
  PlanPtr plan_;  // guarded by mu_; a unit reads the one it started under
  const std::function<RenderPlan(const Replan&)>& replan_;
  ForwardBar bar_;        // every event of the run goes out through it
  HeldEvents held_;       // the sound's, until the picture is done
  AppContext app_;        // the picture's units send to bar_
  AppContext sound_app_;  // the sound sends to held_
  // The render's encode settings: a unit that fell back to the CPU switches
  // them for the units started after it.
  EncodeSettings settings_;  // guarded by mu_
  CancelToken stop_;      // stops every unit
  CancelCallback link_;   // the render's cancel reaches stop_

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Running> running_;                  // guarded by mu_
  std::set<std::string> made_;                              // guarded by mu_
  std::deque<std::pair<std::string, Outcome>> outcomes_;    // guarded by mu_
  std::set<std::pair<std::string, std::size_t>> released_;  // guarded by mu_
  std::size_t settled_ = 0;                                 // guarded by mu_
  std::optional<std::string> failure_;                      // guarded by mu_
  std::map<Encoder, std::shared_ptr<SceneStepsBar>> scene_bars_;  // guarded by mu_
  std::map<Encoder, std::shared_ptr<SceneStepsBar>> chunk_bars_;  // guarded by mu_
  std::size_t chunks_settled_ = 0;                          // guarded by mu_
  // Made once, before the first layers unit starts; read by the layers units.
  ProgressStep layers_step_;
  std::unique_ptr<OverlayCopies> overlay_copies_;
  std::unique_ptr<ComposeJob> compose_;
  // The sound lives on only in the video: removed with the run, whatever way
  // it ends.
  std::optional<TempFileGuard> sound_file_;
  // Last: joined first when the executor goes, while everything above lives.
  std::map<std::string, std::jthread> threads_;  // guarded by mu_; by unit key
};

}  // namespace

Result<void> run_render_plan(const RenderRun& run, RenderPlan plan,
                             const std::function<RenderPlan(const Replan&)>& replan) {
  Executor executor(run, std::move(plan), replan);
  return executor.Run();
}

}  // namespace rb
