/*
 * Works out which scenes blend in from the one before and for how long; the clip kinds are a
 * subset of the handle kinds, so the plan can test for a handle first.
 */
#include "render/transitions.h"

#include <algorithm>

namespace rb {

bool is_handle_transition(std::string_view kind) {
  for (std::string_view k : {"ink", "whip", "slice", "marker", "dissolve", "scribble", "whip-right",
                             "zoom-through"}) {
    if (kind == k) return true;
  }
  return false;
}

bool is_clip_transition(std::string_view kind) {
  return kind == "ink" || kind == "marker" || kind == "scribble";
}

std::vector<HandlePlan> transition_handle_plan(const std::vector<RenderScene>& scenes) {
  std::vector<HandlePlan> plan(scenes.size());
  // The first scene has no tail to blend from, so its plan stays off.
  for (std::size_t i = 1; i < scenes.size(); ++i) {
    const std::optional<TransitionSpec>& transition = scenes[i].transition;
    if (!transition || !is_handle_transition(transition->kind)) continue;
    const double t = static_cast<double>(transition->duration_ms) / 1000.0;
    // In seconds: 3000 ms here and 1000 ms before give a cap of 1.0.
    const double cap = std::min(static_cast<double>(scenes[i].duration_ms) / 2000.0,
                                static_cast<double>(scenes[i - 1].duration_ms) / 1000.0);
    if (is_clip_transition(transition->kind)) {
      // A clip is not shortened: at 1.2 s under that cap it is off, while another kind is cut to
      // 1.0.
      plan[i] = {t <= cap && t >= 0.2, t};
    } else {
      const double seconds = std::min(t, cap);
      plan[i] = {seconds >= 0.12, seconds};
    }
  }
  return plan;
}

}  // namespace rb
