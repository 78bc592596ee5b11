// The generated filter texts run through the real ffmpeg: escaped texts and
// paths must mean exactly what they say, and every camera chain must parse
// and run.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "core/ffmpeg.h"
#include "ffmpeg_frames.h"
#include "render/camera.h"
#include "render/filter_expr.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::ReadFile;
using rb::testing::RunFfmpegOk;
using rb::testing::TempDir;
using rb::testing::WriteFile;

const fs::path kFontsDir = fs::path(RB_RUNTIME_DIR) / "fonts";

// Each test gets its own fixture object, so the program, the temporary directory and the frame
// counter start fresh and no output file carries over from one test to the next.
class FilterFfmpegTest : public ::testing::Test {
 protected:
  rb::testing::TestProgram program_;

  // The tests send their ffmpeg runs through here, apart from the frame readers, which take the
  // same app handle. A filter graph that doesn't parse has to surface as a failed run.
  void Run(const std::vector<std::string>& args) { RunFfmpegOk(program_.app(), args); }

  // One 240x80 RGB frame of black with `filter` applied.
  std::string Frame(const std::string& filter) {
    // The counter gives every call its own file, so two frames compared within one test can't
    // overwrite each other.
    const fs::path out = dir_ / ("frame" + std::to_string(frames_++) + ".rgb");
    // The source would give five frames (5 per second for 1 s) and just the first is kept. Raw
    // rgb24 has no header or timestamps, so the file is exactly 240 * 80 * 3 = 57600 bytes and
    // equal bytes mean equal pixels.
    Run({"-y", "-f", "lavfi", "-i", "color=c=black:s=240x80:r=5:d=1", "-vf", filter,
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out.string()});
    return ReadFile(out);
  }

  // Returns an unfinished filter: it ends in a colon, so the caller must append at least one more
  // option, such as text= or textfile=. The font path sits inside single quotes and is escaped for
  // that place.
  std::string Drawtext(const fs::path& font) {
    return "drawtext=fontfile='" + escape_filter_path(font.string()) +
           "':fontsize=18:fontcolor=white:x=4:y=4:";
  }

  TempDir dir_;
  int frames_ = 0;
};

// Draws each text twice, once through the escaper and once from a file that drawtext reads without
// escaping. The second picture is the reference, so the test needs no knowledge of the escaping
// rules themselves.
TEST_F(FilterFfmpegTest, EscapedTextDrawsItsOwnCharacters) {
  const fs::path font = kFontsDir / "DejaVuSans.ttf";
  // The null filter passes the picture through unchanged, which gives the pure black frame that a
  // text drawing nothing would also give.
  const std::string blank = Frame("null");
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"apostrophe", "it's"},
      {"double quote", "say \"hi\""},
      {"colon", "a:b"},
      {"backslash", "back\\slash"},
      {"percent", "50%"},
      {"expansion", "%{pts}"},
      {"graph separators", "a,b;c"},
      {"brackets and equals", "[x]=y"},
      {"trailing backslash", "end\\"},
      {"non-ASCII", "h\xC3\xA9llo w\xC3\xB6rld"},
      {"newline", "two\nlines"},
      {"everything", "a'b\"c:d\\e%f%{pts},g;h[i]j=k\\"},
  };
  // One ffmpeg draws every row both ways, each into its own file.
  std::vector<std::string> args = {"-y", "-f", "lavfi", "-i", "color=c=black:s=240x80:r=5:d=1"};
  // ffmpeg applies options to the output file that follows them, so -vf, the frame count and the
  // format are repeated for each output and the file name has to come last.
  auto add_output = [&](const std::string& filter, const fs::path& out) {
    for (const std::string& a : {std::string("-vf"), filter, std::string("-frames:v"),
                                 std::string("1"), std::string("-f"), std::string("rawvideo"),
                                 std::string("-pix_fmt"), std::string("rgb24"), out.string()}) {
      args.push_back(a);
    }
  };
  const std::size_t count = std::size(rows);
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path raw = dir_ / ("text" + std::to_string(i) + ".txt");
    // The bytes go to the file as they are, including the newline, the backslashes and the UTF-8
    // sequences.
    WriteFile(raw, rows[i].text);
    add_output(Drawtext(font) + "text='" + escape_drawtext_text(rows[i].text) + "'",
               dir_ / ("escaped" + std::to_string(i) + ".rgb"));
    // Without expansion=none drawtext would expand "%{pts}" in the file's contents as well, and
    // the reference would no longer show the literal characters.
    add_output(Drawtext(font) + "textfile='" + escape_filter_path(raw.string()) +
                   "':expansion=none",
               dir_ / ("plain" + std::to_string(i) + ".rgb"));
  }
  Run(args);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string escaped = ReadFile(dir_ / ("escaped" + std::to_string(i) + ".rgb"));
    const std::string plain = ReadFile(dir_ / ("plain" + std::to_string(i) + ".rgb"));
    // Two empty pictures would be equal too, so this makes sure that something was drawn before
    // the comparison below counts.
    EXPECT_NE(escaped, blank);
    // Comparing inside EXPECT_TRUE keeps 57600 bytes of binary pixels out of the failure message,
    // which EXPECT_EQ would print.
    EXPECT_TRUE(escaped == plain) << "the escaped text drew something else";
  }
}

TEST_F(FilterFfmpegTest, EscapedPathsNameTheirFiles) {
  // On a POSIX system this is one directory whose name holds an apostrophe, a colon and a single
  // backslash, three characters that mean something to ffmpeg's filter parser.
  const fs::path odd = dir_ / "o'b:r\\q";
  fs::create_directories(odd);
  // The copy has the same glyphs as the original, so text drawn from either path must give the
  // same pixels.
  fs::copy_file(kFontsDir / "DejaVuSerif.ttf", odd / "DejaVuSerif.ttf");
  const std::string text = "text='Quiet'";
  const std::string from_odd = Frame(Drawtext(odd / "DejaVuSerif.ttf") + text);
  EXPECT_TRUE(from_odd == Frame(Drawtext(kFontsDir / "DejaVuSerif.ttf") + text));
  // And it is not some fallback font.
  EXPECT_FALSE(from_odd == Frame(Drawtext(kFontsDir / "DejaVuSans.ttf") + text));

  // The script's play size equals the 240x80 frame, and its event lasts from 0 to 5 s, so the one
  // frame that is kept already shows the text.
  WriteFile(odd / "c.ass",
            "[Script Info]\nScriptType: v4.00+\nPlayResX: 240\nPlayResY: 80\n\n"
            "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
            "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, "
            "Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
            "MarginV, Encoding\nStyle: Default,DejaVu Serif,30,&H00FFFFFF,&H00FFFFFF,"
            "&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,10,1\n\n"
            "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
            "Effect, Text\nDialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,Burnt in\n");
  // Both the script and the font directory are passed through the escaper, since each is a quoted
  // option value of its own.
  const std::string burnt = Frame("ass='" + escape_filter_path((odd / "c.ass").string()) +
                                  "':fontsdir='" + escape_filter_path(odd.string()) + "'");
  EXPECT_FALSE(burnt == Frame("null"));
}

// The camera resamples bilinearly where it once did bicubically (cheaper on
// every frame): on a noisy photograph-like picture the two must look alike.
TEST_F(FilterFfmpegTest, BilinearCameraShowsWhatBicubicShowed) {
  const fs::path still = dir_ / "still.png";
  // The small test picture is enlarged to get soft edges and then given noise for fine detail. It
  // is saved once as a PNG so that both cameras see identical pixels.
  Run({"-y", "-f", "lavfi", "-i",
       "testsrc2=s=160x90,scale=640:360:flags=bicubic,noise=alls=30:allf=u",
       "-frames:v", "1", still.string()});
  KenBurnsSpec kb;
  kb.keys = {{0, 1, 0.5, 0.5}, {500, 1.7, 0.2, 0.6}, {1000, 3.5, 0.8, 0.3}};
  const std::string chain = ken_burns_chain(kb, 320, 180, 10, 1);
  const std::string linear = ":interpolation=linear";
  // The assertion has to come before substr, which throws when the position is npos.
  const std::size_t at = chain.find(linear);
  ASSERT_NE(at, std::string::npos);
  // Swaps the first interpolation option and keeps the text on both sides, so the two graphs
  // differ in nothing but the resampling.
  const std::string cubic = chain.substr(0, at) + ":interpolation=cubic" +
                            chain.substr(at + linear.size());
  auto shown = [&](const std::string& graph) {
    // The loop and -t options stand before -i and so apply to the input: the still is repeated for
    // one second, which at the camera's 10 frames a second gives the ten frames asked for.
    return rb::testing::RgbFrames(program_.app(),
                                  {"-loop", "1", "-t", "1", "-i", still.string(), "-vf",
                                   graph + ",format=yuv420p", "-frames:v", "10"},
                                  320, 180, dir_);
  };
  const rb::testing::RgbFrames now = shown(chain);
  const rb::testing::RgbFrames before = shown(cubic);
  // The loop below uses one index for both sequences, so their lengths are settled first.
  ASSERT_EQ(now.count(), 10u);
  ASSERT_EQ(before.count(), 10u);
  for (std::size_t n = 0; n < now.count(); ++n) {
    SCOPED_TRACE(n);
    // The limit is in decibels and higher means closer. It is applied frame by frame, so one bad
    // frame can't hide in a good average.
    EXPECT_GE(rb::testing::FramePsnr(now, before, n), 35);
  }
}

// Checks that the chains run, not how they look: the null muxer discards the frames.
TEST_F(FilterFfmpegTest, CameraChainsRun) {
  const fs::path clip = dir_ / "clip.mp4";
  // Half a second at 10 frames a second makes five frames, numbered 0 to 4; the held push-in at
  // the end relies on that count.
  Run({"-y", "-f", "lavfi", "-i", "testsrc2=s=96x54:r=10:d=0.5", "-pix_fmt", "yuv420p",
       clip.string()});

  auto run_chain = [&](const std::string& input, const std::string& chain, double seconds) {
    Run({"-y", "-f", "lavfi", "-i", input, "-vf", chain + ",format=yuv420p", "-t",
         std::to_string(seconds), "-f", "null", "-"});
  };
  const std::string still = "testsrc2=s=128x72:r=10:d=1.5";

  KenBurnsSpec linear;
  linear.start_zoom = 1;
  linear.end_zoom = 1.4;
  linear.start_x = 0.1;
  linear.end_x = 0.9;
  {
    SCOPED_TRACE("Ken Burns without keys");
    run_chain(still, ken_burns_chain(linear, 96, 54, 10, 1.5), 1.5);
  }
  {
    SCOPED_TRACE("Ken Burns with many keys");
    KenBurnsSpec keyed = linear;
    // The keys run from 0 to 1350, inside the 1.5 s scene. The last two values reach both 0 and 1,
    // so the camera is also driven to the edges of the picture.
    for (int i = 0; i < 10; ++i) {
      keyed.keys.push_back({i * 150.0, 1 + (i % 3) * 0.5, (i % 4) / 3.0, (i % 2) * 1.0});
    }
    run_chain(still, ken_burns_chain(keyed, 96, 54, 10, 1.5), 1.5);
  }
  {
    SCOPED_TRACE("Ken Burns with one key");
    KenBurnsSpec one = linear;
    // A single key in the middle leaves no second key to interpolate towards, before or after it.
    one.keys = {{500, 2, 0.3, 0.7}};
    run_chain(still, ken_burns_chain(one, 96, 54, 10, 1.5), 1.5);
  }
  {
    SCOPED_TRACE("punch");
    run_chain(still, "scale=96:54," + punch_filter(0.2, 10), 1.5);
  }
  {
    SCOPED_TRACE("centre zoom");
    run_chain(still, "scale=96:54," + centre_zoom(zoom_through_handle_zoom(5)), 1);
  }
  {
    SCOPED_TRACE("zoom intro");
    run_chain(still, "scale=96:54," + zoom_intro_perspective(zoom_intro_zoom(5)), 1);
  }
  {
    SCOPED_TRACE("held push-in");
    RenderScene scene;
    scene.visual_kind = "video";
    scene.visual_path = clip.string();
    scene.hold_last = true;
    // The lambda supplies the clip's measured length, so the chain can tell where the footage ends
    // and the hold begins.
    const std::string chain =
        held_clip_chain(scene, 96, 54, 10, 2.6, 2.6, [this](const fs::path& path) {
          return audio_duration_ms(program_.app(), path);
        });
    // The clip's last real frame is number 4, so the push-in must start at frame 5. Stopping here
    // prints the chain before ffmpeg is run with it.
    ASSERT_NE(chain.find("enable='gte(n,5)'"), std::string::npos) << chain;
    Run({"-y", "-i", clip.string(), "-vf", chain + ",format=yuv420p", "-t", "2.6", "-f", "null",
         "-"});
  }
}

}  // namespace
}  // namespace rb
