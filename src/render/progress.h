// The two events a render feeds the interface with: "render://progress" (one
// bar with a phase, a value from 0 to 1, a message and a detail line) and
// "render://encoder" (the encoder badge). A ProgressStep is one ffmpeg step's
// share of the bar; the step runner turns ffmpeg's output time into a step
// fraction and reports it here. Events go to the services context's event
// sink; a missing sink drops them, and nothing here fails.
//
// Thread-safe: nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command.h"
#include "render/encoder.h"

namespace rb {

// A share of the progress bar, from `start` to `end`.
struct Span {
  double start = 0;
  double end = 0;
};

struct ProgressStep {
  // (current from 1, total): the detail then reads "Scene {} of {}".
  std::optional<std::pair<std::uint64_t, std::uint64_t>> scene;
  std::string message;
  std::string_view phase;
  double start = 0;
  double end = 0;
  // The expected length of the step's output, the denominator of ffmpeg's time.
  double seconds = 0;
  // When set, the step's reports (its fraction) go here instead of out as
  // events: steps running at the same time report into one shared bar.
  std::shared_ptr<const std::function<void(const ProgressStep& step, double fraction)>> relay;

  ProgressStep() = default;
  ProgressStep(std::string_view phase_text, std::string_view message_text, double start_value,
               double end_value, double step_seconds)
      : message(message_text),
        phase(phase_text),
        start(start_value),
        end(end_value),
        seconds(step_seconds) {}
};

// Steps running at the same time (scenes, chunks of a composite) report
// into one bar: the sum of every step's share of the span times its done
// fraction, sent only when it grows, with the detail counting the steps
// done ("Scene {} of {}"). Each step's `scene` names its place.
//
// Thread-safe.
class SceneStepsBar {
 public:
  // Steps marked in `done` (scenes that are not made) count as done from the start.
  SceneStepsBar(const AppContext& app, double start, std::vector<double> shares,
                const std::vector<bool>& done = {});

  // Step `step.scene` is `fraction` done.
  void Report(const ProgressStep& step, double fraction);

  // A run of steps from `first` (from 0) with `frames` frames each is
  // `fraction` done over all its frames: those whose frames are all out are
  // done, the one under way by its part.
  void ReportRun(const ProgressStep& step, std::size_t first, const std::vector<std::uint64_t>& frames,
                 double fraction);

  // A relay for steps that report into this bar (ProgressStep::relay).
  static std::shared_ptr<const std::function<void(const ProgressStep&, double)>> Relay(
      std::shared_ptr<SceneStepsBar> bar);
  // A relay for a run's step: its fraction goes to ReportRun.
  static std::shared_ptr<const std::function<void(const ProgressStep&, double)>> RunRelay(
      std::shared_ptr<SceneStepsBar> bar, std::size_t first, std::vector<std::uint64_t> frames);

 private:
  void Send(const ProgressStep& step);  // REQUIRES: mu_ held

  std::mutex mu_;
  const AppContext& app_;
  double start_;
  std::vector<double> shares_;
  std::vector<double> done_;  // guarded by mu_
  bool sent_ = false;         // guarded by mu_
  double last_ = 0;           // guarded by mu_
};

// Sends "render://progress" with `value` clamped into 0 … 1.
void emit_render_progress(const AppContext& app, std::string_view phase, std::string_view message,
                          std::string_view detail, double value);

// Sends "render://encoder": the encoder's label, whether it is hardware, and
// the device name (null when none).
void emit_render_encoder(const AppContext& app, Encoder encoder,
                         const std::optional<std::string>& device);

// One event for `step` at fraction `fraction` (clamped to 0 … 1) with
// `elapsed_s` of output done; handed to the step's relay when it has one.
void emit_step_progress(const ProgressStep& step, const AppContext& app, double fraction,
                        double elapsed_s);

// A duration as a clock: "1:15", "1:02:05"; halves round away from zero and
// negative values count as 0.
std::string clock_text(double seconds);

}  // namespace rb
