// The render's quick controls, answered inline: cancelling the running render
// and naming a scratch file for a preview render. Thread-safe.
#pragma once

#include <string>

#include "core/command.h"
#include "core/error.h"
#include "render/render_state.h"

namespace rb {

// Cancels the render's token, then takes the running ffmpeg child out of the
// slot and kills it; with no child only the token is cancelled. Never fails.
void CancelRender(RenderState& state);

// A fresh preview path in the workspace, "preview_{ms}.mp4", as text.
// Failure: "failed to create workspace dir: {}".
Result<std::string> PreviewScratchPath(const AppContext& app);

}  // namespace rb
