// Runs a render's plan (render_plan.h): every unit on a thread of its own
// once the units it waits for are done, up to the plan's workers at once
// for the picture and the sound beside them; the render's cancel and a
// unit's failure (the sound's too) reach every running child at once, and
// the first failure's own text is the answer. Progress goes into the bar as
// the plan shares it out: the scenes (or chunks) running beside each other
// report into one bar, and the bar never goes back, also when a step is made
// again (it holds until the remake passes it). The sound's events are held
// until the picture is done and then released once, in order, so the page
// sees the stages one after another.
//
// Each unit tells how it ended: made; made on the CPU after its hardware
// encoder failed; failed with its text; its transition handle failed; its
// run of drawn scenes failed. Each encodes with its own copy of the render's
// settings. The executor alone decides what follows: a fallback to the CPU
// switches the render's settings and, for scenes and chunks (joined by
// copy), plans again; a failed handle or run plans again; any other failure
// ends the render. A new plan keeps the units whose key is already made (or
// under way) and stops the others of the old plan; a unit that failed is
// never started again, unless a new plan replaces it with another.
//
// Thread contract: run_render_plan blocks its thread until the plan is
// done; units run on threads it owns and joins before it returns, whatever
// way it ends.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/command.h"
#include "core/error.h"
#include "render/render_plan.h"
#include "render/render_stages.h"
#include "render/still_copy.h"

namespace rb {

// What every unit of one render shares, lent by the render for the run.
struct RenderRun {
  const AppContext* app = nullptr;
  RenderState* state = nullptr;
  const RenderRequest* req = nullptr;
  const RenderFacts* facts = nullptr;
  const RenderStages* stages = nullptr;
  // The render's encode settings as the plan starts; the executor keeps its
  // own from them (a hardware encoder that fails switches it to the CPU for
  // the rest of the render) and lends each unit a copy.
  const EncodeSettings* settings = nullptr;
  StillCopies* copies = nullptr;
  std::string caption_font;
  double caption_size = 0;
  // The finish and the captions the segments draw (no layers), when any.
  std::optional<std::string> segments_finish;
  std::optional<std::filesystem::path> caption_script;
  std::optional<std::string> caption_filter;
  // Added to the niceness of the scenes' ffmpeg runs: the sound, made beside
  // them on one core, would otherwise end well after the picture.
  int scene_niceness = 0;
};

// Why a render plans again.
struct Replan {
  enum class Reason {
    kEncoderFellBack,  // a scene or chunk finished on the CPU: the CPU encodes from now on
    kRunFailed,        // a run of drawn scenes could not be made
    kCutHard,          // `scene`'s opening blend lost its handle
  };
  Reason reason = Reason::kEncoderFellBack;
  // kEncoderFellBack: the kind of unit that fell back (a scene, or a chunk
  // of the layers after the scenes were made).
  UnitKind kind = UnitKind::kScene;
  std::size_t scene = 0;
};

// Runs `plan` to its end, planning again through `replan`.
// Failure: the first failing unit's text, or "cancelled".
Result<void> run_render_plan(const RenderRun& run, RenderPlan plan,
                             const std::function<RenderPlan(const Replan&)>& replan);

}  // namespace rb
