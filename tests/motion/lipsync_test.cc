/*
 * Checks the lip-sync model and the analysis built on it, from unpacking the weight table to one
 * mouth letter, loudness and brightness value per video frame. The model tests compare the
 * recurrent layer, the filterbank and the scores with formulas or with stored training results.
 * The analysis tests feed made-up signals through run_lip_sync, whose steps are 10 ms apart at
 * 16000 samples a second. The model is shared and read-only here, so tests that need other weights
 * build their own layer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "motion/lipsync_analysis.h"
#include "motion/lipsync_model.h"

namespace rb {
namespace {

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads the floats in the machine's own byte order. One to three bytes left at the end are
// dropped.
std::vector<float> ReadF32(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// A 16-bit mono WAV as the floats ffmpeg decodes it to (sample / 32768).
std::vector<float> ReadWavS16(const std::string& path) {
  // Samples start 8 bytes after the first "data" text, past the tag and its 4-byte length. The
  // length is not consulted: reading runs to the end of the file. Without the tag the result is
  // empty, and a sample of -16384 becomes -0.5.
  const std::string bytes = ReadBytes(path);
  std::vector<float> out;
  const std::size_t data = bytes.find("data");
  if (data == std::string::npos) return out;
  for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + i, 2);
    out.push_back(static_cast<float>(s) / 32768.0f);
  }
  return out;
}

// Converts hertz to mel; 8000 Hz gives about 2840. The filterbank test inverts this formula to
// place its band edges.
double Mel(double f) { return 2595.0 * std::log10(1.0 + f / 700.0); }

TEST(LipSyncModel, UnpacksEveryPartAtItsLength) {
  EXPECT_EQ(LipSyncWeightTable().size(), kLipSyncTableFloats * 4);
  const LipSyncModel& m = lipsync_model();
  // The lengths follow from 26 features, 80 units and 12 classes: 240 is three gates of 80 units,
  // 6240 is 240 * 26, 19200 is 240 * 80, and 2613 is 201 bins * 13 bands. Together they make 68489
  // floats.
  const std::vector<std::size_t> lengths = {
      m.norm_scale.size(), m.norm_shift.size(), m.norm_mean.size(), m.norm_var.size(),
      m.gru1.w_ih.size(),  m.gru1.w_hh.size(),  m.gru1.b_ih.size(), m.gru1.b_hh.size(),
      m.gru2.w_ih.size(),  m.gru2.w_hh.size(),  m.gru2.b_ih.size(), m.gru2.b_hh.size(),
      m.out_w.size(),      m.out_b.size(),      m.mel_fb.size()};
  EXPECT_EQ(lengths, (std::vector<std::size_t>{26, 26, 26, 26, 6240, 19200, 240, 240, 19200,
                                               19200, 240, 240, 960, 12, 2613}));
  std::size_t total = 0;
  for (std::size_t n : lengths) total += n;
  EXPECT_EQ(total, kLipSyncTableFloats);
  EXPECT_EQ(m.gru1.input_size, 26u);
  EXPECT_EQ(m.gru2.input_size, 80u);
}

TEST(LipSyncModel, ReadsLittleEndianWordsFromAnyByteOffset) {
  // The table starting one byte into a buffer: the words are still read whole.
  std::vector<std::uint8_t> bytes(1 + kLipSyncTableFloats * 4, 0);
  const float first = -1.5f;
  const float last = 0.25f;
  std::uint32_t w;
  std::memcpy(&w, &first, 4);
  // Shifting writes the low byte first on any machine: -1.5 is the word BFC00000 and is stored as
  // 00 00 C0 BF.
  for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(w >> (8 * i));
  std::memcpy(&w, &last, 4);
  for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<std::uint8_t>(w >> (8 * i));
  const LipSyncModel m = UnpackLipSyncModel(std::span(bytes).subspan(1));
  EXPECT_EQ(m.norm_scale[0], first);
  EXPECT_EQ(m.mel_fb.back(), last);
}

TEST(LipSyncModel, AccessorBuildsOneModelForConcurrentCallers) {
  const LipSyncModel* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so no lock is needed, and the slots are read after the joins.
  for (auto& s : seen) threads.emplace_back([&s] { s = &lipsync_model(); });
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(LipSyncModel, DotProductOverTheShorterSlice) {
  EXPECT_EQ(dot_f32({}, {}), 0.0f);
  // An empty sum is negative zero. The comparison above cannot show this, since -0.0 equals 0.0.
  EXPECT_TRUE(std::signbit(dot_f32({}, {})));
  std::vector<float> a(26, 1.0f);
  std::vector<float> b(80, 2.0f);
  EXPECT_EQ(dot_f32(a, b), 52.0f);
  // Summed in index order in single precision: 1e8 swallows the 1s.
  const std::vector<float> big = {1e8f, 1.0f, 1.0f, -1e8f};
  const std::vector<float> ones(4, 1.0f);
  // Summing in double precision, or adding the two large terms first, would give 2.
  EXPECT_EQ(dot_f32(big, ones), 0.0f);
}

// With input and state at zero the weights drop out and the biases alone decide the step. Entries
// 0 to 79 belong to the reset gate, 80 to 159 to the update gate and 160 to 239 to the candidate.
// The reset gate scales the candidate's state part, b_hh, but not b_ih.
TEST(LipSyncModel, FirstStepFromZeroFollowsTheBiases) {
  const GruLayer& layer = lipsync_model().gru1;
  const std::vector<float> x(26, 0.0f);
  std::vector<float> h(80, 0.0f);
  gru_step(layer, x, h);
  auto sig = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
  for (std::size_t k = 0; k < 80; ++k) {
    const float r = sig(layer.b_ih[k] + layer.b_hh[k]);
    const float z = sig(layer.b_ih[80 + k] + layer.b_hh[80 + k]);
    const float n = std::tanh(layer.b_ih[160 + k] + r * layer.b_hh[160 + k]);
    EXPECT_NEAR(h[k], (1.0f - z) * n, 1e-6f) << k;
  }
}

TEST(LipSyncModel, SaturatedUpdateGateKeepsTheState) {
  GruLayer layer;
  layer.input_size = 2;
  layer.w_ih.assign(240 * 2, 0.5f);
  layer.w_hh.assign(240 * 80, 0.25f);
  layer.b_ih.assign(240, 0.0f);
  layer.b_hh.assign(240, 0.0f);
  // With this bias the gate is exactly 1 in single precision, so the old state passes through
  // unchanged. For unit 8 the gate sum is about 5.27 and the gate about 0.995, enough to move 0.3
  // to roughly 0.3036.
  layer.b_ih[80 + 7] = 1000.0f;  // unit 7's update gate
  std::vector<float> h(80, 0.3f);
  h[7] = -0.625f;
  const std::vector<float> x = {1.0f, -2.0f};
  gru_step(layer, x, h);
  EXPECT_EQ(h[7], -0.625f);
  EXPECT_NE(h[8], 0.3f);
}

TEST(LipSyncModel, FilterbankFollowsTheMelRule) {
  const std::vector<float>& fb = lipsync_model().mel_fb;
  // Fifteen edges, evenly spaced in mel, serve 13 bands: band b rises from edge b to b + 1 and
  // falls to b + 2. Bins are 40 Hz apart, so the 201 rows span 0 to 8000 Hz.
  double edges[15];
  for (int p = 0; p < 15; ++p) {
    edges[p] = 700.0 * (std::pow(10.0, (Mel(8000.0) * p / 14.0) / 2595.0) - 1.0);
  }
  // The outer edges are pinned so that rounding in the mel round trip cannot shift them.
  edges[0] = 0.0;
  edges[14] = 8000.0;
  int zeros = 0;
  double worst = 0.0;
  for (int i = 0; i < 201; ++i) {
    for (int b = 0; b < 13; ++b) {
      const double f = 40.0 * i;
      const double rule = std::max(0.0, std::min((f - edges[b]) / (edges[b + 1] - edges[b]),
                                                 (edges[b + 2] - f) / (edges[b + 2] - edges[b + 1])));
      const float stored = fb[i * 13 + b];
      worst = std::max(worst, std::fabs(stored - rule));
      zeros += stored == 0.0f;
      if (i == 0 || i == 200) {
        EXPECT_EQ(stored, 0.0f) << i << " " << b;
      }
    }
  }
  EXPECT_LE(worst, 1.1e-6);
  EXPECT_EQ(zeros, 2253);
  // Band 0 reaches from bin 1 to bin 7 and peaks between bins 3 and 4.
  EXPECT_GT(fb[1 * 13], 0.0f);
  EXPECT_GT(fb[7 * 13], 0.0f);
  EXPECT_EQ(fb[8 * 13], 0.0f);
  EXPECT_GT(fb[3 * 13], fb[2 * 13]);
  EXPECT_GT(fb[4 * 13], fb[5 * 13]);
}

// Two held-out clips with the features and scores the training script
// computed for them.
TEST(LipSyncModel, MatchesTheTrainingSideOnHeldOutSpeech) {
  const LipSyncModel& model = lipsync_model();
  for (const std::string name : {"one", "two"}) {
    SCOPED_TRACE(name);
    const std::string base = std::string(RB_TEST_DATA_DIR) + "/lipsync/" + name;
    const std::vector<float> samples = ReadWavS16(base + ".wav");
    const std::vector<float> want_features = ReadF32(base + ".features.f32");
    const std::vector<float> want_logits = ReadF32(base + ".logits.f32");
    const std::vector<LipSyncFeatureRow> features = LipSyncFeatures(samples, model);
    ASSERT_GT(features.size(), 100u);
    // The sizes must agree before the loops index the stored values by row and column.
    ASSERT_EQ(want_features.size(), features.size() * 26);
    ASSERT_EQ(want_logits.size(), features.size() * 12);
    double worst_feature = 0.0;
    for (std::size_t t = 0; t < features.size(); ++t) {
      for (std::size_t j = 0; j < 26; ++j) {
        worst_feature =
            std::max(worst_feature, std::fabs(double(features[t][j]) - want_features[t * 26 + j]));
      }
    }
    EXPECT_LE(worst_feature, 1e-3);

    const std::vector<LipSyncScores> scores = LipSyncScoresOf(features, model);
    double worst_logit = 0.0;
    std::size_t compared = 0;
    for (std::size_t t = 0; t < scores.size(); ++t) {
      LipSyncScores want;
      for (std::size_t c = 0; c < 12; ++c) {
        want[c] = want_logits[t * 12 + c];
        worst_logit = std::max(worst_logit, std::fabs(double(scores[t][c]) - want[c]));
      }
      LipSyncScores sorted = want;
      std::sort(sorted.begin(), sorted.end());
      // The class is compared where the best score leads the second by more than 1e-3, as a tiny
      // difference could flip a near tie. The count below makes sure that over half the frames
      // were still compared.
      if (sorted[11] - sorted[10] > 1e-3f) {
        EXPECT_EQ(LipSyncClassOf(scores[t]), LipSyncClassOf(want)) << "frame " << t;
        ++compared;
      }
    }
    EXPECT_LE(worst_logit, 1e-3);
    EXPECT_GT(compared, features.size() / 2);
  }
}

// A window takes 400 samples and the next starts 160 later, so 560 is the first length with two.
// For 960000, 959600 / 160 is 5997.5, which gives 5997 further windows and 5998 in all.
TEST(LipSyncAnalysis, FrameCounts) {
  struct Row {
    std::size_t samples, frames;
  } rows[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {960000, 5998}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.samples);
    EXPECT_EQ(LipSyncFrameCount(row.samples), row.frames);
  }
}

// Steps are 10 ms long: frame 3 at 24 fps falls at 12.5 and reads step 13. Frame 23 at 40 fps is
// 57.5 on paper, but 0.575 seconds as a double lies slightly lower, so 57 is expected. Exact
// integer rounding would give 58 and break that row.
TEST(LipSyncAnalysis, VideoFramesReadTheStepAtTheirTime) {
  struct Row {
    const char* name;
    std::uint64_t frame;
    std::uint32_t fps;
    double step;
  } rows[] = {
      {"25 fps", 5, 25, 20},         {"24 fps rounds half up", 3, 24, 13},
      {"40 fps half", 1, 40, 3},     {"40 fps just below half", 23, 40, 57},
      {"fps 0 counts as 1", 2, 0, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(VisemeStep(row.frame, row.fps), row.step);
  }
}

TEST(LipSyncAnalysis, EmptyAndShortClips) {
  const HostVoiceAnalysis none = run_lip_sync(std::vector<float>(1000, 0.1f), 0, 30);
  EXPECT_TRUE(none.rms.empty());
  EXPECT_TRUE(none.bright.empty());
  EXPECT_TRUE(none.visemes.empty());

  // Too short for a window: every letter X, loudness still measured.
  const HostVoiceAnalysis shorter = run_lip_sync(std::vector<float>(399, -0.25f), 2, 100);
  EXPECT_EQ(shorter.visemes, "XX");
  EXPECT_FLOAT_EQ(shorter.rms[0], 0.25f);
  EXPECT_EQ(shorter.bright[0], 0.0f);  // a constant signal has no brightness
  EXPECT_FLOAT_EQ(shorter.rms[1], 0.25f);  // samples 160 to 319
}

TEST(LipSyncAnalysis, SilenceRestsThroughout) {
  // 48000 samples are three seconds, or 90 frames at 30 fps, so the 91st frame lies past the end
  // and must rest too.
  const HostVoiceAnalysis a = run_lip_sync(std::vector<float>(48000, 0.0f), 91, 30);
  EXPECT_EQ(a.visemes, std::string(91, 'X'));
  for (std::size_t i = 0; i < 91; ++i) {
    EXPECT_EQ(a.rms[i], 0.0f);
    EXPECT_EQ(a.bright[i], 0.0f);
  }
  const std::vector<LipSyncFeatureRow> f =
      LipSyncFeatures(std::vector<float>(4000, 0.0f), lipsync_model());
  // Silence gives a floor of -100 rather than minus infinity.
  for (const auto& row : f) EXPECT_FLOAT_EQ(row[0], -100.0f);
}

TEST(LipSyncAnalysis, SingleFrameDeltasAreHalfTheEnergy) {
  // 400 samples make exactly one window. Columns 0 to 12 hold the band energies and 13 to 25 their
  // deltas.
  std::vector<float> samples(400);
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = 0.1f * std::sin(0.3f * k);
  const std::vector<LipSyncFeatureRow> f = LipSyncFeatures(samples, lipsync_model());
  ASSERT_EQ(f.size(), 1u);
  for (std::size_t b = 0; b < 13; ++b) EXPECT_FLOAT_EQ(f[0][13 + b], 0.5f * f[0][b]);
}

TEST(LipSyncAnalysis, ToneLoudnessAndBrightness) {
  // 2 kHz at amplitude 0.5: 20 whole periods in each 10 ms video frame.
  std::vector<float> samples(16000);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    samples[k] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 2000.0 * k / 16000.0));
  }
  const HostVoiceAnalysis a = run_lip_sync(samples, 101, 100);
  // The loudness is 0.5 / sqrt(2), and 0.38268 is sin(pi * 2000 / 16000). Frame 0 is checked for
  // loudness alone, below.
  for (std::size_t i = 1; i < 100; ++i) {
    EXPECT_NEAR(a.rms[i], 0.35355, 1e-4) << i;
    EXPECT_NEAR(a.bright[i], 0.38268, 1e-4) << i;
  }
  EXPECT_NEAR(a.rms[0], 0.35355, 1e-4);
  // The frame past the end of the samples is silent.
  EXPECT_EQ(a.rms[100], 0.0f);
  EXPECT_EQ(a.visemes[100], 'X');
}

// Several voices analysed at once plan their transforms through FFTW's one
// planner, which each transform has FFTW guard; each answers as it would
// alone.
TEST(LipSyncAnalysis, AnalysesAtOnceAnswerAsAlone) {
  std::vector<float> samples(16000);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    samples[k] = static_cast<float>(0.4 * std::sin(0.02 * k) * std::sin(0.9 * k));
  }
  const HostVoiceAnalysis alone = run_lip_sync(samples, 31, 30);
  // Sized before the threads start, so the references they hold stay valid. Each thread fills its
  // own element and the samples are only read.
  std::vector<HostVoiceAnalysis> together(6);
  std::vector<std::thread> threads;
  for (HostVoiceAnalysis& one : together) {
    threads.emplace_back([&one, &samples] {
      for (int round = 0; round < 20; ++round) one = run_lip_sync(samples, 31, 30);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const HostVoiceAnalysis& one : together) {
    EXPECT_EQ(one.visemes, alone.visemes);
    // The floats must match exactly, with no tolerance.
    EXPECT_EQ(one.rms, alone.rms);
    EXPECT_EQ(one.bright, alone.bright);
  }
}

TEST(LipSyncAnalysis, TiesGoToTheLowerClass) {
  LipSyncScores s{};
  s.fill(1.0f);
  EXPECT_EQ(LipSyncClassOf(s), 0u);
  s[4] = 2.0f;
  s[9] = 2.0f;
  EXPECT_EQ(LipSyncClassOf(s), 4u);
}

}  // namespace
}  // namespace rb
