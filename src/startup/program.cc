#include "startup/program.h"

#include "core/dispatcher.h"
#include "startup/wiring.h"

namespace rb {

Result<std::unique_ptr<Program>> Program::Assemble(ProgramOptions options) {
  std::unique_ptr<Program> program(new Program());
  AppContext& app = program->app_;
  for (const auto& [id, origin] : options.service_bases) TRY_VOID(app.bases.Override(id, origin));
  program->clock_ = options.clock ? std::move(options.clock) : std::make_shared<SystemClock>();
  app.keys = options.keys ? std::move(options.keys) : std::make_shared<SecretServiceKeyStore>();
  app.clock = program->clock_.get();
  app.companion_dir = std::move(options.companion_dir);
  app.render_state = &program->render_state_;
  app.render_running = [state = &program->render_state_] { return state->HasChild(); };
  app.cancels = &program->cancels_;
  app.asset_scope = options.asset_scope;
  app.events = options.events;
  app.resource_dir = std::move(options.resource_dir);
  app.commands = &program->commands_;
  RegisterAllCommands(program->commands_);
  return program;
}

bool Program::Invoke(CommandCall call) {
  call.app = &app_;
  return InvokeHandler(std::move(call));
}

}  // namespace rb
