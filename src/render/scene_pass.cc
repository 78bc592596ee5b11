#include "render/scene_pass.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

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
                    std::max(static_cast<double>(scene.duration_ms) / 1000.0, 0.3));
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

// The scenes' steps report into one bar: the sum of every scene's share of
// the span times its done fraction, sent only when it grows, with the detail
// counting the scenes done.
class ScenesBar {
 public:
  ScenesBar(const AppContext& app, double start, std::vector<double> shares)
      : app_(app), start_(start), shares_(std::move(shares)), done_(shares_.size(), 0) {}

  void Report(const ProgressStep& step, double fraction) {
    std::lock_guard lock(mu_);
    const std::size_t i = static_cast<std::size_t>(step.scene->first - 1);
    if (i >= done_.size()) return;
    done_[i] = std::max(done_[i], fraction);
    double value = start_;
    std::size_t finished = 0;
    for (std::size_t k = 0; k < done_.size(); ++k) {
      value += shares_[k] * done_[k];
      finished += done_[k] >= 1 ? 1 : 0;
    }
    if (sent_ && value <= last_) return;
    sent_ = true;
    last_ = value;
    emit_render_progress(
        app_, step.phase, step.message,
        fmt::format("Scene {} of {}", std::min(finished + 1, done_.size()), done_.size()), value);
  }

 private:
  std::mutex mu_;
  const AppContext& app_;
  double start_;
  std::vector<double> shares_;
  std::vector<double> done_;  // guarded by mu_
  bool sent_ = false;         // guarded by mu_
  double last_ = 0;           // guarded by mu_
};

// The scenes several at a time (with the CPU encoder, which never falls
// back). A handle that can be made by a run of its own is, so that the next
// scene waits only for that short run; the others come with their scenes as
// in the serial pass. A failure stops the scenes running beside it, and the
// render's cancel kills every child of the pass at once.
class ConcurrentScenePass {
 public:
  explicit ConcurrentScenePass(const ScenePassContext& c) : c_(c), n_(c.req->scenes.size()), scenes_(n_) {
    std::vector<double> shares;
    for (std::size_t i = 0; i < n_; ++i) {
      Scene& scene = scenes_[i];
      scene.job = SceneJob(c, i);
      scene.job.stop = stop_;
      scene.step = SceneStep(c, i);
      shares.push_back(scene.step.end - scene.step.start);
      scene.outgoing = OutgoingHandle(c, i);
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
    auto bar = std::make_shared<ScenesBar>(*c.app, c.span.start, std::move(shares));
    const auto relay = std::make_shared<const std::function<void(const ProgressStep&, double)>>(
        [bar](const ProgressStep& step, double fraction) { bar->Report(step, fraction); });
    for (Scene& scene : scenes_) scene.step.relay = relay;
  }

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
  };
  struct Task {
    std::size_t scene;
    bool handle;  // the scene's handle run, else its segment
  };
  struct Outcome {
    std::optional<std::string> failure;  // ends the pass
    bool handle_made = false;
  };

  // The handle scene i blends from, once the previous scene's is settled:
  // that handle, or none.
  std::optional<std::optional<SegmentHandle>> Incoming(std::size_t i) const {
    if (i == 0 || !(*c_.plan)[i].on) return std::optional<SegmentHandle>();
    const Scene& before = scenes_[i - 1];
    if (before.handle == HandleState::kPending) return std::nullopt;
    if (before.handle != HandleState::kMade) return std::optional<SegmentHandle>();
    return std::optional<SegmentHandle>(SegmentHandle{before.outgoing->path, (*c_.plan)[i].seconds});
  }

  // The first task that can start, by scene, a scene's handle before its
  // segment: a handle run can start at once, a segment once the handle it
  // blends from is settled. REQUIRES: mu_ held.
  std::optional<Task> Next() {
    for (std::size_t i = 0; i < n_; ++i) {
      Scene& s = scenes_[i];
      if (!s.handle_started) {
        s.handle_started = true;
        return Task{i, true};
      }
      if (!s.segment_started && Incoming(i)) {
        s.segment_started = true;
        return Task{i, false};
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
    // Copies of the scenes before every one still running are no longer read.
    while (settled_ < n_ && scenes_[settled_].segment_done &&
           scenes_[settled_].handle != HandleState::kPending) {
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
  std::optional<std::string> failure_;  // guarded by mu_
  std::size_t settled_ = 0;             // guarded by mu_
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
  ConcurrentScenePass pass(c);
  return pass.Run(workers);
}

}  // namespace rb
