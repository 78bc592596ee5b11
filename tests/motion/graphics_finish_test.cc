/*
 * Checks how recorded picture frames become one video clip in a project's visuals folder. The
 * first tests cover the helpers: the log tail for error texts, the search for a missing frame, and
 * the ffmpeg arguments. The fixture tests then follow the real order of calls: graphic_frame
 * stores pictures one by one under a job, and graphic_finish encodes them and removes them on
 * success. After a refusal or a failed encode the frames stay, until they are finished or
 * discarded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/process.h"
#include "core/settings.h"
#include "motion/graphics_finish.h"
#include "motion/graphics_intake.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TestProgram;

// A tool missing from the runtime folder is taken from /usr/bin. EXPECT is used because ASSERT
// can't return from a function with a value; after a failed start the caller gets an empty string.
std::string RunTool(const std::string& tool, std::vector<std::string> args) {
  ProcessOptions options;
  options.program = std::string(RB_RUNTIME_DIR) + "/" + tool;
  if (!std::filesystem::exists(options.program)) options.program = "/usr/bin/" + tool;
  options.args = std::move(args);
  const auto run = RunProcess(std::move(options));
  EXPECT_TRUE(run.has_value() && run->success()) << (run ? run->stderr_text : run.error().message);
  return run ? run->stdout_text : "";
}

// A tiny picture made by ffmpeg, as bytes.
RawBody Picture(const TempDir& dir, const std::string& name, const std::string& source) {
  const auto path = dir / name;
  // The extension in the name decides between PNG and JPEG. The colour source has no end of its
  // own, so -frames:v 1 is what stops ffmpeg.
  RunTool("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source,
                     "-frames:v", "1", "-y", path.string()});
  const std::string bytes = ReadFile(path);
  return RawBody(bytes.begin(), bytes.end());
}

TEST(GraphicsFinish, LogTail) {
  // The last four lines are joined with " | ". The final line end opens no extra line, but blank
  // lines count: "a\n\nb\n\n" is a, blank, b, blank, and gives "a |  | b | ".
  struct Row {
    const char* name;
    std::string log;
    std::string tail;
  } rows[] = {
      {"six lines with a final line end", "1\n2\n3\n4\n5\n6\n", "3 | 4 | 5 | 6"},
      {"blank lines count", "a\n\nb\n\n", "a |  | b | "},
      {"carriage returns", "x\r\ny\r\n", "x | y"},
      {"last line without an end", "1\n2\n3\n4\n5", "2 | 3 | 4 | 5"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EncodeLogTail(row.log), row.tail);
  }
}

TEST(GraphicsFinish, GapCheckPerFrameType) {
  TempDir dir;
  // PNG number 2 is absent, and the two near matches must not fill the gap: f_0002.png has four
  // digits and the other ends in .tmp. The JPEG frames are complete, so each type has to be
  // checked by itself.
  for (const char* name : {"f_00000.png", "f_00001.png", "f_00003.png", "f_00000.jpg", "f_00001.jpg",
                           "f_00002.jpg", "f_0002.png", "f_00002.png.123-0.tmp"}) {
    std::ofstream(dir / name) << "x";
  }
  EXPECT_EQ(FirstMissingFrame(dir.path(), "png"), 2u);
  EXPECT_EQ(FirstMissingFrame(dir.path(), "jpg"), std::nullopt);
  EXPECT_EQ(FrameTypeOf(dir.path()), "png");
  // The type follows frame 0. PNG wins while both types have one; once f_00000.png is gone the
  // answer is jpg, although other PNG frames remain.
  std::filesystem::remove(dir / "f_00000.png");
  EXPECT_EQ(FirstMissingFrame(dir.path(), "png"), 0u);
  EXPECT_EQ(FrameTypeOf(dir.path()), "jpg");
}

TEST(GraphicsFinish, ArgumentsAndPattern) {
  // ffmpeg reads % in the pattern as the start of the frame number, so one that belongs to the
  // folder name has to be doubled.
  EXPECT_EQ(FramePattern("/w/100%/job", "png"), "/w/100%%/job/f_%05d.png");
  const auto plain = GraphicEncodeArgs(30, "in", false, "out.mp4");
  EXPECT_EQ(plain, (std::vector<std::string>{"-nostdin", "-hide_banner", "-y", "-framerate", "30",
                                             "-i", "in", "-c:v", "libx264", "-preset", "veryfast",
                                             "-crf", "12", "-pix_fmt", "yuv420p", "-movflags",
                                             "+faststart", "out.mp4"}));
  // yuva420p carries the alpha plane, which libvpx can't encode with alternate reference frames,
  // hence -auto-alt-ref 0. With -b:v 0 the -crf value sets the quality without a bitrate cap.
  // -framerate stands before -i because it describes the input.
  const auto alpha = GraphicEncodeArgs(1, "in", true, "out.webm");
  EXPECT_EQ(alpha, (std::vector<std::string>{"-nostdin", "-hide_banner", "-y", "-framerate", "1",
                                             "-i", "in", "-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p",
                                             "-b:v", "0", "-crf", "34", "-deadline", "realtime",
                                             "-cpu-used", "8", "-row-mt", "1", "-auto-alt-ref", "0",
                                             "out.webm"}));
}

testing::TestProgramOptions LibraryAt(const std::filesystem::path& library) {
  testing::TestProgramOptions options;
  options.library_root = library;
  return options;
}

class GraphicsFinishCommand : public ::testing::Test {
 protected:
  void Send(const std::string& job, int index, const RawBody& body) {
    ASSERT_EQ(program_.InvokeRaw("graphic_frame", body,
                                 {{"x-job", job}, {"x-index", std::to_string(index)}}),
              Json(nullptr));
  }
  Result<Json> Finish(const std::string& job, std::uint32_t fps, bool alpha) {
    return program_.Invoke("graphic_finish", Json{{"projectId", "p1"},
                                                  {"sceneId", "Scene 1/ä"},
                                                  {"job", job},
                                                  {"fps", fps},
                                                  {"alpha", alpha}});
  }
  // -count_frames makes ffprobe decode the stream, which fills nb_read_frames. The output is plain
  // key=value lines, so the tests can search for them.
  std::string Probe(const std::string& path, const std::string& entries) {
    return RunTool("ffprobe", {"-v", "error", "-count_frames", "-show_entries", entries, "-of",
                               "default=noprint_wrappers=1", path});
  }
  TempDir dir_;
  // Must stay above program_, whose initializer uses its path: members are built in the order of
  // declaration.
  TempDir library_;
  TestProgram program_{LibraryAt(library_.path())};
};

TEST_F(GraphicsFinishCommand, GapRefusedThenWholeClipLands) {
  const std::string job = "gap-" + std::to_string(::getpid());
  const RawBody png = Picture(dir_, "f.png", "color=red:s=16x16");
  for (int i : {0, 1, 3}) Send(job, i, png);
  // The rate of 240 is above the limit; the finished clip further down reports 120/1.
  const auto gap = Finish(job, 240, false);
  ASSERT_FALSE(gap.has_value());
  EXPECT_EQ(gap.error().message, "frame 2 is missing from the recording");
  const auto folder = program_.folders().workspace_root() / "graphics" / job;
  EXPECT_TRUE(std::filesystem::exists(folder / "f_00003.png"));
  const auto visuals = program_.folders().projects_dir() / "p1" / "visuals";
  // is_empty throws for a missing path, so this also requires that the visuals folder exists after
  // the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(visuals));

  // The stored frames survived the refusal, so sending the missing one is enough to finish.
  Send(job, 2, png);
  const auto clip = Finish(job, 240, false);
  ASSERT_TRUE(clip.has_value()) << clip.error().message;
  EXPECT_EQ((*clip)["kind"], "video");
  EXPECT_EQ((*clip)["source"], "graphic");
  EXPECT_EQ(clip->size(), 3u);
  const std::filesystem::path path = (*clip)["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), visuals);
  // The space, the slash and the ä of the scene id each become one underscore, which gives
  // Scene_1__, and one more separates it from the rest.
  EXPECT_TRUE(path.filename().string().starts_with("Scene_1___"));
  EXPECT_EQ(path.extension(), ".mp4");
  EXPECT_FALSE(std::filesystem::exists(folder));
  const std::string probe = Probe(path, "stream=codec_name,pix_fmt,r_frame_rate,nb_read_frames");
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("pix_fmt=yuv420p"), std::string::npos) << probe;
  EXPECT_NE(probe.find("r_frame_rate=120/1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=4"), std::string::npos) << probe;
  // Nothing hidden is left beside the clip.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(visuals)) entries += e.exists();
  EXPECT_EQ(entries, 1u);

  // Success removed the job's folder, so a second finish finds nothing to encode.
  const auto again = Finish(job, 30, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "no frames were drawn");
}

// A graphic_finish killed mid-encode leaves its hidden temporary in the
// visuals folder: the next clip of the scene removes it, and a folder listing
// never shows it as a video.
TEST_F(GraphicsFinishCommand, KilledEncodesTemporaryIsRemovedAndNeverListed) {
  const auto visuals = program_.folders().projects_dir() / "p1" / "visuals";
  std::filesystem::create_directories(visuals);
  // The name is a dot, the cleaned scene id and the ending, then a tail that also ends in .mp4.
  // The listing must therefore skip it for its leading dot, not its extension.
  const std::string stale = ".Scene_1__.mp4.99999-0.mp4";
  testing::WriteFile(visuals / stale, "half a clip");
  const Result<Json> listed = program_.Invoke("sync_folder_media", Json{{"dir", visuals.string()}});
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(*listed, Json::array());

  const std::string job = "stale-" + std::to_string(::getpid());
  const RawBody png = Picture(dir_, "f.png", "color=red:s=16x16");
  for (int i : {0, 1}) Send(job, i, png);
  const auto clip = Finish(job, 24, false);
  ASSERT_TRUE(clip.has_value()) << clip.error().message;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(visuals)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u) << names[0] << " " << names[1];
  EXPECT_EQ(visuals / names[0], std::filesystem::path((*clip)["path"].get<std::string>()));
}

TEST_F(GraphicsFinishCommand, TransparentClip) {
  const std::string job = "alpha-" + std::to_string(::getpid());
  // Half-transparent red in rgba makes ffmpeg write a PNG with a real alpha channel.
  const RawBody rgba = Picture(dir_, "a.png", "color=red@0.5:s=16x16,format=rgba");
  for (int i : {0, 1}) Send(job, i, rgba);
  const auto clip = Finish(job, 30, true);
  ASSERT_TRUE(clip.has_value()) << clip.error().message;
  const std::string path = (*clip)["path"].get<std::string>();
  EXPECT_TRUE(path.ends_with(".webm"));
  // WebM stores alpha beside the normal picture and marks the stream with alpha_mode, so the tag
  // is checked instead of the pixel format.
  const std::string probe = Probe(path, "stream=codec_name:stream_tags=alpha_mode");
  EXPECT_NE(probe.find("codec_name=vp9"), std::string::npos) << probe;
  EXPECT_NE(probe.find("alpha_mode=1"), std::string::npos) << probe;
}

TEST_F(GraphicsFinishCommand, TransparentClipNeedsPngFrames) {
  const std::string job = "jpeg-" + std::to_string(::getpid());
  const RawBody jpeg = Picture(dir_, "f.jpg", "color=blue:s=16x16");
  Send(job, 0, jpeg);
  const auto clip = Finish(job, 30, true);
  ASSERT_FALSE(clip.has_value());
  EXPECT_EQ(clip.error().message, "a clip with a transparent background needs PNG frames");
  EXPECT_TRUE(std::filesystem::exists(program_.folders().workspace_root() / "graphics" / job / "f_00000.jpg"));
  // The refused finish left its frame in place, and discarding the job is what removes it.
  EXPECT_EQ(program_.Invoke("graphic_discard", Json{{"job", job}}), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(program_.folders().workspace_root() / "graphics" / job));
}

TEST_F(GraphicsFinishCommand, FailedEncodeKeepsFramesAndLeavesNothing) {
  const std::string job = "bad-" + std::to_string(::getpid());
  // A PNG signature over bytes that are no picture: ffmpeg fails.
  Send(job, 0, RawBody{0x89, 'P', 'N', 'G', 0, 1, 2, 3});
  // The broken picture was accepted when it was sent, so the error first shows here. The frame
  // stays, and no partial clip remains in the visuals folder.
  const auto clip = Finish(job, 30, false);
  ASSERT_FALSE(clip.has_value());
  EXPECT_TRUE(clip.error().message.starts_with("ffmpeg could not encode the graphic: "))
      << clip.error().message;
  EXPECT_TRUE(std::filesystem::exists(program_.folders().workspace_root() / "graphics" / job / "f_00000.png"));
  EXPECT_TRUE(std::filesystem::is_empty(program_.folders().projects_dir() / "p1" / "visuals"));
}

TEST_F(GraphicsFinishCommand, NoFrames) {
  const auto none = Finish("empty-" + std::to_string(::getpid()), 30, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no frames were drawn");
  EXPECT_FALSE(std::filesystem::exists(program_.folders().workspace_root() / "graphics" / ("empty-" + std::to_string(::getpid()))));
  // Nothing usable is left of a job id made of dots, so it is refused as empty before any frames
  // are looked for.
  const auto dots = Finish("...", 30, false);
  ASSERT_FALSE(dots.has_value());
  EXPECT_EQ(dots.error().message, "empty graphics job id");
}

}  // namespace
}  // namespace rb
