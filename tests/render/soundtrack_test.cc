#include "render/soundtrack.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "render/render_plan.h"
#include "render/render_stages.h"
#include "render/sound.h"
#include "render/step_runner.h"
#include "sound_probe.h"
#include "support/working_dir.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::ReadFile;
using rb::testing::TempDir;
using Strings = std::vector<std::string>;

std::string Graph(const Strings& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-filter_complex") return args[i + 1];
  }
  return "";
}
// The arguments with the graph left out, joined by spaces.
std::string Line(const Strings& args) {
  Strings out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i - 1] == "-filter_complex") {
      out.push_back("GRAPH");
      continue;
    }
    out.push_back(args[i]);
  }
  return fmt::format("{}", fmt::join(out, " "));
}

AudioMixRequest Request(std::uint64_t total_ms) {
  AudioMixRequest r;
  r.total_ms = total_ms;
  r.output = "/w/sound.m4a";
  return r;
}

const char* kTail = "-map [aout] -c:a aac -b:a 192k -ar 44100 -ac 2";

TEST(AudioMix, NoSoundIsASilentBed) {
  struct Row {
    const char* name;
    std::uint64_t total_ms;
    bool loudness;
    const char* d;
    const char* graph;
  } rows[] = {
      {"plain", 3000, false, "3.000", "[0:a]amix=inputs=1:duration=first:normalize=0,aformat=sample_fmts=s16[aout]"},
      {"loudness without a measure: no gain, the peaks still held",
       3000, true, "3.000",
       "[0:a]amix=inputs=1:duration=first:normalize=0,aformat=sample_rates=44100:channel_layouts=stereo,"
       "volume=0.00dB,aresample=176400,alimiter=limit=0.841395:level=0:latency=1:release=30,aresample=44100,"
       "aformat=sample_fmts=s16[aout]"},
      {"a video of one frame at 15 fps: as long as its picture, however short", 67, false, "0.067", "[0:a]amix=inputs=1:duration=first:normalize=0,aformat=sample_fmts=s16[aout]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AudioMixRequest r = Request(row.total_ms);
    r.loudness = row.loudness;
    const Strings args = build_audio_mix(r);
    EXPECT_EQ(Line(args), fmt::format("-y -f lavfi -t {0} -i anullsrc=r=44100:cl=stereo "
                                      "-filter_complex GRAPH {1} -t {0} /w/sound.m4a",
                                      row.d, kTail));
    EXPECT_EQ(Graph(args), row.graph);
  }
}

// With loudness on, the mix is measured by one meter run to ffmpeg's null
// output; the final run adds the gain to the target, -14 LUFS, and holds the
// true peak under -1 dBTP.
TEST(AudioMix, LoudnessIsMeasuredThenApplied) {
  AudioMixRequest r = Request(3000);
  r.loudness = true;
  r.measure_loudness = true;
  const Strings measure = build_audio_mix(r);
  EXPECT_EQ(Line(measure), "-y -f lavfi -t 3.000 -i anullsrc=r=44100:cl=stereo "
                           "-filter_complex GRAPH -map [aout] -t 3.000 -f null -");
  EXPECT_EQ(Graph(measure),
            "[0:a]amix=inputs=1:duration=first:normalize=0,aformat=sample_rates=44100:channel_layouts=stereo,"
            "ebur128=framelog=verbose[aout]");

  r.measure_loudness = false;
  struct Row {
    const char* name;
    double integrated;
    const char* gain;
  } rows[] = {{"quiet mix lifted", -20.78, "6.78"}, {"loud mix lowered", -9.5, "-4.50"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    r.measured = LoudnessMeasure{row.integrated};
    const Strings final_mix = build_audio_mix(r);
    EXPECT_EQ(Line(final_mix), fmt::format("-y -f lavfi -t 3.000 -i anullsrc=r=44100:cl=stereo "
                                           "-filter_complex GRAPH {} -t 3.000 /w/sound.m4a",
                                           kTail));
    EXPECT_EQ(Graph(final_mix),
              fmt::format("[0:a]amix=inputs=1:duration=first:normalize=0,aformat=sample_rates=44100:"
                          "channel_layouts=stereo,volume={}dB,aresample=176400,alimiter=limit=0.841395:level=0:"
                          "latency=1:release=30,aresample=44100,aformat=sample_fmts=s16[aout]",
                          row.gain));
  }
}

// The meter's summary as ffmpeg 5.1 prints it: one empty summary from the
// graph ffmpeg sets up before the run, then the run's own.
TEST(AudioMix, LoudnessMeasureRead) {
  auto summary = [](const char* integrated) {
    return fmt::format(
        "[Parsed_ebur128_3 @ 0x55ce60b55980] Summary:\n\n  Integrated loudness:\n    I:         {} LUFS\n"
        "    Threshold: -33.2 LUFS\n\n  Loudness range:\n    LRA:         3.8 LU\n    Threshold: -43.2 LUFS\n"
        "    LRA low:   -25.7 LUFS\n    LRA high:  -21.9 LUFS\n",
        integrated);
  };
  const std::string head = "Input #0, lavfi\n  Stream #0:0: Audio: pcm_f32le\n";
  struct Row {
    const char* name;
    std::string log;
    std::optional<LoudnessMeasure> expected;
  } rows[] = {
      {"the run's summary after the empty one", head + summary("-70.0") + "Stream mapping:\n" + summary("-23.0"),
       LoudnessMeasure{-23.0}},
      {"a loud mix", summary("-8.4"), LoudnessMeasure{-8.4}},
      {"a silent mix is at the gate", head + summary("-70.0") + summary("-70.0"), std::nullopt},
      {"a figure that is not a number", summary("-inf"), std::nullopt},
      {"no unit", "Summary:\n  Integrated loudness:\n    I:         -23.0\n", std::nullopt},
      {"no figure", "Summary:\n  Integrated loudness:\n", std::nullopt},
      {"no summary", "ffmpeg said nothing of the kind\n    I:         -23.0 LUFS\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_loudness_measure(row.log), row.expected);
  }
}

// A sound made again because its encoded make came out over the ceiling:
// the limiter sees the mix cut to the band the encoder then keeps and holds
// it lower by the cut; the encoder codes the waveform in that band; and the
// mix's run prints the true peak of the samples it hands the encoder, from
// a branch to ffmpeg's null output. The gain stays.
TEST(AudioMix, MakeAgainHoldsThePeaksAsTheEncoderCarriesThem) {
  AudioMixRequest r = Request(3000);
  r.loudness = true;
  r.measured = LoudnessMeasure{-20.78};
  const std::string usual = Graph(build_audio_mix(r));
  EXPECT_EQ(limiter_ceiling_db(r), -1.5);
  r.remake = SoundRemake{4.7};
  EXPECT_DOUBLE_EQ(limiter_ceiling_db(r), -6.2);
  const std::string peak_branch =
      ";[mixed]asplit=2[aout][mixpeak];[mixpeak]aresample=192000,aformat=sample_fmts=fltp,"
      "astats=measure_perchannel=none:measure_overall=Peak_level[mixpeakout]";
  // 10^(-6.2 / 20)
  std::string again = usual;
  again.replace(again.find("aresample=176400"), 16, "aresample=32000,aresample=176400");
  again.replace(again.find("limit=0.841395"), 14, "limit=0.489779");
  again.replace(again.rfind("[aout]"), 6, "[mixed]" + peak_branch);

  const Strings encoded = build_audio_mix(r);
  EXPECT_EQ(Graph(encoded), again);
  EXPECT_EQ(Line(encoded), "-y -f lavfi -t 3.000 -i anullsrc=r=44100:cl=stereo -filter_complex GRAPH -map [aout] "
                           "-c:a aac -b:a 192k -aac_pns 0 -aac_is 0 -aac_tns 0 -cutoff 16000 -ar 44100 -ac 2 "
                           "-t 3.000 /w/sound.m4a -map [mixpeakout] -f null -");
  r.raw_samples = true;
  r.output = "/w/sound.pcm";
  const Strings raw = build_audio_mix(r);
  EXPECT_EQ(Graph(raw), again);
  EXPECT_EQ(Line(raw), "-y -f lavfi -t 3.000 -i anullsrc=r=44100:cl=stereo -filter_complex GRAPH -map [aout] "
                       "-f s16le -ar 44100 -ac 2 -t 3.000 /w/sound.pcm -map [mixpeakout] -f null -");
  EXPECT_EQ(JoinTexts(sound_encode_args("/w/sound.pcm", 3000, "/w/sound_1.m4a", AacCoding::kWaveform), " "),
            "-y -f s16le -ar 44100 -ac 2 -i /w/sound.pcm -c:a aac -b:a 192k -aac_pns 0 -aac_is 0 -aac_tns 0 "
            "-cutoff 16000 -ar 44100 -ac 2 -t 3.000 /w/sound_1.m4a");
  EXPECT_EQ(JoinTexts(sound_encode_args("/w/sound.pcm", 3000, "/w/sound.m4a"), " "),
            "-y -f s16le -ar 44100 -ac 2 -i /w/sound.pcm -c:a aac -b:a 192k -ar 44100 -ac 2 -t 3.000 /w/sound.m4a");

  // The loudness measure before any make knows nothing of a make again.
  r.measure_loudness = true;
  r.raw_samples = false;
  EXPECT_EQ(Graph(build_audio_mix(r)),
            "[0:a]amix=inputs=1:duration=first:normalize=0,aformat=sample_rates=44100:channel_layouts=stereo,"
            "ebur128=framelog=verbose[aout]");
}

// The true peak of an encoded sound as the measuring run prints it: the
// peak of the samples upsampled to 192 kHz, the run's own figure (the
// graph ffmpeg sets up first prints one too).
TEST(AudioMix, TruePeakRead) {
  EXPECT_EQ(true_peak_measure_args("/w/sound.m4a"),
            (Strings{"-i", "/w/sound.m4a", "-map", "0:a", "-af",
                     "aresample=192000,aformat=sample_fmts=fltp,astats=measure_perchannel=none:"
                     "measure_overall=Peak_level",
                     "-f", "null", "-"}));
  auto stats = [](const char* peak) {
    return fmt::format("[Parsed_astats_1 @ 0x55d9d03c1fc0] Overall\n[Parsed_astats_1 @ 0x55d9d03c1fc0] "
                       "Peak level dB: {}\n[Parsed_astats_1 @ 0x55d9d03c1fc0] Number of samples: 441000\n",
                       peak);
  };
  struct Row {
    const char* name;
    std::string log;
    std::optional<double> expected;
  } rows[] = {
      {"the run's figure after the set-up's", stats("-inf") + "Stream mapping:\n" + stats("-0.782915"), -0.782915},
      {"over full scale", stats("3.600000"), 3.6},
      {"silence", stats("-inf"), std::nullopt},
      {"no figure", "Peak level dB:\n", std::nullopt},
      {"no stats", "ffmpeg said nothing of the kind\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_true_peak(row.log), row.expected);
  }
  // A make again is measured for its loudness too, by a meter that passes
  // the samples on to the same true-peak reading.
  EXPECT_EQ(sound_make_measure_args("/w/sound_1.m4a"),
            (Strings{"-i", "/w/sound_1.m4a", "-map", "0:a", "-af",
                     "ebur128=framelog=verbose,aresample=192000,aformat=sample_fmts=fltp,"
                     "astats=measure_perchannel=none:measure_overall=Peak_level",
                     "-f", "null", "-"}));
}

// The make kept among those of one sound: under the -1 dBTP ceiling as the
// meters read it (hundredths) when any is, and of those the nearest -14
// LUFS; when none is under, the lowest peak.
TEST(SoundMakes, TheKeptMake) {
  const double silence = -HUGE_VAL;
  struct Row {
    const char* name;
    std::vector<SoundMake> makes;
    std::size_t kept;
  } rows[] = {
      {"one make, under", {{-3.0, std::nullopt}}, 0},
      {"one make, over", {{2.0, std::nullopt}}, 0},
      {"silence is under", {{silence, std::nullopt}}, 0},
      {"the second under", {{4.9, std::nullopt}, {-1.2, -15.0}}, 1},
      {"the third under, the second over", {{4.9, std::nullopt}, {-0.9, -14.0}, {-1.7, -15.4}}, 2},
      {"-1.004 reads -1.00: at the ceiling", {{4.9, std::nullopt}, {-1.004, -14.2}, {-2.0, -14.3}}, 1},
      {"-0.994 reads -0.99: over", {{4.9, std::nullopt}, {-0.994, -14.0}, {-2.0, -15.0}}, 2},
      {"two under: the nearer the target", {{0.5, std::nullopt}, {-1.1, -16.1}, {-2.5, -13.2}}, 2},
      {"two under, as near: the earlier", {{0.5, std::nullopt}, {-1.1, -15.0}, {-2.5, -13.0}}, 1},
      {"under without a loudness figure is farthest", {{0.5, std::nullopt}, {-1.5, std::nullopt}, {-1.2, -19.0}}, 2},
      {"none under: the lowest peak, made last", {{4.9, std::nullopt}, {-0.5, -14.0}, {-0.8, -15.0}}, 2},
      {"none under: the lowest peak, not the last", {{4.9, std::nullopt}, {-0.8, -15.0}, {0.4, -14.0}}, 1},
      {"none under: the first, the others higher", {{-0.2, std::nullopt}, {0.1, -14.0}, {0.3, -14.0}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pick_sound_make(row.makes), row.kept);
  }
}

TEST(AudioMix, NarrationWithGainsDucksMusicAndPens) {
  AudioMixRequest r = Request(10000);
  NarrationSpec n;
  n.path = "/n.mp3";
  n.source_in_ms = 1500;
  n.start_ms = 250;
  n.volume = 1.0;
  n.gains = {NarrationGain{1000, 2000, 0.5}, NarrationGain{3000, 3500, 3.0}};
  r.narration = n;
  NarrationClipSpec hidden;
  hidden.path = "/clip.mp3";
  r.voice_clips = {hidden};
  r.music = MusicSpec{"/m.mp3", 0.4, 0.8, 0};
  r.pens = {PenClipSpec{"/p.wav", 500, 0, 1.2}};
  const Strings args = build_audio_mix(r);
  EXPECT_EQ(Line(args),
            fmt::format("-y -f lavfi -t 10.000 -i anullsrc=r=44100:cl=stereo "
                        "-ss 1.500 -t 10.000 -i file:/n.mp3 -stream_loop -1 -i file:/m.mp3 -i file:/p.wav "
                        "-filter_complex GRAPH {} -t 10.000 /w/sound.m4a",
                        kTail));
  EXPECT_EQ(Graph(args),
            "[1:a]volume=1.000,volume=0.500:enable='between(t,1.000,2.000)',volume=2.000:enable='between(t,3.000,3.500)',"
            "adelay=250:all=1,apad=whole_dur=10.000[narr];"
            "[narr]asplit=3[voice][voicekey0][penkey0];[voicekey0]apad=whole_dur=10.000[voicekey];"
            "[penkey0]apad=whole_dur=10.000[penkey];"
            "[2:a]volume=0.400,afade=t=in:st=0:d=0.500,afade=t=out:st=9.500:d=0.500[bgdry];"
            "[bgdry][voicekey]sidechaincompress=threshold=0.015:ratio=20:attack=20:release=400:mix=0.800[bg];"
            "[3:a]aformat=sample_rates=44100:channel_layouts=stereo,highpass=f=250,lowpass=f=5500,volume=1.200,"
            "adelay=500:all=1,apad=whole_dur=10.000,atrim=0:10.000[pen3];"
            "[pen3][penkey]sidechaincompress=threshold=0.08:ratio=2.5:attack=20:release=300[pen];"
            "[0:a][voice][bg][pen]amix=inputs=4:duration=first:normalize=0,aformat=sample_fmts=s16[aout]");
}

TEST(AudioMix, VoiceClipsLayersAndEffects) {
  AudioMixRequest r = Request(4000);
  NarrationClipSpec a, blank, b;
  a.path = "/a.mp3";
  a.volume = 1.0;
  blank.path = "  ";
  b.path = "/b.mp3";
  b.start_ms = 1200;
  b.source_in_ms = 300;
  b.volume = 0.5;
  r.voice_clips = {a, blank, b};
  r.layers = {AudioClipSpec{"/l.wav", 2000, 5000, 0, 1.0, 400, true}};
  r.sfx_track = std::make_pair(fs::path("/s/sfx.wav"), 1.5);
  const Strings args = build_audio_mix(r);
  EXPECT_EQ(Line(args),
            fmt::format("-y -f lavfi -t 4.000 -i anullsrc=r=44100:cl=stereo -i file:/a.mp3 "
                        "-ss 0.300 -i file:/b.mp3 -stream_loop -1 -t 2.000 -i file:/l.wav -i file:/s/sfx.wav "
                        "-filter_complex GRAPH {} -t 4.000 /w/sound.m4a",
                        kTail));
  EXPECT_EQ(Graph(args),
            "[1:a]anull[narr1];[2:a]volume=0.500,adelay=1200:all=1[narr2];"
            "[3:a]volume=1.000,afade=t=in:st=0:d=0.400,afade=t=out:st=1.600:d=0.400,adelay=2000:all=1[a3];"
            "[4:a]volume=1.000[sfx];"
            "[0:a][narr1][narr2][a3][sfx]amix=inputs=5:duration=first:normalize=0,aformat=sample_fmts=s16[aout]");
}

TEST(AudioMix, PensWithoutVoiceAndMusicWithoutDucking) {
  AudioMixRequest r = Request(2000);
  r.music = MusicSpec{"/m.mp3", 1.5, 0.01, 1000};
  r.pens = {PenClipSpec{"/p1.wav", 0, 0, 1.0}, PenClipSpec{"/p2.wav", 700, 100, 3.0}};
  r.layers = {AudioClipSpec{"/late.wav", 1990, 500, 0, 0.5, 0, false}};
  const Strings args = build_audio_mix(r);
  EXPECT_EQ(Line(args),
            fmt::format("-y -f lavfi -t 2.000 -i anullsrc=r=44100:cl=stereo -t 0.050 -i file:/late.wav "
                        "-stream_loop -1 -i file:/m.mp3 -i file:/p1.wav -ss 0.100 -i file:/p2.wav "
                        "-filter_complex GRAPH {} -t 2.000 /w/sound.m4a",
                        kTail));
  EXPECT_EQ(Graph(args),
            "[1:a]volume=0.500,adelay=1990:all=1[a1];"
            "[2:a]volume=1.000,afade=t=in:st=0:d=0.100,afade=t=out:st=0.900:d=0.100,adelay=1000:all=1[bg];"
            "[3:a]aformat=sample_rates=44100:channel_layouts=stereo,highpass=f=250,lowpass=f=5500,volume=1.000,"
            "adelay=0:all=1,apad=whole_dur=2.000,atrim=0:2.000[pen3];"
            "[4:a]aformat=sample_rates=44100:channel_layouts=stereo,highpass=f=250,lowpass=f=5500,volume=2.000,"
            "adelay=700:all=1,apad=whole_dur=2.000,atrim=0:2.000[pen4];"
            "[pen3][pen4]amix=inputs=2:duration=longest:normalize=0[pens];[pens]anull[pen];"
            "[0:a][a1][bg][pen]amix=inputs=4:duration=first:normalize=0,aformat=sample_fmts=s16[aout]");
}

TEST(AudioMix, JobPathsNeverSelectAnotherProtocol) {
  AudioMixRequest r = Request(1000);
  NarrationClipSpec clip;
  clip.path = "concat:/a.mp3|/b.mp3";
  r.voice_clips = {clip};
  const Strings args = build_audio_mix(r);
  EXPECT_NE(Line(args).find("-i file:"), std::string::npos);
  EXPECT_EQ(Line(args).find("-i concat:"), std::string::npos);
  // The weight counts the path as written.
  EXPECT_EQ(input_weight(voice_group_inputs({clip})), clip.path.size() + 8);
}

AudioInput Input(std::string path, std::uint64_t delay, std::optional<std::uint64_t> end = std::nullopt) {
  AudioInput input;
  input.path = std::move(path);
  input.delay_ms = delay;
  input.end_ms = end;
  return input;
}

TEST(Premix, WhenAndHowGroupsAreCut) {
  std::vector<AudioInput> sixteen(16, Input("/v.mp3", 0));
  EXPECT_FALSE(group_needs_premix(sixteen));
  sixteen.push_back(Input("/v.mp3", 0));
  EXPECT_TRUE(group_needs_premix(sixteen));
  EXPECT_FALSE(group_needs_premix({Input(std::string(5992, 'a'), 0)}));  // weight 6000
  EXPECT_TRUE(group_needs_premix({Input(std::string(5993, 'a'), 0)}));   // weight 6001

  struct Row {
    const char* name;
    std::vector<AudioInput> inputs;
    std::vector<std::size_t> sizes;
  };
  std::vector<AudioInput> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(Input(fmt::format("/v{}.mp3", i), 40 - i));
  std::vector<Row> rows = {
      {"17 inputs", std::vector<AudioInput>(17, Input("/v.mp3", 0)), {17}},
      {"40 inputs", forty, {32, 8}},
      {"an input over 12000 stands alone",
       {Input("/a", 0), Input(std::string(12000, 'b'), 1), Input("/c", 2)}, {1, 1, 1}},
      {"weight 12000 fits", {Input(std::string(5992, 'a'), 0), Input(std::string(5992, 'b'), 1)}, {2}},
      {"weight 12001 does not", {Input(std::string(5992, 'a'), 0), Input(std::string(5993, 'b'), 1)}, {1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto chunks = premix_chunks(row.inputs);
    std::vector<std::size_t> sizes;
    for (const auto& chunk : chunks) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, row.sizes);
  }
  // Sorted by delay, stable.
  const auto sorted = premix_chunks(forty);
  EXPECT_EQ(sorted[0][0].path, "/v39.mp3");
  EXPECT_EQ(sorted[1][7].path, "/v0.mp3");
}

TEST(Premix, PieceArguments) {
  AudioInput a = Input("/a.wav", 1000, 3000);
  a.input_options = {"-t", "2.000"};
  a.filters = {"volume=0.500"};
  const Strings two = premix_piece_args({a, Input("/b.wav", 1500)}, "/seg/voice_0_00000.wav");
  EXPECT_EQ(Line(two), "-y -t 2.000 -i file:/a.wav -i file:/b.wav -filter_complex GRAPH -map [out] -c:a pcm_f32le "
                       "-ar 44100 -ac 2 -rf64 auto /seg/voice_0_00000.wav");
  EXPECT_EQ(Graph(two),
            "[0:a]volume=0.500[s0];[1:a]adelay=500:all=1[s1];[s0][s1]amix=inputs=2:duration=longest:normalize=0[out]");
  EXPECT_EQ(Graph(premix_piece_args({Input("/b.wav", 1500)}, "/p.wav")), "[0:a]anull[s0];[s0]anull[out]");
}

TEST(Premix, PiecesBackIntoRecords) {
  const std::vector<AudioInput> pieces = {Input("/p0.wav", 100, 900), Input("/p1.wav", 2000)};
  const auto layers = layers_from_pieces(pieces, 5000);
  EXPECT_EQ(layers[0].duration_ms, 800u);
  EXPECT_EQ(layers[1].duration_ms, 3000u);
  EXPECT_EQ(layers[1].volume, 1.0);
  EXPECT_EQ(layers_from_pieces({Input("/p.wav", 6000)}, 5000)[0].duration_ms, 1u);
  EXPECT_EQ(voice_clips_from_pieces(pieces)[1].start_ms, 2000u);
  EXPECT_EQ(pens_from_pieces(pieces)[0].path, "/p0.wav");
}

TEST(AudioGroups, LayerInputs) {
  const auto inputs = layer_group_inputs({AudioClipSpec{"/l.wav", 1000, 9000, 250, 3.0, 3000, true}}, 4000);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].end_ms, 4000u);
  EXPECT_EQ(inputs[0].input_options, (Strings{"-stream_loop", "-1", "-ss", "0.250", "-t", "3.000"}));
  EXPECT_EQ(inputs[0].filters, (Strings{"volume=2.000", "afade=t=in:st=0:d=1.500", "afade=t=out:st=1.500:d=1.500"}));
  const auto voice = voice_group_inputs({NarrationClipSpec{"/v.mp3", 5, 0, 1.0 + 1e-16, ""}});
  EXPECT_TRUE(voice[0].filters.empty());
}

// An MP3 of the program's music folder.
std::string ProgramMusic() {
  std::string found;
  for (const auto& entry : fs::directory_iterator(fs::path(RB_RUNTIME_DIR) / "resources" / "music")) {
    if (entry.path().extension() == ".mp3") found = entry.path().string();
  }
  return found;
}

ProcessOutcome Tool(const char* program, Strings args) {
  ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  Result<ProcessOutcome> outcome = RunProcess(std::move(options));
  return outcome ? *outcome : ProcessOutcome{};
}

class PremixRunTest : public ::testing::Test {
 protected:
  // The sound of `req` (read into `facts`) made into `output`, in the test's folder.
  RenderSoundJob SoundJob(const RenderRequest& req, const RenderFacts& facts, const fs::path& output) {
    RenderSoundJob job;
    job.app = &program_.app();
    job.state = program_.app().render_state;
    job.req = &req;
    job.facts = &facts;
    job.spans = stage_spans(false, false);
    job.dir = temp_.path();
    job.output = output;
    return job;
  }

  TempDir temp_;
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(temp_.path())};
};

TEST_F(PremixRunTest, SeventeenInputsMakeOnePieceAndCancelStopsBeforeAPiece) {
  const fs::path tone = temp_ / "tone.wav";
  ASSERT_TRUE(Tool("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=0.2", "-ac", "2", tone.string()}).success());
  std::vector<AudioInput> inputs;
  for (int i = 0; i < 17; ++i) inputs.push_back(Input(tone.string(), 100 * static_cast<std::uint64_t>(i)));
  const ProgressStep prepare("audio", "Preparing the sound…", 0.9, 0.94, 2);
  PremixJob job{inputs, "voice", temp_.path(), &prepare, &program_.app(), program_.app().render_state};
  const Result<std::vector<AudioInput>> pieces = premix_audio_inputs(job);
  ASSERT_TRUE(pieces.has_value()) << pieces.error().message;
  ASSERT_EQ(pieces->size(), 1u);
  EXPECT_EQ((*pieces)[0].path, (temp_ / "voice_0_00000.wav").string());
  EXPECT_EQ((*pieces)[0].delay_ms, 0u);
  EXPECT_EQ((*pieces)[0].end_ms, std::nullopt);
  const auto probe = Tool("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                                          "-of", "csv=p=0", (*pieces)[0].path});
  EXPECT_EQ(probe.stdout_text, "pcm_f32le,44100,2\n");
  const std::vector<Json> events = program_.events().Payloads("render://progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["detail"], "Scene 1 of 1");
  EXPECT_EQ(events.front()["message"], "Preparing the sound…");

  program_.app().render_state->Cancel();
  job.prefix = "layers";
  EXPECT_EQ(premix_audio_inputs(job).error().message, "cancelled");
  EXPECT_FALSE(fs::exists(temp_ / "layers_0_00000.wav"));
}

// The mix alone makes the sound file, which the mux lays beside the picture
// by stream copy: H.264 and stereo AAC at 44.1 kHz.
TEST_F(PremixRunTest, RealMixWritesStereoAacAndTheMuxCopiesThePicture) {
  const fs::path stage = temp_ / "stage.mp4";
  ASSERT_TRUE(Tool("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-c:v",
                                   "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", stage.string()}).success());
  AudioMixRequest r;
  r.total_ms = 1000;
  r.output = temp_ / "sound.m4a";
  r.music = MusicSpec{ProgramMusic(), 0.5, 0, 0};
  ASSERT_TRUE(run_audio_mix(build_audio_mix(r), program_.app(), *program_.app().render_state, nullptr).has_value());
  const fs::path out = temp_ / "out.mp4";
  ASSERT_TRUE(run_audio_mix(sound_mux_args(stage, r.output, 1000, out), program_.app(),
                            *program_.app().render_state, nullptr)
                  .has_value());
  const auto probe = Tool("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels,bit_rate:format=duration",
                "-of", "default=nw=1", out.string()});
  const std::string text = probe.stdout_text;
  EXPECT_NE(text.find("codec_name=h264"), std::string::npos) << text;
  EXPECT_NE(text.find("codec_name=aac"), std::string::npos) << text;
  EXPECT_NE(text.find("sample_rate=44100"), std::string::npos) << text;
  EXPECT_NE(text.find("channels=2"), std::string::npos) << text;
}

// The sound's encoder that cannot write (a full disk) is the answer, with
// its own last lines, not the mix it then leaves without a reader.
TEST_F(PremixRunTest, AFullDiskIsToldByTheEncoderThatMetIt) {
  RenderRequest req;
  req.scenes.resize(1);
  req.scenes[0].duration_ms = 20000;
  req.music = MusicSpec{ProgramMusic(), 0.5, 0, 0};
  const RenderFacts facts = read_render_facts(req);
  const fs::path full = temp_ / "sound.m4a";
  fs::create_symlink("/dev/full", full);
  const RenderSoundJob job = SoundJob(req, facts, full);
  const Result<void> made = make_render_sound(job, program_render_stages());
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().message.starts_with("ffmpeg failed (exit Some(")) << made.error().message;
  EXPECT_NE(made.error().message.find("No space left on device"), std::string::npos) << made.error().message;
  EXPECT_FALSE(fs::exists(temp_ / "sound.pcm"));
}

// The loudness treatment heard as the viewer gets it, after the AAC encode:
// espeak-ng's speech, whose consonants the limiter holds, over plucked tones
// with clicks; the true peak of the encoded file stays under the -1 dBTP
// ceiling and the loudness comes near -14 LUFS (holding espeak-ng's sharp
// consonants takes about half a LU from it).
TEST_F(PremixRunTest, EncodedMixStaysUnderTheTruePeakCeiling) {
  const fs::path speech = temp_ / "speech.wav";
  ASSERT_TRUE(Tool("/usr/bin/espeak-ng",
                   {"-w", speech.string(),
                    "Stop! The quick brown fox jumps over the lazy dog. Crack, snap, tick, tock: "
                    "sharp consonants test the limiter."})
                  .success());
  const fs::path tones = temp_ / "tones.wav";
  ASSERT_TRUE(Tool("/usr/bin/ffmpeg",
                   {"-v", "error", "-f", "lavfi", "-i",
                    "aevalsrc='0.5*sin(2*PI*220*t)*exp(-8*mod(t,0.25))+0.6*lt(mod(t,0.5),0.002)"
                    "|0.4*sin(2*PI*330*t)*exp(-6*mod(t,0.5))+0.6*lt(mod(t,0.5),0.002)':s=44100:d=5",
                    tones.string()})
                  .success());
  struct Row {
    const char* name;
    double voice;
    double music;
  } rows[] = {
      {"speech over plucked tones and clicks", 1.0, 0.35},
      {"quiet speech lifted by 16 dB", 0.3, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AudioMixRequest r;
    r.total_ms = 5000;
    r.output = temp_ / "mix.m4a";
    r.narration = NarrationSpec{speech.string(), 0, 0, row.voice, {}};
    if (row.music > 0) r.music = MusicSpec{tones.string(), row.music, 0, 0};
    r.loudness = true;
    r.measure_loudness = true;
    std::string log;
    StepRun measure;
    measure.args = build_audio_mix(r);
    measure.app = &program_.app();
    measure.state = program_.app().render_state;
    measure.log = &log;
    ASSERT_TRUE(run_ffmpeg_step(measure).has_value());
    r.measured = read_loudness_measure(log);
    ASSERT_TRUE(r.measured.has_value());
    r.measure_loudness = false;
    ASSERT_TRUE(run_audio_mix(build_audio_mix(r), program_.app(), *program_.app().render_state, nullptr));
    const rb::testing::FineLoudness heard = rb::testing::MeasureFineLoudness(program_.app(), r.output);
    EXPECT_LE(heard.true_peak, -1.0);
    EXPECT_NEAR(heard.integrated, -14.0, 0.7);
  }
}

bool Has(const Strings& args, std::string_view text) {
  return std::find(args.begin(), args.end(), text) != args.end();
}
// An encoder run of the sound (not a mix that encodes nothing).
bool IsEncode(const Strings& args) { return Has(args, "aac"); }
// A run that measures an encoded sound from its file.
bool IsMeasure(const Strings& args) { return !args.empty() && args.front() == "-i" && Has(args, "-af"); }

// The makes of a sound over the ceiling with a fake meter: each make
// writes its number into its file, and the meter answers the row's figures
// for the file it reads. Every make is measured, the last one too; the
// second make again holds the limit lower by the last excess and a margin
// under where that mix's samples peaked (or the limit, when they peaked
// over it), or lifts a make under the ceiling that came out quiet; and the
// kept make's file is the sound.
TEST_F(PremixRunTest, EveryMakeIsMeasuredAndTheBestIsKept) {
  struct Make {
    double peak;
    double loudness;
    double mix_peak;  // of the samples a make again hands its encoder
  };
  struct Row {
    const char* name;
    std::vector<Make> meter;
    std::size_t kept;
    std::vector<SoundRemake> remakes;  // the limit cut and lift of each make again
  } rows[] = {
      {"under at once: one make", {{-1.3, -14.1, 0}}, 0, {}},
      {"the first make again under", {{4.0, -14.1, 0}, {-1.4, -14.6, -2.3}}, 1, {{0.5, 0}}},
      {"the second under", {{4.0, -14.1, 0}, {-0.5, -14.4, -2.6}, {-1.6, -15.1, -3.4}}, 2, {{0.5, 0}, {1.9, 0}}},
      {"none under: the lowest peak, not the last",
       {{4.0, -14.1, 0}, {-0.6, -14.4, -2.6}, {-0.2, -15.1, -3.4}}, 1, {{0.5, 0}, {1.8, 0}}},
      {"a mix that peaked over the limit: the limit is where it starts",
       {{4.0, -14.1, 0}, {-0.5, -14.4, -1.7}, {-1.2, -14.9, -2.7}}, 2, {{0.5, 0}, {1.3, 0}}},
      // Room: 1.4 dB under the ceiling less the margin, but the limit may
      // rise only 1 dB to the ceiling.
      {"under but 1.9 LU quiet: lifted, the limit with it",
       {{4.0, -14.1, 0}, {-2.7, -15.9, -2.6}, {-1.8, -14.9, -1.6}}, 2, {{0.5, 0}, {-0.5, 1.0}}},
      {"lifted over the ceiling: the quiet make is kept",
       {{4.0, -14.1, 0}, {-2.7, -15.9, -2.6}, {-0.8, -14.9, -1.6}}, 1, {{0.5, 0}, {-0.5, 1.0}}},
      {"under, quiet, no room under the ceiling: two makes", {{4.0, -14.1, 0}, {-1.1, -16.0, -2.9}}, 1, {{0.5, 0}}},
      {"under, 1 LU quiet: two makes", {{4.0, -14.1, 0}, {-2.7, -15.0, -2.6}}, 1, {{0.5, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderRequest req;
    req.scenes.resize(1);
    req.scenes[0].duration_ms = 2000;
    req.music = MusicSpec{"/m.mp3", 1.0, 0, 0};
    req.loudness = true;
    const RenderFacts facts = read_render_facts(req);
    const RenderSoundJob job = SoundJob(req, facts, temp_ / "sound.m4a");
    std::mutex lock;
    std::vector<SoundRemake> remakes;
    std::map<std::string, std::size_t> made;  // file -> make
    std::size_t measures = 0;
    RenderStages stages = program_render_stages();
    stages.build_audio_mix = [&](const AudioMixRequest& r) -> Result<Strings> {
      if (r.remake && !r.measure_loudness) {
        const std::lock_guard hold(lock);
        remakes.push_back(*r.remake);
      }
      return build_audio_mix(r);
    };
    stages.run_step = [&](const StepRun& run) -> Result<std::uint64_t> {
      const std::lock_guard hold(lock);
      const Strings& args = run.args;
      if (IsEncode(args)) {
        const std::size_t k = made.size();
        made[args.back()] = k;
        EXPECT_TRUE(ReplaceFileContents(args.back(), fmt::format("make {}", k)).has_value());
      } else if (IsMeasure(args)) {
        ++measures;
        const Make& m = row.meter.at(made.at(args[1]));
        *run.log += fmt::format("[Parsed_astats_2 @ 0x1] Peak level dB: {:.6f}\n", m.peak);
        *run.log += fmt::format("[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I: {:.1f} LUFS\n",
                                m.loudness);
      } else if (Has(args, "[mixpeakout]")) {
        *run.log += fmt::format("[Parsed_astats_9 @ 0x1] Peak level dB: {:.6f}\n", row.meter.at(remakes.size()).mix_peak);
      } else if (run.log != nullptr) {
        *run.log += "[Parsed_ebur128_3 @ 0x1] Summary:\n\n  Integrated loudness:\n    I: -20.0 LUFS\n";
      }
      return std::uint64_t{0};
    };
    const Result<void> made_sound = make_render_sound(job, stages);
    ASSERT_TRUE(made_sound.has_value()) << made_sound.error().message;
    EXPECT_EQ(made.size(), row.meter.size());
    EXPECT_EQ(measures, row.meter.size());
    ASSERT_EQ(remakes.size(), row.remakes.size());
    for (std::size_t i = 0; i < remakes.size(); ++i) {
      EXPECT_NEAR(remakes[i].limit_cut_db, row.remakes[i].limit_cut_db, 1e-9) << i;
      EXPECT_NEAR(remakes[i].lift_db, row.remakes[i].lift_db, 1e-9) << i;
    }
    EXPECT_EQ(ReadFile(job.output), fmt::format("make {}", row.kept));
    // The makes not kept are gone; the sound is where the mux reads it.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
      files += entry.path().extension() == ".m4a" ? 1 : 0;
    }
    EXPECT_EQ(files, 1u);
    fs::remove(job.output);
  }
}

// The encoded sound's true peak, measured after the encode: ordinary music
// is encoded once; sounds the AAC encoder takes over the -1 dBTP ceiling are
// made again and end under it, and within 2 LU of the -14 LUFS target:
// binary noise bursts (the encoder's noise substitution took them about 5
// dB over; the band the make again drops takes over 1 LU from them, lifted
// back in a third make), the same bursts as narration with the program's
// music ducked under them, and
// square bursts in opposite phase on the two channels, whose peaks the
// limiter never touched (intensity stereo took them from -2.4 to +4 dBTP).
TEST_F(PremixRunTest, SoundOverTheCeilingIsMadeAgainUnderIt) {
  const char* noise = "0.5*(2*lt(random(0)\\,0.5)-1)*lt(mod(t\\,0.29)\\,0.02)|"
                      "0.5*(2*lt(random(1)\\,0.5)-1)*lt(mod(t\\,0.29)\\,0.02)";
  const char* tones = "0.3*sin(2*PI*220*t)*exp(-3*mod(t\\,0.5))|0.3*sin(2*PI*330*t)*exp(-3*mod(t\\,0.5))";
  struct Row {
    const char* name;
    const char* music;
    const char* narration;  // none: no narration
    bool again;
  } rows[] = {
      {"ordinary music: one make", tones, nullptr, false},
      {"binary noise bursts", noise, nullptr, true},
      {"noise bursts as narration over the program's music", nullptr, noise, true},
      {"square bursts in opposite phase",
       "0.67*sgn(sin(2*PI*220*t))*lt(mod(t\\,0.29)\\,0.02)|-0.67*sgn(sin(2*PI*220*t))*lt(mod(t\\,0.29)\\,0.02)",
       nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto sound = [&](const char* name, const char* expression) {
      const fs::path path = temp_ / name;
      EXPECT_TRUE(Tool("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                           fmt::format("aevalsrc='{}':s=44100:d=5", expression), path.string()})
                      .success());
      return path.string();
    };
    RenderRequest req;
    req.scenes.resize(1);
    req.scenes[0].duration_ms = 5000;
    if (row.narration != nullptr) {
      req.narration_clips = {NarrationClipSpec{sound("voice.wav", row.narration), 0, 0, 1.0, ""}};
      req.music = MusicSpec{ProgramMusic(), 0.5, 0.8, 0};
    } else {
      req.music = MusicSpec{sound("music.wav", row.music), 1.0, 0, 0};
    }
    req.loudness = true;
    const RenderFacts facts = read_render_facts(req);
    const RenderSoundJob job = SoundJob(req, facts, temp_ / "sound.m4a");
    RenderStages stages = program_render_stages();
    // The mix and its encoder run on two threads.
    std::atomic<std::size_t> encodes = 0, measures = 0;
    stages.run_step = [&](const StepRun& run) {
      encodes += IsEncode(run.args) ? 1 : 0;
      measures += IsMeasure(run.args) ? 1 : 0;
      return run_ffmpeg_step(run);
    };
    const Result<void> made = make_render_sound(job, stages);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    const rb::testing::FineLoudness heard = rb::testing::MeasureFineLoudness(program_.app(), job.output);
    EXPECT_LE(heard.true_peak, -1.0);
    EXPECT_NEAR(heard.integrated, -14.0, 2.0);
    if (row.again) {
      EXPECT_GT(encodes, 1u);
      EXPECT_LE(encodes, 3u);
    } else {
      EXPECT_EQ(encodes, 1u);
    }
    EXPECT_EQ(measures, encodes.load());
  }
}

}  // namespace
}  // namespace rb
