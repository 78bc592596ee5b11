// The video-encoder choice of the running program and the one slot, kept in
// the services context's caches, that remembers it. The render pipeline's encoder choice builds the
// record and stores it; gpu_set_preference empties the slot so that the next
// render chooses afresh; the diagnostics report reads it. The slot never looks
// inside the record. Thread-safe: the slot's lock is held only for the copy,
// the replacement or the clearing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/json.h"

namespace rb {

struct GpuAdapter {
  std::string vendor;
  std::string name;
  bool operator==(const GpuAdapter&) const = default;
};

struct EncoderStatus {
  std::vector<GpuAdapter> gpus;    // the graphics adapters found
  std::string label;               // display name of the chosen encoder
  std::string codec;               // the ffmpeg encoder, "libx264", "h264_nvenc", ...
  std::string preference;          // "auto" or an encoder id
  std::optional<std::string> note; // a sentence on the choice
  // The render pipeline's other fields (the encoder, the tested encoders, the
  // offered options, the benchmark, whether hardware is used), kept as it
  // writes them.
  Json extra = Json::object();
  bool operator==(const EncoderStatus&) const = default;
};

// A complete, independent copy of the slot's record; none when the slot is
// empty or its lock is poisoned.
std::optional<EncoderStatus> cached_encoder_status(const AppContext& app);
// Replaces whatever the slot holds; discarded when the lock is poisoned.
void store_encoder_status(const AppContext& app, EncoderStatus record);
// Empties the slot; nothing happens when the lock is poisoned.
void clear_encoder_status(const AppContext& app);

}  // namespace rb
