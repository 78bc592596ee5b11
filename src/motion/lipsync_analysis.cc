/*
 * Measures loudness and brightness and picks a mouth letter for each video frame of a voice
 * recording. run_lip_sync first computes the features of the whole clip, because the deltas look
 * one window ahead and two back, then scores them in time order, because the network's states
 * carry from window to window. A second pass over the raw samples, independent of the network,
 * measures the sound itself. Both passes give one entry per video frame, however short the
 * recording is.
 */
#include "motion/lipsync_analysis.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/real_transform.h"

namespace rb {
namespace {

constexpr std::size_t kWindow = 400;
constexpr std::size_t kHop = 160;
constexpr std::size_t kLead = 3;  // a video frame shows the window 30 ms after it
constexpr double kRate = 16000.0;

}  // namespace

std::size_t LipSyncFrameCount(std::size_t sample_count) {
  // 240 is kWindow - kHop, which folds the leading 1 into the division: 400 samples give 1, 559
  // still 1, 560 give 2. The guard also stops the unsigned subtraction from wrapping.
  return sample_count >= kWindow ? (sample_count - 240) / kHop : 0;
}

std::vector<LipSyncFeatureRow> LipSyncFeatures(std::span<const float> samples,
                                               const LipSyncModel& model) {
  const std::size_t n = LipSyncFrameCount(samples.size());
  std::vector<LipSyncFeatureRow> rows(n);
  if (n == 0) return rows;
  const std::vector<float> window = HannWindow(kWindow);
  RealTransform transform(kWindow);
  for (std::size_t t = 0; t < n; ++t) {
    float* x = transform.input();
    for (std::size_t k = 0; k < kWindow; ++k) x[k] = samples[kHop * t + k] * window[k];
    transform.Run();
    std::array<float, kLipSyncBins> power;
    for (std::size_t i = 0; i < kLipSyncBins; ++i) power[i] = transform.Power(i);
    for (std::size_t b = 0; b < kLipSyncBands; ++b) {
      float sum = 0.0f;
      for (std::size_t i = 0; i < kLipSyncBins; ++i) {
        sum += power[i] * model.mel_fb[i * kLipSyncBands + b];
      }
      // The floor keeps log10 away from 0, so a silent band reads -100 dB.
      rows[t][b] = 10.0f * std::log10(std::max(sum, 1e-10f));
    }
  }
  // Deltas over two frames each side; energies outside the clip count as 0.
  auto energy = [&](std::ptrdiff_t t, std::size_t b) -> float {
    return t < 0 || t >= static_cast<std::ptrdiff_t>(n) ? 0.0f : rows[t][b];
  };
  for (std::size_t t = 0; t < n; ++t) {
    const auto st = static_cast<std::ptrdiff_t>(t);
    for (std::size_t b = 0; b < kLipSyncBands; ++b) {
      // Reads only the energy columns and writes only the delta columns, so working in place is
      // sound. A steady -100 dB gives 0 in mid-clip but -100 in row 0, where both earlier terms
      // count as 0.
      const float sum = ((energy(st, b) + energy(st + 1, b)) - energy(st - 2, b)) - energy(st - 1, b);
      rows[t][kLipSyncBands + b] = 0.5f * sum;
    }
  }
  return rows;
}

std::vector<LipSyncScores> LipSyncScoresOf(std::span<const LipSyncFeatureRow> features,
                                           const LipSyncModel& model) {
  std::array<float, kLipSyncHidden> h1{};
  std::array<float, kLipSyncHidden> h2{};
  std::vector<LipSyncScores> scores;
  scores.reserve(features.size());
  for (const LipSyncFeatureRow& row : features) {
    scores.push_back(LipSyncNetworkStep(model, row, h1, h2));
  }
  return scores;
}

std::size_t LipSyncClassOf(const LipSyncScores& scores) {
  std::size_t best = 0;
  for (std::size_t c = 1; c < scores.size(); ++c) {
    if (scores[c] > scores[best]) best = c;
  }
  return best;
}

double VisemeStep(std::uint64_t i, std::uint32_t fps) {
  const double rate = fps == 0 ? 1.0 : static_cast<double>(fps);
  return std::round((static_cast<double>(i) / rate) / 0.01);
}

HostVoiceAnalysis run_lip_sync(std::vector<float> samples, std::uint64_t video_frames,
                               std::uint32_t fps) {
  const double rate = fps == 0 ? 1.0 : static_cast<double>(fps);
  std::vector<std::uint8_t> classes;
  {
    std::vector<LipSyncFeatureRow> features;
    if (samples.size() >= kWindow) features = LipSyncFeatures(samples, lipsync_model());
    const LipSyncModel& model = lipsync_model();
    classes.reserve(features.size());
    for (const LipSyncScores& scores : LipSyncScoresOf(features, model)) {
      classes.push_back(static_cast<std::uint8_t>(LipSyncClassOf(scores)));
    }
  }
  const std::size_t n = classes.size();

  HostVoiceAnalysis out;
  out.visemes.reserve(video_frames);
  for (std::uint64_t i = 0; i < video_frames; ++i) {
    const double at = VisemeStep(i, fps) + static_cast<double>(kLead);
    // At 30 fps, one second has 98 windows: frame 28 reads window 93 + 3 = 96, while frame 29
    // wants 97 + 3 = 100 and rests at X. Comparing as doubles keeps the cast and the index in
    // range.
    out.visemes.push_back(at < static_cast<double>(n) ? kVisemeLetters[classes[static_cast<std::size_t>(at)]]
                                                      : 'X');
  }

  out.rms.reserve(video_frames);
  out.bright.reserve(video_frames);
  const double spf = kRate / rate;
  const std::size_t len = samples.size();
  for (std::uint64_t i = 0; i < video_frames; ++i) {
    // Both bounds come from i, not a running total, so frames adjoin without drift: at 30 fps
    // 0-533, 533-1066, 1066-1600.
    const double first = std::floor(static_cast<double>(i) * spf);
    const double last = std::floor(static_cast<double>(i + 1) * spf);
    const std::size_t start = first >= static_cast<double>(len) ? len : static_cast<std::size_t>(first);
    const std::size_t end = std::min(last >= static_cast<double>(len) ? len : static_cast<std::size_t>(last), len);
    if (end <= start) {
      out.rms.push_back(0.0f);
      out.bright.push_back(0.0f);
      continue;
    }
    double q = 0.0;
    double v = 0.0;
    for (std::size_t k = start; k < end; ++k) {
      const double x = samples[k];
      q += x * x;
      if (k > 0) {
        const double d = x - static_cast<double>(samples[k - 1]);
        v += d * d;
      }
    }
    out.rms.push_back(static_cast<float>(std::sqrt(q / static_cast<double>(end - start))));
    // Samples that flip sign each step give v = 4q and so 1.0. The cap is needed because the first
    // difference reaches into the previous frame; the q test avoids dividing by near silence.
    out.bright.push_back(q > 1e-9 ? static_cast<float>(std::min(0.5 * std::sqrt(v / q), 1.0)) : 0.0f);
  }
  return out;
}

}  // namespace rb
