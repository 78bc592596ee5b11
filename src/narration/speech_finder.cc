#include "narration/speech_finder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace rb {
namespace {

// The loudness is read every 10 ms: shorter than any pause worth telling,
// long enough to hold a few periods of a low voice.
constexpr std::uint32_t kFrameMs = 10;
constexpr std::uint32_t kFrameSamples = SpeechFinder::kSampleRate / 1000 * kFrameMs;

// The quietest loudness told apart, in dB below full scale: a 16-bit
// recording's own rounding lies at about -101 dB, so digital silence and the
// faintest dither read alike.
constexpr float kQuietestDb = -100;

// The background around a moment: the loudness that the quietest 5% of the
// 10 s on either side reach. A voice leaves gaps between its words and
// phrases, so even a dense narration holds that much background, and a
// noise that changes slowly (a fan, a passing car, music fading) is followed.
constexpr std::size_t kBackgroundReachFrames = 10000 / kFrameMs;
constexpr double kBackgroundShare = 0.05;
// The background is read every 100 ms and held in between: it changes over
// seconds, and reading it for every frame costs ten times as much.
constexpr std::size_t kBackgroundStepFrames = 10;

// A sound stands out from the background by 12 dB somewhere (a syllable's
// vowel), and lasts while it stays 6 dB above it (the consonants around
// it). A steady noise's loudness wanders by a dB or two a frame, so it
// never stands out; a voice 25 dB above its noise floor stands out by far.
constexpr float kStandsOutDb = 12;
constexpr float kLastsDb = 6;

// The voice around a moment: the loudness that its loudest 10% of the same
// 20 s reach. A sound more than 50 dB under it is no part of it: the decay
// a voice leaves in a pause, a breath, the hiss of a clean recording.
// Weighed against the voice, the margin moves with the recording's level.
constexpr double kVoiceShare = 0.9;
constexpr float kUnderTheVoiceDb = 50;

// The loudness histogram's steps, in dB: fine enough for a background read
// to a quarter of the margins above.
constexpr float kBinDb = 0.5f;
constexpr std::size_t kBins = static_cast<std::size_t>(-kQuietestDb / kBinDb) + 1;

std::size_t BinOf(float db) {
  const float above = std::clamp(db - kQuietestDb, 0.0f, -kQuietestDb);
  return static_cast<std::size_t>(above / kBinDb);
}

// The loudness a frame must reach to last a sound: above the background
// around it, and not far under the voice around it.
std::vector<float> Thresholds(const std::vector<float>& frame_db) {
  const std::size_t n = frame_db.size();
  std::vector<float> out(n, kQuietestDb);
  std::array<std::uint32_t, kBins> histogram{};
  std::size_t counted = 0;
  // The window [in_from, in_to) of frames counted in the histogram.
  std::size_t in_from = 0;
  std::size_t in_to = 0;
  float held = kQuietestDb;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kBackgroundStepFrames == 0) {
      const std::size_t from = i > kBackgroundReachFrames ? i - kBackgroundReachFrames : 0;
      const std::size_t to = std::min(n, i + kBackgroundReachFrames + 1);
      for (; in_to < to; ++in_to, ++counted) ++histogram[BinOf(frame_db[in_to])];
      for (; in_from < from; ++in_from, --counted) --histogram[BinOf(frame_db[in_from])];
      // The loudness the quietest `share` of the frames counted reach.
      const auto reached = [&](double share) {
        const auto wanted = static_cast<std::size_t>(share * static_cast<double>(counted));
        std::size_t seen = 0;
        std::size_t bin = 0;
        while (bin + 1 < kBins && seen + histogram[bin] <= wanted) seen += histogram[bin++];
        return kQuietestDb + static_cast<float>(bin) * kBinDb;
      };
      held = std::max(reached(kBackgroundShare) + kLastsDb,
                      reached(kVoiceShare) - kUnderTheVoiceDb);
    }
    out[i] = held;
  }
  return out;
}

}  // namespace

void SpeechFinder::Feed(std::span<const std::int16_t> samples) {
  for (const std::int16_t sample : samples) {
    const double in = sample;
    frame_sum_ += in;
    frame_energy_ += in * in;
    if (++frame_samples_ == kFrameSamples) {
      // Without the frame's mean: a microphone's steady offset is no sound.
      const double energy = frame_energy_ - frame_sum_ * frame_sum_ / kFrameSamples;
      constexpr double kFullScale = 32768.0 * 32768.0;
      const double mean = energy / kFrameSamples / kFullScale;
      frame_db_.push_back(
          mean > 0 ? std::max(kQuietestDb, static_cast<float>(10 * std::log10(mean))) : kQuietestDb);
      frame_sum_ = 0;
      frame_energy_ = 0;
      frame_samples_ = 0;
    }
  }
}

std::uint64_t SpeechFinder::FedMs() const {
  return static_cast<std::uint64_t>(frame_db_.size()) * kFrameMs +
         frame_samples_ * 1000ULL / kSampleRate;
}

std::vector<Pause> SpeechFinder::Silences(std::uint64_t min_ms, std::uint64_t length_ms) const {
  const std::size_t n = frame_db_.size();
  const std::vector<float> lasts = Thresholds(frame_db_);
  // Frames that last a sound, and the sounds: runs of them that stand out
  // somewhere.
  std::vector<bool> sounding(n, false);
  for (std::size_t i = 0; i < n;) {
    if (frame_db_[i] < lasts[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    bool stands_out = false;
    while (end < n && frame_db_[end] >= lasts[end]) {
      stands_out = stands_out || frame_db_[end] >= lasts[end] + (kStandsOutDb - kLastsDb);
      ++end;
    }
    if (stands_out) std::fill(sounding.begin() + static_cast<std::ptrdiff_t>(i),
                              sounding.begin() + static_cast<std::ptrdiff_t>(end), true);
    i = end;
  }
  std::vector<Pause> out;
  const std::uint64_t fed = FedMs();
  std::uint64_t quiet_from = 0;
  bool quiet = true;
  const auto close = [&](std::uint64_t at) {
    if (quiet && at >= quiet_from + min_ms) out.push_back({quiet_from, at});
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t at = static_cast<std::uint64_t>(i) * kFrameMs;
    if (sounding[i] && quiet) {
      close(at);
      quiet = false;
    } else if (!sounding[i] && !quiet) {
      quiet_from = at;
      quiet = true;
    }
  }
  if (quiet) close(std::max(fed, length_ms));
  return out;
}

}  // namespace rb
