/*
 * Connects command names to the functions that do the work, turning named arguments into requests
 * or plain strings. The frame and sound commands get the whole context, because they read headers
 * and a raw body instead of arguments. Discarding a job and the character file commands go through
 * RunBlocking, while finishing a graphic and analysing a voice are called directly.
 */
#include "motion/commands.h"

#include "core/command_table.h"
#include "core/pool.h"
#include "motion/avatar_voice.h"
#include "motion/character_files.h"
#include "motion/graphics_finish.h"
#include "motion/graphics_intake.h"
#include "motion/lipsync_analysis.h"

namespace rb {

void RegisterMotionCommands(CommandTable& table) {
  table.Bind("graphic_frame", [](CommandContext& context, const Args&) { return graphic_frame(context); });
  table.Bind("graphic_sound", [](CommandContext& context, const Args&) { return graphic_sound(context); });
  table.Bind("graphic_finish", [](CommandContext& context, const Args& args) {
    GraphicFinishRequest request;
    request.project_id = args.Text("projectId");
    request.scene_id = args.Text("sceneId");
    request.job = args.Text("job");
    request.fps = args.SmallWholeNumber("fps");
    // The page may leave out keep and alpha: an absent list counts as empty and an absent flag as
    // false, which gives an MP4.
    request.keep = args.OptionalTextList("keep").value_or(std::vector<std::string>{});
    request.alpha = args.OptionalFlag("alpha").value_or(false);
    return graphic_finish(*context.app, request);
  });
  table.Bind("graphic_discard", [](CommandContext& context, const Args& args) {
    const AppContext& app = *context.app;
    // The job id is read while the closure is built, so the closure owns its string and needs
    // neither args nor context later.
    return RunBlocking<Json>([&app, job = args.Text("job")] { return graphic_discard(app, job); });
  });
  table.Bind("avatar_voice", [](CommandContext& context, const Args& args) {
    AvatarVoiceRequest request;
    request.path = args.Text("path");
    request.source_in_ms = args.WholeNumber("sourceInMs");
    request.duration_ms = args.WholeNumber("durationMs");
    request.fps = args.SmallWholeNumber("fps");
    return avatar_voice(*context.app, request);
  });
  table.Bind("character_file_read", [](CommandContext&, const Args& args) {
    return RunBlocking<Json>([path = args.Text("path")]() -> Result<Json> {
      return Json(TRY(character_file_read(path)));
    });
  });
  table.Bind("character_file_save", [](CommandContext&, const Args& args) {
    return RunBlocking<Json>([path = args.Text("path"), text = args.Text("text")]() -> Result<Json> {
      TRY(character_file_save(path, text));
      return Json(nullptr);
    });
  });
}

}  // namespace rb
