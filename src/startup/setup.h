// The setup step: runs once at start-up, on the main thread, before the page
// can call any command. It records the data root, adopts the library of the
// earlier edition on first start, applies the stored library root, creates
// the library folder and grants the asset scheme the folders whose media the
// page shows. Nothing here touches the window: what it needs of the
// framework comes through SetupEnv, so tests run it against temporary folders.
//
// REQUIRES: called before commands run (it records the data root and sets the
// library root of the program's folders).
#pragma once

#include <filesystem>
#include <functional>

#include "core/command.h"
#include "core/error.h"
#include "core/settings.h"

namespace rb {

struct SetupEnv {
  // The per-user data folder joined with the application identifier.
  // Failure: the resolver's reason.
  std::function<Result<std::filesystem::path>()> app_data_dir;
  // The application's resource folder; empty when it cannot be resolved.
  std::filesystem::path resource_dir;
  AssetScope* scope = nullptr;
  // The program's folders, whose data root and library root are set here.
  Folders* folders = nullptr;
};

// The folder work (data root, adoption, library root, library folder).
// Failure: "could not resolve the app data dir: {}", "failed to create app
// data dir: {}", "library lock poisoned", "failed to create library dir: {}".
Result<void> PrepareFolders(const SetupEnv& env);

// The grants of the library, fonts, music and sound-effect folders, in that
// order; missing optional folders are skipped. Failure: "could not grant
// access to the library: {}" (and the same for the fonts, the music and the
// sound effects).
Result<void> GrantMediaFolders(const SetupEnv& env);

// PrepareFolders, then GrantMediaFolders.
Result<void> setup_hook(const SetupEnv& env);

// On first start (no settings file yet), stores the earlier edition's library
// folder as "libraryRoot" when it exists. Reads only; moves nothing.
void adopt_legacy_library(Folders& folders);

// Creates a folder and its missing parents (0o777 before the umask); an
// existing folder is fine. Failure: the system's error text.
Result<void> CreateFolderAll(const std::filesystem::path& dir);

}  // namespace rb
