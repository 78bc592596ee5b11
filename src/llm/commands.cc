/*
 * Connects command names to the language-model tools. RegisterLlmCommands fills the table: for a
 * writing tool, BindWriter registers a checker for the request record and a handler that reads
 * "req", builds a chat client for that one call and runs the tool. Finding things in pictures,
 * reading a script and listing Ollama models have handlers of their own, since they take other
 * arguments.
 */
#include "llm/commands.h"

#include "core/pool.h"
#include "core/record_reader.h"
#include "llm/cast.h"
#include "llm/http_chat_client.h"
#include "llm/local.h"
#include "llm/revise_shots.h"
#include "llm/vision.h"
#include "llm/whiteboard.h"
#include "llm/writers.h"

namespace rb {
namespace {

// Reads the value as T and drops the result: only a failure, passed on by TRY, matters to whoever
// runs the checker.
template <typename T>
RecordChecker CheckerFor() {
  return [](const Json& value) -> Result<void> {
    TRY(ReadValue(value, TypeOf<T>()));
    return Ok();
  };
}

// Binds a writing tool: its request record is checked by the argument reader
// under "req", then read again (it cannot fail then) and handed to the tool
// with the program's chat client.
template <typename Request>
void BindWriter(CommandTable& table, std::string_view command, std::string_view record,
                Result<Json> (*tool)(ChatClient&, const Request&)) {
  table.BindRecord(record, CheckerFor<Request>());
  // The handler captures nothing but the tool's function pointer, so it stays valid after
  // BindWriter returns; context and arguments arrive with each call.
  table.Bind(command, [tool](CommandContext& context, const Args& args) -> Result<Json> {
    const Request request = TRY(Read<Request>(args.Value("req")));
    HttpChatClient client(*context.app);
    return tool(client, request);
  });
}

Result<Json> VisionFindThings(CommandContext& context, const Args& args) {
  const VisionRequest request = TRY(Read<VisionRequest>(args.Value("req")));
  HttpChatClient client(*context.app);
  return vision_find_things(*context.app, client, request);
}

Result<Json> ScriptRead(CommandContext&, const Args& args) {
  const std::filesystem::path path = args.Text("path");
  // The lambda holds its own copy of the path, so the read doesn't depend on this frame's
  // variables.
  std::string text = TRY(RunBlocking<std::string>([path] { return ReadScriptFile(path); }));
  return Json(std::move(text));
}

Result<Json> OllamaListModels(CommandContext& context, const Args&) {
  return ListOllamaModels(*context.app);
}

}  // namespace

void RegisterLlmCommands(CommandTable& table) {
  BindWriter<ReviseRequest>(table, "llm_revise_shots", "ReviseRequest", llm_revise_shots);
  BindWriter<HeadingRequest>(table, "llm_write_heading", "HeadingRequest", llm_write_heading);
  BindWriter<HookRequest>(table, "llm_write_hook", "HookRequest", llm_write_hook);
  BindWriter<ScreenTextRequest>(table, "llm_screen_text", "ScreenTextRequest", llm_screen_text);
  BindWriter<WhiteboardBriefRequest>(table, "llm_whiteboard_brief", "WhiteboardBriefRequest",
                                     llm_whiteboard_brief);
  BindWriter<WhiteboardPlanRequest>(table, "llm_whiteboard_plan", "WhiteboardPlanRequest",
                                    llm_whiteboard_plan);
  // Bound by hand because vision_find_things also takes the app context, which BindWriter's tool
  // signature has no room for.
  table.BindRecord("VisionRequest", CheckerFor<VisionRequest>());
  table.Bind("vision_find_things", VisionFindThings);
  table.Bind("script_read", ScriptRead);
  table.Bind("ollama_list_models", OllamaListModels);
}

}  // namespace rb
