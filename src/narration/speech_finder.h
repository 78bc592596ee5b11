// Where a recording sounds: the stretches that stand out from the
// recording's own background. Each moment is weighed against the quietest
// sound around it, never against a fixed level, so a recording turned up or
// down, one with a steady noise under it, or a passage said away from the
// microphone is heard alike; a recording of digital silence, or of a noise
// that never changes, has no sound at all. One finder a recording, fed and
// read from one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "narration/audio_tools.h"

namespace rb {

class SpeechFinder {
 public:
  // The samples it is fed: 16-bit mono at this rate. Speech is told by its
  // loudness, which needs no higher rate, and half the samples decode and
  // cross the pipe twice as fast.
  static constexpr std::uint32_t kSampleRate = 8000;

  // The next samples of the recording.
  void Feed(std::span<const std::int16_t> samples);
  // How much has been fed, in milliseconds.
  std::uint64_t FedMs() const;

  // The recording's silences of at least `min_ms`, in order: the stretches
  // between its sounds. A silence that reaches the end of what was fed
  // reaches `length_ms` when that is later (a length told by the file's
  // header may be a little longer than its samples).
  std::vector<Pause> Silences(std::uint64_t min_ms, std::uint64_t length_ms = 0) const;

 private:
  // Loudness of every 10 ms, in dB below full scale.
  std::vector<float> frame_db_;
  // The frame being filled: the sum of its samples and of their squares,
  // and how many it holds.
  double frame_sum_ = 0;
  double frame_energy_ = 0;
  std::uint32_t frame_samples_ = 0;
};

}  // namespace rb
