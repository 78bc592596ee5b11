/*
 * Checks the ffmpeg filter text that the camera functions return, without running ffmpeg. Small
 * helpers rebuild the expected expressions from zoom, position and easing parts, and the tests
 * compare them with whole chains or search a chain for one telling piece. Comparison is by byte,
 * so blanks, decimals and parentheses count as much as the arithmetic. The cases cover linear and
 * keyed moves, clips held on their last frame, and the short centred zooms. Times become frame
 * numbers throughout, so many expected numbers follow from seconds times fps.
 */
#include "render/camera.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "camera_moves.h"

namespace rb {
namespace {

// The placed-rectangle perspective of a Ken Burns chain for zoom, x and y.
std::string KenBurnsGolden(const std::string& head, const std::string& zoom,
                           const std::string& x, const std::string& y) {
  // Zoom z shows a W/z by H/z part of the frame, and x and y share out the room left over: 0 is
  // the left or top edge, 1 the right or bottom. With W=320, zoom 2 and x 0.5 the part is 160 wide
  // and starts at (320-160)*0.5 = 80. The corners run top left, top right, bottom left, bottom
  // right.
  const std::string w = "(W/" + zoom + ")";
  const std::string h = "(H/" + zoom + ")";
  const std::string x0 = "((W-" + w + ")*" + x + ")";
  const std::string y0 = "((H-" + h + ")*" + y + ")";
  return head + ",         perspective=x0='" + x0 + "':y0='" + y0 + "':x1='" + x0 + "+" + w +
         "':y1='" + y0 + "':         x2='" + x0 + "':y2='" + y0 + "+" + h + "':x3='" + x0 + "+" +
         w + "':y3='" + y0 + "+" + h + "':         sense=source:eval=frame:interpolation=linear";
}

// The picture is scaled until it covers the frame and the excess is cropped, so no bars appear
// whatever its shape.
const std::string kHead320 =
    "fps=10,scale=320:180:force_original_aspect_ratio=increase:flags=bicubic,crop=320:180";

using rb::testing::Linear;

TEST(CameraTest, KenBurnsLinear) {
  // A value is written as start+change*(on/last), where last is the frame count less one: 1 s at
  // 10 fps has 10 frames, hence on/9. A change of 0 is still written out, as y shows.
  EXPECT_EQ(ken_burns_chain(Linear(1, 1.5, 0, 0.5, 1, 0.5), 320, 180, 10, 1),
            KenBurnsGolden(kHead320, "(1+0.5*(on/9))", "(0+1*(on/9))", "(0.5+0*(on/9))"));
  // Zooms below 1 count as 1, positions are held to the frame.
  const std::string chain = ken_burns_chain(Linear(0.5, 0, -0.2, 0.5, 1.7, 0.25), 1920, 1080, 30, 5);
  // 5 s at 30 fps has 150 frames, hence 149. Zooms 0.5 and 0 both become 1, which leaves no
  // change; x runs from -0.2 held to 0 up to 1.7 held to 1.
  EXPECT_NE(chain.find("(W/(1+0*(on/149)))"), std::string::npos) << chain;
  EXPECT_NE(chain.find("*(0+1*(on/149)))"), std::string::npos) << chain;
  EXPECT_NE(chain.find("*(0.5+-0.25*(on/149)))"), std::string::npos) << chain;
  // No upper limit on the zoom.
  EXPECT_NE(ken_burns_chain(Linear(7, 9, 0, 0, 0, 0), 320, 180, 10, 1).find("(W/(7+2*(on/9)))"),
            std::string::npos);
  // 0.3 s at 1 fps has no whole frame; the progress still divides by 1.
  EXPECT_NE(ken_burns_chain(Linear(1, 2, 0, 0, 0, 0), 320, 180, 1, 0.3).find("(1+1*(on/1))"),
            std::string::npos);
  // A scene of exactly two frames ends at frame 1.
  EXPECT_NE(ken_burns_chain(Linear(1, 2, 0, 0, 0, 0), 320, 180, 10, 0.2).find("(1+1*(on/1))"),
            std::string::npos);
}

CameraKeySpec Key(double ms, double zoom, double x = 0.5, double y = 0.5) {
  return CameraKeySpec{ms, zoom, x, y};
}

// Smoothstep: p runs from 0 to 1 over `span` frames and p*p*(3-2p) starts and ends with no speed.
// Halfway gives 0.5, a quarter of the way 0.15625. The clip holds p at its ends outside the span.
std::string Eased(int from, int span) {
  const std::string p = "clip((on-" + std::to_string(from) + ")/" + std::to_string(span) + ",0,1)";
  return "(" + p + "*" + p + "*(3-2*" + p + "))";
}

// A value eased between two keys on frames 0 and `to`.
std::string TwoKeys(int to, const std::string& from_value, const std::string& delta,
                    const std::string& to_value) {
  // From frame `to` on, the text gives the target value itself instead of the eased sum, so the
  // camera rests there.
  return "(if(lt(on," + std::to_string(to) + ")," + from_value + "+" + delta + "*" +
         Eased(0, to) + "," + to_value + "))";
}

TEST(CameraTest, KenBurnsKeys) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  KenBurnsSpec kb;
  struct Row {
    const char* name;
    std::vector<CameraKeySpec> keys;
    std::string zoom, x, y;
  };
  // Key times turn into frames at 30 fps: 500 ms is frame 15. Times 1000.4 and 1000 both fall on
  // frame 30, where the later time wins although it is listed first; with two keys at exactly 600
  // ms the one listed last wins, so the sort must be stable. In a 5 s scene, -500 ms is held to
  // frame 0 and 1e9 ms to frame 149.
  const Row rows[] = {
      {"one key is still", {Key(400, 2, 0.25, 1)}, "(2.00000)", "(0.25000)", "(1.00000)"},
      {"two keys ease",
       {Key(0, 1, 0, 0), Key(500, 3, 1, 0.5)},
       "(if(lt(on,15),1.00000+2.00000*" + Eased(0, 15) + ",3.00000))",
       "(if(lt(on,15),0.00000+1.00000*" + Eased(0, 15) + ",1.00000))",
       "(if(lt(on,15),0.00000+0.50000*" + Eased(0, 15) + ",0.50000))"},
      {"sorted by time, later key on one frame wins",
       {Key(1000.4, 3), Key(0, 1), Key(1000, 2)},
       "(if(lt(on,30),1.00000+2.00000*" + Eased(0, 30) + ",3.00000))",
       TwoKeys(30, "0.50000", "0.00000", "0.50000"), TwoKeys(30, "0.50000", "0.00000", "0.50000")},
      {"equal times keep their order",
       {Key(0, 1), Key(600, 2), Key(600, 4)},
       "(if(lt(on,18),1.00000+3.00000*" + Eased(0, 18) + ",4.00000))",
       TwoKeys(18, "0.50000", "0.00000", "0.50000"), TwoKeys(18, "0.50000", "0.00000", "0.50000")},
      {"zoom held to 1 ... 4, x and y to 0 ... 1",
       {Key(0, 0.5, -1, 2), Key(1000, 6, 3, -3)},
       "(if(lt(on,30),1.00000+3.00000*" + Eased(0, 30) + ",4.00000))",
       "(if(lt(on,30),0.00000+1.00000*" + Eased(0, 30) + ",1.00000))",
       "(if(lt(on,30),1.00000+-1.00000*" + Eased(0, 30) + ",0.00000))"},
      {"frames held to the scene", {Key(-500, 1), Key(1e9, 2)},
       "(if(lt(on,149),1.00000+1.00000*" + Eased(0, 149) + ",2.00000))",
       TwoKeys(149, "0.50000", "0.00000", "0.50000"),
       TwoKeys(149, "0.50000", "0.00000", "0.50000")},
      {"not finite times are dropped", {Key(kNaN, 3), Key(kInf, 3), Key(100, 2)}, "(2.00000)",
       "(0.50000)", "(0.50000)"},
      {"no key left is the whole frame", {Key(kNaN, 3), Key(-kInf, 2)}, "1", "0.5", "0.5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kb.keys = row.keys;
    // Keys replace the linear motion entirely.
    kb.start_zoom = 9;
    // `kb` is reused from row to row with its linear zoom at 9, so any linear motion leaking into
    // a keyed chain would show up in the text.
    EXPECT_EQ(ken_burns_chain(kb, 1920, 1080, 30, 5),
              KenBurnsGolden("fps=30,scale=1920:1080:force_original_aspect_ratio=increase:"
                             "flags=bicubic,crop=1920:1080",
                             row.zoom, row.x, row.y));
  }
}

TEST(CameraTest, KenBurnsKeepsEightKeys) {
  KenBurnsSpec kb;
  // Nine keys are added latest first, from 800 ms down to 0. The limit applies after sorting, so
  // the key at 800 ms with zoom 3 is the one dropped, not the one added last. Frame 8 lies inside
  // this 10-frame scene, so its absence comes from the limit and not from holding frames to the
  // scene.
  for (int i = 8; i >= 0; --i) kb.keys.push_back(Key(i * 100.0, 1 + i * 0.25));
  const std::string chain = ken_burns_chain(kb, 320, 180, 10, 1);
  EXPECT_NE(chain.find("if(lt(on,7),2.50000+0.25000*" + Eased(6, 1) + ",2.75000)"),
            std::string::npos)
      << chain;
  EXPECT_EQ(chain.find("lt(on,8)"), std::string::npos) << chain;
  EXPECT_EQ(chain.find("3.00000"), std::string::npos) << chain;
}

TEST(CameraTest, HeldClip) {
  RenderScene scene;
  scene.visual_kind = "video";
  scene.visual_path = "/clips/a.mp4";
  // The probed 3000 ms is where the hold begins, without taking off this start: below, the push-in
  // starts at frame 90 (3 s at 30 fps), not at frame 15.
  scene.source_in_ms = 2500;  // the length is the whole file's
  int probes = 0;
  auto probe_ms = [&](Result<std::uint64_t> answer) {
    // The answer is captured by value because the returned function outlives the parameter; the
    // counter is captured by reference so the test can see whether a probe took place.
    return [&probes, answer](const std::filesystem::path& path) {
      EXPECT_EQ(path, "/clips/a.mp4");
      ++probes;
      return answer;
    };
  };
  const std::string hold4 =
      "tpad=stop_mode=clone:stop_duration=4.000,scale=1920:1080:"
      "force_original_aspect_ratio=increase,crop=1920:1080,fps=30";
  // A 4 s scene over a 3 s clip holds for 1 s, too short for the push-in, so the last frame is
  // simply repeated.
  EXPECT_EQ(held_clip_chain(scene, 1920, 1080, 30, 4, 4, probe_ms(3000)), hold4);
  EXPECT_EQ(probes, 1);

  // The two lengths do different jobs. The scene's 6 s set the push-in: 180 frames less the 90 of
  // the clip leaves 90, hence a divisor of 89, and the zoom eases from 1 to 1.04. The 7.02 s set
  // how long the last frame is repeated.
  const std::string p = "clip((on-90)/89,0,1)";
  const std::string z = "(1+0.0400*" + p + "*" + p + "*(3-2*" + p + "))";
  const std::string w = "(W/" + z + ")", h = "(H/" + z + ")";
  const std::string x0 = "((W-" + w + ")/2)", y0 = "((H-" + h + ")/2)";
  EXPECT_EQ(held_clip_chain(scene, 1920, 1080, 30, 6, 7.02, probe_ms(3000)),
            "tpad=stop_mode=clone:stop_duration=7.020,scale=1920:1080:"
            "force_original_aspect_ratio=increase,crop=1920:1080,fps=30,perspective=x0='" +
                x0 + "':y0='" + y0 + "':x1='" + x0 + "+" + w + "':y1='" + y0 + "':x2='" + x0 +
                "':y2='" + y0 + "+" + h + "':x3='" + x0 + "+" + w + "':y3='" + y0 + "+" + h +
                "':sense=source:eval=frame:interpolation=cubic:enable='gte(n,90)'");

  probes = 0;
  const std::string hold2 =
      "tpad=stop_mode=clone:stop_duration=2.000,scale=1920:1080:"
      "force_original_aspect_ratio=increase,crop=1920:1080,fps=30";
  // A scene this short cannot contain a 2 s hold after a clip of any length, so asking for the
  // length would be wasted: even 100 ms leaves 1.9 s.
  EXPECT_EQ(held_clip_chain(scene, 1920, 1080, 30, 2, 2, probe_ms(100)), hold2);
  EXPECT_EQ(probes, 0) << "a scene of exactly 2 s never probes";

  const std::string hold6 =
      "tpad=stop_mode=clone:stop_duration=6.000,scale=1920:1080:"
      "force_original_aspect_ratio=increase,crop=1920:1080,fps=30";
  // When the length is unknown or zero, the chain falls back to the plain hold instead of failing
  // the scene.
  EXPECT_EQ(held_clip_chain(scene, 1920, 1080, 30, 6, 6, probe_ms(Fail("no length"))), hold6);
  EXPECT_EQ(held_clip_chain(scene, 1920, 1080, 30, 6, 6, probe_ms(0)), hold6);
  // A hold of exactly 2 s gets the push-in; a frame short of it does not.
  EXPECT_NE(held_clip_chain(scene, 1920, 1080, 30, 6, 6, probe_ms(4000)), hold6);
  EXPECT_EQ(held_clip_chain(scene, 1920, 1080, 30, 6, 6, probe_ms(4001)), hold6);
  // The push-in lasts at least one frame.
  EXPECT_NE(held_clip_chain(scene, 320, 180, 1, 2.5, 2.5, probe_ms(400)).find(
                "clip((on-0)/1,0,1)"),
            std::string::npos);
}

TEST(CameraTest, Punch) {
  // The strength asked for is 0.5 but the zoom uses 0.3, while 0.125 below passes unchanged. The
  // punch starts at its peak and dies away: 1.3 at on=0, 1.075 at on=3 and 1 at on=6, where the
  // filter is switched off.
  const std::string z = "(1+0.3*pow(max(0,1-on/6),2))";
  EXPECT_EQ(punch_filter(0.5, 25),
            "perspective=x0='(W-W/" + z + ")/2':y0='(H-H/" + z + ")/2':x1='(W+W/" + z +
                ")/2':y1='(H-H/" + z + ")/2':x2='(W-W/" + z + ")/2':y2='(H+H/" + z +
                ")/2':x3='(W+W/" + z + ")/2':y3='(H+H/" + z +
                ")/2':sense=source:eval=frame:interpolation=linear:enable='lt(n,6)'");
  // The lengths match a quarter second cut to whole frames: 6.25 gives 6 at 25 fps and 7.5 gives 7
  // here. At 1 fps that would be 0, so one frame is the least.
  EXPECT_NE(punch_filter(0.125, 30).find("(1+0.125*pow(max(0,1-on/7),2))"), std::string::npos);
  EXPECT_NE(punch_filter(0.1, 1).find("enable='lt(n,1)'"), std::string::npos);
}

TEST(CameraTest, CentreZooms) {
  // The zoom text goes in as given, right after the slash. A sum therefore has to bring its own
  // parentheses, as the zoom functions tested below do, or W would be divided by its first term
  // alone.
  const std::string x0 = "((W-(W/Z))/2)", y0 = "((H-(H/Z))/2)";
  EXPECT_EQ(centre_zoom("Z"), "perspective=x0='" + x0 + "':y0='" + y0 + "':x1='" + x0 +
                                  "+(W/Z)':y1='" + y0 + "':x2='" + x0 + "':y2='" + y0 +
                                  "+(H/Z)':x3='" + x0 + "+(W/Z)':y3='" + y0 +
                                  "+(H/Z)':sense=source:eval=frame:interpolation=cubic");
  // Apart from these two runs of blanks the text equals that of centre_zoom.
  const std::string blanks(17, ' ');
  EXPECT_EQ(zoom_intro_perspective("Z"),
            "perspective=x0='" + x0 + "':y0='" + y0 + "':x1='" + x0 + "+(W/Z)':y1='" + y0 +
                "':" + blanks + "x2='" + x0 + "':y2='" + y0 + "+(H/Z)':x3='" + x0 +
                "+(W/Z)':y3='" + y0 + "+(H/Z)':" + blanks +
                "sense=source:eval=frame:interpolation=cubic");
  // Over 12 frames the handle zooms in from 1 to 2.6, while the scene settles from 1.3 to 1 and
  // the intro from 1.06 to 1. At on=6 they stand at 1.4, 1.075 and 1.03; min(1,...) holds the
  // final value afterwards.
  EXPECT_EQ(zoom_through_handle_zoom(12), "(1+1.6*pow(min(1,on/12),2))");
  EXPECT_EQ(zoom_through_scene_zoom(12), "(1+0.3*pow(1-min(1,on/12),2))");
  EXPECT_EQ(zoom_intro_zoom(12), "(1+0.06*(1-min(1,on/12)))");
}

TEST(CameraTest, SameInputsSameBytes) {
  KenBurnsSpec kb = Linear(1, 1.3, 0.1, 0.2, 0.9, 0.8);
  kb.keys = {Key(0, 1.2), Key(900, 2, 0.1, 0.9), Key(1800, 1)};
  // Two calls with one spec must agree to the byte, so nothing may carry over from the first call
  // into the second.
  EXPECT_EQ(ken_burns_chain(kb, 1280, 720, 24, 3), ken_burns_chain(kb, 1280, 720, 24, 3));
}

}  // namespace
}  // namespace rb
