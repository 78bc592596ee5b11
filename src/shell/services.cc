/*
 * Answers the page's calls to the built-in services: logging, opening addresses, file dialogs,
 * running companion programs and file access under one root. Call splits the name at the bar and
 * passes the arguments to one handler, which checks them before it acts and reports success or
 * failure through the responder. Most handlers answer before they return, but Dialog answers when
 * the user responds and Execute when the process has ended. OpenUrl and Dialog use GTK, so they
 * need to run on its main thread.
 */
#include "shell/services.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/files.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/process.h"
#include "core/settings.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// A value of the wrong type gives the same failure as a missing key. An empty text passes, so
// callers that need content must check for it themselves.
Result<std::string> TextArg(const Json& args, std::string_view key) {
  if (!args.is_object()) return Fail(fmt::format("missing required key {}", key));
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return Fail(fmt::format("missing required key {}", key));
  return it->get<std::string>();
}

// A missing key, a value of another type and an empty text all come back as empty, so callers
// cannot tell them apart.
std::string OptionalText(const Json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 or "true" reads as false.
bool OptionalFlag(const Json& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string ForbiddenText(const fs::path& path) { return fmt::format("forbidden path: {}", path.string()); }

// The address's scheme, lower-cased; empty when it has none.
std::string UrlScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!IsAsciiAlnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return AsciiLower(scheme);
}

void AddFilters(GtkFileChooser* chooser, const Json& args) {
  // The key is tested first because reading a missing key from a constant Json object is
  // undefined.
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const Json& filter : args["filters"]) {
    if (!filter.is_object()) continue;
    // A new filter has a floating reference, which the chooser takes over when it is added, so it
    // is not released here.
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, OptionalText(filter, "name").c_str());
    if (filter.contains("extensions") && filter["extensions"].is_array()) {
      for (const Json& extension : filter["extensions"]) {
        if (extension.is_string()) {
          gtk_file_filter_add_pattern(gtk_filter, ("*." + extension.get<std::string>()).c_str());
        }
      }
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

}  // namespace

BuiltinServices::BuiltinServices(Config config) : config_(std::move(config)) {}

void BuiltinServices::Call(std::string_view name, const Json& args, const Responder& responder) {
  const std::size_t bar = name.find('|');
  const std::string_view service = name.substr(0, bar);
  // "fs|exists" gives "fs" and "exists". Without a bar, substr(0, npos) takes the whole name as
  // the service and the operation is empty.
  const std::string_view operation = bar == std::string_view::npos ? "" : name.substr(bar + 1);
  if (service == "log" && operation == "message") return Log(args, responder);
  if (service == "opener" && operation == "open_url") return OpenUrl(args, responder);
  if (service == "dialog" && (operation == "open" || operation == "save")) {
    return Dialog(operation, args, responder);
  }
  if (service == "shell" && operation == "execute") return Execute(args, responder);
  if (service == "fs") return FileSystem(operation, args, responder);
  if (service == "test" && operation == "quit" && config_.test_quit) {
    // The answer goes out first, since quitting may end the loop that would deliver it.
    responder.Answer(Json(nullptr));
    config_.test_quit();
    return;
  }
  responder.Answer(Fail(fmt::format("Command plugin:{} not found", name)));
}

void BuiltinServices::Log(const Json& args, const Responder& responder) {
  const std::string level = OptionalText(args, "level");
  Result<std::string> message = TextArg(args, "message");
  if (!message) return responder.Answer(Fail(message.error()));
  // A missing or unknown level is logged as info rather than refused.
  LogLevel log_level = LogLevel::kInfo;
  if (level == "error") log_level = LogLevel::kError;
  if (level == "warn") log_level = LogLevel::kWarn;
  if (level == "debug") log_level = LogLevel::kDebug;
  if (level == "trace") log_level = LogLevel::kTrace;
  rb::Log(log_level, "webview", *message);
  responder.Answer(Json(nullptr));
}

void BuiltinServices::OpenUrl(const Json& args, const Responder& responder) {
  Result<std::string> url = TextArg(args, "url");
  if (!url) return responder.Answer(Fail(url.error()));
  const std::string scheme = UrlScheme(*url);
  const auto& allowed = config_.opener_schemes;
  // The scheme is checked before the desktop is asked, as the desktop would pick a handler for
  // other schemes too.
  if (scheme.empty() || std::find(allowed.begin(), allowed.end(), scheme) == allowed.end()) {
    return responder.Answer(Fail(fmt::format("not allowed to open {}", *url)));
  }
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(config_.window(), url->c_str(), GDK_CURRENT_TIME, &error)) {
    // The text is copied because g_clear_error frees the message.
    std::string reason = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return responder.Answer(Fail(fmt::format("failed to open {}: {}", *url, reason)));
  }
  responder.Answer(Json(nullptr));
}

void BuiltinServices::Dialog(std::string_view operation, const Json& args, const Responder& responder) {
  const bool save = operation == "save";
  // Saving yields one file, so "directory" and "multiple" are ignored there.
  const bool directory = !save && OptionalFlag(args, "directory");
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = OptionalText(args, "title");
  if (title.empty()) title = save ? "Save" : directory ? "Choose a folder" : "Open";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), config_.window(), action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  const bool multiple = !save && OptionalFlag(args, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const fs::path suggested = OptionalText(args, "defaultPath");
    // "/work/cut.mp4" sets the folder "/work" and the name "cut.mp4"; a bare "cut.mp4" sets only
    // the name and leaves the folder to the chooser.
    if (suggested.has_parent_path() && suggested.is_absolute()) {
      gtk_file_chooser_set_current_folder(chooser, suggested.parent_path().c_str());
    }
    if (suggested.has_filename()) gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
  }
  AddFilters(chooser, args);

  struct Pending {
    Responder responder;
    bool multiple;
  };
  // The handler runs after Dialog has returned, so its state lives on the heap. The closure's
  // destroy callback frees it once the signal is disconnected or the dialog is gone.
  auto* pending = new Pending{responder, multiple};
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        auto* state = static_cast<Pending*>(data);
        // Stays null when the user cancels. After a choice, "multiple" decides the shape: a list
        // even for one file, else the bare path.
        Json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
          Json picked = Json::array();
          for (GSList* item = names; item != nullptr; item = item->next) {
            // File names are plain bytes, but JSON text must be UTF-8.
            picked.push_back(LossyUtf8(static_cast<const char*>(item->data)));
          }
          g_slist_free_full(names, g_free);
          if (state->multiple) {
            answer = picked;
          } else if (!picked.empty()) {
            answer = picked.front();
          }
        }
        state->responder.Answer(answer);
        // Drops the reference held since creation. It comes after the answer because releasing the
        // dialog also lets go of the pending state.
        g_object_unref(native);
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Returns without waiting; the main loop delivers the response later.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void BuiltinServices::Execute(const Json& args, const Responder& responder) {
  Result<std::string> program = TextArg(args, "program");
  if (!program) return responder.Answer(Fail(program.error()));
  const auto& companions = config_.companions;
  // The name must equal a listed one exactly, and this is checked before it is joined to the
  // companion folder, so other names and paths are refused.
  if (std::find(companions.begin(), companions.end(), *program) == companions.end()) {
    return responder.Answer(Fail(fmt::format("not allowed to run {}", *program)));
  }
  ProcessOptions options;
  options.program = config_.companion_dir / *program;
  // TextArg has already proved that args is an object.
  if (args.contains("args")) {
    if (!args["args"].is_array()) return responder.Answer(Fail("args must be a list of texts"));
    for (const Json& arg : args["args"]) {
      if (!arg.is_string()) return responder.Answer(Fail("args must be a list of texts"));
      options.args.push_back(arg.get<std::string>());
    }
  }
  // Waiting for a process would freeze the window, so it runs on the blocking pool. The task holds
  // its own options and responder, as this call may return first.
  ElasticPool::Blocking().Submit([options = std::move(options), responder]() mutable {
    Result<ProcessOutcome> outcome = RunProcess(std::move(options));
    if (!outcome) return responder.Answer(Fail(outcome.error()));
    Json answer = Json::object();
    // A non-zero exit code is still a normal answer; only a failed RunProcess gives a failure. A
    // code or signal that is absent becomes null.
    answer["code"] = outcome->exit_code ? Json(*outcome->exit_code) : Json(nullptr);
    answer["signal"] = outcome->signal ? Json(*outcome->signal) : Json(nullptr);
    answer["stdout"] = LossyUtf8(outcome->stdout_text);
    answer["stderr"] = LossyUtf8(outcome->stderr_text);
    responder.Answer(answer);
  });
}

std::optional<fs::path> BuiltinServices::ResolveInScope(const fs::path& path, const fs::path& root) {
  // Symbolic links in the part that exists are followed, the rest is
  // normalised as written, so neither can step outside unseen.
  return ResolveWithin(path, root, MissingTail::kNormalised, FolderItself::kOutside);
}

void BuiltinServices::FileSystem(std::string_view operation, const Json& args, const Responder& responder) {
  Result<std::string> text = TextArg(args, "path");
  if (!text) return responder.Answer(Fail(text.error()));
  const fs::path requested(*text);
  // Comes before the operation is looked at, so each operation below works on the resolved path,
  // while failure texts quote the path as the page wrote it.
  std::optional<fs::path> path = ResolveInScope(requested, config_.fs_root);
  if (!path) return responder.Answer(Fail(ForbiddenText(requested)));
  std::error_code error;
  // A lookup error is not reported; the page gets only true or false.
  if (operation == "exists") return responder.Answer(Json(fs::exists(*path, error)));
  if (operation == "read_text_file") {
    // By the input rule: a named pipe put there answers at once.
    Result<std::string> bytes = read_file_bytes(*path);
    if (!bytes) return responder.Answer(Fail(fmt::format("failed to read {}: {}", *text, bytes.error().message)));
    return responder.Answer(Json(LossyUtf8(*bytes)));
  }
  if (operation == "write_text_file") {
    // Missing contents count as empty, which leaves an existing file with no bytes.
    const std::string contents = OptionalText(args, "contents");
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << contents;
    // Pushes buffered bytes out now, so that a full disk shows in the stream's state before it is
    // tested.
    out.flush();
    if (!out) return responder.Answer(Fail(fmt::format("failed to write {}: {}", *text, OsErrorText(errno))));
    return responder.Answer(Json(nullptr));
  }
  if (operation == "remove") {
    if (!fs::remove(*path, error) || error) {
      // fs::remove returns false without an error when nothing was there, so ENOENT is supplied
      // for the message. A folder is removed only if it is empty.
      const int code = error ? error.value() : ENOENT;
      return responder.Answer(Fail(fmt::format("failed to remove {}: {}", *text, OsErrorText(code))));
    }
    return responder.Answer(Json(nullptr));
  }
  responder.Answer(Fail(fmt::format("Command plugin:fs|{} not found", operation)));
}

}  // namespace rb
