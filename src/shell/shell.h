// The window: one GTK window holding one WebKit web view that shows the
// embedded page, with three URI schemes (page, local assets, commands), the
// event channel to the page and the built-in services. Owns every GObject it
// creates; lives until the process ends.
//
// REQUIRES: main thread for everything except the EventSink and AssetScope
// it lends to handlers, which are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/command.h"
#include "shell/app_description.h"
#include "shell/asset_scope.h"

namespace rb {

struct ShellOptions {
  // The command handler; a false answer means the name is not in the table.
  std::function<bool(CommandCall)> invoke;
  // Extra script run in the page after it has loaded (test builds only).
  std::string extra_script;
  // Offers the "plugin:test|quit" service, which ends the event loop.
  bool test_quit_service = false;
  // Where the companion executables lie (the program's own folder).
  std::filesystem::path companion_dir;
};

class Shell {
 public:
  // Registers the schemes on a fresh web context; the window is not shown yet.
  Shell(const AppDescription& description, ShellOptions options, AppContext* app);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The scope the setup step and the commands grant into.
  GrantScope& scope();
  EventSink& events();

  // Creates the window "main", loads the page and shows it.
  void Open();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rb
