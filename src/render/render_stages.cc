#include "render/render_stages.h"

#include <fmt/format.h>

#include "render/captions_ass.h"
#include "render/sfx_track.h"
#include "render/soundtrack.h"
#include "render/layer_compositor.h"
#include "render/scene_run.h"
#include "render/scene_segment.h"

namespace rb {
namespace {

// One scene's ffmpeg keeps about three cores busy (its filters run on one
// thread); two at a time keep a machine of four to eight busy, with the
// memory of two encoders.
constexpr unsigned kSceneWorkers = 2;

}  // namespace

RenderStages program_render_stages() {
  RenderStages stages;
  stages.choose_encoder = [](const AppContext& app) { return choose_encoder(app, false); };
  stages.render_scene_segment = [](const SceneSegmentJob& job) {
    return render_scene_segment(job);
  };
  stages.concat_segments = [](const AppContext& app, RenderState& state,
                              const std::vector<std::filesystem::path>& segments,
                              const std::filesystem::path& output, const ProgressStep& step) {
    return concat_segments(app, state, segments, output, step);
  };
  stages.write_captions_ass =
      [](const AppContext& app, const RenderRequest& request,
         const std::filesystem::path& caption_font) -> Result<std::optional<std::filesystem::path>> {
    return std::optional<std::filesystem::path>(TRY(write_captions_ass(app, request, caption_font)));
  };
  stages.ass_filter_arg = [](const AppContext& app,
                             const std::filesystem::path& script) -> Result<std::string> {
    return ass_filter_arg(app, script);
  };
  stages.compose_layers = [](const ComposeJob& job) { return compose_layers(job); };
  stages.build_sfx_track = [](const SfxTrackJob& job) {
    return build_sfx_track(job.output, job.cues, job.library, job.total_ms);
  };
  stages.premix_audio_inputs = [](const PremixJob& job) { return premix_audio_inputs(job); };
  stages.build_audio_mix = [](const AudioMixRequest& request) -> Result<std::vector<std::string>> {
    return build_audio_mix(request);
  };
  stages.run_step = [](const StepRun& run) { return run_ffmpeg_step(run); };
  stages.scenes_finish = true;
  stages.scene_workers = kSceneWorkers;
  stages.handle_apart = [](const SceneSegmentJob& job) { return handle_can_be_made_apart(job); };
  stages.render_scene_handle = [](const SceneSegmentJob& job) { return render_scene_handle(job); };
  stages.drawn_whole = [](const SceneSegmentJob& job) { return segment_drawn_whole(job); };
  stages.render_scene_run = [](const SceneRunJob& job) { return render_scene_run(job); };
  stages.sound_beside_picture = true;
  return stages;
}

}  // namespace rb
