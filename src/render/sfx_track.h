// The sound-effect track: the job's cues mixed sample by sample into one
// 16-bit stereo 44,100 Hz WAV as long as the video, which the soundtrack mix
// takes as a single input. Sounds come from the installed sound-effect
// library, each read once per build; a cue whose sound can't be used is
// dropped (reported on stderr and in the log) and the track is built from the
// others. Memory stays flat in the video's length: one second is mixed at a
// time and written through a 1 MiB buffer.
//
// Thread-safe: a build shares nothing; it blocks its thread for the writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "render_model/sound_layers.h"

namespace rb {

// A decoded sound: interleaved left/right signed 16-bit samples.
using SfxSamples = std::vector<std::int16_t>;
using SfxSoundCache = std::map<std::string, SfxSamples, std::less<>>;

struct SfxMixEntry {
  std::optional<std::uint64_t> duration;  // frames
  const SfxSamples* samples = nullptr;
  std::uint64_t start = 0;
  std::uint64_t source_in = 0;
  std::uint64_t fade_out = 0;
  std::uint64_t fade_in = 0;
  float gain = 1.0f;
  bool looped = false;
  // Frames the cue sounds for.
  std::uint64_t PlayLength() const;
};

// Frames of a time: floor(ms × 44,100 / 1000), saturating.
std::uint64_t sfx_frames(std::uint64_t ms);

// The signed 16-bit little-endian samples of a "data" chunk body.
SfxSamples frame_samples(std::string_view data);

// Reads a WAV file held in memory: 16-bit stereo PCM at 44,100 Hz only.
// Failure: "not a WAV file", "expected 16-bit stereo PCM at 44100 Hz, got
// format {}, {} channels, {} Hz, {}-bit", "data chunk before the format
// chunk" or "no audio data in the file".
Result<SfxSamples> read_sfx_wav(std::string_view bytes);

// The cues that can sound, in cue order (skipped: starting at or after the
// end, no sound in the cache, nothing to play).
std::vector<SfxMixEntry> sfx_mix_entries(const std::vector<SfxCueSpec>& cues,
                                         std::uint64_t total_ms, const SfxSoundCache& sounds);

// The mix factor of a cue d frames after its start (f32 arithmetic).
float sfx_factor(const SfxMixEntry& entry, std::uint64_t play_length, std::uint64_t d);

// Writes the track. Answers false, writing nothing, when no cue can be placed.
// Failure: "failed to create the sound-effect track: {}", "the video is too
// long for a single sound-effect track", "failed to write the sound-effect
// track: {}".
Result<bool> build_sfx_track(const std::filesystem::path& output,
                             const std::vector<SfxCueSpec>& cues,
                             const std::filesystem::path& library, std::uint64_t total_ms);

}  // namespace rb
