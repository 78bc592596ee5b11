// The soundtrack's shared pieces: one input of a sound premix (AudioInput),
// the seek options of an input, the command-line weight of a list of inputs,
// and run_audio_mix, the way every sound-only ffmpeg run of a render (premix
// pieces, the final mix, the join) goes through the step runner: with the
// regular ffmpeg and no CPU fallback.
//
// Thread-safe: pure functions, and runs that share only the render state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/error.h"
#include "render/render_state.h"
#include "render/progress.h"

namespace rb {

struct AudioInput {
  std::optional<std::uint64_t> end_ms;  // where on the video's timeline its sound ends, when known
  std::vector<std::string> input_options;  // placed before its "-i"
  std::string path;
  std::vector<std::string> filters;
  std::uint64_t delay_ms = 0;  // where on the video's timeline it starts
  bool operator==(const AudioInput&) const = default;
};

// None for 0, else "-ss" and the seconds with three decimals.
std::vector<std::string> seek_args(std::uint64_t ms);

// The command-line bytes a list of inputs takes: per input its path's length
// + 8, plus the length + 3 of each of its input options.
std::uint64_t input_weight(const std::vector<AudioInput>& inputs);

// Runs a sound-only ffmpeg step. Failure: the step runner's texts.
Result<void> run_audio_mix(const std::vector<std::string>& args, const AppContext& app,
                           RenderState& state, const ProgressStep* step);

}  // namespace rb
