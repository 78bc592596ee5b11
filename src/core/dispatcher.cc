/*
 * Finds the table row for a call's name, reads the arguments, runs the row's handler and hands its
 * result to the call's responder. InvokeHandler only picks the thread; RunCommand does the work
 * for both kinds, so answers and failure logs come out alike.
 */
#include "core/dispatcher.h"

#include <exception>

#include <fmt/format.h>

#include "core/log.h"
#include "core/pool.h"

namespace rb {

std::string CommandNotFoundText(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

void RunCommand(const CommandEntry& entry, CommandCall& call, std::any arrival) {
  // The lambda is called on the spot, so an early return or a TRY inside it still ends at the
  // single Answer below.
  Result<Json> answer = [&]() -> Result<Json> {
    // The size is checked before the arguments are read; a body of exactly the cap passes.
    if (const auto* body = std::get_if<RawBody>(&call.payload);
        body != nullptr && entry.raw_body_cap && body->size() > entry.raw_body_cap->bytes) {
      return Fail(std::string(entry.raw_body_cap->too_large));
    }
    Args args = TRY(call.app->commands->ReadArgs(entry, call));
    if (!entry.handler) return Fail(fmt::format("not implemented yet: {}", entry.name));
    CommandContext context;
    context.name = entry.name;
    context.headers = &call.headers;
    context.raw_body = std::get_if<RawBody>(&call.payload);
    context.app = call.app;
    context.arrival = std::move(arrival);
    return entry.handler(context, args);
  }();
  // The page gets the sentence alone; what only a developer can use (a
  // child's last lines, an address) goes to the log beside it.
  if (!answer && !answer.error().detail.empty()) {
    Log(LogLevel::kWarn, RB_LOG_TARGET_CORE,
        fmt::format("command {} failed: {} [{}]", entry.name, answer.error().message,
                    answer.error().detail));
  }
  call.responder.Answer(answer);
}

bool InvokeHandler(CommandCall call) {
  const CommandEntry* entry = call.app->commands->Find(call.name);
  if (entry == nullptr) return false;
  if (entry->run == RunKind::kInline) {
    RunCommand(*entry, call);
    return true;
  }
  // The arrival hook runs here, on the calling thread, so its value dates from the call's arrival
  // and not from when the pool gets to the job.
  std::any arrival;
  if (entry->arrival) arrival = entry->arrival(*call.app);
  ElasticPool::Tasks().Submit([entry, call = std::move(call), arrival = std::move(arrival)]() mutable {
    try {
      RunCommand(*entry, call, std::move(arrival));
    } catch (...) {
      // An unanswered call would hang the interface: answer, and log it as a panic.
      const std::string description = DescribeJobFault(std::current_exception());
      LogPanic(fmt::format("command {} failed: {}", entry->name, description));
      call.responder.Answer(Fail("background task failed: " + description));
    }
  });
  return true;
}

}  // namespace rb
