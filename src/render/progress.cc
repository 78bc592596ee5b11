/*
 * Turns step fractions into bar events for the page. A step without a relay goes straight out,
 * scaled into its own stretch of the bar, while a step with one hands its fraction to a shared
 * SceneStepsBar, which keeps the best fraction seen per step and sends their weighted sum. That
 * bar's reports update and send under one lock, so values from parallel threads leave in rising
 * order.
 */
#include "render/progress.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/number_text.h"

namespace rb {

void emit_render_progress(const AppContext& app, std::string_view phase, std::string_view message,
                          std::string_view detail, double value) {
  if (app.events == nullptr) return;
  // NaN fails both comparisons and would reach the page as null.
  double clamped = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
  Json payload = Json::object();
  payload["phase"] = std::string(phase);
  payload["value"] = clamped;
  payload["message"] = std::string(message);
  payload["detail"] = std::string(detail);
  app.events->Emit("render://progress", payload);
}

void emit_render_encoder(const AppContext& app, Encoder encoder,
                         const std::optional<std::string>& device) {
  if (app.events == nullptr) return;
  Json payload = Json::object();
  payload["label"] = std::string(encoder_label(encoder));
  payload["hardware"] = encoder_is_hardware(encoder);
  payload["device"] = device ? Json(*device) : Json(nullptr);
  app.events->Emit("render://encoder", payload);
}

void emit_step_progress(const ProgressStep& step, const AppContext& app, double fraction,
                        double elapsed_s) {
  // The relay gets only the cleaned fraction; elapsed time is dropped, since the shared bar writes
  // its own detail.
  if (step.relay) {
    (*step.relay)(step, std::isnan(fraction) ? 0.0 : std::min(1.0, std::max(0.0, fraction)));
    return;
  }
  // Elapsed time is capped at the expected length, so the detail can't read "1:20 of 1:15".
  const std::string detail =
      step.scene ? fmt::format("Scene {} of {}", step.scene->first, step.scene->second)
                 : fmt::format("{} of {}", clock_text(std::min(elapsed_s, step.seconds)),
                               clock_text(step.seconds));
  const double f = std::isnan(fraction) ? 0.0 : std::min(1.0, std::max(0.0, fraction));
  // A step from 0.2 to 0.6 that is half done puts the bar at 0.4.
  emit_render_progress(app, step.phase, step.message, detail,
                       step.start + (step.end - step.start) * f);
}

// The size of done_ comes from shares_, so shares_ must stay declared before it. The context is
// held by reference and must outlive the bar.
SceneStepsBar::SceneStepsBar(const AppContext& app, double start, std::vector<double> shares,
                             const std::vector<bool>& done)
    : app_(app), start_(start), shares_(std::move(shares)), done_(shares_.size(), 0) {
  for (std::size_t k = 0; k < done.size() && k < done_.size(); ++k) done_[k] = done[k] ? 1 : 0;
}

void SceneStepsBar::Report(const ProgressStep& step, double fraction) {
  std::lock_guard lock(mu_);
  if (!step.scene) return;
  // Scenes count from 1; a 0 wraps to a huge index and is dropped by the range check.
  const std::size_t i = static_cast<std::size_t>(step.scene->first - 1);
  if (i >= done_.size()) return;
  // A step made again starts low, so its old fraction stands until the remake passes it.
  done_[i] = std::max(done_[i], fraction);
  Send(step);
}

void SceneStepsBar::ReportRun(const ProgressStep& step, std::size_t first,
                              const std::vector<std::uint64_t>& frames, double fraction) {
  std::lock_guard lock(mu_);
  std::uint64_t total = 0;
  for (std::uint64_t f : frames) total += f;
  // Frames put out so far, dealt to the steps in order: for 10, 20 and 30 frames at 0.25, 15 are
  // out, giving 1, 0.25 and 0.
  double out = fraction * static_cast<double>(total);
  for (std::size_t r = 0; r < frames.size() && first + r < done_.size(); ++r) {
    // At least 1, so a step without frames doesn't divide by zero.
    const double f = static_cast<double>(std::max<std::uint64_t>(frames[r], 1));
    done_[first + r] = std::max(done_[first + r], std::clamp(out / f, 0.0, 1.0));
    out = std::max(0.0, out - f);
  }
  Send(step);
}

std::shared_ptr<const std::function<void(const ProgressStep&, double)>> SceneStepsBar::Relay(
    std::shared_ptr<SceneStepsBar> bar) {
  // The closure shares ownership, so the bar lives as long as a step holds its relay.
  return std::make_shared<const std::function<void(const ProgressStep&, double)>>(
      [bar = std::move(bar)](const ProgressStep& step, double fraction) { bar->Report(step, fraction); });
}

std::shared_ptr<const std::function<void(const ProgressStep&, double)>> SceneStepsBar::RunRelay(
    std::shared_ptr<SceneStepsBar> bar, std::size_t first, std::vector<std::uint64_t> frames) {
  return std::make_shared<const std::function<void(const ProgressStep&, double)>>(
      [bar = std::move(bar), first, frames = std::move(frames)](const ProgressStep& step, double fraction) {
        bar->ReportRun(step, first, frames, fraction);
      });
}

void SceneStepsBar::Send(const ProgressStep& step) {
  double value = start_;
  std::size_t finished = 0;
  for (std::size_t k = 0; k < done_.size(); ++k) {
    value += shares_[k] * done_[k];
    finished += done_[k] >= 1 ? 1 : 0;
  }
  // The first report goes out whatever its value, even 0; later ones must raise the bar.
  if (sent_ && value <= last_) return;
  sent_ = true;
  last_ = value;
  emit_render_progress(app_, step.phase, step.message,
                       fmt::format("Scene {} of {}", std::min(finished + 1, done_.size()), done_.size()),
                       value);
}

std::string clock_text(double seconds) {
  // Rounding comes before the split, so 59.5 gives "1:00" and not "0:60".
  const std::int64_t s = std::max<std::int64_t>(0, RoundHalfAway<std::int64_t>(seconds));
  const std::int64_t h = s / 3600;
  const std::int64_t m = (s / 60) % 60;
  const std::int64_t r = s % 60;
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", h, m, r);
  return fmt::format("{}:{:02}", m, r);
}

}  // namespace rb
