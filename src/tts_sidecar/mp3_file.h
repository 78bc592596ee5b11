// Mono 16-bit samples to an MP3 file through libmp3lame. The first frame is
// overwritten with the LAME tag once the encode ends, so decoders drop the
// encoder's delay and padding and play exactly the samples given. The file is
// written as a hidden unique sibling and renamed over the target only when
// complete: a failed run leaves the earlier file as it was.
// Thread-safe: each call has its own encoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace rb::sidecar {

// Failure (the answer is not empty): "failed to encode MP3: {}" or
// "failed to write {path}: {system error}".
std::string WriteMp3File(const std::filesystem::path& out, std::span<const std::int16_t> samples,
                         int sample_rate);

}  // namespace rb::sidecar
