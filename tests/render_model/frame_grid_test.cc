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

}  // namespace
}  // namespace rb
