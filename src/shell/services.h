// The built-in services the page reaches over the command channel under the
// reserved prefix "plugin:" (never names of the command table), registered in
// this order: logging ("log"), opener ("opener"), dialogs ("dialog"), sidecar
// shell ("shell") and file system ("fs"). Each keeps to its scope:
//   log     message {level, message}: one record with target "webview"
//   opener  open_url {url}: mailto, tel, http and https addresses only
//   dialog  open {title?, multiple?, directory?, filters?}, save {title?, defaultPath?, filters?}
//   shell   execute {program, args}: only the companion executables beside the program
//   fs      read_text_file, write_text_file, exists, remove {path[, contents]}:
//           only below the workspace folder "reelbinder" in the system temp folder
//
// REQUIRES: main thread for Call; answers may arrive from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "core/command.h"

namespace rb {

class BuiltinServices {
 public:
  struct Config {
    std::filesystem::path companion_dir;
    std::vector<std::string> companions;
    std::vector<std::string> opener_schemes;
    std::filesystem::path fs_root;  // the workspace folder
    std::function<GtkWindow*()> window;
    std::function<void()> test_quit;  // offered as "test|quit" when set
  };
  explicit BuiltinServices(Config config);

  // `name` without the prefix, "service|operation". Unknown names reject
  // "Command plugin:{} not found".
  void Call(std::string_view name, const Json& args, const Responder& responder);

  // The canonical form of `path` when it lies strictly below the file-system
  // scope's root (also canonical); none otherwise. `path` need not exist, but
  // a final component that is a symbolic link is refused.
  static std::optional<std::filesystem::path> ResolveInScope(const std::filesystem::path& path,
                                                             const std::filesystem::path& root);

 private:
  void Log(const Json& args, const Responder& responder);
  void OpenUrl(const Json& args, const Responder& responder);
  void Dialog(std::string_view operation, const Json& args, const Responder& responder);
  void Execute(const Json& args, const Responder& responder);
  void FileSystem(std::string_view operation, const Json& args, const Responder& responder);

  Config config_;
};

}  // namespace rb
