/*
 * Fills the shared table with the narration commands: a checker for the speech request record,
 * four handlers written here, and the groups that other modules bind through their own Register
 * functions. A handler here reads its named arguments, takes what it needs from the application in
 * the context, and returns the called module's result as the command's answer.
 */
#include "narration/commands.h"

#include "core/record_reader.h"
#include "narration/audio_tools.h"
#include "narration/catalogues.h"
#include "narration/cloning.h"
#include "narration/music.h"
#include "narration/scene_sheet.h"
#include "narration/transcription.h"
#include "narration/tts.h"
#include "narration/voices/voice_commands.h"

namespace rb {
namespace {

// Gives an empty path when the context carries no application, so list_music and sfx_library_dir
// need no check of their own.
std::filesystem::path ResourceDir(const CommandContext& ctx) {
  return ctx.app ? ctx.app->resource_dir : std::filesystem::path();
}

}  // namespace

void RegisterNarrationCommands(CommandTable& table) {
  table.BindRecord("TtsRequest", [](const Json& value) -> Result<void> {
    TRY(ReadValue(value, TypeOf<TtsRequest>()));
    return Ok();
  });
  table.Bind("tts_synthesize", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    const TtsRequest request = TRY(Read<TtsRequest>(args.Value("req")));
    return TtsSynthesize(*ctx.app, request);
  });
  table.Bind("list_music", [](CommandContext& ctx, const Args&) -> Result<Json> {
    return ListMusic(ResourceDir(ctx));
  });
  table.Bind("allow_music_file", [](CommandContext& ctx, const Args& args) {
    return AllowMusicFile(args.Text("path"), ctx.app ? ctx.app->asset_scope : nullptr);
  });
  table.Bind("sfx_library_dir",
             [](CommandContext& ctx, const Args&) { return SfxLibraryDir(ResourceDir(ctx)); });
  RegisterAudioToolCommands(table);
  RegisterSceneSheetCommands(table);
  RegisterTranscriptionCommands(table);
  RegisterVoiceListCommands(table);
  RegisterSpeechCatalogueCommands(table);
  RegisterCloningCommands(table);
}

}  // namespace rb
