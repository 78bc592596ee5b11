// The sound of a render, made on a thread of its own while the picture
// renders (its inputs never depend on the picture): the sound-effect track
// when the job has cues and the library is installed, the groups with too
// many inputs premixed, the loudness measured when the job asks for it, and
// the mix encoded to AAC into "sound.m4a" in the segments folder, which the
// render then muxes with the picture by stream copy. The mix and its encoder
// run as two processes side by side, the samples passing through a pipe
// ("sound.pcm", removed after), so that the encoder (the longest
// single-threaded step) alone decides when the sound is done. With loudness
// on, the encoded sound's true peak is measured, and a sound the encoder
// took over the ceiling is made again (at most twice) with its peaks held
// lower as the encoder will carry them; every make is measured and the best
// is kept in "sound.m4a" (pick_sound_make).
//
// Thread contract: make_render_sound blocks its thread until the sound is
// made; its events go to the context's sink (the render holds them until
// the picture is done).
#pragma once

#include <filesystem>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "render/render_plan.h"
#include "render/render_stages.h"

namespace rb {

struct RenderSoundJob {
  const AppContext* app = nullptr;
  RenderState* state = nullptr;
  const RenderRequest* req = nullptr;
  const RenderFacts* facts = nullptr;
  StageSpans spans;
  std::filesystem::path dir;     // the segments folder
  std::filesystem::path output;  // the sound file ("sound.m4a")
  // Ends its runs at once (a picture that failed); the render's cancel
  // reaches it too.
  CancelToken stop;
};

// Makes the sound into `job.output`.
// Failure: "cancelled", "sound-effect track failed: {}", the sound-effect
// builder's and the premix's texts, or the failing ffmpeg run's: of the mix
// and its encoder, the one that failed first (the other then fails for want
// of its pipe).
Result<void> make_render_sound(const RenderSoundJob& job, const RenderStages& stages);

}  // namespace rb
