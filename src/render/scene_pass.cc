#include "render/scene_pass.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "render/scene_run.h"
#include "render/scene_segment.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// Scene i's job without its handles and step.
SceneSegmentJob SceneJob(const ScenePassContext& c, std::size_t i) {
  const RenderRequest& req = *c.req;
  SceneSegmentJob job;
  job.app = c.app;
  job.state = c.state;
  job.settings = c.settings;
  job.scene = &req.scenes[i];
  job.caption = &req.caption;
  job.look = req.look ? &*req.look : nullptr;
  job.caption_font = c.caption_font;
  job.caption_size = c.caption_size;
  job.segment = c.dir / fmt::format("seg_{:03}.mp4", i);
  job.frames = c.frame_plan[i];
  job.finish = c.finish;
  job.first_frame = c.first_frames[i];
  job.niceness = c.niceness;
  return job;
}

std::optional<SegmentHandle> OutgoingHandle(const ScenePassContext& c, std::size_t i) {
  const std::vector<HandlePlan>& plan = *c.plan;
  if (i + 1 >= plan.size() || !plan[i + 1].on) return std::nullopt;
  return SegmentHandle{c.dir / fmt::format("handle_{:03}.mp4", i),
                       plan[i + 1].seconds + 2.0 / c.settings->fps};
}

// Scene i's share of the scenes span.
ProgressStep SceneStep(const ScenePassContext& c, std::size_t i) {
  const std::size_t n = c.req->scenes.size();
  const RenderScene& scene = c.req->scenes[i];
  double start_f, end_f;
  if (c.total_ms == 0) {
    start_f = static_cast<double>(i) / static_cast<double>(n);
    end_f = static_cast<double>(i + 1) / static_cast<double>(n);
  } else {
    const double t = static_cast<double>(c.total_ms);
    start_f = std::min(1.0, static_cast<double>(c.before_ms[i]) / t);
    end_f = std::min(1.0, static_cast<double>(c.before_ms[i] + scene.duration_ms) / t);
  }
  ProgressStep step("scenes", fmt::format("Rendering scenes · {}", encoder_label(c.settings->encoder)),
                    c.span.start + (c.span.end - c.span.start) * start_f,
                    c.span.start + (c.span.end - c.span.start) * end_f,
                    scene_length_seconds(scene));
  step.scene = std::make_pair(static_cast<std::uint64_t>(i + 1), static_cast<std::uint64_t>(n));
  return step;
}

void WarnNoHandle(const RenderScene& scene, const std::string& failure) {
  std::fputs(fmt::format("[render] {}: no handle for the next transition ({}); it cuts hard\n",
                         scene.origin, failure)
                 .c_str(),
             stderr);
}

// Scene `job`'s segment with its outgoing handle; when that run fails and the
// pass is not stopping, the scene is made again without the handle, so the
// next transition cuts hard rather than the render failing.
struct SegmentRun {
  Result<std::uint64_t> frames;
  bool handle_made = false;
};
SegmentRun RenderSegmentOrCutHard(const RenderStages& stages, SceneSegmentJob& job,
                                  const RenderScene& scene, const std::function<bool()>& stopping) {
  SegmentRun run{stages.render_scene_segment(job), job.outgoing.has_value()};
  if (!run.frames && job.outgoing && !stopping()) {
    WarnNoHandle(scene, run.frames.error().message);
    job.outgoing.reset();
    run.handle_made = false;
    run.frames = stages.render_scene_segment(job);
  }
  return run;
}

// The scenes one after the other, each handle made with its scene; a scene
// whose hardware encoder fell back to the CPU starts the pass again.
Result<ScenePassResult> SerialScenePass(const ScenePassContext& c) {
  const std::size_t n = c.req->scenes.size();
  const RenderStages& stages = *c.stages;
  for (;;) {
    const Encoder pass_encoder = c.settings->encoder;
    ScenePassResult result;
    std::optional<fs::path> previous_handle;
    bool restarted = false;
    for (std::size_t i = 0; i < n; ++i) {
      const RenderScene& scene = c.req->scenes[i];
      if (c.state->IsCancelled()) return Fail("cancelled");
      SceneSegmentJob job = SceneJob(c, i);
      job.picture_copy = c.copies->For(i);
      job.outgoing = OutgoingHandle(c, i);
      if (previous_handle && (*c.plan)[i].on) job.incoming = SegmentHandle{*previous_handle, (*c.plan)[i].seconds};
      const ProgressStep step = SceneStep(c, i);
      job.step = &step;

      const SegmentRun run =
          RenderSegmentOrCutHard(stages, job, scene, [&] { return c.state->IsCancelled(); });
      if (!run.frames) return Fail(run.frames.error());
      c.copies->Done(i);
      if (c.settings->encoder != pass_encoder) {
        restarted = true;
        break;
      }
      result.segments.push_back(job.segment);
      result.frames.push_back(c.frame_plan[i]);
      previous_handle = run.handle_made ? std::optional<fs::path>(job.outgoing->path) : std::nullopt;
    }
    if (!restarted) return result;
  }
}


// The scenes several at a time (with the CPU encoder, which never falls
// back). Scenes whose every frame the program draws go in runs, each run one
// ffmpeg over several scenes (scene_run.h); the rest go scene by scene. A
// handle that can be made by a run of its own is, so that the next scene
// waits only for that short run; the others come with their scenes as in the
// serial pass. A failure stops the scenes running beside it, and the
// render's cancel kills every child of the pass at once.
class ConcurrentScenePass {
 public:
  ConcurrentScenePass(const ScenePassContext& c, std::shared_ptr<SceneStepsBar> bar, bool runs,
                      unsigned workers)
      : c_(c), n_(c.req->scenes.size()), scenes_(n_), bar_(std::move(bar)) {
    for (std::size_t i = 0; i < n_; ++i) {
      Scene& scene = scenes_[i];
      scene.job = SceneJob(c, i);
      scene.job.stop = stop_;
      scene.step = SceneStep(c, i);
      scene.outgoing = OutgoingHandle(c, i);
    }
    if (runs) PlanRuns(workers);
    for (std::size_t i = 0; i < n_; ++i) {
      Scene& scene = scenes_[i];
      if (scene.run) {
        // Its frames, and the next scene's blend from it, are drawn by a run.
        scene.outgoing.reset();
        scene.handle_started = scene.segment_started = true;
        continue;
      }
      if (scene.outgoing && c.stages->handle_apart && c.stages->render_scene_handle) {
        // Judged as if the scene blends in, which is the case whenever it can.
        SceneSegmentJob with = scene.job;
        with.outgoing = scene.outgoing;
        if (i > 0 && (*c.plan)[i].on) {
          with.incoming = SegmentHandle{c.dir / fmt::format("handle_{:03}.mp4", i - 1), (*c.plan)[i].seconds};
        }
        scene.apart = c.stages->handle_apart(with);
      }
      scene.handle_started = !scene.apart;  // otherwise it comes with the segment
      scene.handle = scene.outgoing ? HandleState::kPending : HandleState::kNone;
    }
    const auto relay = SceneStepsBar::Relay(bar_);
    for (Scene& scene : scenes_) scene.step.relay = relay;
    for (DrawnRun& run : runs_) {
      run.step = scenes_[run.first].step;
      run.step.seconds = static_cast<double>(RunFrames(run)) / c.settings->fps;
      run.step.relay = SceneStepsBar::RunRelay(bar_, run.first, run.frames);
    }
  }

  // Whether the pass failed in a run of drawn scenes (not by a cancel): the
  // scenes are then made again one by one, each with its own chain.
  bool RunFailed() const { return run_failed_; }

  Result<ScenePassResult> Run(unsigned workers) {
    {
      const CancelCallback link(c_.state->cancel_token(), [stop = stop_] { stop.Cancel(); });
      std::vector<std::thread> threads;
      for (unsigned w = 0; w < workers; ++w) threads.emplace_back([this] { Work(); });
      for (std::thread& t : threads) t.join();
    }
    if (failure_) return Fail(*failure_);
    ScenePassResult result;
    for (std::size_t i = 0; i < n_; ++i) {
      result.segments.push_back(scenes_[i].job.segment);
      result.frames.push_back(c_.frame_plan[i]);
    }
    return result;
  }

 private:
  enum class HandleState { kNone, kPending, kMade, kFailed };
  struct Scene {
    SceneSegmentJob job;
    ProgressStep step;
    std::optional<SegmentHandle> outgoing;
    bool apart = false;           // the handle has a run of its own
    bool handle_started = false;  // that run has begun (or there is none)
    bool segment_started = false;
    bool segment_done = false;
    HandleState handle = HandleState::kNone;
    std::optional<std::size_t> run;  // the run that draws it
    // Whether the next scene, drawn by another run, dissolves from it and
    // that run still reads its picture.
    bool read_by_next = false;
  };
  struct DrawnRun {
    std::size_t first = 0;
    std::vector<std::uint64_t> frames;
    bool started = false;
    ProgressStep step;
  };
  struct Task {
    std::size_t scene;
    bool handle;  // the scene's handle run, else its segment
    std::optional<std::size_t> run;  // a run of drawn scenes instead
  };
  struct Outcome {
    std::optional<std::string> failure;  // ends the pass
    bool handle_made = false;
  };

  // The scenes the program can draw whole go in runs. A scene may blend from
  // a drawn scene (whose tail is drawn too), never from one made by ffmpeg,
  // and one whose next scene is made by ffmpeg with a blend from it is made
  // by ffmpeg too (that scene needs its handle). Consecutive drawn scenes are
  // cut into as many runs of about equal frames as scenes render at once.
  void PlanRuns(unsigned workers) {
    const std::vector<HandlePlan>& plan = *c_.plan;
    std::vector<bool> drawn(n_), ok(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      SceneSegmentJob job = scenes_[i].job;
      if (i > 0 && plan[i].on) job.incoming = SegmentHandle{c_.dir / "handle", plan[i].seconds};
      drawn[i] = c_.stages->drawn_whole(job);
    }
    for (std::size_t i = 0; i < n_; ++i) ok[i] = drawn[i] && (i == 0 || !plan[i].on || drawn[i - 1]);
    for (std::size_t i = n_ - 1; i-- > 0;) {
      if (ok[i] && plan[i + 1].on && !ok[i + 1]) ok[i] = false;
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n_; ++i) total += ok[i] ? c_.frame_plan[i] : 0;
    if (total == 0) return;
    const std::uint64_t share = (total + workers - 1) / std::max(workers, 1u);
    for (std::size_t i = 0; i < n_; ++i) {
      if (!ok[i]) continue;
      if (i == 0 || !ok[i - 1] || RunFrames(runs_.back()) >= share) {
        runs_.push_back(DrawnRun{i, {}, false, {}});
      }
      runs_.back().frames.push_back(c_.frame_plan[i]);
      scenes_[i].run = runs_.size() - 1;
    }
    for (std::size_t i = 0; i + 1 < n_; ++i) {
      scenes_[i].read_by_next =
          plan[i + 1].on && scenes_[i + 1].run && scenes_[i + 1].run != scenes_[i].run;
    }
  }

  static std::uint64_t RunFrames(const DrawnRun& run) {
    std::uint64_t frames = 0;
    for (std::uint64_t f : run.frames) frames += f;
    return frames;
  }

  // The handle scene i blends from, once the previous scene's is settled:
  // that handle, or none.
  std::optional<std::optional<SegmentHandle>> Incoming(std::size_t i) const {
    if (i == 0 || !(*c_.plan)[i].on) return std::optional<SegmentHandle>();
    const Scene& before = scenes_[i - 1];
    if (before.handle == HandleState::kPending) return std::nullopt;
    if (before.handle != HandleState::kMade) return std::optional<SegmentHandle>();
    return std::optional<SegmentHandle>(SegmentHandle{before.outgoing->path, (*c_.plan)[i].seconds});
  }

  // The first task that can start: a run, else by scene a scene's handle
  // before its segment: a handle run can start at once, a segment once the
  // handle it blends from is settled. REQUIRES: mu_ held.
  std::optional<Task> Next() {
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      if (!runs_[r].started) {
        runs_[r].started = true;
        return Task{runs_[r].first, false, r};
      }
    }
    for (std::size_t i = 0; i < n_; ++i) {
      Scene& s = scenes_[i];
      if (!s.handle_started) {
        s.handle_started = true;
        return Task{i, true, std::nullopt};
      }
      if (!s.segment_started && Incoming(i)) {
        s.segment_started = true;
        return Task{i, false, std::nullopt};
      }
    }
    return std::nullopt;
  }

  // The blend a scene's handle run is made for: the planned one, whether or
  // not the previous handle turns out to be there (which changes only the
  // place where the tail turns to yuv420p).
  std::optional<SegmentHandle> PlannedIncoming(std::size_t i) const {
    if (i == 0 || !(*c_.plan)[i].on) return std::nullopt;
    return SegmentHandle{scenes_[i - 1].outgoing->path, (*c_.plan)[i].seconds};
  }

  // REQUIRES: mu_ held.
  void StopWith(std::string failure) {
    if (!failure_) failure_ = std::move(failure);
    stop_.Cancel();
  }

  bool Stopped() const { return c_.state->IsCancelled() || stop_.IsCancelled(); }

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      std::optional<Task> task;
      changed_.wait(lock, [&] {
        if (failure_ || settled_ == n_) return true;
        task = Next();
        return task.has_value();
      });
      if (failure_ || settled_ == n_) return;
      if (c_.state->IsCancelled()) {
        StopWith("cancelled");
        changed_.notify_all();
        return;
      }
      if (task->run) {
        const SceneRunJob job = RunJob(*task->run);
        lock.unlock();
        const Outcome outcome = RunDrawn(job);
        lock.lock();
        FinishRun(*task->run, outcome);
        changed_.notify_all();
        continue;
      }
      Scene& scene = scenes_[task->scene];
      SceneSegmentJob job = scene.job;
      job.incoming = task->handle ? PlannedIncoming(task->scene) : *Incoming(task->scene);
      if (task->handle || !scene.apart) job.outgoing = scene.outgoing;
      const ProgressStep* step = &scene.step;
      lock.unlock();
      const Outcome outcome = RunTask(*task, job, step);
      lock.lock();
      Finish(*task, outcome);
      changed_.notify_all();
    }
  }

  // REQUIRES: mu_ held.
  SceneRunJob RunJob(std::size_t r) {
    const DrawnRun& run = runs_[r];
    const std::vector<HandlePlan>& plan = *c_.plan;
    SceneRunJob job;
    job.app = c_.app;
    job.state = c_.state;
    job.settings = c_.settings;
    job.first = run.first;
    for (std::size_t k = 0; k < run.frames.size(); ++k) {
      const std::size_t i = run.first + k;
      job.scenes.push_back(&c_.req->scenes[i]);
      job.segments.push_back(scenes_[i].job.segment);
      job.frames.push_back(c_.frame_plan[i]);
      job.blends.push_back(i > 0 && plan[i].on ? plan[i].seconds : 0.0);
    }
    if (run.first > 0 && plan[run.first].on) {
      job.before = &c_.req->scenes[run.first - 1];
      job.before_frames = c_.frame_plan[run.first - 1];
    }
    job.finish = c_.finish;
    job.first_frame = c_.first_frames[run.first];
    job.picture = [this](std::size_t k) {
      SceneSegmentJob scene = SceneJob(c_, k);
      scene.stop = stop_;
      scene.picture_copy = c_.copies->For(k);
      return load_camera_picture(scene);
    };
    // A run's own scenes settle when it ends; the scene before it as soon
    // as its dissolve is drawn.
    job.release = [this, r](std::size_t k) {
      std::lock_guard lock(mu_);
      if (scenes_[k].run == r) return;
      scenes_[k].read_by_next = false;
      Settle();
      changed_.notify_all();
    };
    job.step = &run.step;
    job.stop = stop_;
    job.niceness = c_.niceness;
    return job;
  }

  Outcome RunDrawn(const SceneRunJob& job) {
    try {
      const Result<void> made = c_.stages->render_scene_run(job);
      if (made) return {std::nullopt, false};
      if (c_.state->IsCancelled()) return {std::string("cancelled"), false};
      if (!Stopped()) run_failed_ = true;
      return {made.error().message, false};
    } catch (const std::exception& e) {
      run_failed_ = true;
      return {std::string(e.what()), false};
    }
  }

  // REQUIRES: mu_ held.
  void FinishRun(std::size_t r, const Outcome& outcome) {
    if (outcome.failure) {
      StopWith(c_.state->IsCancelled() ? std::string("cancelled") : *outcome.failure);
      return;
    }
    const DrawnRun& run = runs_[r];
    for (std::size_t k = 0; k < run.frames.size(); ++k) scenes_[run.first + k].segment_done = true;
    bar_->ReportRun(run.step, run.first, run.frames, 1.0);
    Settle();
  }

  Outcome RunTask(const Task& task, SceneSegmentJob& job, const ProgressStep* step) {
    const RenderScene& spec = c_.req->scenes[task.scene];
    try {
      job.picture_copy = c_.copies->For(task.scene);
      if (task.handle) {
        const Result<void> made = c_.stages->render_scene_handle(job);
        if (made) return {std::nullopt, true};
        if (c_.state->IsCancelled()) return {std::string("cancelled"), false};
        if (!Stopped()) WarnNoHandle(spec, made.error().message);
        return {std::nullopt, false};
      }
      job.step = step;
      const SegmentRun run = RenderSegmentOrCutHard(*c_.stages, job, spec, [this] { return Stopped(); });
      if (!run.frames) return {run.frames.error().message, false};
      return {std::nullopt, run.handle_made};
    } catch (const std::exception& e) {
      return {std::string(e.what()), false};
    }
  }

  // REQUIRES: mu_ held.
  void Finish(const Task& task, const Outcome& outcome) {
    if (outcome.failure) {
      StopWith(c_.state->IsCancelled() ? std::string("cancelled") : *outcome.failure);
      return;
    }
    Scene& scene = scenes_[task.scene];
    if (!task.handle) scene.segment_done = true;
    if ((task.handle || !scene.apart) && scene.outgoing) {
      scene.handle = outcome.handle_made ? HandleState::kMade : HandleState::kFailed;
    }
    Settle();
  }

  // Copies of the scenes before every one still running, or still read by a
  // run, are no longer read. REQUIRES: mu_ held.
  void Settle() {
    while (settled_ < n_) {
      const Scene& s = scenes_[settled_];
      if (!s.segment_done || s.read_by_next || s.handle == HandleState::kPending) break;
      c_.copies->Done(settled_);
      ++settled_;
    }
  }

  const ScenePassContext& c_;
  std::size_t n_;
  CancelToken stop_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Scene> scenes_;           // guarded by mu_
  std::vector<DrawnRun> runs_;               // guarded by mu_
  std::optional<std::string> failure_;  // guarded by mu_
  std::size_t settled_ = 0;             // guarded by mu_
  std::atomic<bool> run_failed_{false};
  std::shared_ptr<SceneStepsBar> bar_;
};

}  // namespace

Result<ScenePassResult> run_scene_pass(ScenePassContext c) {
  const std::size_t n = c.req->scenes.size();
  c.frame_plan = scene_frame_plan(c.req->scenes, c.settings->fps);
  std::uint64_t first = 0, before = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c.first_frames.push_back(first);
    c.before_ms.push_back(before);
    first += c.frame_plan[i];
    before += c.req->scenes[i].duration_ms;
  }
  // Hardware encoders keep one scene at a time: their fallback starts the
  // pass again, and a GPU takes few sessions at once.
  const unsigned workers = c.settings->encoder == Encoder::kCpu ? c.stages->scene_workers : 1;
  if (workers <= 1 || n <= 1) return SerialScenePass(c);
  c.copies->SetAhead(workers);
  std::vector<double> shares;
  for (std::size_t i = 0; i < n; ++i) {
    const ProgressStep step = SceneStep(c, i);
    shares.push_back(step.end - step.start);
  }
  auto bar = std::make_shared<SceneStepsBar>(*c.app, c.span.start, std::move(shares));
  const bool runs = c.stages->drawn_whole && c.stages->render_scene_run;
  {
    ConcurrentScenePass pass(c, bar, runs, workers);
    Result<ScenePassResult> result = pass.Run(workers);
    if (result || !pass.RunFailed() || c.state->IsCancelled()) return result;
  }
  // A run could not draw a scene: every scene is made by ffmpeg, which reads
  // the pictures itself and says why when it cannot.
  ConcurrentScenePass pass(c, bar, false, workers);
  return pass.Run(workers);
}

}  // namespace rb
