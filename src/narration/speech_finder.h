// Where a recording speaks: the stretches that stand out from the
// recording's own background, but for music. Each moment is weighed against
// the quietest sound around it, never against a fixed level, so a recording
// turned up or down, one with a steady noise under it, or a passage said
// away from the microphone is heard alike; a recording of digital silence,
// or of a noise that never changes, has no sound at all. Music is told by
// its notes: they hold their pitch, where a voice moves from one sound to
// the next every few hundredths of a second; or by its beat, strokes that
// come again and again at one lag, where a voice's syllables never keep
// one for long. One finder a recording, fed and
// read from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/real_transform.h"
#include "narration/audio_tools.h"
#include "narration/hearing_model.h"

namespace rb {

class SpeechFinder {
 public:
  // A finder that tells speech, silence and music by `model`'s numbers.
  explicit SpeechFinder(const FinderModel& model = {}) : model_(model) {}

  // The samples it is fed: 16-bit mono at this rate. Speech is told by its
  // loudness and by how its sound changes below 4 kHz, which need no higher
  // rate, and half the samples decode and cross the pipe twice as fast.
  static constexpr std::uint32_t kSampleRate = 8000;

  // The next samples of the recording.
  void Feed(std::span<const std::int16_t> samples);
  // How much has been fed, in milliseconds.
  std::uint64_t FedMs() const;

  // The stretches of at least `min_ms` where no voice sounds, in order:
  // those between its sounds, silent or music. One that reaches the end of
  // what was fed reaches `length_ms` when that is later (a length told by
  // the file's header may be a little longer than its samples).
  std::vector<Pause> Silences(std::uint64_t min_ms, std::uint64_t length_ms = 0) const;

  // The same stretches told apart: where nothing stands out of the
  // background (silences of at least `min_ms`), and where music plays. A
  // voice under a held chord may read as music, so music tells only that
  // no voice was found there, never that none spoke.
  struct Heard {
    std::vector<Pause> silences;
    std::vector<Pause> music;
  };
  Heard Read(std::uint64_t min_ms, std::uint64_t length_ms = 0) const;

 private:
  // The spectrum is read over this many samples (64 ms): fine enough, at 16
  // Hz a step, to hold a chord's notes apart, whose beats would otherwise
  // read as change.
  static constexpr std::size_t kSpectrumSamples = 512;
  // Two spectra are compared this many frames apart (50 ms), and so many
  // more than that are kept.
  static constexpr std::size_t kSteadyLagFrames = 5;
  static constexpr std::size_t kSpectraKept = kSteadyLagFrames + 1;

  // The spectrum of the samples that end the frame just filled, weighed
  // against the one 50 ms before.
  void ReadSpectrum();
  // Of every 10 ms frame fed, whether a voice sounds in it and whether music
  // plays in it (never both).
  void Frames(std::vector<bool>& sounding, std::vector<bool>& music) const;

  FinderModel model_;
  // Loudness of every 10 ms, in dB below full scale.
  std::vector<float> frame_db_;
  // The frame being filled: the sum of its samples and of their squares,
  // and how many it holds.
  double frame_sum_ = 0;
  double frame_energy_ = 0;
  std::uint32_t frame_samples_ = 0;
  // The last kSpectrumSamples samples, oldest first from `recent_at_`.
  std::vector<float> recent_ = std::vector<float>(kSpectrumSamples, 0.0f);
  std::size_t recent_at_ = 0;
  RealTransform transform_{kSpectrumSamples};
  // The magnitudes of the last kSpectraKept spectra, each its bins in a row,
  // and the sum of each one's squares.
  std::vector<float> spectra_;
  std::array<double, kSpectraKept> powers_{};
  // Of every 10 ms, whether the spectrum that ends it is much the same as
  // the one 50 ms before: a note held.
  std::vector<bool> steady_;
};

}  // namespace rb
