// render_video's body: read the job and refuse what cannot be rendered
// (no scenes, a job that cannot end, an output that cannot be written, a
// look that reaches past its chain, files the check finds unusable), empty
// the segments folder, choose the encoder and tell it to the page, write the
// caption script, then plan the render (render_plan.h) and run the plan
// (plan_executor.h), and answer the output path. What is made, in which
// order and how many at once is the plan's; how each piece is made is its
// stage's (render_stages.h). The command's own sentences and the checks
// before any work are here.
//
// Thread contract: run_render blocks its thread (a task) until the render
// ends; one render runs at a time (a second is refused).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "render/render_stages.h"
#include "render_model/render_check.h"
#include "render_model/render_request.h"

namespace rb {

// The refusal of a check with fatal rows; none when no row is fatal.
std::optional<std::string> check_refusal(const std::vector<CheckItem>& rows);

// The program font whose family matches (trimmed, ASCII case ignored), else
// the first font; none without fonts.
std::optional<std::filesystem::path> pick_caption_font(const AppContext& app,
                                                       std::string_view family);

// Empties and re-creates the workspace's "segments" folder.
// Failure: "failed to create segments dir: {}".
Result<std::filesystem::path> create_segments_dir(const Folders& folders);

// A look's filter chain (its "grade" or "finish") is spliced into the scene
// and finishing graphs as written, so it is held to plain one-picture filters
// that touch no file, device or library.
// Failure: "the look's {role} can't be used: '{c}' is not allowed in a look"
// or "... '{name}' is not an allowed filter".
Result<void> check_look_chain(std::string_view role, std::string_view chain);

// Runs a render with the program's stages or with `stages`. `token` is the
// render's cancel token, taken when the call arrived (RenderState::Arm);
// none: taken now.
// Failure: the first failing unit's text, or this command's own refusals.
Result<std::string> run_render(const AppContext& app, const RenderRequest& request,
                               std::optional<CancelToken> token = std::nullopt);
Result<std::string> run_render(const AppContext& app, const RenderRequest& request,
                               const RenderStages& stages,
                               std::optional<CancelToken> token = std::nullopt);

}  // namespace rb
