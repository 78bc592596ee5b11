// The lip-sync analysis: 16 kHz mono samples become, for every video frame, a
// loudness (`rms`), a brightness (`bright`) and a mouth-shape letter. The
// samples are cut into 25 ms windows every 10 ms, each described by 13 mel-band
// log energies and their deltas; the network of lipsync_model.h picks a shape
// per window, and each video frame shows the shape of the window 30 ms after
// its own time. Thread-safe: every call owns its buffers and transform plan
// and shares only the read-only model.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "motion/lipsync_model.h"

namespace rb {

// The twelve mouth shapes, by class; class 6 (X) is the mouth at rest.
inline constexpr std::string_view kVisemeLetters = "DBIGHAXEKJCF";

struct HostVoiceAnalysis {
  std::vector<float> rms;
  std::vector<float> bright;
  std::string visemes;
};

using LipSyncFeatureRow = std::array<float, kLipSyncFeatures>;
using LipSyncScores = std::array<float, kLipSyncClasses>;

// Analysis frames in `sample_count` samples: 1 + (len - 400) div 160, 0 below 400.
std::size_t LipSyncFrameCount(std::size_t sample_count);

// The 26 features of every analysis frame (energies in dB, then deltas).
std::vector<LipSyncFeatureRow> LipSyncFeatures(std::span<const float> samples,
                                               const LipSyncModel& model);

// The network's raw scores for every frame, from zero states, in time order.
std::vector<LipSyncScores> LipSyncScoresOf(std::span<const LipSyncFeatureRow> features,
                                           const LipSyncModel& model);

// The index of the largest score; a tie goes to the lower class.
std::size_t LipSyncClassOf(const LipSyncScores& scores);

// The analysis step at video frame i's own time: round((i / fps) / 0.01) in
// double precision, halves away from zero; fps 0 counts as 1. The frame shows
// the class of step + 3.
double VisemeStep(std::uint64_t i, std::uint32_t fps);

// The whole analysis; `fps` 0 counts as 1. Never fails.
HostVoiceAnalysis run_lip_sync(std::vector<float> samples, std::uint64_t video_frames,
                               std::uint32_t fps);

}  // namespace rb
