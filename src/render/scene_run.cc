#include "render/scene_run.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "core/number_text.h"
#include "core/text.h"
#include "render/camera.h"
#include "render/camera_frames.h"
#include "render/scene_clock.h"
#include "render/scene_segment.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// The segment muxer reads its file name as a pattern: a '%' of the folder's
// own name is written twice.
std::string SegmentPattern(const fs::path& dir) {
  std::string folder;
  for (char c : dir.string()) {
    if (c == '%') folder += '%';
    folder += c;
  }
  return (fs::path(folder) / segment_name_pattern()).string();
}

// One scene of the run as its frames are drawn.
struct Drawn {
  std::size_t index = 0;  // in the render
  std::shared_ptr<const YuvPicture> picture;
  std::shared_ptr<const CameraPath> path;
  std::uint64_t cut = 0;  // its segment's frames: its tail starts there
};

// Writes the run's frames; answers a failure text when a picture could not
// be read or a frame drawn, nothing when every frame went out or the reader
// stopped taking them.
std::optional<std::string> StreamRun(const SceneRunJob& job, const StdinWrite& write) {
  const std::uint32_t fps = job.settings->fps;
  const std::uint32_t w = job.settings->width, h = job.settings->height;
  auto load = [&](std::size_t k, const RenderScene& scene, std::uint64_t cut,
                  std::uint64_t phase_us) -> std::optional<Drawn> {
    std::shared_ptr<const YuvPicture> picture = job.picture(k);
    if (!picture || picture->width != w || picture->height != h || !scene.ken_burns) {
      return std::nullopt;
    }
    return Drawn{k, std::move(picture),
                 std::make_shared<const CameraPath>(*scene.ken_burns, fps, scene_length_seconds(scene, fps),
                                                    SceneClock{phase_us, fps}),
                 cut};
  };
  const auto failure = [](std::size_t k) {
    return fmt::format("could not read the picture of scene {}", k + 1);
  };

  std::optional<Drawn> previous;
  if (job.before != nullptr && job.first > 0) {
    previous = load(job.first - 1, *job.before, job.before_frames, job.before_phase_us);
    if (!previous) return failure(job.first - 1);
  }
  const std::size_t bytes = std::size_t{w} * h / 2 * 3;
  PixelBytes frame(bytes), tail(bytes);
  for (std::size_t r = 0; r < job.scenes.size(); ++r) {
    const std::size_t k = job.first + r;
    const SceneClock clock{r < job.phases_us.size() ? job.phases_us[r] : 0, fps};
    std::optional<Drawn> scene = load(k, *job.scenes[r], job.frames[r], clock.phase_us);
    if (!scene) {
      if (previous) job.release(previous->index);
      return failure(k);
    }
    std::uint64_t head = 0;
    if (job.blends[r] > 0 && previous) {
      // The dissolve starts at the scene's start, the clock's phase before
      // its first frame; the previous scene's tail frames meet the scene's
      // frames on the timeline one for one.
      const double phase_frames = clock.Frames();
      head = dissolve_frames(job.blends[r], fps, job.frames[r], phase_frames);
      const double frames_blended = job.blends[r] * fps;
      for (std::uint64_t j = 0; j < head; ++j) {
        const auto n = static_cast<std::int64_t>(j);
        draw_camera_frame(*scene->picture, scene->path->RectAt(n, w, h), frame.data());
        draw_camera_frame(*previous->picture,
                          previous->path->RectAt(static_cast<std::int64_t>(previous->cut) + n, w, h),
                          tail.data());
        const auto progress = static_cast<float>(
            std::clamp(1.0 - (static_cast<double>(j) + phase_frames) / frames_blended, 0.0, 1.0));
        dissolve_into(tail.data(), frame.data(), bytes, progress);
        if (!write(std::string_view(reinterpret_cast<const char*>(frame.data()), bytes))) {
          job.release(previous->index);
          job.release(k);
          return std::nullopt;
        }
      }
    }
    if (previous) job.release(previous->index);
    // Drawn from `scene`, which is known to hold a value here, before it moves
    // into `previous`: g++ 12 under the sanitizers loses track of a moved-into
    // optional's contents and reports them as maybe uninitialized.
    const Result<bool> all = stream_camera_frames(*scene->picture, *scene->path,
                                                  static_cast<std::int64_t>(head),
                                                  static_cast<std::int64_t>(job.frames[r] - head), 1, write);
    previous = std::move(scene);
    if (!all) {
      job.release(previous->index);
      return all.error().message;
    }
    if (!*all) break;
  }
  if (previous) job.release(previous->index);
  return std::nullopt;
}

}  // namespace

std::uint64_t dissolve_frames(double seconds, std::uint32_t fps, std::uint64_t frames, double phase_frames) {
  if (!(seconds > 0)) return 0;
  const double blended = std::ceil(seconds * fps - phase_frames - 1e-9);
  return std::min<std::uint64_t>(frames, SaturatingCast<std::uint64_t>(std::max(blended, 0.0)));
}

std::vector<std::string> scene_run_args(const SceneRunJob& job) {
  const EncodeSettings& settings = *job.settings;
  const std::string last = job.finish
                               ? segment_finish_filter(*job.finish, job.first_frame, settings.fps) +
                                     ",format=yuv420p"
                               : std::string("format=yuv420p");
  std::vector<std::string> args = {
      "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
      fmt::format("{}x{}", settings.width, settings.height), "-framerate",
      std::to_string(settings.fps), "-i", "pipe:0", "-vf",
      encoder_video_filter(settings.encoder, last)};
  for (std::string& arg : settings_encoder_args(settings)) args.push_back(std::move(arg));
  args.insert(args.end(), {"-r", std::to_string(settings.fps), "-an", "-map", "0:v"});
  if (job.scenes.size() == 1) {
    args.push_back(job.segments.front().string());
    return args;
  }
  // Each scene starts on a key frame, where the segment muxer opens the
  // scene's own file; the files keep the time stamps a file of its own would
  // have (negative decoding times included), so the join reads them alike.
  std::vector<std::string> keys, starts;
  std::uint64_t at = 0;
  for (std::size_t r = 0; r + 1 < job.frames.size(); ++r) {
    at += job.frames[r];
    keys.push_back(fmt::format("eq(n,{})", at));
    starts.push_back(std::to_string(at));
  }
  args.insert(args.end(),
              {"-force_key_frames", "expr:" + JoinTexts(keys, "+"), "-f", "segment",
               "-avoid_negative_ts", "disabled", "-segment_frames", JoinTexts(starts, ","),
               "-segment_start_number", std::to_string(job.first), "-reset_timestamps", "1",
               "-segment_format", "mp4", SegmentPattern(job.segments.front().parent_path())});
  return args;
}

Result<void> render_scene_run(const SceneRunJob& job) {
  // Written by the thread that streams the frames, which ends before the
  // run does.
  std::optional<std::string> failure;
  StepRun run;
  run.app = job.app;
  run.state = job.state;
  run.step = job.step;
  run.encoder = Encoder::kCpu;
  run.args = scene_run_args(job);
  run.stop = job.stop;
  run.niceness = job.niceness;
  run.stdin_stream = [&job, &failure](const StdinWrite& write) {
    // The child's input thread: an exception must not leave it.
    try {
      failure = StreamRun(job, write);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  };
  Result<std::uint64_t> frames = run_ffmpeg_step(run);
  if (failure) return Fail(*failure);
  if (!frames) return Fail(frames.error());
  return Ok();
}

}  // namespace rb
