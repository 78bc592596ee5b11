// Scene segments: the argument lists and graphs of each scene shape, every
// shape run through the real ffmpeg at a tiny size, the CPU fallback against
// a scripted ffmpeg, and the join.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ffmpeg.h"
#include "core/json.h"
#include "render/layer_compositor.h"
#include "render/render_command.h"
#include "render/transitions.h"
#include "render/scene_segment.h"
#include "render_model/frame_grid.h"
#include "ffmpeg_frames.h"
#include "segment_job.h"
#include "support/working_dir.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::ReadFile;
using rb::testing::RgbFrames;
using rb::testing::RunFfmpegOk;
using rb::testing::TempDir;
using rb::testing::WriteFile;

using rb::testing::Job;

// The first list is taken by value and returned, so calls nest: the inner result becomes the outer
// call's base while the second list stays untouched. The expected argument lists below are built
// this way around the encoder's own arguments.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One ffmpeg run writes two files here: the segment, and the handle that the next scene blends
// from. The handle is cut from the same filtered picture starting at 4.000 s, exactly where the
// segment ends, so motion would carry on without a jump between the two.
TEST(SegmentArgs, PictureWithOutgoingHandle) {
  Job j(1920, 1080, 30, 4000);
  j.scene.visual_path = "/pic.png";
  // The looped picture has to last for both outputs and one spare frame: 4.000 + 1.020 + 0.033 =
  // 5.053 s, the input's "-t". Each output then has its own "-t", 4.000 and 1.020, which cuts the
  // spare off again.
  j.job.outgoing = SegmentHandle{"/seg/handle_000.mp4", 1.02};
  const std::vector<std::string> want = Concat(
      Concat({"-y", "-loop", "1", "-t", "5.053", "-i", "file:/pic.png", "-filter_complex",
              "[0:v]scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,fps=30,"
              "split=2[vm][hraw];[hraw]trim=start=4.000,setpts=PTS-STARTPTS,format=yuv420p[hout];"
              "[vm]format=yuv420p[vout]"},
             settings_encoder_args(j.settings)),
      {"-r", "30", "-an", "-map", "[vout]", "-t", "4.000", "/seg/seg_000.mp4", "-map", "[hout]",
       "-c:v", "libx264", "-preset", "veryfast", "-crf", "12", "-pix_fmt", "yuv420p", "-r", "30",
       "-an", "-t", "1.020", "/seg/handle_000.mp4"});
  EXPECT_EQ(j.Args(), want);
}

// A scene without a visual path is drawn from a lavfi colour source. With one input and one output
// a plain "-vf" and "-map 0:v" are enough, while a split graph needs "-filter_complex" and named
// outputs.
TEST(SegmentArgs, ColourSceneAndVaapiUpload) {
  Job j(1920, 1080, 30, 1000);
  const std::vector<std::string> want = Concat(
      Concat({"-y", "-f", "lavfi", "-t", "1.033", "-i", "color=c=0x0B0B0E:s=1920x1080:r=30", "-vf",
              "scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,fps=30,"
              "format=yuv420p"},
             settings_encoder_args(j.settings)),
      {"-r", "30", "-an", "-map", "0:v", "-t", "1.000", "/seg/seg_000.mp4"});
  EXPECT_EQ(j.Args(), want);
  // Only the encoder changes here, so the graph differs just at its end: the frames are converted
  // to nv12 and uploaded to the device as the last step, after all the filters that work in system
  // memory.
  j.settings.encoder = Encoder::kVaapiBasic;
  const std::vector<std::string> vaapi = j.Args();
  // Index 8 is the graph: "-y -f lavfi -t 1.033 -i color=..." fills places 0 to 6 and "-vf" is 7.
  // Adding or dropping an input argument moves it.
  EXPECT_EQ(vaapi[8],
            "scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,fps=30,"
            "format=yuv420p,format=nv12,hwupload");
}

// The board is laid over the clip before the scene's own scale and crop, in a prefix that ends in
// the label the rest of the chain reads from. The texts are compared whole, so the run of blanks
// inside the prefix counts too.
TEST(SegmentArgs, BoardPrefixKeepsItsBlanks) {
  Job j(1280, 720, 25, 3000);
  j.scene.visual_path = "/clip.mp4";
  j.scene.visual_kind = "video";
  BoardVideoSpec board;
  board.path = "/board.mp4";
  // The three times go to different places: 250 becomes the "-ss" in front of the board's input,
  // while 500 and 2500 become the overlay's window. The board's timestamps are also shifted by
  // 0.500 s, so that its first frame falls on the moment the window opens.
  board.source_in_ms = 250;
  board.start_ms = 500;
  board.end_ms = 2500;
  // A position outside the frame is passed on as it is, and overlay clips what hangs over the
  // edge. The width of 1 comes out as 2 in the scale and crop.
  board.x = -10;
  board.y = 20;
  board.w = 1;
  board.h = 200;
  j.scene.overlays = {board};
  const SegmentEncode enc = j.Build();
  EXPECT_EQ(enc.inputs, (std::vector<std::string>{"-y", "-stream_loop", "-1", "-i", "file:/clip.mp4",
                                                  "-ss", "0.250", "-i", "file:/board.mp4"}));
  EXPECT_EQ(*enc.board_prefix,
            "[0:v]setpts=PTS-STARTPTS[ov0];[1:v]scale=2:200:force_original_aspect_ratio=increase,"
            "crop=2:200,fps=25,setpts=PTS-STARTPTS+0.500/TB[ovin0];             "
            "[ov0][ovin0]overlay=-10:20:enable='between(t,0.500,2.500)':eof_action=pass[ov1];[ov1]");
  // The nine input arguments fill places 0 to 8 and the graph's flag is 9, so the graph is at 10.
  // It has to be the prefix followed directly by the chain, with no separator between them.
  const std::vector<std::string> args = segment_encode_args(enc, j.settings);
  EXPECT_EQ(args[10], *enc.board_prefix +
                          "scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720,"
                          "fps=25,format=yuv420p[vout]");
}

// Each row changes a fresh one-second job at 1920x1080 and 30 fps, and names pieces that must
// appear in what is built from it. No ffmpeg runs, so paths such as /p.png need not exist.
TEST(SegmentArgs, Shapes) {
  TempDir dir;
  // The clip of a transition is looked for on disk while the segment is built: with this file
  // present "ink" takes it as a third input, whereas "scribble" with a missing one turns into a
  // plain blend. The file's content does not matter here.
  const std::string clip = (dir / "ink.webm").string();
  WriteFile(clip, "clip");
  struct Row {
    const char* name;
    std::function<void(Job&)> set;
    std::vector<std::string> chain_has;   // pieces the chain holds
    std::vector<std::string> inputs_has;  // pieces of the joined inputs
    // The length text expected for the segment. Rows that keep the base job's 1000 ms leave it
    // out; those that change the duration, the planned frames or the rate give their own.
    std::string scene_text = "1.000";
  };
  // The transition asks for 1000 ms but the handle holds 0.5 s for the blend. The rows expect
  // "duration=0.500", so the handle's seconds set the blend's length and not the transition's.
  auto handle = [](Job& j, std::string kind, std::optional<std::string> clip_path = {}) {
    j.scene.visual_path = "/p.png";
    j.scene.transition = TransitionSpec{std::move(kind), 1000, std::move(clip_path)};
    j.job.incoming = SegmentHandle{"/seg/handle_000.mp4", 0.5};
  };
  // The scale and crop shared by all the pictures: enlarge until both sides cover the frame, then
  // cut the overhang, so there are no bars whatever the picture's shape.
  const std::string base =
      "scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,fps=30";
  // Both sides of a blend are brought to the same rate, pixel format, sample aspect and time base,
  // and both start at zero. xfade refuses inputs whose rates or time bases differ.
  const std::string n = "fps=30,format=yuv420p,setsar=1,settb=AVTB,setpts=PTS-STARTPTS";
  // With an overlay clip the scene is not split at a frame count. The two sides are cut hard at
  // 0.250 s, the middle of the 0.5 s blend, while the clip covers the change.
  const std::string clip_lead =
      "[0:v]" + base + "," + n + "[tb];[1:v]scale=1920:1080," + n + "[th];";
  // Only the first 18 frames (0.5 s at 30 fps, + 3) pass xfade, the rest join after it.
  const std::string lead = "[0:v]" + base + "," + n +
                           ",split=2[tx][tr];[tx]trim=end_frame=18[tb];[tr]trim=start_frame=18,"
                           "setpts=PTS-STARTPTS[tz];[1:v]scale=1920:1080," + n + "[th];";
  // The blended head and the untouched tail join here. The head goes back to yuv420p first,
  // because concat needs both parts in one format, and effects on the whole scene, such as the
  // whip's blur, come after it.
  const std::string joined = ",format=yuv420p[tf];[tf][tz]concat=n=2:v=1:a=0";
  // Lengths are cut to whole milliseconds, not rounded: 2 frames at 30 fps are 0.0667 s and give
  // "0.066", and 61 frames at 60 fps are 1.0167 s and give "1.016". An input's "-t" is one frame
  // longer than its scene. Intros and fade-outs are held to a third of the scene, so 900 ms in a
  // 2000 ms scene becomes 0.667 s starting at 1.333 s.
  const std::vector<Row> rows = {
      {"zero length is one frame", [](Job& j) { j.scene.duration_ms = 0; }, {}, {"-t 0.066"}, "0.033"},
      {"a short scene keeps its length",
       [](Job& j) { j.scene.duration_ms = 100; j.scene.transition = TransitionSpec{"fade", 300, {}}; },
       {",fade=t=in:st=0:d=0.033"}, {"-t 0.133"}, "0.100"},
      {"planned frames cut", [](Job& j) { j.job.frames = 31; }, {}, {"-t 1.066"}, "1.033"},
      {"cut rounds down", [](Job& j) { j.settings.fps = 60; j.job.frames = 61; }, {}, {}, "1.016"},
      {"video loops without seek",
       [](Job& j) { j.scene.visual_path = "/c.mp4"; j.scene.visual_kind = "video"; },
       {base}, {"-y -stream_loop -1 -i file:/c.mp4"}},
      {"held video seeks once",
       [](Job& j) {
         j.scene.visual_path = "/c.mp4";
         j.scene.visual_kind = "video";
         j.scene.hold_last = true;
         // The start goes into one "-ss" before the input. The chain then clones the last frame
         // for the whole scene length, so a clip that ends early still fills the scene.
         j.scene.source_in_ms = 1500;
       },
       {"tpad=stop_mode=clone:stop_duration=1.000,scale="}, {"-y -ss 1.500 -i file:/c.mp4"}},
      {"job path kept a plain file",
       [](Job& j) { j.scene.visual_path = "concat:a.png|b.png"; },
       {}, {"-i file:/", "concat:a.png|b.png"}},
      {"copy looped in place of the picture",
       [](Job& j) { j.scene.visual_path = "/big.jpg"; j.job.picture_copy = "/seg/still_000.pgmyuv"; },
       {}, {"-loop 1 -t 1.033 -i file:/seg/still_000.pgmyuv"}},
      {"whip without an incoming handle is a hard cut",
       [](Job& j) { j.scene.transition = TransitionSpec{"whip", 500, {}}; }, {base}, {}},
      {"slide intro lasts a third",
       [](Job& j) { j.scene.duration_ms = 600; j.scene.transition = TransitionSpec{"slide", 1000, {}}; },
       {base + ",pad=3840:1080:1920:0:color=black,crop=1920:1080:'1920*t/0.200':0"}, {}, "0.600"},
      {"rise intro",
       [](Job& j) { j.scene.transition = TransitionSpec{"rise", 300, {}}; },
       {",pad=1920:2160:0:1080:color=black,crop=1920:1080:0:'1080*t/0.300'"}, {}},
      {"slide-right intro",
       [](Job& j) { j.scene.transition = TransitionSpec{"slide-right", 300, {}}; },
       {",pad=3840:1080:0:0:color=black,crop=1920:1080:'1920*(0.300-t)/0.300':0"}, {}},
      {"fade intro", [](Job& j) { j.scene.transition = TransitionSpec{"fade", 300, {}}; },
       {base + ",fade=t=in:st=0:d=0.300"}, {}},
      {"unknown intro adds nothing",
       [](Job& j) { j.scene.transition = TransitionSpec{"Fade", 300, {}}; }, {base}, {}},
      {"fade-out", [](Job& j) { j.scene.duration_ms = 2000; j.scene.fade_out_ms = 900; },
       {base + ",fade=t=out:st=1.333:d=0.667"}, {}, "2.000"},
      {"dissolve", [&](Job& j) { handle(j, "dissolve"); },
       {lead + "[th][tb]xfade=transition=fade:duration=0.500:offset=0" + joined},
       {"-loop 1 -t 1.033 -i file:/p.png -i file:/seg/handle_000.mp4"}},
      {"whip", [&](Job& j) { handle(j, "whip"); },
       {lead + "[th][tb]xfade=transition=slideleft:duration=0.500:offset=0" + joined +
               ",avgblur=sizeX=69:sizeY=1:enable='between(t,0.060,0.440)'"},
       {}},
      {"whip-right", [&](Job& j) { handle(j, "whip-right"); },
       {"xfade=transition=slideright:duration=0.500"}, {}},
      {"slice", [&](Job& j) { handle(j, "slice"); },
       {lead + "[th][tb]xfade=transition=hlslice:duration=0.500:offset=0" + joined +
               ",rgbashift=rh=-36:bh=36:enable='lt(t,0.500)'"},
       {}},
      {"zoom-through", [&](Job& j) { handle(j, "zoom-through"); },
       {"[0:v]" + base + "," + n + ",split=2[tx][tr];[tx]trim=end_frame=18,perspective=",
        "on/15),2))", "[th];[th][tb]xfade=transition=fade:duration=0.500:offset=0" + joined},
       {}},
      {"scribble without its clip", [&](Job& j) { handle(j, "scribble", "/missing.webm"); },
       {lead + "[th][tb]xfade=transition=fade:duration=0.500:offset=0" + joined}, {}},
      {"ink with its clip", [&](Job& j) { handle(j, "ink", clip); },
       {clip_lead + "[th]trim=end=0.250[ta];[tb]trim=start=0.250,setpts=PTS-STARTPTS[tz];"
               "[ta][tz]concat=n=2:v=1:a=0[tc];[2:v]scale=1920:1080:flags=bicubic,format=rgba[td];"
               "[tc][td]overlay=x=0:y=0:eof_action=pass:format=auto"},
       {"-i file:/seg/handle_000.mp4 -c:v libvpx-vp9 -i file:" + clip}},
      {"marks on a picture",
       [](Job& j) {
         j.scene.duration_ms = 2000;
         j.scene.visual_path = "/p.png";
         // Positions and widths are fractions of the frame: 0.5 and 0.25 give x=960 and y=270, and
         // a width of 0.1 gives 192. The second mark's 0.0001 would be less than a pixel, so it is
         // held at 4. The first mark ends at 1.000 s and fades over its last 0.250 s; the second,
         // ending 20 ms before the scene, has no fade.
         j.scene.marks = {{"/m1.webm", 0.5, 0.25, 0.1, 0, 1000}, {"/m2.png", 0, 0, 0.0001, 500, 1980}};
       },
       {"[1:v]scale=192:-2:flags=bicubic,format=rgba,tpad=start_duration=0.000:start_mode=add:"
        "color=black@0.0:stop_mode=clone:stop_duration=2.000,fade=t=out:st=0.750:d=0.250:alpha=1[mk1];"
        "[2:v]scale=4:-2:flags=bicubic,format=rgba,tpad=start_duration=0.500:start_mode=add:"
        "color=black@0.0:stop_mode=clone:stop_duration=2.000[mk2];[0:v]" + base + "[mb0];"
        "[mb0][mk1]overlay=x=960:y=270:eof_action=repeat:format=auto:enable='between(t,0.000,1.000)'[mb1];"
        "[mb1][mk2]overlay=x=0:y=0:eof_action=repeat:format=auto:enable='between(t,0.500,1.980)'"},
       {"-c:v libvpx-vp9 -i file:/m1.webm -i file:/m2.png"}, "2.000"},
      {"marks ignored on a colour scene",
       [](Job& j) { j.scene.marks = {{"/m1.png", 0, 0, 0.1, 0, 500}}; }, {base}, {}},
      {"graphic card over a colour scene",
       [](Job& j) {
         // The card's colour replaces the default background in the colour source itself, with its
         // hex digits in upper case. The card's box and text are then drawn over that by the
         // chain.
         j.scene.graphic = GraphicCardSpec{"stat", "42%", std::nullopt, "#1a2b3c"};
       },
       {base + ",drawbox="}, {"color=c=0x1A2B3C:s=1920x1080:r=30"}},
      {"punch", [](Job& j) { j.scene.punch = 0.5; }, {base + ",perspective="}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job j(1920, 1080, 30, 1000);
    row.set(j);
    const SegmentEncode enc = j.Build();
    // Pieces are searched for one by one, so a row with several checks that each is there but not
    // their order or what lies between them.
    for (const std::string& piece : row.chain_has) {
      EXPECT_NE(enc.chain.find(piece), std::string::npos) << enc.chain << "\n  wants " << piece;
    }
    // The arguments are joined with blanks so that one piece can span a flag and its value. The
    // job path row uses two pieces, because the path is made absolute and the folder between
    // "file:/" and the name depends on where the test runs.
    std::string inputs;
    for (const std::string& arg : enc.inputs) inputs += (inputs.empty() ? "" : " ") + arg;
    for (const std::string& piece : row.inputs_has) {
      EXPECT_NE(inputs.find(piece), std::string::npos) << inputs << "\n  wants " << piece;
    }
    EXPECT_EQ(enc.scene_text, row.scene_text);
  }
}

// Where a held clip is read from: the seek stays within the clip's last
// second however far past its end sourceInMs lies, and a clip whose file told
// no length is read from its start (it may have nothing to seek by).
TEST(SegmentArgs, HeldClipStartStaysWithinTheClip) {
  // With a 6000 ms clip the seek goes no later than 5.000 s, and the rest of the way is trimmed in
  // the chain. A start at 5500 seeks to 5.000, pads 1.000 + 0.500 s of the last frame, then trims
  // 0.500 s. A start past the end counts as 6000, so the trim is 1.000 s and the padding 2.000 s.
  struct Row {
    const char* name;
    std::uint64_t source_in_ms;
    // The length in milliseconds, and optionally whether the file itself told it. With false the
    // length still limits the trim, but no "-ss" is given, so 9000 in a 6000 ms clip trims 6.000 s
    // from the beginning.
    ClipLength length;
    const char* seek;  // the input's "-ss", or nullptr for none
    // The order of padding and trimming matters: the last frame is cloned first and the start
    // trimmed afterwards. Trimming first could remove the whole clip and leave tpad no frame to
    // clone.
    const char* lead;  // what the chain begins with
  } rows[] = {
      {"inside, more than a second before the end", 4000, {6000}, "4.000", "setpts=PTS-STARTPTS,tpad="},
      {"in the last second", 5500, {6000}, "5.000",
       "tpad=stop_mode=clone:stop_duration=1.500,trim=start=0.500,setpts=PTS-STARTPTS,"},
      {"past the end", 9000, {6000}, "5.000",
       "tpad=stop_mode=clone:stop_duration=2.000,trim=start=1.000,setpts=PTS-STARTPTS,"},
      {"10^12 ms past the end", 1000000000000, {6000}, "5.000",
       "tpad=stop_mode=clone:stop_duration=2.000,trim=start=1.000,setpts=PTS-STARTPTS,"},
      {"a clip shorter than a second", 9000, {400}, nullptr,
       "tpad=stop_mode=clone:stop_duration=1.400,trim=start=0.400,setpts=PTS-STARTPTS,"},
      {"told no length, past the end", 9000, {6000, false}, nullptr,
       "tpad=stop_mode=clone:stop_duration=7.000,trim=start=6.000,setpts=PTS-STARTPTS,"},
      {"told no length, inside", 500, {6000, false}, nullptr,
       "tpad=stop_mode=clone:stop_duration=1.500,trim=start=0.500,setpts=PTS-STARTPTS,"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job j(1920, 1080, 30, 1000);
    j.scene.visual_path = "/c.mkv";
    j.scene.visual_kind = "video";
    j.scene.hold_last = true;
    j.scene.source_in_ms = row.source_in_ms;
    // The second argument answers a clip's length. The rows supply it directly, so the clip need
    // not exist and lengths that are hard to produce with a real file can be tried.
    const SegmentEncode enc = build_scene_segment(
        j.Get(), [&](const std::filesystem::path&) -> Result<ClipLength> { return row.length; });
    std::vector<std::string> want = {"-y"};
    // A null seek means that no "-ss" is expected, and it must be tested first, since a string
    // cannot be made from a null pointer.
    if (row.seek != nullptr) want.insert(want.end(), {"-ss", row.seek});
    want.insert(want.end(), {"-i", "file:/c.mkv"});
    EXPECT_EQ(enc.inputs, want);
    EXPECT_TRUE(enc.chain.starts_with(row.lead)) << enc.chain;
  }
}

// The arguments are the planned frames, the rate and the duration in milliseconds. A planned count
// wins over the duration, so 30 frames at 30 fps are 1.000 s even for 999 ms. With a count of 0
// the frames come from the duration, rounded up and at least one.
TEST(SegmentArgs, LengthText) {
  EXPECT_EQ(segment_length_text(0, 30, 0), "0.033");
  EXPECT_EQ(segment_length_text(0, 30, 1234), "1.266");  // 38 frames: 37 end before 1.234 s
  EXPECT_EQ(segment_length_text(30, 30, 999), "1.000");
  EXPECT_EQ(segment_length_text(2, 30, 0), "0.066");
  EXPECT_EQ(segment_length_text(1, 1, 0), "1.000");
}

// --- Real ffmpeg ------------------------------------------------------------------------

constexpr std::uint32_t kSegmentW = 64, kSegmentH = 36, kSegmentFps = 10;

// Runs segments through the real ffmpeg at 64x36 and 10 fps, small enough to try many shapes. A
// frame lasts 100 ms, so the expected frame counts can be read straight off the durations.
class SegmentFfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The picture is 4:3 and the frame 16:9, so rendering it has to go through the enlarging and
    // the crop.
    RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "testsrc2=s=80x60", "-frames:v", "1",
                        (temp_ / "pic.png").string()});
    // Four frames, 0.4 s: shorter than the 600 ms scenes, so a looped clip has to start over and a
    // held one has to freeze within the scene.
    RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "testsrc2=s=48x32:r=10:d=0.4", "-pix_fmt",
                        "yuv420p", (temp_ / "clip.mp4").string()});
    // Six frames a second: a seek to 0.2 s keeps 0.333 s first, more than
    // half a frame of the render's rate after the seek point.
    RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "testsrc2=s=48x32:r=6:d=2", "-pix_fmt",
                        "yuv420p", (temp_ / "clip6.mp4").string()});
    // Half transparent, so that the marks and the "ink" transition are drawn with a real alpha
    // channel.
    RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "color=c=red@0.5:s=32x32,format=rgba",
                        "-frames:v", "1", (temp_ / "mark.png").string()});
  }
  AppContext& app() { return program_.app(); }
  RenderState& state() { return *app().render_state; }

  // Renders the job; answers the segment's frame count.
  std::size_t Render(Job& j, const fs::path& segment) {
    // The path is written into the job and stays there, so a job rendered twice has to be given a
    // new path to keep its first file.
    j.job.segment = segment;
    const Result<std::uint64_t> frames = render_scene_segment(j.Get(&app(), &state()));
    // This is an EXPECT because ASSERT cannot be used in a function that returns a value. A failed
    // render answers 0, which then also fails the caller's comparison.
    EXPECT_TRUE(frames.has_value()) << frames.error().message;
    if (!frames) return 0;
    // The frames are counted by decoding the file, not taken from the number the render answered,
    // so a segment that lost frames on its way to disk is noticed.
    RgbFrames decoded(app(), {"-i", segment.string()}, kSegmentW, kSegmentH, temp_);
    return decoded.count();
  }

  // The temporary folder must be declared before the program: the program is built from its path,
  // and members are destroyed in reverse order, so the folder outlives it.
  TempDir temp_;
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(temp_.path())};
};

// Only the frame count is checked here: ffmpeg must accept each graph and give exactly the planned
// frames. What the pictures look like is left to the tests further down.
TEST_F(SegmentFfmpegTest, EveryShapeRendersItsFrames) {
  const std::string pic = (temp_ / "pic.png").string();
  const std::string clip = (temp_ / "clip.mp4").string();
  const std::string mark = (temp_ / "mark.png").string();
  struct Row {
    const char* name;
    std::function<void(Job&)> set;
  };
  const std::vector<Row> rows = {
      {"picture", [&](Job& j) { j.scene.visual_path = pic; }},
      {"camera keys",
       [&](Job& j) {
         j.scene.visual_path = pic;
         // The keys lie at 0, 300 and 600 ms, so in the 150 ms run the scene ends before the
         // second key is reached.
         j.scene.ken_burns = KenBurnsSpec{1, 1.5, 0.5, 0.5, 0.5, 0.5, {{0, 1, 0.5, 0.5}, {300, 1.4, 0.2, 0.3}, {600, 2, 0.8, 0.8}}};
       }},
      {"colour", [](Job&) {}},
      {"card", [](Job& j) { j.scene.graphic = GraphicCardSpec{"boxed", "Hi", "#ff0000", std::nullopt}; }},
      {"marks", [&](Job& j) { j.scene.visual_path = pic; j.scene.marks = {{mark, 0.1, 0.1, 0.3, 0, 300}, {mark, 0.5, 0.5, 0.2, 200, 600}}; }},
      {"atmosphere", [&](Job& j) { j.scene.visual_path = pic; j.scene.atmosphere = AtmosLayerSpec{clip, 400, 500, 0.5, true}; }},
      {"grade",
       [&](Job& j) {
         j.scene.visual_path = pic;
         j.scene.grade = true;
         j.look = LookSpec{"eq=contrast=1.3", 0.6, std::nullopt};
       }},
      {"held clip", [&](Job& j) { j.scene.visual_path = clip; j.scene.visual_kind = "video"; j.scene.hold_last = true; }},
      {"held clip with push-in",
       [&](Job& j) {
         // A length of its own, 2600 ms, which is 26 frames. The clip lasts 0.4 s, so for more
         // than two seconds the scene shows the held frame. The loop below runs such a row once.
         j.scene.duration_ms = 2600;
         j.scene.visual_path = clip;
         j.scene.visual_kind = "video";
         j.scene.hold_last = true;
       }},
      {"looped clip with a board",
       [&](Job& j) {
         j.scene.visual_path = clip;
         j.scene.visual_kind = "video";
         j.scene.source_in_ms = 100;
         j.scene.overlays = {{clip, 0, 100, 500, 4, 4, 16, 10}};
       }},
      {"looped clip seeked between its frames",
       [&](Job& j) {
         // This clip has frames at 0.167 and 0.333 s, so after a seek to 0.200 s the first one
         // kept comes 0.133 s late. The segment must still have its six frames.
         j.scene.visual_path = (temp_ / "clip6.mp4").string();
         j.scene.visual_kind = "video";
         j.scene.source_in_ms = 200;
       }},
      {"held clip seeked between its frames",
       [&](Job& j) {
         j.scene.visual_path = (temp_ / "clip6.mp4").string();
         j.scene.visual_kind = "video";
         j.scene.hold_last = true;
         // The same gap on the held path, which pads and trims instead of looping.
         j.scene.source_in_ms = 200;
       }},
      {"punch", [&](Job& j) { j.scene.visual_path = pic; j.scene.punch = 0.2; }},
      {"fade intro and fade-out",
       [&](Job& j) { j.scene.visual_path = pic; j.scene.transition = TransitionSpec{"fade", 200, {}}; j.scene.fade_out_ms = 200; }},
      {"rise", [&](Job& j) { j.scene.visual_path = pic; j.scene.transition = TransitionSpec{"rise", 200, {}}; }},
      {"slide", [&](Job& j) { j.scene.visual_path = pic; j.scene.transition = TransitionSpec{"slide", 200, {}}; }},
      {"slide-right", [&](Job& j) { j.scene.visual_path = pic; j.scene.transition = TransitionSpec{"slide-right", 200, {}}; }},
      {"zoom", [&](Job& j) { j.scene.visual_path = pic; j.scene.transition = TransitionSpec{"zoom", 200, {}}; }},
      {"light leak in, flash out",
       [&](Job& j) {
         j.scene.visual_path = pic;
         j.scene.light_in = LightFxSpec{"leak", 0.8, 2, 100};
         j.scene.light_out = LightFxSpec{"flash", 0.8, 0, 0};
       }},
      {"bloom in, glitch out",
       [&](Job& j) {
         j.scene.visual_path = pic;
         j.scene.light_in = LightFxSpec{"bloom", 0.8, 0, 0};
         j.scene.light_out = LightFxSpec{"glitch", 0.8, 0, 0};
       }},
  };
  // Those whose stages are timed by the scene's length also as a scene
  // shorter than any stage's own timing: a frame and a half.
  const std::set<std::string> timed = {"camera keys", "card", "marks", "held clip", "punch",
                                       "fade intro and fade-out", "zoom", "light leak in, flash out",
                                       "bloom in, glitch out"};
  // Counts the short runs, to be compared with the set at the end. A name in the set that matches
  // no row, after a row was renamed for instance, would otherwise drop its short run without a
  // word.
  std::size_t short_runs = 0;
  for (const Row& row : rows) {
    for (const std::uint64_t ms : {600, 150}) {
      // The short length is for the rows named in the set. At 10 fps 150 ms is a frame and a half,
      // so timings that assume a longer scene come under pressure.
      if (ms != 600 && !timed.contains(row.name)) continue;
      short_runs += ms != 600 ? 1 : 0;
      SCOPED_TRACE(fmt::format("{} in {} ms", row.name, ms));
      Job j(kSegmentW, kSegmentH, kSegmentFps, ms);
      j.caption.highlight_color = "#00ff00";
      // The card draws text and needs a real font file, taken from the runtime folder the build
      // defines. It is set for all rows, before the row's own changes.
      j.job.caption_font = (fs::path(RB_RUNTIME_DIR) / "fonts" / "DejaVuSans.ttf").string();
      j.job.caption_size = 12;
      row.set(j);
      // A row that set its own duration would render the same thing in both passes, so it is
      // skipped in the short one.
      if (j.scene.duration_ms != ms) {
        if (ms != 600) continue;  // a row of its own length runs once
      }
      // The plan has to be asked after the row has made its changes, since it depends on the
      // duration. It is the program's own plan, so the render is held to the same count as in a
      // full run.
      j.job.frames = scene_frame_plan({j.scene}, kSegmentFps)[0];
      EXPECT_EQ(Render(j, temp_ / "seg.mp4"), j.job.frames);
    }
  }
  EXPECT_EQ(short_runs, timed.size());
}

// For each kind the first scene writes its segment and a handle, and the second blends from that
// handle. The order is fixed: the second render reads the file the first one wrote.
TEST_F(SegmentFfmpegTest, HandleTransitionsBlendFromThePreviousScene) {
  const std::string pic = (temp_ / "pic.png").string();
  const std::string mark = (temp_ / "mark.png").string();
  for (const char* kind : {"dissolve", "whip", "whip-right", "slice", "zoom-through", "ink", "marker"}) {
    SCOPED_TRACE(kind);
    Job first(kSegmentW, kSegmentH, kSegmentFps, 1000);
    first.job.frames = 10;
    // The handle covers the 0.4 s blend and two spare frames: 0.4 + 0.2 = 0.6 s, which is the 6
    // frames counted below.
    first.job.outgoing = SegmentHandle{temp_ / "handle_000.mp4", 0.4 + 2.0 / kSegmentFps};
    EXPECT_EQ(Render(first, temp_ / "seg_000.mp4"), 10u);
    RgbFrames handle(app(), {"-i", (temp_ / "handle_000.mp4").string()}, kSegmentW, kSegmentH, temp_);
    EXPECT_EQ(handle.count(), 6u);
    Job second(kSegmentW, kSegmentH, kSegmentFps, 1000);
    second.scene.visual_path = pic;
    // One frame more than the 1000 ms duration gives at 10 fps, so the count of 11 shows that the
    // planned frames decide the length in a blended scene too.
    second.job.frames = 11;
    // A still picture serves as the clip for "ink". The other kinds get none, so "marker" has to
    // render without its clip.
    second.scene.transition = TransitionSpec{kind, 400, std::string(kind) == "ink" ? std::optional<std::string>(mark) : std::nullopt};
    second.job.incoming = SegmentHandle{temp_ / "handle_000.mp4", 0.4};
    EXPECT_EQ(Render(second, temp_ / "seg_001.mp4"), 11u);
    // The first frame still shows the dark colour scene, the last the picture.
    RgbFrames frames(app(), {"-i", (temp_ / "seg_001.mp4").string()}, kSegmentW, kSegmentH, temp_);
    ASSERT_EQ(frames.count(), 11u);
    // "ink" is left out because its red picture lies over the frame from the start and brightens
    // the dark scene underneath.
    if (std::string(kind) != "ink") {
      EXPECT_LT(frames.Mean(0), 40) << frames.Mean(0);
    }
    EXPECT_GT(frames.Mean(10), 60) << frames.Mean(10);
  }
  // Past the blend the scene is what it is without a transition (only the
  // first frames pass xfade), and a scene shorter than those frames renders.
  Job second(kSegmentW, kSegmentH, kSegmentFps, 1000);
  // The same job is rendered twice, first without and then with the dissolve, so that the two
  // files differ in nothing but the transition.
  second.scene.visual_path = pic;
  second.job.frames = 11;
  EXPECT_EQ(Render(second, temp_ / "plain.mp4"), 11u);
  second.scene.transition = TransitionSpec{"dissolve", 400, std::nullopt};
  second.job.incoming = SegmentHandle{temp_ / "handle_000.mp4", 0.4};
  EXPECT_EQ(Render(second, temp_ / "blended.mp4"), 11u);
  RgbFrames plain(app(), {"-i", (temp_ / "plain.mp4").string()}, kSegmentW, kSegmentH, temp_);
  RgbFrames blended(app(), {"-i", (temp_ / "blended.mp4").string()}, kSegmentW, kSegmentH, temp_);
  // The 0.4 s blend is 4 frames, and 3 more pass xfade with it, so frames 0 to 6 take that path.
  // From frame 8 on both files should show the plain scene. Each is encoded separately, hence a
  // PSNR limit and not equality.
  for (std::size_t n = 8; n < 11; ++n) {
    SCOPED_TRACE(n);
    EXPECT_GE(rb::testing::FramePsnr(plain, blended, n), 35);
  }
  // Four frames are fewer than the seven sent through xfade, so the part joined after it is empty.
  // The segment must still come out with all four.
  second.job.frames = 4;
  EXPECT_EQ(Render(second, temp_ / "short.mp4"), 4u);
}

// A held clip whose sourceInMs leaves no frame to keep (inside its last
// frame, at its end or past it, however far) starts from its last frame,
// which fills the scene, also when a dissolve enters it. A file that tells
// no length (a raw stream, or one written as a stream, with neither length
// nor index) is read once to learn it; one whose length cannot be had at
// all fails the scene with the reason, naming the clip, rather than coming
// out without its picture.
TEST_F(SegmentFfmpegTest, AHeldClipAlwaysHasAFrameToHold) {
  // 2 s at 6 frames a second, dark but for its last frame, white from 1.833 s.
  const std::string clip = (temp_ / "white_end.mp4").string();
  const std::string raw = (temp_ / "white_end.h264").string();
  const std::string streamed = (temp_ / "white_end.mkv").string();
  const std::string junk = (temp_ / "junk.mp4").string();
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i",
                      "color=c=black:s=48x32:r=6:d=2,drawbox=color=white:t=fill:enable='gte(n,11)'",
                      "-pix_fmt", "yuv420p", clip});
  // A raw H.264 stream has no container around it, so neither a length nor timestamps are stored
  // in it.
  RunFfmpegOk(app(), {"-y", "-i", clip, "-c:v", "libx264", "-f", "h264", raw});
  // Matroska's live mode writes the file as if it could not seek back, which leaves out the length
  // and the index.
  RunFfmpegOk(app(), {"-y", "-i", clip, "-c:v", "libx264", "-f", "matroska", "-live", "1", streamed});
  // Not a video at all: ffmpeg cannot open it, so the length cannot be learnt by reading it
  // through either.
  WriteFile(junk, std::string(3000, 'x'));
  Job first(kSegmentW, kSegmentH, kSegmentFps, 1000);
  first.job.frames = 10;
  // One handle serves all the dissolve rows. It comes from a dark colour scene, so the start of a
  // blend is dark and the white frame clearly stands out after it.
  first.job.outgoing = SegmentHandle{temp_ / "handle_000.mp4", 0.4 + 2.0 / kSegmentFps};
  ASSERT_EQ(Render(first, temp_ / "seg_000.mp4"), 10u);

  struct Row {
    const char* name;
    std::uint64_t source_in_ms;
    bool dissolve;
    std::string path;
    // The message is compared by its beginning, since what follows is ffmpeg's own text, which may
    // vary.
    std::string failure;  // empty: the frames after the blend show the last frame
  } rows[] = {
      {"a frame left before its last", 1600, false, clip, ""},
      {"inside its last frame", 1900, false, clip, ""},
      {"at its end", 2000, false, clip, ""},
      {"past its end", 9000, false, clip, ""},
      {"past its end, entered by a dissolve", 9000, true, clip, ""},
      {"a day past its end", 86400000, false, clip, ""},
      {"10^12 ms past its end, entered by a dissolve", 1000000000000, true, clip, ""},
      {"raw stream, past its end", 9000, false, raw, ""},
      {"raw stream, entered by a dissolve", 9000, true, raw, ""},
      {"written as a stream, past its end", 9000, false, streamed, ""},
      {"written as a stream, entered by a dissolve", 9000, true, streamed, ""},
      {"no length to be had", 500, false, junk, "could not read the length of the clip " + junk + ": "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job j(kSegmentW, kSegmentH, kSegmentFps, 1000);
    j.scene.origin = "Held";
    j.scene.visual_path = row.path;
    j.scene.visual_kind = "video";
    j.scene.hold_last = true;
    j.scene.source_in_ms = row.source_in_ms;
    j.job.frames = 10;
    if (row.dissolve) {
      j.scene.transition = TransitionSpec{"dissolve", 400, std::nullopt};
      j.job.incoming = SegmentHandle{temp_ / "handle_000.mp4", 0.4};
    }
    j.job.segment = temp_ / "held.mp4";
    const Result<std::uint64_t> made = render_scene_segment(j.Get(&app(), &state()));
    if (!row.failure.empty()) {
      // This must hold before the error is read, as a result that has a value holds no error.
      ASSERT_FALSE(made.has_value());
      EXPECT_TRUE(made.error().message.starts_with(row.failure)) << made.error().message;
      // ffmpeg's reason has to be passed on after the clip's name, so that the user learns why the
      // length could not be had.
      EXPECT_NE(made.error().message.find("Invalid data"), std::string::npos) << made.error().message;
      // There is no new segment to decode. The file at this path is still the one from the row
      // before.
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().message;
    RgbFrames frames(app(), {"-i", (temp_ / "held.mp4").string()}, kSegmentW, kSegmentH, temp_);
    ASSERT_EQ(frames.count(), 10u);
    // A seek a frame before the last shows that frame first (dark), a dissolve
    // blends from the dark colour scene.
    const std::size_t from = row.dissolve ? 5 : row.source_in_ms < 1700 ? 2 : 0;
    // Starting at 1600 ms leaves the clip's frames at 1.667 and 1.833 s. The white one therefore
    // comes 0.167 s into the scene, which lands on frame 2 at 10 fps. A 0.4 s dissolve covers
    // frames 0 to 3, and starting the check at 5 leaves a frame to spare.
    if (from > 0) {
      EXPECT_LT(frames.Mean(0), 128);
    }
    for (std::size_t n = from; n < 10; ++n) {
      SCOPED_TRACE(n);
      // Up to the last frame, so a hold that runs out early and turns dark is caught as well as a
      // wrong frame at the start.
      EXPECT_GT(frames.Mean(n), 240);
    }
  }
}

// Reads single pixels back, with frame, x, y and channel as arguments, 0 being red and 2 blue. The
// tolerances allow for the conversion to YUV and the lossy encoding.
TEST_F(SegmentFfmpegTest, PixelsOfColourCardAndCamera) {
  Job colour(kSegmentW, kSegmentH, kSegmentFps, 500);
  colour.job.frames = 5;
  ASSERT_EQ(Render(colour, temp_ / "colour.mp4"), 5u);
  RgbFrames dark(app(), {"-i", (temp_ / "colour.mp4").string()}, kSegmentW, kSegmentH, temp_);
  // The default background is 0x0B0B0E, so red should be 11 and blue 14. The middle frame is read,
  // away from both ends of the segment.
  EXPECT_NEAR(dark.At(2, 10, 10, 0), 0x0B, 3);
  EXPECT_NEAR(dark.At(2, 10, 10, 2), 0x0E, 3);

  Job card(kSegmentW, kSegmentH, kSegmentFps, 500);
  card.job.frames = 5;
  // The text is empty, which leaves the background colour to be measured. The pixel is taken near
  // the corner of the last frame.
  card.scene.graphic = GraphicCardSpec{"statement", "", std::nullopt, "#2060A0"};
  ASSERT_EQ(Render(card, temp_ / "card.mp4"), 5u);
  RgbFrames blue(app(), {"-i", (temp_ / "card.mp4").string()}, kSegmentW, kSegmentH, temp_);
  EXPECT_NEAR(blue.At(4, 1, 1, 0), 0x20, 6);
  EXPECT_NEAR(blue.At(4, 1, 1, 2), 0xA0, 6);

  // Left half red, right half blue; the last key looks closely at the left.
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i",
                      "color=c=blue:s=128x72,drawbox=x=0:y=0:w=64:h=72:color=red:t=fill",
                      "-frames:v", "1", (temp_ / "halves.png").string()});
  Job camera(kSegmentW, kSegmentH, kSegmentFps, 1000);
  camera.job.frames = 10;
  camera.scene.visual_path = (temp_ / "halves.png").string();
  // At 10 fps frame 9 lies at 0.9 s, exactly on the second key. A zoom of 3 shows a third of the
  // width, and with x at 0.2 that part lies wholly in the red left half, so even the right edge of
  // the frame turns red.
  camera.scene.ken_burns = KenBurnsSpec{1, 1, 0.5, 0.5, 0.5, 0.5, {{0, 1, 0.5, 0.5}, {900, 3, 0.2, 0.5}}};
  ASSERT_EQ(Render(camera, temp_ / "camera.mp4"), 10u);
  RgbFrames moved(app(), {"-i", (temp_ / "camera.mp4").string()}, kSegmentW, kSegmentH, temp_);
  EXPECT_GT(moved.At(0, 60, 18, 2), 150);  // the whole picture: blue on the right
  EXPECT_GT(moved.At(9, 60, 18, 0), 150);  // zoomed into the left: red everywhere
  EXPECT_LT(moved.At(9, 60, 18, 2), 100);
}

// One segment is copied byte for byte, several go through ffmpeg's concat list. The errors checked
// at the end come from preparing these steps, before any joining.
TEST_F(SegmentFfmpegTest, JoinCopiesOneAndConcatenatesMany) {
  // The quote and the blank in the folder's name put the list's quoting to the test. Inside single
  // quotes a quote is written by closing them, adding an escaped one and opening them again.
  const fs::path dir = temp_ / "it's here";
  fs::create_directories(dir);
  std::vector<fs::path> segments;
  for (int i = 0; i < 3; ++i) {
    Job j(kSegmentW, kSegmentH, kSegmentFps, 500);
    // The segments get 5, 6 and 7 frames, so their durations in the list are 0.5, 0.6 and 0.7 s.
    // Different counts would show a mix-up in the order, and together they give the 18 frames
    // counted later.
    j.job.frames = 5 + static_cast<std::uint64_t>(i);
    segments.push_back(dir / fmt::format("seg_{:03}.mp4", i));
    ASSERT_EQ(Render(j, segments.back()), j.job.frames);
  }
  const ProgressStep step("concat", "Joining scenes…", 0.5, 0.6, 1.8);
  ASSERT_TRUE(concat_segments(app(), state(), JoinList{segments, {5, 6, 7}, kSegmentFps}, dir / "combined.mp4", step)
                  .has_value());
  // Each duration is the planned frame count divided by the rate, not a value read from the file,
  // so the next segment starts on the frame grid.
  EXPECT_EQ(ReadFile(dir / "concat.txt"),
            fmt::format("file '{0}/it'\\''s here/seg_000.mp4'\nduration 0.500000\n"
                        "file '{0}/it'\\''s here/seg_001.mp4'\nduration 0.600000\n"
                        "file '{0}/it'\\''s here/seg_002.mp4'\nduration 0.700000\n",
                        temp_.path().string()));
  RgbFrames joined(app(), {"-i", (dir / "combined.mp4").string()}, kSegmentW, kSegmentH, temp_);
  EXPECT_EQ(joined.count(), 18u);

  auto join = [&](std::vector<fs::path> files, const fs::path& out) {
    return concat_segments(app(), state(), JoinList{std::move(files), {5, 5}, kSegmentFps}, out, step);
  };
  ASSERT_TRUE(join({segments[0]}, dir / "one.mp4").has_value());
  // Equal bytes show that the single segment was not encoded or remuxed on its way.
  EXPECT_EQ(ReadFile(dir / "one.mp4"), ReadFile(segments[0]));
  EXPECT_EQ(join({dir / "none.mp4"}, dir / "two.mp4").error().message,
            "copy failed: No such file or directory (os error 2)");
  // Bare names without a folder are refused before a list is written.
  EXPECT_EQ(join({"a.mp4", "b.mp4"}, dir / "two.mp4").error().message, "invalid segment path");
  // The list is written beside the first segment: its folder is the one that does not exist here,
  // while those of the second segment and of the output do.
  EXPECT_EQ(join({temp_ / "no" / "a.mp4", temp_ / "b.mp4"}, dir / "two.mp4").error().message,
            "failed to write concat list: No such file or directory (os error 2)");
}

// --- A scripted ffmpeg whose hardware encoder fails ----------------------------------------

constexpr const char* kFailingNvenc = R"j(#!/bin/bash
dir="$(dirname "$0")"
for a in "$@"; do [ "$a" = "nullsrc=s=16x16:d=0.1" ] && exit 0; done
echo "$*" >> "$dir/argv.txt"
for a in "$@"; do
  if [ "$a" = "h264_nvenc" ]; then echo "Cannot load libcuda.so.1" >&2; exit 1; fi
  if [ "$a" = "libx264" ] && [ -f "$dir/cpu_fails" ]; then echo "x264 broke" >&2; exit 1; fi
done
printf 'frame=7\nout_time_us=500000\nprogress=continue\nframe=7\nprogress=end\n'
last="${@: -1}"
case "$last" in /*) : > "$last";; esac
exit 0
)j";

// Uses a shell script in place of ffmpeg. It answers the small encoder probe with success and logs
// nothing for it; for other runs it appends the arguments as one line to argv.txt. Runs with
// h264_nvenc fail, and those with libx264 fail too once a file named cpu_fails exists beside it.
class SegmentFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program already exists when this runs and knows only the folder, so the script has to be
    // in place before the first render. It must be executable to be started.
    WriteFile(stub_ / "ffmpeg", kFailingNvenc);
    ::chmod((stub_ / "ffmpeg").c_str(), 0755);
  }
  // Called while the members are being built, to give the program its settings. It reads the stub
  // folder, which is why that one is declared before the program.
  rb::testing::TestProgramOptions Options() {
    rb::testing::TestProgramOptions options;
    options.companion_dir = stub_.path();
    return options;
  }
  TempDir temp_;
  TempDir stub_;
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(temp_.path(), Options())};
};

// 700 ms at 10 fps are 7 frames, the number the script also reports in its progress, so planned
// and made frames agree after the second try.
TEST_F(SegmentFallbackTest, HardwareFailureFinishesOnTheCpu) {
  Job j(kSegmentW, kSegmentH, kSegmentFps, 700);
  j.settings.encoder = Encoder::kNvenc;
  const Result<std::uint64_t> frames =
      render_scene_segment(j.Get(&program_.app(), program_.app().render_state));
  ASSERT_TRUE(frames.has_value()) << frames.error().message;
  EXPECT_EQ(*frames, 7u);
  // The job's settings are changed in place, so scenes rendered later with the same settings start
  // on the CPU and do not fail on the hardware again.
  EXPECT_EQ(j.settings.encoder, Encoder::kCpu);
  const std::string argv = ReadFile(stub_ / "argv.txt");
  // The start of the second logged line. Looking for libx264 from there on shows that the CPU run
  // came after the failed one.
  const std::size_t second = argv.find('\n') + 1;
  EXPECT_NE(argv.find("h264_nvenc"), std::string::npos);
  EXPECT_NE(argv.find("libx264", second), std::string::npos);
  const std::vector<Json> encoders = program_.events().Payloads("render://encoder");
  // The switch is announced once, with the new encoder's label and no device, so that the window
  // can show what is really in use.
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_EQ(WriteJsonCompact(encoders[0]), R"j({"label":"CPU (x264)","hardware":false,"device":null})j");
  // The message may stand anywhere among the progress events, so all of them are looked through.
  bool stopped = false;
  for (const Json& p : program_.events().Payloads("render://progress")) {
    stopped |= p["message"] == "NVIDIA NVENC stopped working — finishing on the CPU…";
  }
  EXPECT_TRUE(stopped);

  // From here on both encoders fail. The file stays for the rest of the test, so the CPU job at
  // the end fails as well.
  WriteFile(stub_ / "cpu_fails", "");
  Job k(kSegmentW, kSegmentH, kSegmentFps, 700);
  // A new job is needed with the hardware encoder set again, because the first one's settings now
  // say CPU.
  k.settings.encoder = Encoder::kNvenc;
  const Result<std::uint64_t> both =
      render_scene_segment(k.Get(&program_.app(), program_.app().render_state));
  ASSERT_FALSE(both.has_value());
  // When both tries fail, the hardware's reason comes first and the CPU's after it, so neither
  // hides the other.
  EXPECT_EQ(both.error().message,
            "NVIDIA NVENC failed (ffmpeg failed (exit Some(1)): Cannot load libcuda.so.1); the CPU "
            "encoder then failed too: ffmpeg failed (exit Some(1)): x264 broke");
  // On the CPU a failure is answered as it is.
  Job cpu(kSegmentW, kSegmentH, kSegmentFps, 700);
  EXPECT_EQ(render_scene_segment(cpu.Get(&program_.app(), program_.app().render_state))
                .error()
                .message,
            "ffmpeg failed (exit Some(1)): x264 broke");
}

// The scenes made on a hardware encoder, the chunks of a large composite
// failing on it: the chunk finishes on the CPU, and every chunk is made
// again on the CPU so that the joined chunks come from one encoder; the
// scenes stay as they are.
constexpr const char* kFailingNvencChunks = R"j(#!/bin/bash
dir="$(dirname "$0")"
for a in "$@"; do [ "$a" = "nullsrc=s=16x16:d=0.1" ] && exit 0; done
echo "$*" >> "$dir/argv.txt"
last="${@: -1}"
prev=""
for a in "$@"; do
  if [ "$a" = "h264_nvenc" ] && [[ "$last" == *chunk_* ]]; then echo "Cannot load libcuda.so.1" >&2; exit 1; fi
  # The sound's encoder reads the mix's samples from their pipe.
  if [ "$prev" = "-i" ] && [[ "$a" == *sound.pcm ]]; then cat "$a" > /dev/null; fi
  prev="$a"
done
printf 'frame=7\nout_time_us=500000\nprogress=continue\nframe=7\nprogress=end\n'
case "$last" in /*) : > "$last";; esac
exit 0
)j";

// Runs the whole render with a script that fails NVENC just for outputs whose path contains
// "chunk_". The scenes therefore succeed on it and the fallback starts later, in the composite.
TEST_F(SegmentFallbackTest, ChunksAreMadeAgainOnTheCpu) {
  WriteFile(stub_ / "ffmpeg", kFailingNvencChunks);
  // The overlay's picture must exist, but the script never decodes it, so a single letter will do.
  WriteFile(temp_ / "red.png", "x");
  RenderRequest req;
  req.fps = kSegmentFps;
  req.width = kSegmentW;
  req.height = kSegmentH;
  req.out_path = (temp_ / "out.mp4").string();
  req.scenes.resize(2);
  for (RenderScene& scene : req.scenes) scene.duration_ms = 1000;
  // With these 25 overlays the composite is made in two chunks, numbered 0 and 1 in the counts
  // below.
  for (int i = 0; i < 25; ++i) {
    OverlaySpec o;
    o.path = (temp_ / "red.png").string();
    o.duration_ms = 1000;
    o.scale = 0.25;
    o.opacity = 1;
    req.overlays.push_back(o);
  }
  // The program's own stages are kept except for the choice of the encoder, which is fixed to
  // NVENC so that the test does not depend on the machine's hardware.
  RenderStages stages = program_render_stages();
  stages.choose_encoder = [](const AppContext&, const CancelToken&) {
    EncoderDecision decision;
    decision.encoder = Encoder::kNvenc;
    return decision;
  };
  const Result<std::string> made = run_render(program_.app(), req, stages);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const std::string argv = ReadFile(stub_ / "argv.txt");
  // Counts places in the whole log, not lines: a piece that appears twice in one command counts
  // twice. The search goes on one character after each hit.
  auto count = [&](const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = argv.find(piece); at != std::string::npos; at = argv.find(piece, at + 1)) ++n;
    return n;
  };
  // Chunk 1 is missing from this count: after chunk 0 failed, NVENC was not tried again for any
  // later run.
  EXPECT_EQ(count("h264_nvenc"), 3u);  // the two scenes, and chunk 0
  EXPECT_EQ(count("-c copy -f null -"), 3u);  // chunk 0, chunk 0 again, chunk 1
  EXPECT_EQ(count("chunk_00000_000.mkv"), 5u);  // written, read by NVENC and the CPU, then again
  EXPECT_EQ(program_.events().Payloads("render://encoder").size(), 2u);
  EXPECT_TRUE(fs::exists(temp_ / "reelbinder" / "segments" / "stage.mp4"));
}

}  // namespace
}  // namespace rb
