/*
 * Gives tests two ways to run a command: inside this process through the dispatcher, waiting on a
 * promise that the responder fulfils, or as a separate tool whose launch options are built here.
 * An unknown name comes back as an ordinary error result, so callers need no separate case for it.
 */
#include "support/invoke.h"

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "support/test_program.h"

namespace rb::testing {

Result<Json> InvokeCommand(std::string_view name, Json args, AppContext* app) {
  // The temporary program lives until the end of this statement, long enough for Invoke to return
  // its result.
  if (app == nullptr) return TestProgram().Invoke(name, std::move(args));
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  std::future<Result<Json>> answer = promise->get_future();
  CommandCall call;
  call.name = std::string(name);
  call.payload = std::move(args);
  call.app = app;
  call.responder = Responder([promise](const Result<Json>& given) { promise->set_value(given); });
  if (!InvokeHandler(std::move(call))) return Fail(CommandNotFoundText(name));
  return answer.get();
}

ProcessOptions InvokeToolIn(const std::filesystem::path& dir,
                            const std::vector<std::string>& environment) {
  ProcessOptions options;
  // The environment is the tool's to read; env(1) hands it over without
  // touching this process's own.
  options.program = "/usr/bin/env";
  options.args = {"-u",
                  "REELBINDER_TRACE",
                  "HOME=" + (dir / "home").string(),
                  "XDG_DATA_HOME=" + (dir / "data").string(),
                  "TMPDIR=" + (dir / "tmp").string()};
  // Added after the defaults, so a repeated name such as HOME replaces the one above.
  options.args.insert(options.args.end(), environment.begin(), environment.end());
  // env runs the first argument that is not an assignment, so the tool's path must come after all
  // of them.
  options.args.push_back((std::filesystem::path(RB_RUNTIME_DIR) / "reelbinder-invoke").string());
  return options;
}

}  // namespace rb::testing
