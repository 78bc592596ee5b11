// The transition vocabulary of a render: which kinds a scene opens with by
// blending the previous scene's tail (a handle), which of those lay a clip
// over the blend, and for how long each scene of a job blends. Pure words
// and arithmetic over the job, kept low in the folder so that the scene
// builder and the plan both read them without reaching up to the command.
//
// Thread-safe: pure functions.
#pragma once

#include <string_view>
#include <vector>

#include "render_model/render_request.h"

namespace rb {

// Whether scene i opens with a blending transition fed by a handle of the
// previous scene, and how many seconds it blends.
struct HandlePlan {
  bool on = false;
  double seconds = 0;
  bool operator==(const HandlePlan&) const = default;
};

// The kinds that blend from the previous scene's tail: "ink", "whip",
// "slice", "marker", "dissolve", "scribble", "whip-right", "zoom-through".
bool is_handle_transition(std::string_view kind);
// Those that lay a transition clip over the blend: "ink", "marker", "scribble".
bool is_clip_transition(std::string_view kind);

// Per scene, whether it opens with a handle and how long it blends: the
// transition's length capped by half the scene and the whole previous
// scene; on from 0.12 s (clip kinds: as asked, when 0.2 s up to the cap).
std::vector<HandlePlan> transition_handle_plan(const std::vector<RenderScene>& scenes);

}  // namespace rb
