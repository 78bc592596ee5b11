/*
 * Builds seek arguments, weighs inputs for the command line and hands sound-only ffmpeg runs to
 * the step runner.
 */
#include "render/audio_mix.h"

#include "core/number_text.h"
#include "render/step_runner.h"

namespace rb {

std::vector<std::string> seek_args(std::uint64_t ms) {
  if (ms == 0) return {};
  // 1500 ms gives "-ss" and "1.500".
  return {"-ss", FixedText(static_cast<double>(ms) / 1000.0, 3)};
}

std::uint64_t input_weight(const std::vector<AudioInput>& inputs) {
  std::uint64_t weight = 0;
  for (const AudioInput& input : inputs) {
    // A 10-byte path with options "-ss" and "1.500" weighs 18 + 6 + 8 = 32.
    weight += input.path.size() + 8;
    for (const std::string& option : input.input_options) weight += option.size() + 3;
  }
  return weight;
}

Result<void> run_audio_mix(const std::vector<std::string>& args, const AppContext& app,
                           RenderState& state, const ProgressStep* step) {
  StepRun run;
  run.args = args;
  run.app = &app;
  run.state = &state;
  run.step = step;
  run.encoder = Encoder::kCpu;
  // A failure returns from here unchanged; a success value is dropped.
  TRY(run_ffmpeg_step(run));
  return Ok();
}

}  // namespace rb
