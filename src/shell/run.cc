#include "shell/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/dispatcher.h"
#include "core/log.h"
#include "shell/app_description.h"
#include "shell/shell.h"
#include "core/app_identity.h"
#include "core/user_dirs.h"
#include "startup/environment.h"
#include "startup/setup.h"
#include "startup/program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStartupStackBytes = 8388608;
constexpr int kPanicExitStatus = 101;

// A fatal start-up failure: logged like a panic, told on standard error.
int Fatal(const std::string& message) {
  LogPanic(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  return kPanicExitStatus;
}

struct StartupResult {
  std::optional<AppDescription> description;
  std::string panic;
};

// Builds the description on a thread of its own with a large stack, as the
// main thread's stack size is not ours to choose.
Result<StartupResult> BuildOnStartupThread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  StartupResult result;
  pthread_t thread;
  const bool created =
      pthread_attr_setstacksize(&attributes, kStartupStackBytes) == 0 &&
      pthread_create(
          &thread, &attributes,
          [](void* data) -> void* {
            auto* out = static_cast<StartupResult*>(data);
            try {
              out->description = BuildAppDescription();
            } catch (const std::exception& fault) {
              out->panic = fault.what();
            } catch (...) {
              out->panic = "unknown fault";
            }
            return nullptr;
          },
          &result) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) return Fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return result;
}

fs::path ProgramFolder() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : program.parent_path();
}

struct LaunchFlags {
  std::string test_script;
};

LaunchFlags ReadFlags(int argc, char** argv) {
  LaunchFlags flags;
#ifdef RB_TEST_HOOKS
  // Builds with tests only: a script the end-to-end test runs in the page.
  constexpr std::string_view kScriptFlag = "--test-script=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kScriptFlag)) {
      std::ifstream in(std::string(arg.substr(kScriptFlag.size())));
      std::ostringstream text;
      text << in.rdbuf();
      flags.test_script = text.str();
    }
  }
#else
  (void)argc;
  (void)argv;
#endif
  return flags;
}

}  // namespace

int Run(int argc, char** argv) {
  const LaunchFlags flags = ReadFlags(argc, argv);

  // Keeps the web view off the DMA-BUF renderer, which fails on many drivers;
  // a value the user set, even an empty one, is left alone.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);

  InstallPanicHook();

  // Built-in services, in order: logging first, so everything after it is recorded.
  ProcessEnvironment environment = ReadProcessEnvironment();
  Result<fs::path> log_dir = LogDir(environment.user_dirs);
  if (!log_dir) return Fatal(fmt::format("error while running Reelbinder: {}", log_dir.error().message));
  LogConfig log_config;
  log_config.dir = *log_dir;
  if (Result<void> logger = InstallLogger(std::move(log_config)); !logger) {
    return Fatal(fmt::format("error while running Reelbinder: {}", logger.error().message));
  }
  const fs::path program_folder = ProgramFolder();
  ShellOptions options;
  options.companion_dir = program_folder;

  ProgramOptions program_options;
  program_options.companion_dir = program_folder;
  program_options.resource_dir = program_folder;
  program_options.environment = environment;
  Result<std::unique_ptr<Program>> assembled = Program::Assemble(std::move(program_options));
  if (!assembled) return Fatal(fmt::format("error while running Reelbinder: {}", assembled.error().message));
  // The program and the window live until the process ends: detached tasks
  // may still use them while it exits, so neither is ever destroyed. Each is
  // held by a constant pointer that outlives Run, so a leak checker sees them
  // kept rather than lost.
  static Program* const program = assembled->release();
  AppContext& app = program->app();

  SetupEnv setup_env;
  setup_env.app_data_dir = [user_dirs = environment.user_dirs] { return AppDataDir(user_dirs); };
  setup_env.folders = app.folders.get();
  setup_env.resource_dir = program_folder;

  options.invoke = [](CommandCall call) { return program->Invoke(std::move(call)); };
  options.extra_script = flags.test_script;
  options.test_quit_service = !flags.test_script.empty();

  Result<StartupResult> built = BuildOnStartupThread();
  if (!built) return Fatal(built.error().message);
  if (!built->description) {
    std::fprintf(stderr, "thread 'startup' panicked: %s\n", built->panic.c_str());
    return kPanicExitStatus;
  }

  if (!gtk_init_check(&argc, &argv)) {
    return Fatal("error while running Reelbinder: the display could not be opened");
  }
  static Shell* const shell = new Shell(*built->description, std::move(options), &app);
  app.asset_scope = &shell->scope();
  app.events = &shell->events();
  setup_env.scope = &shell->scope();

  if (Result<void> setup = setup_hook(setup_env); !setup) {
    return Fatal(fmt::format("Failed to setup app: error encountered during setup hook: {}",
                             setup.error().message));
  }
  shell->Open();
  gtk_main();
  return 0;
}

}  // namespace rb
