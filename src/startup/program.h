// The one assembly of the program: the command table with every subsystem's
// handlers bound, and the services context those handlers receive (key store,
// clock, outside service addresses, companion folder, render state, cancel
// registry, asset scope, events, resource folder). The window and
// reelbinder-invoke both assemble the program here; tests assemble it with
// fakes through tests/support. The environment is read only for what
// startup/environment.h names; nothing here reads it or a file to redirect a
// service.
//
// Thread contract: assemble and adjust on one thread before the first call;
// after that Invoke may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/command.h"
#include "core/command_table.h"
#include "core/error.h"
#include "core/keychain.h"
#include "core/settings.h"
#include "render/render_state.h"

namespace rb {

struct ProgramOptions {
  // The desktop's Secret Service when null.
  std::shared_ptr<KeyStore> keys;
  // The system clock when null.
  std::shared_ptr<Clock> clock;
  // Services moved to another origin, by service id ("update" =
  // "http://127.0.0.1:8080"); the production addresses otherwise.
  std::vector<std::pair<std::string, std::string>> service_bases;
  // The folder of the running program when empty.
  std::filesystem::path companion_dir;
  std::filesystem::path resource_dir;
  AssetScope* asset_scope = nullptr;
  EventSink* events = nullptr;
  // The process environment, read here when none is given.
  std::optional<ProcessEnvironment> environment;
  // The folders the environment names (startup/environment.h) when null.
  std::shared_ptr<Folders> folders;
};

class Program {
 public:
  // Failure: a service base that can't be applied ("unknown service id: {}",
  // "a service base is scheme://host[:port], not {}").
  static Result<std::unique_ptr<Program>> Assemble(ProgramOptions options);

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  AppContext& app() { return app_; }
  CommandTable& commands() { return commands_; }

  // Dispatches one call against this program's table with this program's
  // context (call.app is set here). False when the name is not in the table.
  bool Invoke(CommandCall call);

 private:
  Program() = default;

  CommandTable commands_;
  RenderState render_state_;
  CancelRegistry cancels_;
  std::shared_ptr<Clock> clock_;
  AppContext app_;
};

}  // namespace rb
