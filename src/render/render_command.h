// render_video's body: check the job, prepare the segments folder, choose the
// encoder, render every scene into its own segment (with transition handles;
// two scenes at a time with the CPU encoder, each drawing the look's finish
// and the captions when there are no layers), join them, composite layers
// and captions (or burn captions and the look's finish in one pass where the
// scenes did not, or copy), build the sound-effect track, mix the soundtrack
// into the output, and report every step on "render://progress" and
// "render://encoder".
//
// The order, the conditions, the progress plan, the CPU fallback and restart
// rules and the command's own messages are here; each stage's work is behind
// RenderStages (render/render_stages.h). The planning helpers are pure and
// exposed for tests.
//
// Thread contract: run_render blocks its thread (a task) until the render
// ends, running scenes on threads of its own; one render runs at a time (a
// second is refused).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/error.h"
#include "render/render_stages.h"
#include "render/scene_pass.h"
#include "render_model/render_check.h"
#include "render_model/render_request.h"

namespace rb {

// The five stages' shares of the progress bar: scenes, concat, compose,
// effects, audio.
struct StageSpans {
  Span scenes, concat, compose, effects, audio;
};
StageSpans stage_spans(bool compose_on, bool effects_on);

// Whether scene i opens with a blending transition fed by a handle of the
// previous scene (HandlePlan, render/scene_pass.h), and how many seconds it
// blends.
std::vector<HandlePlan> transition_handle_plan(const std::vector<RenderScene>& scenes);
bool is_handle_transition(std::string_view kind);
bool is_clip_transition(std::string_view kind);

// The refusal of a check with fatal rows; none when no row is fatal.
std::optional<std::string> check_refusal(const std::vector<CheckItem>& rows);

// The program font whose family matches (trimmed, ASCII case ignored), else
// the first font; none without fonts.
std::optional<std::filesystem::path> pick_caption_font(const AppContext& app,
                                                       std::string_view family);

// Empties and re-creates the workspace's "segments" folder.
// Failure: "failed to create segments dir: {}".
Result<std::filesystem::path> create_segments_dir();

// A look's filter chain (its "grade" or "finish") is spliced into the scene
// and finishing graphs as written, so it is held to plain one-picture filters
// that touch no file, device or library.
// Failure: "the look's {role} can't be used: '{c}' is not allowed in a look"
// or "... '{name}' is not an allowed filter".
Result<void> check_look_chain(std::string_view role, std::string_view chain);

// Runs a render with the program's stages or with `stages`.
// Failure: the first failing step's text, or this command's own refusals.
Result<std::string> run_render(const AppContext& app, const RenderRequest& request);
Result<std::string> run_render(const AppContext& app, const RenderRequest& request,
                               const RenderStages& stages);

}  // namespace rb
