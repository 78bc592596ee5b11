#include "motion/commands.h"

#include "core/command_table.h"
#include "core/pool.h"
#include "motion/avatar_voice.h"
#include "motion/character_files.h"

namespace rb {

void RegisterMotionCommands(CommandTable& table) {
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
