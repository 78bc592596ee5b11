#include "startup/program.h"

#include <cstdio>
#include <cstdlib>

#include "core/cache_shelf.h"
#include "core/dispatcher.h"
#include "core/render_lock.h"
#include "startup/environment.h"
#include "startup/wiring.h"

namespace rb {

Result<std::unique_ptr<Program>> Program::Assemble(ProgramOptions options) {
  std::unique_ptr<Program> program(new Program());
  AppContext& app = program->app_;
  for (const auto& [id, origin] : options.service_bases) TRY_VOID(app.bases.Override(id, origin));
  program->clock_ = options.clock ? std::move(options.clock) : std::make_shared<SystemClock>();
  app.keys = options.keys ? std::move(options.keys) : std::make_shared<SecretServiceKeyStore>();
  app.clock = program->clock_.get();
  if (!options.environment) options.environment = ReadProcessEnvironment();
  app.environment = std::move(*options.environment);
  app.folders = options.folders ? std::move(options.folders) : FoldersFor(app.environment);
  app.caches = std::make_shared<CacheShelf>();
  app.companion_dir = std::move(options.companion_dir);
  app.render_state = &program->render_state_;
  // A render holds the workspace mark from its start to its answer, also
  // between steps and in another copy of the program.
  app.render_running = [state = &program->render_state_, folders = app.folders] {
    return state->HasChild() || render_is_running(*folders);
  };
  app.cancels = &program->cancels_;
  app.asset_scope = options.asset_scope;
  app.events = options.events;
  app.resource_dir = std::move(options.resource_dir);
  app.commands = &program->commands_;
  RegisterAllCommands(program->commands_);
  // A row whose record has no reader would take any object unchecked: that
  // is a binding forgotten, which no user can mend.
  if (const auto unbound = program->commands_.UnboundRecords(); !unbound.empty()) {
    for (std::string_view record : unbound) {
      std::fprintf(stderr, "no reader bound for record %.*s\n", static_cast<int>(record.size()),
                   record.data());
    }
    std::abort();
  }
  return program;
}

bool Program::Invoke(CommandCall call) {
  call.app = &app_;
  return InvokeHandler(std::move(call));
}

}  // namespace rb
