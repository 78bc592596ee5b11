/*
 * Passes a call to the dispatcher and blocks on a future until the responder fulfils the promise
 * they share. A refused name returns before the wait, since no answer would come to end it.
 */
#include "support/command_call.h"

#include <future>
#include <memory>

#include "core/dispatcher.h"

namespace rb::testing {

std::optional<Result<Json>> CallCommand(std::string name, std::variant<Json, RawBody> payload,
                                        AppContext* app) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto answer = promise->get_future();
  CommandCall call;
  call.name = std::move(name);
  call.payload = std::move(payload);
  call.app = app;
  call.responder =
      Responder([promise](const Result<Json>& result) { promise->set_value(result); });
  if (!InvokeHandler(std::move(call))) return std::nullopt;
  return answer.get();
}

}  // namespace rb::testing
