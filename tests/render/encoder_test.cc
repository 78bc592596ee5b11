/*
 * Pins down the encoder catalogue, the ffmpeg arguments built for an encoder, the binary an
 * encoder runs with, and the events a render sends to the interface. The argument and clock tests
 * are tables of inputs with exact expected output, so the order of the arguments counts as much as
 * their values. The event tests send through an AppContext whose sink records what it gets, then
 * read the payloads back by event name and compare them as compact JSON text, which makes key
 * order part of the contract. Without a sink, a step's own relay is the one path left for its
 * progress.
 */
#include "render/encoder.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/progress.h"
#include "support/test_program.h"

namespace rb {
namespace {

using ArgList = std::vector<std::string>;

TEST(EncoderCatalogue, IdsLabelsFamiliesAndLookup) {
  // An ASSERT, not an EXPECT: a list of the wrong length ends the test here, before index 3 is
  // read further down.
  ASSERT_EQ(all_encoders().size(), kEncoderCount);
  for (Encoder encoder : all_encoders()) {
    SCOPED_TRACE(std::string(encoder_id(encoder)));
    EXPECT_EQ(encoder_from_id(encoder_id(encoder)), encoder);
    // The family is the id without its variant ending, so "nvenc-basic" and "nvenc-old" both
    // belong to "nvenc". An id without either ending is its own family. A new kind of variant
    // ending has to be added to this loop too.
    std::string family(encoder_id(encoder));
    for (std::string_view ending : {"-basic", "-old"}) {
      if (family.ends_with(ending)) family.resize(family.size() - ending.size());
    }
    EXPECT_EQ(encoder_family(encoder), family);
  }
  EXPECT_EQ(encoder_label(Encoder::kNvencBasic), "NVIDIA NVENC (basic)");
  EXPECT_EQ(encoder_codec(Encoder::kVaapiBasic), "h264_vaapi");
  // Ids match exactly: another letter case or a trailing blank finds nothing.
  EXPECT_EQ(encoder_from_id("NVENC"), std::nullopt);
  EXPECT_EQ(encoder_from_id("nvenc "), std::nullopt);
  EXPECT_EQ(all_encoders()[3], Encoder::kNvencOld);
  EXPECT_EQ(preference_label("vaapi"), "VA-API");
  // A preference that is not recognised falls back to the automatic label instead of failing, and
  // letter case counts here as well.
  EXPECT_EQ(preference_label("VAAPI"), "Automatic");
  EXPECT_EQ(preference_label("auto"), "Automatic");
  EXPECT_EQ(preference_label("amf"), "AMD AMF");
}

// The expected bit rates follow width x height x fps x 0.15 bits, held between 1500k and 40000k.
// 1080x1920 at 30 gives 9331200 bits, written 9331k; 854x480 at 24 gives about 1475k and is raised
// to 1500k; 3840x2160 at 60 would give about 74650k and is cut to 40000k. Where present, -maxrate
// is 1.5 times the rate (13996.5 becomes 13996k) and -bufsize is twice it. The -g value is two
// seconds of frames, with fps 0 counted as 1, and 4294967295 fps shows that the doubling must not
// wrap at 32 bits.
TEST(EncoderArgs, RatesFollowSizeAndFrameRate) {
  // The wanted list is the complete argument list, so an option added to an encoder fails its row
  // even when the rates stay right.
  struct Row {
    const char* name;
    Encoder encoder;
    std::uint32_t width, height, fps;
    ArgList want;
  } rows[] = {
      {"x264 ignores the size", Encoder::kCpu, 3840, 2160, 60,
       {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-threads",
        "0"}},
      {"worked portrait", Encoder::kNvenc, 1080, 1920, 30,
       {"-c:v", "h264_nvenc", "-preset", "medium", "-rc", "vbr", "-b:v", "9331k", "-maxrate",
        "13996k", "-bufsize", "18662k", "-profile:v", "main", "-pix_fmt", "yuv420p", "-bf", "0",
        "-g", "60"}},
      {"854x480@24 under the floor", Encoder::kNvencBasic, 854, 480, 24,
       {"-c:v", "h264_nvenc", "-b:v", "1500k", "-pix_fmt", "yuv420p", "-g", "48"}},
      {"2560x1440@50", Encoder::kQsv, 2560, 1440, 50,
       {"-c:v", "h264_qsv", "-preset", "medium", "-b:v", "27648k", "-maxrate", "41472k",
        "-profile:v", "main", "-pix_fmt", "nv12", "-bf", "0", "-g", "100"}},
      {"cap", Encoder::kVideoToolbox, 3840, 2160, 60,
       {"-c:v", "h264_videotoolbox", "-b:v", "40000k", "-maxrate", "60000k", "-bufsize", "80000k",
        "-profile:v", "main", "-allow_sw", "1", "-pix_fmt", "yuv420p", "-g", "120"}},
      {"saturated product", Encoder::kAmf, 4294967295u, 4294967295u, 4294967295u,
       {"-c:v", "h264_amf", "-usage", "transcoding", "-quality", "balanced", "-b:v", "40000k",
        "-maxrate", "60000k", "-profile:v", "main", "-pix_fmt", "nv12", "-g", "8589934590"}},
      {"fps 0", Encoder::kVaapi, 1280, 720, 0,
       {"-vaapi_device", "/dev/dri/renderD128", "-c:v", "h264_vaapi", "-b:v", "1500k", "-maxrate",
        "2250k", "-profile:v", "main", "-g", "2"}},
      {"fps 1", Encoder::kVaapi, 1280, 720, 1,
       {"-vaapi_device", "/dev/dri/renderD128", "-c:v", "h264_vaapi", "-b:v", "1500k", "-maxrate",
        "2250k", "-profile:v", "main", "-g", "2"}},
      {"720p30", Encoder::kVaapiBasic, 1280, 720, 30,
       {"-vaapi_device", "/dev/dri/renderD128", "-c:v", "h264_vaapi", "-b:v", "4147k"}},
      {"qsv basic", Encoder::kQsvBasic, 640, 360, 30,
       {"-c:v", "h264_qsv", "-b:v", "1500k", "-pix_fmt", "nv12"}},
      {"amf basic", Encoder::kAmfBasic, 1920, 1080, 30,
       {"-c:v", "h264_amf", "-b:v", "9331k", "-pix_fmt", "nv12"}},
      {"videotoolbox basic", Encoder::kVideoToolboxBasic, 1920, 1080, 30,
       {"-c:v", "h264_videotoolbox", "-b:v", "9331k", "-allow_sw", "1", "-pix_fmt", "yuv420p"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encoder_args(row.encoder, row.width, row.height, row.fps, "veryfast"), row.want);
  }
  // The last parameter replaces the default render node. Index 1 is its place because
  // -vaapi_device and its value come before the codec.
  EXPECT_EQ(encoder_args(Encoder::kVaapi, 1280, 720, 30, "fast", "/tmp/node")[1], "/tmp/node");
}

// An old entry differs from its main entry in the ffmpeg it needs, not in its arguments, so a
// change to one must reach the other.
TEST(EncoderArgs, OldEntriesEqualTheirMainEntry) {
  const std::pair<Encoder, Encoder> pairs[] = {{Encoder::kNvencOld, Encoder::kNvenc},
                                               {Encoder::kQsvOld, Encoder::kQsv},
                                               {Encoder::kAmfOld, Encoder::kAmf}};
  for (auto [old_entry, main_entry] : pairs) {
    SCOPED_TRACE(std::string(encoder_id(old_entry)));
    // At 1920x1080 these rates cover both the floor and the computed range: fps 0 gives 1500k, 24
    // gives 7464k and 60 gives 18662k.
    for (std::uint32_t fps : {0u, 24u, 60u}) {
      EXPECT_EQ(encoder_args(old_entry, 1920, 1080, fps, "fast"),
                encoder_args(main_entry, 1920, 1080, fps, "fast"));
    }
  }
}

// The old entries stay in the catalogue, yet asking for their binary is an error with a fixed
// message, while another hardware entry gets the regular ffmpeg.
TEST(EncoderArgs, OlderFfmpegIsNeverInstalled) {
  rb::testing::TestProgram program;
  for (Encoder encoder : {Encoder::kNvencOld, Encoder::kQsvOld, Encoder::kAmfOld}) {
    const auto found = ffmpeg_for_encoder(program.app(), encoder);
    // The test must stop here if a path came back, because the next line reads the error, which a
    // successful result does not hold.
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message, "the older ffmpeg is not installed");
  }
  const auto regular = ffmpeg_for_encoder(program.app(), Encoder::kAmf);
  ASSERT_TRUE(regular.has_value());
  EXPECT_EQ(regular->filename(), "ffmpeg");
}

// Seconds are rounded to a whole number before they are split into fields, so the carry reaches
// the minutes and hours: 59.5 becomes 60 and shows 1:00, not 0:60, and 3599.5 gains an hour field.
// Negative times show as zero, and hours are neither padded nor wrapped at a day.
TEST(RenderEvents, ClockText) {
  const std::pair<double, const char*> rows[] = {
      {0, "0:00"},      {-5, "0:00"},        {0.49, "0:00"},  {0.5, "0:01"},
      {59.5, "1:00"},   {75.4, "1:15"},      {3599.4, "59:59"}, {3599.5, "1:00:00"},
      {3725, "1:02:05"}, {7200, "2:00:00"}, {36000 * 10, "100:00:00"}};
  for (auto [seconds, want] : rows) {
    SCOPED_TRACE(want);
    EXPECT_EQ(clock_text(seconds), want);
  }
}

// A plain progress value is clamped to 0 to 1. A step's fraction is clamped first and then mapped
// into the step's own range: 0.5 in the range 0.5 to 0.75 gives 0.5 + 0.5 x 0.25 = 0.625.
TEST(RenderEvents, PayloadsInKeyOrder) {
  rb::testing::TestProgram program;
  const AppContext& app = program.app();
  emit_render_progress(app, "prepare", "Checking your files…", "", 0);
  emit_render_progress(app, "audio", "Done", "", 1.7);
  emit_render_progress(app, "audio", "x", "", -0.2);
  ProgressStep scene("scenes", "Rendering scenes · CPU (x264)", 0.25, 0.5, 3);
  // With a scene number set, the detail line names the scene and the clock times are left out, so
  // the 9 seconds passed below do not show.
  scene.scene = std::make_pair(3, 8);
  emit_step_progress(scene, app, 1.7, 9);
  emit_step_progress(scene, app, -0.2, 0);
  const ProgressStep join("concat", "Joining scenes…", 0.5, 0.75, 7200);
  emit_step_progress(join, app, 0.5, 3600);
  // 9000 seconds is past the step's 7200, so the detail stops at 2:00:00 while the bar still
  // follows the fraction, giving 0.5625.
  emit_step_progress(join, app, 0.25, 9000);
  emit_render_encoder(app, Encoder::kVaapi, std::nullopt);
  emit_render_encoder(app, Encoder::kNvencBasic, std::string("NVIDIA GPU"));
  emit_render_encoder(app, Encoder::kCpu, std::nullopt);

  std::vector<std::string> progress;
  // Progress and encoder events are recorded under separate names, so each list keeps its own
  // sending order however the calls were mixed.
  for (const Json& payload : program.events().Payloads("render://progress")) {
    progress.push_back(WriteJsonCompact(payload));
  }
  EXPECT_EQ(progress, (std::vector<std::string>{
      R"j({"phase":"prepare","value":0.0,"message":"Checking your files…","detail":""})j",
      R"j({"phase":"audio","value":1.0,"message":"Done","detail":""})j",
      R"j({"phase":"audio","value":0.0,"message":"x","detail":""})j",
      R"j({"phase":"scenes","value":0.5,"message":"Rendering scenes · CPU (x264)","detail":"Scene 3 of 8"})j",
      R"j({"phase":"scenes","value":0.25,"message":"Rendering scenes · CPU (x264)","detail":"Scene 3 of 8"})j",
      R"j({"phase":"concat","value":0.625,"message":"Joining scenes…","detail":"1:00:00 of 2:00:00"})j",
      R"j({"phase":"concat","value":0.5625,"message":"Joining scenes…","detail":"2:00:00 of 2:00:00"})j",
  }));
  std::vector<std::string> encoder;
  for (const Json& payload : program.events().Payloads("render://encoder")) {
    encoder.push_back(WriteJsonCompact(payload));
  }
  EXPECT_EQ(encoder, (std::vector<std::string>{
      R"j({"label":"VA-API","hardware":true,"device":null})j",
      R"j({"label":"NVIDIA NVENC (basic)","hardware":true,"device":"NVIDIA GPU"})j",
      R"j({"label":"CPU (x264)","hardware":false,"device":null})j",
  }));
}

// Events sent while no sink is set are dropped, not held for a later sink;
// a step with a relay still reaches it.
TEST(RenderEvents, MissingSinkIsIgnored) {
  AppContext app;
  emit_render_progress(app, "prepare", "x", "", 0.5);
  emit_render_encoder(app, Encoder::kCpu, std::nullopt);
  ProgressStep step("concat", "Joining scenes…", 0.5, 0.75, 10);
  emit_step_progress(step, app, 0.5, 5);
  // The relay below holds a reference to this vector, so the vector must outlive each emit made
  // through the step.
  std::vector<double> relayed;
  step.relay = std::make_shared<const std::function<void(const ProgressStep&, double)>>(
      [&relayed](const ProgressStep&, double fraction) { relayed.push_back(fraction); });
  emit_step_progress(step, app, 0.25, 2);
  // The relay gets the step's own fraction, 0.25, not the overall value 0.5625 that an event would
  // carry. The emit made before the relay was set is missing here.
  EXPECT_EQ(relayed, std::vector<double>{0.25});

  rb::testing::RecordingEvents events;
  app.events = &events;
  emit_render_encoder(app, Encoder::kVaapi, std::nullopt);
  const std::vector<rb::testing::RecordingEvents::Event> sent = events.Events();
  // A single event proves that the earlier ones were not kept and replayed once a sink appeared.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "render://encoder");
  EXPECT_EQ(WriteJsonCompact(sent[0].payload), R"j({"label":"VA-API","hardware":true,"device":null})j");
}

}  // namespace
}  // namespace rb
