#include "render/looks.h"

#include <gtest/gtest.h>

#include <string>

#include "render_parts.h"

namespace rb {
namespace {

using rb::testing::Light;

LookSpec Look(const char* grade, double strength) {
  LookSpec look;
  look.grade = grade;
  look.strength = strength;
  return look;
}

TEST(LooksTest, Grade) {
  EXPECT_EQ(apply_grade("CH", std::nullopt), "CH");
  EXPECT_EQ(apply_grade("CH", LookSpec{}), "CH") << "a look without a grade";
  EXPECT_EQ(apply_grade("CH", Look("eq=contrast=1.1", 0.0005)), "CH");
  EXPECT_EQ(apply_grade("CH", Look("eq=contrast=1.1", 0.001)), "CH");
  EXPECT_EQ(apply_grade("CH", Look("eq=contrast=1.1", 1.2)), "CH,eq=contrast=1.1");
  EXPECT_EQ(apply_grade("CH", Look("eq=contrast=1.1", 0.999)), "CH,eq=contrast=1.1");
  EXPECT_EQ(apply_grade("CH", Look("eq=contrast=1.1", 0.5)),
            "CH,format=gbrp,split[gro][grg];[grg]eq=contrast=1.1,format=gbrp[grd];[grd][gro]"
            "blend=all_mode=normal:all_opacity=0.500");
  EXPECT_EQ(apply_grade("CH", Look("hue=s=0", 0.0015)),
            "CH,format=gbrp,split[gro][grg];[grg]hue=s=0,format=gbrp[grd];[grd][gro]"
            "blend=all_mode=normal:all_opacity=0.002");
}

TEST(LooksTest, Atmosphere) {
  AtmosLayerSpec atmos;
  atmos.path = "/a/dust.webm";
  atmos.loop_ms = 4000;
  atmos.opacity = 0.4;
  atmos.flip = true;
  EXPECT_EQ(atmosphere_overlay("scale=320:180", atmos, 2, 320, 180),
            "[0:v]scale=320:180[ab];[2:v]scale=320:180:flags=bicubic,format=rgba,hflip,"
            "colorchannelmixer=aa=0.400[at];[ab][at]overlay=x=0:y=0:format=auto");
  atmos.flip = false;
  atmos.opacity = 0.9995;
  EXPECT_EQ(atmosphere_overlay("CH", atmos, 1, 640, 360),
            "[0:v]CH[ab];[1:v]scale=640:360:flags=bicubic,format=rgba[at];[ab][at]"
            "overlay=x=0:y=0:format=auto");
  atmos.opacity = -1;
  EXPECT_NE(atmosphere_overlay("CH", atmos, 1, 640, 360).find("colorchannelmixer=aa=0.000"),
            std::string::npos);
}

TEST(LooksTest, LightSkipped) {
  struct Row {
    const char* name;
    LightFxSpec light;
    double scene_s;
  };
  const Row rows[] = {
      {"strength below 0.01", Light("flash", 0.005), 3},
      {"negative strength", Light("flash", -1), 3},
      {"unknown kind", Light("sparkle", 1), 3},
      {"kind in another case", Light("Flash", 1), 3},
      {"empty kind", Light("", 1), 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(light_in("CH", row.light, 1920, 1080, 30, row.scene_s), "CH");
    EXPECT_EQ(light_out("CH", row.light, 1920, 1080, 30, row.scene_s), "CH");
  }
  // At the end, an effect shorter than 0.02 s adds nothing.
  EXPECT_EQ(light_out("CH", Light("flash", 1), 1920, 1080, 30, 0.05), "CH");
  EXPECT_NE(light_out("CH", Light("flash", 1), 1920, 1080, 30, 0.06), "CH");
  EXPECT_EQ(light_timing("glitch")->first, 0.07);
  EXPECT_EQ(light_timing("leak")->second, 0.65);
  EXPECT_FALSE(light_timing("Leak"));
}

TEST(LooksTest, LightGoldens) {
  struct Row {
    const char* name;
    bool at_start;
    LightFxSpec light;
    std::uint32_t width;
    double scene_s;
    std::string chain;
  };
  const std::string blend_in = "[lib][lio]blend=all_mode=screen:all_opacity=";
  const Row rows[] = {
      {"bloom in, hold capped at a third", true, Light("bloom", 1, 10000), 1920, 3,
       "CH,format=gbrp,split[lib][lig];[lig]trim=duration=1.700,gblur=sigma=55.7,"
       "exposure=exposure=0.6,format=gbrp,fade=t=out:st=1.000:d=0.700[lio];" +
           blend_in + "1.000:eof_action=pass"},
      {"bloom in on a short scene", true, Light("bloom", 0.5, 0), 320, 0.3,
       "CH,format=gbrp,split[lib][lig];[lig]trim=duration=0.300,gblur=sigma=9.3,"
       "exposure=exposure=0.6,format=gbrp,fade=t=out:st=0.000:d=0.300[lio];" +
           blend_in + "0.500:eof_action=pass"},
      {"bloom out", false, Light("bloom", 0.25, 5000), 320, 1.5,
       "CH,format=gbrp,split[lob][log];[log]trim=start=1.250,setpts=PTS-STARTPTS,gblur=sigma=9.3,"
       "exposure=exposure=0.6,format=gbrp,fade=t=in:st=0:d=0.250,tpad=start_duration=1.250:"
       "color=black[loo];[lob][loo]blend=all_mode=screen:all_opacity=0.250"},
      {"bloom sigma at least 1", false, Light("bloom", 1), 20, 1.5,
       "CH,format=gbrp,split[lob][log];[log]trim=start=1.250,setpts=PTS-STARTPTS,gblur=sigma=1.0,"
       "exposure=exposure=0.6,format=gbrp,fade=t=in:st=0:d=0.250,tpad=start_duration=1.250:"
       "color=black[loo];[lob][loo]blend=all_mode=screen:all_opacity=1.000"},
      {"flash in", true, Light("flash", 0.6, 500), 320, 1.5,
       "CH,format=gbrp[lib];color=c=white:s=320x180:r=25:d=0.750,format=gbrp,"
       "fade=t=out:st=0.500:d=0.250[lio];" + blend_in + "0.600:eof_action=pass"},
      {"flash out on a short scene", false, Light("flash", 1), 320, 0.3,
       "CH,format=gbrp[lob];color=c=white:s=320x180:r=25:d=0.080,format=gbrp,"
       "fade=t=in:st=0:d=0.080,tpad=start_duration=0.220:color=black[loo];"
       "[lob][loo]blend=all_mode=screen:all_opacity=1.000"},
      {"glitch in", true, Light("glitch", 1, 200), 320, 1.5,
       "CH,rgbashift=rh=-6:bh=6:enable='lt(t,0.270)+between(t,0.330,0.400)',"
       "rgbashift=gv=3:enable='between(t,0.270,0.330)'"},
      {"weak glitch shifts 2", true, Light("glitch", 0.3), 320, 0.3,
       "CH,rgbashift=rh=-2:bh=2:enable='lt(t,0.070)+between(t,0.130,0.200)',"
       "rgbashift=gv=1:enable='between(t,0.070,0.130)'"},
      {"glitch shift of 3 stays", true, Light("glitch", 0.45), 320, 0.3,
       "CH,rgbashift=rh=-3:bh=3:enable='lt(t,0.070)+between(t,0.130,0.200)',"
       "rgbashift=gv=1:enable='between(t,0.070,0.130)'"},
      {"glitch out on 0.18 s", false, Light("glitch", 1), 1920, 0.18,
       "CH,rgbashift=rh=-36:bh=36:enable='gte(t,0.120)'"},
      {"leak in, span from the capped hold", true, Light("leak", 0.8, 10000, 1), 1366, 3,
       "CH,format=gbrp[lib];gradients=s=1368x384:r=25:d=1.650:c0=0xFFD6EC:c1=0xFF4F9A:"
       "c2=0x7A1FA2:c3=0x000000:nb_colors=4:type=radial:speed=0.00001:x0=499:y0=142:x1=1067:"
       "y1=383,crop=684:384:'max(0,684-(0.250+t)*252.00)':0,scale=1366:768:flags=bilinear,"
       "format=gbrp,fade=t=out:st=1.000:d=0.650[lio];" + blend_in + "0.800:eof_action=pass"},
      {"leak out, span from the raw hold", false, Light("leak", 1, 10000, 3), 1080, 3,
       "CH,format=gbrp[lob];gradients=s=1080x384:r=25:d=0.250:c0=0xFFE7B0:c1=0xFF8A2A:"
       "c2=0xC0203A:c3=0x000000:nb_colors=4:type=radial:speed=0.00001:x0=394:y0=142:x1=842:"
       "y1=383,crop=540:384:'max(0,540-(0.000+t)*34.68)':0,scale=1080:768:flags=bilinear,"
       "format=gbrp,fade=t=in:st=0:d=0.250,tpad=start_duration=2.750:color=black[loo];"
       "[lob][loo]blend=all_mode=screen:all_opacity=1.000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint32_t height = row.width == 320 ? 180 : (row.width == 20 ? 20 : 768);
    const std::string chain =
        row.at_start ? light_in("CH", row.light, row.width, height, 25, row.scene_s)
                     : light_out("CH", row.light, row.width, height, 25, row.scene_s);
    EXPECT_EQ(chain, row.chain);
  }
}

TEST(LooksTest, LeakSource) {
  // Even variants drift right and stop at the window's width.
  EXPECT_EQ(light_leak_source(2, 1920, 1080, 30, 0.65, 0.25, 1.15),
            "gradients=s=1920x540:r=30:d=0.650:c0=0xDDF3FF:c1=0x5AB8FF:c2=0x2A3BC0:c3=0x000000:"
            "nb_colors=4:type=radial:speed=0.00001:x0=700:y0=199:x1=1497:y1=539,"
            "crop=960:540:'min(960,(0.250+t)*584.35)':0,scale=1920:1080:flags=bilinear,"
            "format=gbrp");
  // 1080 wide: a 540 window; 1366 wide: 683 made even.
  EXPECT_NE(light_leak_source(0, 1080, 1080, 30, 1, 0, 1).find("crop=540:540:"),
            std::string::npos);
  EXPECT_NE(light_leak_source(0, 1366, 768, 30, 1, 0, 1).find("crop=684:384:"),
            std::string::npos);
  // Tiny frames keep a 2-pixel window; a zero span drifts over 0.05 s.
  EXPECT_EQ(light_leak_source(1, 2, 1, 1, 0, 0, 0),
            "gradients=s=4x2:r=1:d=0.000:c0=0xFFD6EC:c1=0xFF4F9A:c2=0x7A1FA2:c3=0x000000:"
            "nb_colors=4:type=radial:speed=0.00001:x0=1:y0=0:x1=3:y1=1,"
            "crop=2:2:'max(0,2-(0.000+t)*28.00)':0,scale=2:1:flags=bilinear,format=gbrp");
}

TEST(LooksTest, ScreenBlend) {
  EXPECT_EQ(screen_blend("CH", "li", "LAYER", 0.25, true),
            "CH,format=gbrp[lib];LAYER[lio];[lib][lio]blend=all_mode=screen:all_opacity=0.250:"
            "eof_action=pass");
  EXPECT_EQ(screen_blend("CH", "lo", "LAYER", 1, false),
            "CH,format=gbrp[lob];LAYER[loo];[lob][loo]blend=all_mode=screen:all_opacity=1.000");
  EXPECT_EQ(bloom_filter(1080), "gblur=sigma=31.3,exposure=exposure=0.6,format=gbrp");
}

}  // namespace
}  // namespace rb
