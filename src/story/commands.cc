/*
 * Thin adapters between the command table and the story planners. Each handler takes its arguments
 * from the call, combines them with the app context, and where needed the key limits or a chat
 * client, and returns the planner's result unchanged. The table finds handlers by command name and
 * request records by type name, so both kinds of binding happen in one registration function.
 */
#include "story/commands.h"

#include "llm/http_chat_client.h"
#include "llm/key_limits.h"
#include "story/batch_planning.h"
#include "story/bible_prompts.h"
#include "story/direct_request.h"
#include "story/direct_scenes.h"
#include "story/key_tier.h"
#include "story/story_bible.h"
#include "story/visual_prompts.h"

namespace rb {
namespace {

// Passes a token that never cancels, so the caller cannot stop the plan once it has started.
Result<Json> KeyPlan(CommandContext& context, const Args& args) {
  return key_plan(*context.app, ProgramKeyLimits(*context.app), args.Text("provider"),
                  args.OptionalText("model"), args.Flag("probeNow"), CancelToken::Never());
}

Result<Json> DirectorPlan(CommandContext& context, const Args& args) {
  const DirectorPlanQuery* query = args.Record<DirectorPlanQuery>("query");
  return director_plan(*context.app, ProgramKeyLimits(*context.app), *query, CancelToken::Never());
}

Result<Json> DirectScenes(CommandContext& context, const Args& args) {
  const DirectRequest* request = args.Record<DirectRequest>("req");
  // The client lives on this stack frame, so direct_scenes must not return while a worker still
  // uses it; its parallel path waits for them. The request is copied on the way in, because the
  // run rewrites the scene notes.
  HttpChatClient client(*context.app);
  return direct_scenes(*context.app, client, ProgramKeyLimits(*context.app), *request);
}

Result<Json> StoryBible(CommandContext& context, const Args& args) {
  const BibleRequest* request = args.Record<BibleRequest>("req");
  HttpChatClient client(*context.app);
  return story_bible(*context.app, client, ProgramKeyLimits(*context.app), *request);
}

Result<Json> GenerateVisuals(CommandContext& context, const Args& args) {
  const GenerateVisualsRequest* request = args.Record<GenerateVisualsRequest>("req");
  HttpChatClient client(*context.app);
  return generate_visuals(*context.app, client, *request);
}

}  // namespace

void RegisterStoryCommands(CommandTable& table) {
  // Each reader must produce the type its handler asks for through args.Record.
  table.BindRecordReader("DirectorPlanQuery", ReadsRecord<DirectorPlanQuery>());
  table.BindRecordReader("DirectRequest", ReadsRecord<DirectRequest>());
  table.BindRecordReader("BibleRequest", ReadsRecord<BibleRequest>());
  table.BindRecordReader("GenerateVisualsRequest", ReadsRecord<GenerateVisualsRequest>());
  table.Bind("llm_key_plan", KeyPlan);
  table.Bind("llm_director_plan", DirectorPlan);
  table.Bind("llm_direct_scenes", DirectScenes);
  table.Bind("llm_story_bible", StoryBible);
  table.Bind("llm_generate_visuals", GenerateVisuals);
}

}  // namespace rb
