// The stages a render calls, each as a seam: the plan (render_plan.h) fixes
// which run, what each is handed and what it waits for; the stages
// themselves live in their own modules. RenderStages holds one function per
// stage, so tests bind fakes (recording calls, failing, switching the
// encoder) and check a whole render through the program's own plan without
// ffmpeg.
//
// Thread contract: the executor calls the stages from threads of its own,
// several at once (scenes, runs and chunks beside each other, the sound
// beside the picture); a job points into the render's own state and lives
// for the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "render/encoder_choice.h"
#include "render/render_jobs.h"

namespace rb {

struct RenderStages {
  // The encoder, chosen by test; the token ends the tests at once, and the
  // choice then answers "cancelled".
  std::function<Result<EncoderDecision>(const AppContext&, const CancelToken&)> choose_encoder;
  // One scene into its segment (with its handle when the job asks for one);
  // answers the frames ffmpeg reported.
  std::function<Result<std::uint64_t>(const SceneSegmentJob&)> render_scene_segment;
  // Only a scene's outgoing handle, by a run of its own.
  std::function<Result<void>(const SceneSegmentJob&)> render_scene_handle;
  // A run of scenes the program draws whole.
  std::function<Result<void>(const SceneRunJob&)> render_scene_run;
  std::function<Result<void>(const AppContext&, RenderState&, const JoinList&,
                             const std::filesystem::path&, const ProgressStep&)>
      concat_segments;
  // Answers the script's path, or none when there is nothing to burn; the
  // token ends the writing at once, and the writer then answers "cancelled".
  std::function<Result<std::optional<std::filesystem::path>>(
      const AppContext&, const RenderRequest&, const std::filesystem::path& caption_font,
      const CancelToken&)>
      write_captions_ass;
  std::function<Result<std::string>(const AppContext&, const std::filesystem::path&)>
      ass_filter_arg;
  // The layers in one pass over the joined picture.
  std::function<Result<void>(const ComposeJob&)> compose_layers;
  // One time chunk of the layers; answers the chunk's picture.
  std::function<Result<std::filesystem::path>(const LayerChunkJob&)> compose_layer_chunk;
  std::function<Result<bool>(const SfxTrackJob&)> build_sfx_track;
  std::function<Result<std::vector<AudioInput>>(const PremixJob&)> premix_audio_inputs;
  std::function<Result<std::vector<std::string>>(const AudioMixRequest&)> build_audio_mix;
  // Every ffmpeg run the render starts outside the stages above (the
  // sound's meter, mix and encoder, the mux).
  std::function<Result<std::uint64_t>(const StepRun&)> run_step;
};

// The stages of the program.
RenderStages program_render_stages();

}  // namespace rb
