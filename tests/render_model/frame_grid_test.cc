#include "render_model/frame_grid.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace rb {
namespace {

std::vector<RenderScene> Timed(const std::vector<std::uint64_t>& ms) {
  std::vector<RenderScene> scenes;
  for (std::uint64_t length : ms) {
    RenderScene scene;
    scene.duration_ms = length;
    scenes.push_back(scene);
  }
  return scenes;
}

// `count` scenes of `ms` each.
std::vector<std::uint64_t> Times(std::size_t count, std::uint64_t ms) {
  return std::vector<std::uint64_t>(count, ms);
}

std::vector<std::uint64_t> Then(std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The frames each scene shows, found frame by frame: frame k shows the scene
// whose span on the timeline holds k ÷ fps, for every k whose time lies
// before the timeline's end (one frame, of the last scene, when it has none).
std::vector<std::uint64_t> FrameByFrame(const std::vector<std::uint64_t>& ms, std::uint32_t fps) {
  std::vector<std::uint64_t> counts(ms.size(), 0), ends;
  std::uint64_t clock = 0;
  for (std::uint64_t length : ms) ends.push_back(clock += length);
  bool any = false;
  // k ÷ fps < c ÷ 1000, in whole numbers: 1000 k < c × fps. Frame times only
  // grow, so the scene that holds one never lies before the last one's.
  std::size_t i = 0;
  for (std::uint64_t k = 0; 1000 * k < clock * fps; ++k) {
    while (1000 * k >= ends[i] * fps) ++i;
    ++counts[i];
    any = true;
  }
  if (!any && !ms.empty()) counts.back() = 1;
  return counts;
}

TEST(FrameGrid, EachSceneShowsTheFramesWhoseTimeFallsWithinIt) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> ms;
    std::uint32_t fps;
    std::vector<std::uint64_t> want;
  } rows[] = {
      {"whole frames", {1000, 1500}, 30, {30, 45}},
      {"five scenes of 100 ms, then 2 s", {100, 100, 100, 100, 100, 2000}, 30, {3, 3, 3, 3, 3, 60}},
      {"a cut between two frames' times goes to the later frame", {1016, 1016, 1016}, 30, {31, 30, 31}},
      {"the video ends on the last frame time before the timeline's end", {1001}, 30, {31}},
      {"a frame and a half each", {60, 60}, 25, {2, 1}},
      {"a scene of 0 ms alone shows one frame", {0}, 25, {1}},
      {"a timeline of 0 ms shows its last scene", {0, 0, 0}, 30, {0, 0, 1}},
      {"fps 0 is one frame a second", {2500}, 0, {3}},
      {"short scenes at the start", {10, 10, 100, 1000}, 30, {1, 0, 3, 30}},
      {"short scenes in the middle", {1000, 10, 10, 10, 1000}, 30, {30, 1, 0, 0, 30}},
      {"a run of short scenes at the end, 30 fps", Then({3000}, Times(10, 20)), 30,
       {90, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0}},
      {"the same at 24 fps", Then({3000}, Times(10, 20)), 24, {72, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}},
      {"a run of short scenes between longer ones", {500, 20, 20, 20, 20, 20, 500}, 10, {5, 1, 0, 0, 0, 0, 5}},
      {"forty 10 ms pictures, then 3 s, at 1 fps", Then(Times(40, 10), {3000}), 1,
       Then(Then({1}, Times(39, 0)), {3})},
      {"seven 499 ms pictures, then 2 s, at 1 fps", Then(Times(7, 499), {2000}), 1, {1, 0, 1, 0, 1, 0, 1, 2}},
      {"0 ms scenes among others", {0, 0, 40, 0, 40, 1000}, 25, {0, 0, 1, 0, 1, 25}},
      {"0 ms scenes first", {0, 0, 0, 40, 40, 1000}, 25, {0, 0, 0, 1, 1, 25}},
      {"two short scenes, then one of three frames", {10, 10, 100}, 30, {1, 0, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(scene_frame_plan(Timed(row.ms), row.fps), row.want);
    EXPECT_EQ(FrameByFrame(row.ms, render_fps(row.fps)), row.want);  // the rule, said another way
  }
}

// Random jobs of scenes from 0 ms to 3 s, many shorter than a frame, at 1 to
// 60 fps: every frame shows the scene its time falls in, nothing drifts over
// a long job, and a scene a frame interval long or longer always shows.
TEST(FrameGrid, RandomJobsFollowTheTimeline) {
  std::mt19937 random(84);
  for (int job = 0; job < 300; ++job) {
    const std::uint32_t fps = 1 + random() % 60;
    std::vector<std::uint64_t> ms(1 + random() % 60);
    for (std::uint64_t& length : ms) length = random() % 3 == 0 ? random() % 3001 : random() % 60;
    SCOPED_TRACE(fmt::format("job {} at {} fps", job, fps));
    const std::vector<std::uint64_t> plan = scene_frame_plan(Timed(ms), fps);
    ASSERT_EQ(plan, FrameByFrame(ms, fps));
    for (std::size_t i = 0; i < ms.size(); ++i) {
      if (ms[i] * fps >= 1000) {
        EXPECT_GE(plan[i], 1u) << "scene " << i;
      }
    }
  }
  // Ten thousand scenes of 1016 ms at 30 fps end on the last frame time
  // before the timeline's end.
  std::uint64_t frames = 0;
  for (std::uint64_t n : scene_frame_plan(Timed(Times(10000, 1016)), 30)) frames += n;
  EXPECT_EQ(frames, (10000ull * 1016 * 30 + 999) / 1000);
}

TEST(FrameGrid, FrameAtOrAfter) {
  EXPECT_EQ(frame_at_or_after(0, 30), 0u);
  EXPECT_EQ(frame_at_or_after(1, 30), 1u);
  EXPECT_EQ(frame_at_or_after(100, 30), 3u);
  EXPECT_EQ(frame_at_or_after(1016, 30), 31u);
  EXPECT_EQ(frame_at_or_after(1500, 0), 2u);
  EXPECT_EQ(frame_at_or_after(UINT64_MAX, 4000000000u), UINT64_MAX);
  // A job whose lengths add up past what a count holds plans without wrapping.
  const std::vector<std::uint64_t> plan = scene_frame_plan(Timed({UINT64_MAX, UINT64_MAX, 5}), 60);
  EXPECT_EQ(plan[0], frame_at_or_after(UINT64_MAX, 60));
  EXPECT_EQ(plan[1], 0u);
  EXPECT_EQ(plan[2], 0u);
}

// A scene's first frame lies at the first frame time at or after its start;
// the phase is how far into the scene that is, less than a frame interval.
TEST(FrameGrid, PhaseOfASceneIsItsFirstFrameLessItsStart) {
  struct Row {
    const char* name;
    std::uint64_t start_ms;
    std::uint32_t fps;
    std::uint64_t want_us;
  } rows[] = {
      {"the first scene", 0, 30, 0},
      {"a start on a frame's time", 100, 30, 0},
      {"whole frames at 25 fps", 1960, 25, 0},
      {"400 ms at 1 fps: the first frame at 1 s", 400, 1, 600000},
      {"20 ms at 30 fps: a third of a millisecond left over", 20, 30, 13333},
      {"10 ms at 60 fps: rounded to the nearest microsecond", 10, 60, 6667},
      {"1016 ms at 30 fps", 1016, 30, 17333},
      {"25 ms at 24 fps", 25, 24, 16667},
      {"1 ms past a frame at 1 fps: almost a whole second", 1001, 1, 999000},
      {"fps 0 read as 1", 1500, 0, 500000},
      {"a first frame past the largest count reads as on the start", UINT64_MAX, 4000000000u, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(frame_phase_us(row.start_ms, row.fps), row.want_us);
  }
  // Every start and rate: the phase lies within a frame interval and puts
  // the scene's first frame on the grid, within the rounding.
  std::mt19937 random(85);
  for (int n = 0; n < 2000; ++n) {
    const std::uint32_t fps = 1 + random() % 120;
    const std::uint64_t start_ms = random() % 100000;
    SCOPED_TRACE(fmt::format("{} ms at {} fps", start_ms, fps));
    const std::uint64_t phase = frame_phase_us(start_ms, fps);
    EXPECT_LT(static_cast<double>(phase), 1e6 / fps);
    const double first_us = static_cast<double>(frame_at_or_after(start_ms, fps)) * 1e6 / fps;
    EXPECT_NEAR(static_cast<double>(start_ms * 1000 + phase), first_us, 0.5 + 1e-6);
  }
}

// The video lasts its frames, and so does its sound: cut at whole
// milliseconds rounded up, the last frame is never cut short.
TEST(FrameGrid, VideoLengthIsItsFramesRoundedUpToMilliseconds) {
  struct Row {
    const char* name;
    std::uint64_t timeline_ms;
    std::uint32_t fps;
    std::uint64_t want_ms;
  } rows[] = {
      {"whole frames", 3000, 30, 3000},
      {"62 ms at 15 fps: one frame", 62, 15, 67},
      {"3200 ms at 24 fps: 77 frames", 3200, 24, 3209},
      {"1010 ms at 30 fps: 31 frames", 1010, 30, 1034},
      {"an empty timeline still has a frame", 0, 30, 34},
      {"fps 0 read as 1", 1500, 0, 2000},
      {"the largest timeline", UINT64_MAX, 1, UINT64_MAX},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(video_length_ms(row.timeline_ms, row.fps), row.want_ms);
  }
}

}  // namespace
}  // namespace rb
