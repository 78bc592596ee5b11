/*
 * Fills the table of stage functions with the program's real ones, each wrapped in a lambda that
 * forwards its arguments. The lambdas capture nothing, so the table holds no state of its own, and
 * whatever a stage needs must come in through its arguments. A field left unbound would still
 * compile, but calling it throws std::bad_function_call.
 */
#include "render/render_stages.h"

#include "render/captions_ass.h"
#include "render/layer_compositor.h"
#include "render/scene_run.h"
#include "render/scene_segment.h"
#include "render/sfx_track.h"
#include "render/soundtrack.h"
#include "render/step_runner.h"

namespace rb {

RenderStages program_render_stages() {
  RenderStages stages;
  // The second argument is fixed here because the seam has no parameter for it, so callers can't
  // vary it.
  stages.choose_encoder = [](const AppContext& app, const CancelToken& cancel) {
    return choose_encoder(app, false, cancel);
  };
  stages.render_scene_segment = [](const SceneSegmentJob& job) { return render_scene_segment(job); };
  stages.render_scene_handle = [](const SceneSegmentJob& job) { return render_scene_handle(job); };
  stages.render_scene_run = [](const SceneRunJob& job) { return render_scene_run(job); };
  stages.concat_segments = [](const AppContext& app, RenderState& state, const JoinList& join,
                              const std::filesystem::path& output, const ProgressStep& step) {
    return concat_segments(app, state, join, output, step);
  };
  stages.write_captions_ass =
      [](const AppContext& app, const RenderRequest& request,
         const std::filesystem::path& caption_font,
         const CancelToken& cancel) -> Result<std::optional<std::filesystem::path>> {
    // TRY hands a failure back as the lambda's own result, which is why the return type is spelled
    // out: deduced from this line, it would be a bare optional with no room for an error.
    return std::optional<std::filesystem::path>(
        TRY(write_captions_ass(app, request, caption_font, cancel)));
  };
  stages.ass_filter_arg = [](const AppContext& app,
                             const std::filesystem::path& script) -> Result<std::string> {
    return ass_filter_arg(app, script);
  };
  stages.compose_layers = [](const ComposeJob& job) { return compose_layers(job); };
  stages.compose_layer_chunk = [](const LayerChunkJob& job) { return compose_layer_chunk(job); };
  // Unpacks the job, so a field added to SfxTrackJob reaches the builder only if it is passed here
  // too.
  stages.build_sfx_track = [](const SfxTrackJob& job) {
    return build_sfx_track(job.output, job.cues, job.library, job.total_ms);
  };
  stages.premix_audio_inputs = [](const PremixJob& job) { return premix_audio_inputs(job); };
  stages.build_audio_mix = [](const AudioMixRequest& request) -> Result<std::vector<std::string>> {
    return build_audio_mix(request);
  };
  stages.run_step = [](const StepRun& run) { return run_ffmpeg_step(run); };
  return stages;
}

}  // namespace rb
