/*
 * Plans render jobs built in memory and compares the units, files, waits and progress shares that
 * PlanRender gives with tables of expected values. Scenes go through PlanJob into a request,
 * PlanInputOf derives the settings from it, and PlanOf makes the plan. UnitLines then turns the
 * chosen units into short text, while ExpectNoIdleWork follows the files and waits of the whole
 * plan. Tests that need another plan change the request or the input and call PlanOf again, since
 * a plan is not updated in place.
 */
#include "render/render_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "render/scene_segment.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// Jobs the plan is read from: colour scenes (made by ffmpeg) and pictures
// under a camera (drawn by the program), with or without a dissolve in.
RenderScene ColourScene(std::uint64_t ms, const char* transition = nullptr) {
  RenderScene scene;
  scene.duration_ms = ms;
  // Without a name the transition stays unset, so the scene asks for no blend with the one before
  // it.
  if (transition != nullptr) scene.transition = TransitionSpec{transition, 400, {}};
  return scene;
}
RenderScene PictureScene(std::uint64_t ms, const char* transition = nullptr) {
  // Builds on the colour scene, so length and transition are set alike and the tables can swap one
  // sort for the other.
  RenderScene scene = ColourScene(ms, transition);
  scene.visual_path = "/p.png";
  scene.ken_burns = KenBurnsSpec{1.0, 1.2, 0.5, 0.5, 0.5, 0.5, {}};
  return scene;
}

// At 25 fps a frame lasts 40 ms, so a scene of 1000 ms counts 25 frames; the expected frame counts
// rest on this rate unless a test sets another.
RenderRequest PlanJob(std::vector<RenderScene> scenes) {
  RenderRequest req;
  req.fps = 25;
  req.width = 320;
  req.height = 240;
  req.out_path = "/videos/out.mp4";
  req.scenes = std::move(scenes);
  return req;
}

// Gives scenes and layers the same encoder; a test that wants them to differ changes the result
// before planning.
PlanInput PlanInputOf(const RenderRequest& req, Encoder encoder = Encoder::kCpu) {
  PlanInput in;
  in.settings.width = req.width;
  in.settings.height = req.height;
  in.settings.fps = req.fps;
  in.settings.encoder = encoder;
  in.layers_encoder = encoder;
  // One entry for each scene, as the list is indexed by the scene that blends in: cut_hard[3]
  // turns off the dissolve from scene 2 into scene 3.
  in.cut_hard.assign(req.scenes.size(), false);
  in.dir = "/w/segments";
  in.video = req.out_path;
  return in;
}

RenderPlan PlanOf(const RenderRequest& req, const PlanInput& in) {
  // The facts are read anew on every call, so a request changed between two calls, such as one
  // given overlays, is planned with facts that match it.
  return PlanRender(req, read_render_facts(req), in);
}

// A unit as a short line: its kind, what it writes (file names) and what it
// reads, as the tables below spell them.
std::string UnitLine(const PlanUnit& unit) {
  // Folders are dropped and the order of the files is kept, so a table also checks the order in
  // which a unit lists its files. A scene that blends from a handle reads "scene seg_001.mp4 <
  // handle_000.mp4"; with no reads the "<" part is left out.
  std::vector<std::string> writes, reads;
  for (const fs::path& p : unit.writes) writes.push_back(p.filename().string());
  for (const fs::path& p : unit.reads) reads.push_back(p.filename().string());
  std::string line = fmt::format("{} {}", unit_kind_name(unit.kind), JoinTexts(writes, ","));
  if (!reads.empty()) line += " < " + JoinTexts(reads, ",");
  return line;
}

// Lines come in plan order, so comparing them checks the order of the units as well as their
// contents.
std::vector<std::string> UnitLines(const RenderPlan& plan, std::set<UnitKind> kinds) {
  std::vector<std::string> lines;
  for (const PlanUnit& unit : plan.units) {
    if (kinds.contains(unit.kind)) lines.push_back(UnitLine(unit));
  }
  return lines;
}

// The kinds that write segments and handles. Joins, layers, sound and mux are left out, so the
// scene tables need not repeat them.
const std::set<UnitKind> kSceneUnitKinds = {UnitKind::kSceneRun, UnitKind::kScene, UnitKind::kHandle};

// What every plan holds to: keys name one unit each; a unit waits only for
// units before it; every file it reads is written by a unit it waits for
// (at some remove); and every file written is read by a later unit, or is
// the video, or is kept for the segments folder: no work nothing reads.
void ExpectNoIdleWork(const RenderPlan& plan, const RenderRequest& req) {
  std::set<std::string> keys;
  // Maps each file to the index of the unit that writes it. It is filled while the units are
  // walked in order, so a lookup finds only files of earlier units.
  std::map<fs::path, std::size_t> writer;
  for (std::size_t u = 0; u < plan.units.size(); ++u) {
    const PlanUnit& unit = plan.units[u];
    SCOPED_TRACE(unit.key);
    EXPECT_TRUE(keys.insert(unit.key).second) << "two units named " << unit.key;
    std::set<std::size_t> waits;
    std::vector<std::size_t> open(unit.after.begin(), unit.after.end());
    // Collects direct and indirect waits: if unit 2 waits for 1 and 1 waits for 0, unit 2 ends
    // with {0, 1}. A unit reached by two paths is expanded once, because the second insert reports
    // that it is already there.
    while (!open.empty()) {
      const std::size_t a = open.back();
      open.pop_back();
      // Must stop here and not just record a failure, as the next line uses a to index the units.
      // Waiting only for lower indexes also rules out cycles. A fatal failure leaves this helper,
      // but the calling test goes on.
      ASSERT_LT(a, u) << "waits for a later unit";
      if (waits.insert(a).second) open.insert(open.end(), plan.units[a].after.begin(), plan.units[a].after.end());
    }
    for (const fs::path& read : unit.reads) {
      // Fatal because writer[read] below would otherwise add an entry for the unknown file and
      // blame unit 0 for it.
      ASSERT_TRUE(writer.contains(read)) << read << " is written by no unit before it";
      EXPECT_TRUE(waits.contains(writer[read])) << read << " is read without waiting for it";
    }
    // Recorded after the reads are checked, so a unit that reads its own output fails instead of
    // finding itself as the writer.
    for (const fs::path& written : unit.writes) {
      EXPECT_FALSE(writer.contains(written)) << written << " written twice";
      writer[written] = u;
    }
  }
  for (const auto& [file, u] : writer) {
    SCOPED_TRACE(file.string());
    // The search starts just after the writing unit, so a read by that unit or an earlier one does
    // not count. For the last unit the range is empty.
    const bool read = std::any_of(plan.units.begin() + static_cast<std::ptrdiff_t>(u) + 1, plan.units.end(),
                                  [&](const PlanUnit& later) {
                                    return std::find(later.reads.begin(), later.reads.end(), file) != later.reads.end();
                                  });
    const bool kept = std::find(plan.kept.begin(), plan.kept.end(), file) != plan.kept.end();
    EXPECT_TRUE(read || kept || file == fs::path(req.out_path)) << "nothing reads it";
  }
}

TEST(RenderPlanUnits, ScenesByKindAndNothingMadeThatNothingReads) {
  // A handle carries the number of the scene it is taken from, not of the one that blends: scene 1
  // dissolving in reads handle_000.mp4. On the CPU the handle is a unit of its own, listed before
  // its scene; with the hardware encoder one unit writes both files.
  struct Row {
    const char* name;
    std::vector<RenderScene> scenes;
    Encoder encoder;
    std::vector<std::string> scene_units;
  } rows[] = {
      {"colour scenes two at a time, the handle apart", {ColourScene(1000), ColourScene(1000, "dissolve"), ColourScene(1000)},
       Encoder::kCpu,
       {"handle handle_000.mp4", "scene seg_000.mp4", "scene seg_001.mp4 < handle_000.mp4", "scene seg_002.mp4"}},
      {"a hardware encoder: one at a time, the handle with its scene",
       {ColourScene(1000), ColourScene(1000, "dissolve"), ColourScene(1000)},
       Encoder::kNvenc,
       {"scene seg_000.mp4,handle_000.mp4", "scene seg_001.mp4 < handle_000.mp4", "scene seg_002.mp4"}},
      {"drawn scenes: two runs, the second dissolving from the first's last, no handle",
       {PictureScene(1000), PictureScene(1000, "dissolve"), PictureScene(1000, "dissolve"), PictureScene(1000, "dissolve")},
       Encoder::kCpu,
       {"run seg_000.mp4,seg_001.mp4", "run seg_002.mp4,seg_003.mp4"}},
      // The run draws the dissolve out of scene 1 itself: scene 1, made by
      // ffmpeg (it blends from a colour scene), writes no handle for it.
      {"a scene made by ffmpeg before a run that dissolves from it",
       {ColourScene(1000), PictureScene(1000, "dissolve"), PictureScene(1000, "dissolve")},
       Encoder::kCpu,
       {"run seg_002.mp4", "handle handle_000.mp4", "scene seg_000.mp4", "scene seg_001.mp4 < handle_000.mp4"}},
      {"one scene alone is never a run", {PictureScene(1000)}, Encoder::kCpu, {"scene seg_000.mp4"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RenderRequest req = PlanJob(row.scenes);
    const RenderPlan plan = PlanOf(req, PlanInputOf(req, row.encoder));
    EXPECT_EQ(UnitLines(plan, kSceneUnitKinds), row.scene_units);
    ExpectNoIdleWork(plan, req);
  }
}

TEST(RenderPlanUnits, WhatThePlanLearnsChangesIt) {
  const RenderRequest req = PlanJob({PictureScene(1000), PictureScene(1000, "dissolve"), ColourScene(1000), ColourScene(1000, "dissolve")});
  // This input is changed step by step and keeps earlier changes: runs is still off when the hard
  // cut is added.
  PlanInput in = PlanInputOf(req);
  EXPECT_EQ(UnitLines(PlanOf(req, in), kSceneUnitKinds),
            (std::vector<std::string>{"run seg_000.mp4", "run seg_001.mp4", "handle handle_002.mp4",
                                      "scene seg_002.mp4", "scene seg_003.mp4 < handle_002.mp4"}));
  // A run that failed: every scene by ffmpeg.
  in.runs = false;
  // Scene 1 now needs handle_000.mp4, which the first plan did without because both of its scenes
  // were drawn in runs.
  EXPECT_EQ(UnitLines(PlanOf(req, in), kSceneUnitKinds),
            (std::vector<std::string>{"handle handle_000.mp4", "scene seg_000.mp4", "scene seg_001.mp4 < handle_000.mp4",
                                      "handle handle_002.mp4", "scene seg_002.mp4", "scene seg_003.mp4 < handle_002.mp4"}));
  // A handle that failed: that transition cuts hard, and nothing makes it.
  in.cut_hard[3] = true;
  const RenderPlan cut = PlanOf(req, in);
  EXPECT_EQ(UnitLines(cut, kSceneUnitKinds),
            (std::vector<std::string>{"handle handle_000.mp4", "scene seg_000.mp4", "scene seg_001.mp4 < handle_000.mp4",
                                      "scene seg_002.mp4", "scene seg_003.mp4"}));
  // handles is indexed by the scene that blends in, so the entry to look at is 3, although the
  // file that is gone is handle_002.mp4.
  EXPECT_FALSE(cut.handles[3].on);
  ExpectNoIdleWork(cut, req);
  // The keys say what changed: the scene that lost its blend is another
  // unit, and its handle is made by none; the scene before it stays made.
  const RenderPlan before = PlanOf(req, PlanInputOf(req));
  // Find gives null for a key that no unit has. The blend is part of a scene's key: scene 3 goes
  // from in=1 to in=0, so the segment with the dissolve cannot be taken for the one without it.
  for (const char* key : {"handle 2 in=0", "scene 3 cpu in=1 out=0"}) {
    SCOPED_TRACE(key);
    EXPECT_NE(before.Find(key), nullptr);
    EXPECT_EQ(cut.Find(key), nullptr);
  }
  // Scene 2 has the same key in both plans, although one allows runs and the other does not, and
  // although its handle is gone from the second.
  EXPECT_NE(cut.Find("scene 2 cpu in=0 out=0"), nullptr);
  EXPECT_NE(before.Find("scene 2 cpu in=0 out=0"), nullptr);
  EXPECT_NE(cut.Find("scene 3 cpu in=0 out=0"), nullptr);
}

TEST(RenderPlanUnits, WorkersFollowTheEncoders) {
  const RenderRequest req = PlanJob({ColourScene(1000), ColourScene(1000)});
  struct Row {
    const char* name;
    Encoder scenes, layers;
    unsigned workers;
    bool bar;
  } rows[] = {
      {"cpu", Encoder::kCpu, Encoder::kCpu, 2, true},
      {"hardware", Encoder::kNvenc, Encoder::kNvenc, 1, false},
      {"hardware scenes, layers fallen back to the cpu", Encoder::kNvenc, Encoder::kCpu, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlanInput in = PlanInputOf(req, row.scenes);
    // Set apart from the scenes' encoder for the last row: layers on the CPU do not bring back the
    // second worker or the scenes bar while the scenes stay on hardware.
    in.layers_encoder = row.layers;
    const RenderPlan plan = PlanOf(req, in);
    EXPECT_EQ(plan.workers, row.workers);
    EXPECT_EQ(plan.scenes_bar, row.bar);
  }
}

TEST(RenderPlanUnits, ThePictureAndTheSound) {
  RenderRequest req = PlanJob({ColourScene(1000), ColourScene(2000), ColourScene(1000), ColourScene(1000)});
  // With no overlays a stage unit still stands between the joined picture and the mux, so the mux
  // reads stage.mp4 whichever way the picture is made.
  const std::vector<std::string> plain = UnitLines(PlanOf(req, PlanInputOf(req)), {UnitKind::kJoin, UnitKind::kStage, UnitKind::kLayers,
                                                                        UnitKind::kLayerChunk, UnitKind::kLayerJoin,
                                                                        UnitKind::kSound, UnitKind::kMux});
  EXPECT_EQ(plain, (std::vector<std::string>{
                       "join combined.mp4 < seg_000.mp4,seg_001.mp4,seg_002.mp4,seg_003.mp4",
                       "stage stage.mp4 < combined.mp4", "sound sound.m4a", "mux out.mp4 < stage.mp4,sound.m4a"}));
  // Few layers: one pass over the joined picture.
  req.overlays = {OverlaySpec{"/o.png", "image", 0, 1000, 0, 0.5, 0.5, 0.3, 1, 0}};
  RenderPlan plan = PlanOf(req, PlanInputOf(req));
  EXPECT_EQ(UnitLines(plan, {UnitKind::kStage, UnitKind::kLayers}),
            std::vector<std::string>{"layers stage.mp4 < combined.mp4"});
  ExpectNoIdleWork(plan, req);
  // Many: chunks along the segments, read straight from them, joined after.
  req.overlays.clear();
  // The overlays start at 0, 150 and so on up to 4350 ms, spread along the 5000 ms timeline so
  // that both chunks have layers to draw.
  for (std::uint64_t k = 0; k < 30; ++k) {
    req.overlays.push_back(OverlaySpec{"/o.png", "image", k * 150, 300, 0, 0.5, 0.5, 0.3, 1, 0});
  }
  plan = PlanOf(req, PlanInputOf(req));
  // The cut between chunks falls on a scene boundary: the first takes scenes 0 and 1, 3000 ms, and
  // the second scenes 2 and 3, 2000 ms.
  EXPECT_EQ(UnitLines(plan, {UnitKind::kLayerChunk, UnitKind::kLayerJoin}),
            (std::vector<std::string>{"chunk chunk_00000.mp4 < seg_000.mp4,seg_001.mp4",
                                      "chunk chunk_00001.mp4 < seg_002.mp4,seg_003.mp4",
                                      "layers join stage.mp4 < chunk_00000.mp4,chunk_00001.mp4"}));
  EXPECT_TRUE(plan.chunks_bar);
  // Neither the chunks nor their join read combined.mp4; a place in this list satisfies
  // ExpectNoIdleWork without a later reader.
  EXPECT_EQ(plan.kept, std::vector<fs::path>{"/w/segments/combined.mp4"});
  ExpectNoIdleWork(plan, req);
  // The chunks share the layers span by their frames, the join the last 3 %.
  const StageSpans spans = stage_spans(true, false);
  // plan.picture is the index of the unit that finishes the picture, here the join of the chunks.
  const PlanUnit& join = plan.units[plan.picture];
  EXPECT_DOUBLE_EQ(join.share.end, spans.compose.end);
  // If the compose span ran from 0.5 to 0.9, the join would start at 0.5 + 0.97 * 0.4 = 0.888.
  EXPECT_NEAR(join.share.start, spans.compose.start + 0.97 * (spans.compose.end - spans.compose.start), 1e-12);
}

TEST(RenderPlanUnits, SharesOfTheBar) {
  // The colour scene in the middle parts the drawn scenes, so no run can reach across it. The
  // lengths differ so that a share taken from the wrong scene would show.
  const RenderRequest req = PlanJob({PictureScene(1000), PictureScene(3000), ColourScene(1000), PictureScene(1000), PictureScene(2000)});
  const RenderPlan plan = PlanOf(req, PlanInputOf(req));
  const StageSpans spans = stage_spans(false, false);
  double total = 0;
  for (const Span& span : plan.scene_spans) total += span.end - span.start;
  EXPECT_NEAR(total, spans.scenes.end - spans.scenes.start, 1e-12);
  EXPECT_DOUBLE_EQ(plan.scene_spans.front().start, spans.scenes.start);
  EXPECT_DOUBLE_EQ(plan.scene_spans.back().end, spans.scenes.end);
  for (const PlanUnit& unit : plan.units) {
    if (unit.kind != UnitKind::kSceneRun) continue;
    SCOPED_TRACE(unit.key);
    EXPECT_DOUBLE_EQ(unit.share.start, plan.scene_spans[unit.first].start);
    // A run covers count scenes from first on, hence the -1: two scenes from 3 on end with the
    // span of scene 4.
    EXPECT_DOUBLE_EQ(unit.share.end, plan.scene_spans[unit.first + unit.count - 1].end);
    std::uint64_t frames = 0;
    for (std::size_t k = 0; k < unit.count; ++k) frames += plan.frames[unit.first + k];
    // Lengths of 1000 and 2000 ms in one run give 25 + 50 = 75 frames.
    EXPECT_EQ(unit.frames, frames);
  }
  // The scene index counts from 0 but the step shows it from 1, so index 2 of five scenes is
  // reported as (3, 5).
  const ProgressStep step = scene_progress_step(plan, 2, Encoder::kCpu, req.scenes[2]);
  EXPECT_EQ(step.message, "Rendering scenes · CPU (x264)");
  EXPECT_EQ(step.phase, "scenes");
  EXPECT_EQ(step.scene, (std::make_pair<std::uint64_t, std::uint64_t>(3, 5)));
  EXPECT_DOUBLE_EQ(step.start, plan.scene_spans[2].start);
  EXPECT_DOUBLE_EQ(step.seconds, 1.0);
}


// Scenes no frame's time falls within are not made: no unit for them, no
// blend into or out of them, the join and the chunks read the others, and
// their share of the bar goes to a scene that is made.
TEST(RenderPlanUnits, ScenesNoFrameShowsAreNotMade) {
  // Frames fall at 3000, 3040, 3080 ms and so on, while these scenes start every 20 ms. The one at
  // 3000 holds a frame, the one at 3020 ends before the next, and so they alternate between 1 and
  // 0.
  std::vector<RenderScene> flashes = {ColourScene(3000)};
  for (int k = 0; k < 10; ++k) flashes.push_back(ColourScene(20));
  // A frame belongs to the scene whose time holds the frame's start; a start on a boundary goes to
  // the later scene. At 1 fps, scenes of 1200, 300 and 1000 ms hold the frames at 0 and 1000 ms,
  // none, and the one at 2000 ms. The 0 ms timeline is the exception: its last scene still gets
  // one frame.
  struct Row {
    const char* name;
    std::uint32_t fps;
    std::vector<RenderScene> scenes;
    std::vector<std::uint64_t> frames;
    std::vector<std::string> scene_units;
  } rows[] = {
      {"short scenes at the start", 25, {ColourScene(10), ColourScene(10), ColourScene(1000)}, {1, 0, 25},
       {"scene seg_000.mp4", "scene seg_002.mp4"}},
      {"short scenes at the end", 25, flashes, {75, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0},
       {"scene seg_000.mp4", "scene seg_001.mp4", "scene seg_003.mp4", "scene seg_005.mp4", "scene seg_007.mp4",
        "scene seg_009.mp4"}},
      {"a run of drawn scenes breaks at a scene not made", 25,
       {PictureScene(1000), PictureScene(10), PictureScene(10), PictureScene(1000), PictureScene(1000)},
       {25, 1, 0, 25, 25}, {"run seg_000.mp4,seg_001.mp4", "run seg_003.mp4,seg_004.mp4"}},
      {"dissolves into and out of a scene not made cut hard, 1 fps", 1,
       {ColourScene(1200), ColourScene(300, "dissolve"), ColourScene(1000, "dissolve")}, {2, 0, 1},
       {"scene seg_000.mp4", "scene seg_002.mp4"}},
      {"a timeline of 0 ms makes its last scene only", 25, {ColourScene(0), ColourScene(0), ColourScene(0)},
       {0, 0, 1}, {"scene seg_002.mp4"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderRequest req = PlanJob(row.scenes);
    req.fps = row.fps;
    // With many layers too, so the chunks are planned as well.
    for (std::uint64_t k = 0; k < 30; ++k) {
      req.overlays.push_back(OverlaySpec{"/o.png", "image", k * 10, 300, 0, 0.5, 0.5, 0.3, 1, 0});
    }
    const RenderPlan plan = PlanOf(req, PlanInputOf(req));
    EXPECT_EQ(plan.frames, row.frames);
    EXPECT_EQ(UnitLines(plan, kSceneUnitKinds), row.scene_units);
    ExpectNoIdleWork(plan, req);
    std::vector<std::string> joined, chunked;
    std::uint64_t shown = 0;
    for (std::size_t i = 0; i < row.frames.size(); ++i) {
      if (row.frames[i] == 0) {
        // Entry i is the blend into this scene and entry i + 1 the blend out of it, into the next;
        // both must be off, as there is no picture to blend with.
        EXPECT_FALSE(plan.handles[i].on) << "scene " << i;
        if (i + 1 < row.frames.size()) {
          EXPECT_FALSE(plan.handles[i + 1].on) << "scene " << i + 1;
        }
        // The span is empty but still present, so scene_spans can be indexed by scene number
        // whether or not the scene is made.
        EXPECT_EQ(plan.scene_spans[i].start, plan.scene_spans[i].end) << "scene " << i;
        continue;
      }
      joined.push_back(segment_file_name(i));
      shown += row.frames[i];
    }
    std::vector<std::string> reads;
    for (const fs::path& p : plan.joined.files) reads.push_back(p.filename().string());
    EXPECT_EQ(reads, joined);
    EXPECT_EQ(plan.joined.fps, std::max<std::uint32_t>(row.fps, 1));
    ASSERT_NE(plan.Find("join"), nullptr);
    // Only made scenes add to the sum: the row of short scenes at the end gives 75 + 5 = 80
    // frames.
    EXPECT_EQ(plan.Find("join")->frames, shown);
    for (const PlanUnit& unit : plan.units) {
      if (unit.kind != UnitKind::kLayerChunk) continue;
      // Reads are gathered chunk after chunk. Being equal to the joined list means that each made
      // segment is read by just one chunk, in timeline order.
      for (const fs::path& p : unit.reads) chunked.push_back(p.filename().string());
    }
    // (A timeline of 0 ms shows no layer.)
    if (read_render_facts(req).has_layers) {
      EXPECT_EQ(chunked, joined);
    }
    // The scenes that are made fill the scenes span between them.
    double total = 0;
    for (const Span& span : plan.scene_spans) total += span.end - span.start;
    EXPECT_NEAR(total, plan.spans.scenes.end - plan.spans.scenes.start, 1e-12);
  }
}

}  // namespace
}  // namespace rb
