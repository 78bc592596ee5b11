// The caption script burnt in by the real ffmpeg, from folders whose names
// hold an apostrophe and a colon.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ffmpeg_frames.h"
#include "render/captions_ass.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

TEST(CaptionsFfmpegTest, BurnsTheCaptionFromOddFolders) {
  rb::testing::TempDir dir;
  rb::testing::TestProgram program;
  const fs::path resources = dir / "re's:dir";
  fs::create_directories(resources / "fonts");
  fs::copy_file(fs::path(RB_RUNTIME_DIR) / "fonts" / "DejaVuSans.ttf",
                resources / "fonts" / "DejaVuSans.ttf");

  RenderRequest job;
  job.width = 320;
  job.height = 180;
  RenderScene scene;
  scene.duration_ms = 1200;
  scene.words = {{"Caption", 200, 600}};
  job.scenes = {scene};
  job.caption.enabled = true;
  job.caption.font = "DejaVu Sans";
  job.caption.size = 160;
  job.caption.color = "#FFFFFF";
  job.caption.outline_color = "#000000";
  job.caption.outline_size = 2;
  job.caption.position = "bottom";
  job.caption.words_per_caption = 3;

  const fs::path script = dir / "sc'r:ipt" / "captions.ass";
  fs::create_directories(script.parent_path());
  rb::testing::WriteFile(script, build_captions_ass(job, nullptr));
  AppContext fonts_app;
  fonts_app.resource_dir = resources;
  const std::string filter = ass_filter_arg(fonts_app, script);
  ASSERT_NE(filter.find("fontsdir="), std::string::npos) << filter;

  const rb::testing::RgbFrames frames(
      program.app(),
      {"-f", "lavfi", "-i", "color=c=black:s=320x180:r=25:d=1.2", "-vf", filter}, 320, 180, dir);
  ASSERT_GE(frames.count(), 26u);
  // The bottom band, inside the caption (0.4 s) and in the gap after it (1.0 s).
  const std::size_t band = 120 * 320 * 3;
  const std::string during = frames.Frame(10).substr(band);
  const std::string after = frames.Frame(25).substr(band);
  EXPECT_NE(during, after);
  EXPECT_EQ(after, std::string(after.size(), '\0'));
}

}  // namespace
}  // namespace rb
