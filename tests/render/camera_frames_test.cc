// Camera frames drawn by the program against the frames ffmpeg's perspective
// filter draws from the camera's own filter text, and the stream that hands
// them to a reader.
#include "render/camera_frames.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "camera_moves.h"
#include "ffmpeg_frames.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::ReadFile;
using rb::testing::RunFfmpegOk;
using rb::testing::TempDir;

using rb::testing::Linear;

// The linear ends stay at zoom 1 in the centre, so a camera built here moves through its keys
// alone and shows the whole picture when no key is usable.
KenBurnsSpec Keys(std::vector<CameraKeySpec> keys) {
  KenBurnsSpec kb = Linear(1, 1, 0.5, 0.5, 0.5, 0.5);
  kb.keys = std::move(keys);
  return kb;
}

// Picture() must run before FfmpegFrames(): both use picture.pgmyuv in the temporary folder, and
// the filter run reads whatever picture was written there last.
class CameraFramesTest : public ::testing::Test {
 protected:
  // A detailed, noisy picture of `width` x `height` in the copies' form.
  YuvPicture Picture(std::uint32_t width, std::uint32_t height) {
    const fs::path file = dir_ / "picture.pgmyuv";
    // The fixed seed makes the noise repeatable, and the noise itself makes neighbouring pixels
    // differ, so a small error in position or interpolation changes bytes that a flat picture
    // would hide.
    RunFfmpegOk(program_.app(),
                {"-y", "-f", "lavfi", "-i",
                 fmt::format("testsrc2=s={}x{},noise=alls=40:allf=u:all_seed=7", width, height),
                 "-frames:v", "1", "-pix_fmt", "yuv420p", file.string()});
    std::optional<YuvPicture> picture = read_pgmyuv(file);
    // ASSERT_TRUE needs a function returning void, so a failed read is recorded here and an empty
    // picture returned; callers that go on to index frames check the size themselves.
    EXPECT_TRUE(picture.has_value());
    return picture.value_or(YuvPicture{});
  }

  // The frames ffmpeg draws from the camera's filter text over the picture.
  std::string FfmpegFrames(const KenBurnsSpec& kb, std::uint32_t width, std::uint32_t height,
                           std::uint32_t fps, double scene_s, int frames) {
    const fs::path out = dir_ / "ffmpeg.yuv";
    // -loop 1 repeats the single picture without end, so -frames:v is what ends the run. The
    // output is raw planes without headers, frame k starting at byte k * FrameBytes().
    RunFfmpegOk(program_.app(),
                {"-y", "-loop", "1", "-i", (dir_ / "picture.pgmyuv").string(), "-vf",
                 ken_burns_chain(kb, width, height, fps, scene_s), "-frames:v",
                 std::to_string(frames), "-f", "rawvideo", "-pix_fmt", "yuv420p", out.string()});
    return ReadFile(out);
  }

  TempDir dir_;
  rb::testing::TestProgram program_;
};

TEST_F(CameraFramesTest, FramesAreTheFramesThePerspectiveFilterDraws) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    std::uint32_t width, height, fps;
    double scene_s;
    KenBurnsSpec kb;
  };
  // The linear text has no clip, so it runs on after the scene. In the 0.6 s row at 10 fps the
  // progress is on/5: at on=6 the zoom is 1.2+0.8*1.2 = 2.16 and x is 1.2, which puts the right
  // edge at about 1.11 W, outside the picture. The drawing has to match the filter there too.
  const std::vector<Row> rows = {
      {"linear zoom and pan", 320, 180, 10, 1.5, Linear(1, 1.6, 0.1, 0.8, 0.9, 0.2)},
      {"linear past its end (the handle's frames)", 160, 90, 10, 0.6, Linear(1.2, 2, 0, 0, 1, 1)},
      {"eased keys", 320, 180, 10, 2,
       Keys({{0, 1, 0.5, 0.5}, {700, 1.3, 0.2, 0.7}, {1500, 2.5, 0.9, 0.1}})},
      {"portrait, keys at the edges", 90, 160, 25, 1,
       Keys({{0, 4, 0, 0}, {500, 1, 1, 1}, {900, 3.3, 0.33, 1}})},
      {"no finite key: still and whole", 64, 36, 10, 1, Keys({{kNaN, 2, 0.1, 0.1}})},
      {"zoom 1 shows the picture as it is", 64, 36, 10, 1, Linear(1, 1, 0.3, 0.3, 0.7, 0.7)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const YuvPicture picture = Picture(row.width, row.height);
    ASSERT_EQ(picture.width, row.width);
    // Three frames more than the scene has, so the motion after its end is compared as well: 1.5 s
    // at 10 fps gives 15 + 3 = 18.
    const int frames = static_cast<int>(row.scene_s * row.fps) + 3;
    const std::string want = FfmpegFrames(row.kb, row.width, row.height, row.fps, row.scene_s, frames);
    // Checked before the loop below, which indexes `want` by frame without a bounds check.
    ASSERT_EQ(want.size(), picture.FrameBytes() * static_cast<std::size_t>(frames));
    const CameraPath path(row.kb, row.fps, row.scene_s);
    std::vector<std::uint8_t> drawn(picture.FrameBytes());
    for (int k = 0; k < frames; ++k) {
      SCOPED_TRACE(k);
      draw_camera_frame(picture, path.RectAt(k, row.width, row.height), drawn.data());
      std::size_t differ = 0;
      int worst = 0;
      for (std::size_t i = 0; i < drawn.size(); ++i) {
        // `want` holds chars, which may be signed: without the cast a byte of 200 could read as
        // -56 and count as a difference.
        const int d = std::abs(drawn[i] - static_cast<std::uint8_t>(want[k * drawn.size() + i]));
        differ += d != 0;
        worst = std::max(worst, d);
      }
      // No tolerance: one differing byte fails the frame. The largest difference helps tell a
      // rounding slip of 1 from a misplaced rectangle.
      EXPECT_EQ(differ, 0u) << "largest difference " << worst;
    }
  }
}

TEST_F(CameraFramesTest, StreamWritesTheFramesInOrderAndStopsWithItsReader) {
  const YuvPicture picture = Picture(64, 36);
  const CameraPath path(Linear(1, 2, 0, 0, 1, 1), 10, 2);
  // One thread and several must give the same bytes, since frames finished out of order still have
  // to go out in order.
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    std::string got;
    // First frame 5, nine frames: the stream covers camera frames 5 to 13, so output frame k is
    // compared with RectAt(5 + k).
    EXPECT_EQ(stream_camera_frames(picture, path, 5, 9, threads, [&](std::string_view bytes) {
      got.append(bytes);
      return true;
    }), Result<bool>(true));
    // The size must hold before the substr calls, which throw when they start past the end.
    ASSERT_EQ(got.size(), picture.FrameBytes() * 9);
    std::vector<std::uint8_t> frame(picture.FrameBytes());
    for (int k = 0; k < 9; ++k) {
      draw_camera_frame(picture, path.RectAt(5 + k, 64, 36), frame.data());
      EXPECT_EQ(got.substr(static_cast<std::size_t>(k) * frame.size(), frame.size()),
                std::string(frame.begin(), frame.end()))
          << k;
    }
    int calls = 0;
    // The reader takes two calls and refuses the third. The result is then a value of false, not
    // an error, and no fourth call may follow even if other threads have drawn ahead.
    EXPECT_EQ(stream_camera_frames(picture, path, 0, 50, threads, [&](std::string_view) {
      return ++calls < 3;
    }), Result<bool>(false));
    EXPECT_EQ(calls, 3);
  }
}

// A drawing thread that throws (memory running out) ends the stream with a
// failure the scene can answer instead of ending the program, also while
// the other threads wait for buffers the writer will never free; no frame
// after the failed one goes out.
TEST_F(CameraFramesTest, DrawingThatThrowsIsAFailureNotAnAbort) {
  const YuvPicture picture = Picture(64, 36);
  const CameraPath path(Linear(1, 2, 0, 0, 1, 1), 10, 2);
  struct Row {
    const char* name;
    unsigned threads;
    std::int64_t failing_frame;
  } rows[] = {
      {"one thread, the first frame", 1, 0},
      {"one thread, a later frame", 1, 6},
      {"three threads, a later frame", 3, 6},
      {"three threads, the last frame", 3, 19},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The draw function is given a rectangle but no frame number, so the failing frame is
    // recognised by its rectangle. That works because this camera moves throughout its 20 frames:
    // `left` grows from frame to frame, so no two rectangles are equal. Exact comparison is fine,
    // as both sides come from the same RectAt calculation.
    const CameraFrameDraw draw = [&](const YuvPicture& p, const CameraRect& rect, std::uint8_t* out) {
      const CameraRect failing = path.RectAt(row.failing_frame, 64, 36);
      if (rect.left == failing.left && rect.top == failing.top && rect.right == failing.right &&
          rect.bottom == failing.bottom) {
        throw std::bad_alloc();
      }
      draw_camera_frame(p, rect, out);
    };
    std::size_t frames = 0;
    const Result<bool> streamed = stream_camera_frames(
        picture, path, 0, 20, row.threads,
        [&](std::string_view bytes) {
          // Counted in bytes, so the total does not depend on how many calls the frames are spread
          // over.
          frames += bytes.size() / picture.FrameBytes();
          return true;
        },
        draw);
    // A failure has no value at all, unlike the false of a reader that stopped; its message is the
    // exception's what() text.
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().message, "std::bad_alloc");
    // An upper bound, not an exact count: with frame 6 failing, frames 0 to 5 may have gone out,
    // but the stream may also end before all six are written.
    EXPECT_LE(frames, static_cast<std::size_t>(row.failing_frame));
  }
}

// The copy is a grey P5 file one and a half times as high as the picture: 4 x 3 in the header
// means a 4 x 2 picture, 8 luma bytes and then 2 + 2 chroma bytes.
TEST(CameraFramesFiles, ReadsOnlyWholeYuvCopies) {
  TempDir dir;
  const std::string plane = std::string(4 * 2, 'y') + "abcd";  // a 4 x 2 picture: Cb "ab", Cr "cd"
  rb::testing::WriteFile(dir / "ok.pgmyuv", "P5\n4 3\n255\n" + plane);
  const std::optional<YuvPicture> ok = read_pgmyuv(dir / "ok.pgmyuv");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->width, 4u);
  EXPECT_EQ(ok->height, 2u);
  EXPECT_EQ(std::string(ok->planes.begin(), ok->planes.end()), std::string(8, 'y') + "abcd");
  // One byte short of the 12 needed. The next three files have as many bytes as their headers call
  // for and must be refused for their form: an odd width, two-byte samples and a colour P6 file.
  rb::testing::WriteFile(dir / "short.pgmyuv", "P5\n4 3\n255\n" + plane.substr(1));
  rb::testing::WriteFile(dir / "odd.pgmyuv", "P5\n3 3\n255\n" + std::string(9, 'y'));
  rb::testing::WriteFile(dir / "deep.pgmyuv", "P5\n4 3\n65535\n" + plane + plane);
  rb::testing::WriteFile(dir / "rgb.ppm", "P6\n4 2\n255\n" + std::string(24, 'x'));
  for (const char* name : {"short.pgmyuv", "odd.pgmyuv", "deep.pgmyuv", "rgb.ppm", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_pgmyuv(dir / name).has_value());
  }
  // Two chroma rows: each file row holds one row of Cb, then one of Cr.
  rb::testing::WriteFile(dir / "rows.pgmyuv", "P5\n4 6\n255\n" + std::string(16, 'y') + "abcdefgh");
  const std::optional<YuvPicture> rows = read_pgmyuv(dir / "rows.pgmyuv");
  ASSERT_TRUE(rows.has_value());
  // The file rows "abcd" and "efgh" split into Cb "ab", "ef" and Cr "cd", "gh"; in memory the
  // planes are whole, so Cb "abef" comes before Cr "cdgh".
  EXPECT_EQ(std::string(rows->planes.begin() + 16, rows->planes.end()), "abefcdgh");
}

}  // namespace
}  // namespace rb
