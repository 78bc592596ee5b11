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
  if (step.relay) {
    (*step.relay)(step, std::isnan(fraction) ? 0.0 : std::min(1.0, std::max(0.0, fraction)));
    return;
  }
  const std::string detail =
      step.scene ? fmt::format("Scene {} of {}", step.scene->first, step.scene->second)
                 : fmt::format("{} of {}", clock_text(std::min(elapsed_s, step.seconds)),
                               clock_text(step.seconds));
  const double f = std::isnan(fraction) ? 0.0 : std::min(1.0, std::max(0.0, fraction));
  emit_render_progress(app, step.phase, step.message, detail,
                       step.start + (step.end - step.start) * f);
}

std::string clock_text(double seconds) {
  const std::int64_t s = std::max<std::int64_t>(0, RoundHalfAway<std::int64_t>(seconds));
  const std::int64_t h = s / 3600;
  const std::int64_t m = (s / 60) % 60;
  const std::int64_t r = s % 60;
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", h, m, r);
  return fmt::format("{}:{:02}", m, r);
}

}  // namespace rb
