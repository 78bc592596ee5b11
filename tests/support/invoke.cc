#include "support/invoke.h"

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "support/test_program.h"

namespace rb::testing {

Result<Json> InvokeCommand(std::string_view name, Json args, AppContext* app) {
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

}  // namespace rb::testing
