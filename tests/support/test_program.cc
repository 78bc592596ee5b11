/*
 * Builds a program around fakes and sends commands through it. The constructor gathers folders,
 * keys, clock and the two recorders into ProgramOptions and assembles the program from them.
 * Invoke, InvokeRaw and Send then each fill a CommandCall and pass it to Dispatch, which ties a
 * promise to the call's responder; the first two wait for the answer, Send returns the future. The
 * recorders lock a mutex on each access and hand out copies, so a test can read them while
 * commands still run.
 */
#include "support/test_program.h"

#include <future>

#include <gtest/gtest.h>

#include "core/cache_shelf.h"
#include "core/dispatcher.h"

namespace rb::testing {

Result<void> RecordingScope::AllowDirectory(const std::filesystem::path& dir, Depth depth) {
  std::lock_guard lock(mu_);
  grants_.push_back(Grant{dir, true, depth});
  return Ok();
}

Result<void> RecordingScope::AllowFile(const std::filesystem::path& file) {
  std::lock_guard lock(mu_);
  // A file has no depth of its own: the false marks the grant as a file's, and the depth is only a
  // filler.
  grants_.push_back(Grant{file, false, Depth::kRecursive});
  return Ok();
}

std::vector<RecordingScope::Grant> RecordingScope::Grants() {
  std::lock_guard lock(mu_);
  return grants_;
}

void RecordingEvents::Emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back(Event{std::string(event), payload});
}

std::vector<RecordingEvents::Event> RecordingEvents::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Json> RecordingEvents::Payloads(std::string_view name) {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const Event& event : events_) {
    if (event.name == name) out.push_back(event.payload);
  }
  return out;
}

void RecordingEvents::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::shared_ptr<Folders> MakeTestFolders(const std::filesystem::path& root,
                                         std::optional<std::filesystem::path> library) {
  auto folders = std::make_shared<Folders>(root / "tmp", root / "data");
  if (library) {
    auto guard = folders->lock_library_root();
    EXPECT_TRUE(guard.has_value());
    // The first star opens the result, the second reaches the optional path behind the lock.
    if (guard) **guard = std::move(library);
  }
  return folders;
}

TestProgramOptions SystemTempAt(const std::filesystem::path& temp, TestProgramOptions options) {
  options.folders = std::make_shared<Folders>(temp);
  // The library is set here because TestProgram ignores library_root once folders are given.
  if (options.library_root) {
    auto guard = options.folders->lock_library_root();
    EXPECT_TRUE(guard.has_value());
    if (guard) **guard = std::move(options.library_root);
  }
  return options;
}

TestContext::TestContext(std::optional<std::filesystem::path> library) {
  app_.keys = std::make_shared<MemoryKeyStore>();
  // The context points into this object; clock_ is declared before app_, so it is destroyed after
  // it.
  app_.clock = &clock_;
  app_.folders = MakeTestFolders(dir_.path(), std::move(library));
  app_.caches = std::make_shared<CacheShelf>();
}

TestProgram::TestProgram(TestProgramOptions options)
    : keys_(std::make_shared<MemoryKeyStore>(std::move(options.keys))),
      clock_(std::make_shared<VirtualClock>()) {
  ProgramOptions program;
  program.environment = std::move(options.environment);
  program.folders = options.folders ? std::move(options.folders)
                                    : MakeTestFolders(dir_.path(), std::move(options.library_root));
  program.keys = options.key_store ? options.key_store : keys_;
  program.clock = clock_;
  program.service_bases = std::move(options.service_bases);
  program.companion_dir = std::move(options.companion_dir);
  program.resource_dir = std::move(options.resource_dir);
  // The program keeps plain pointers to both recorders, which are declared before program_ and so
  // outlive it.
  program.asset_scope = &scope_;
  program.events = &events_;
  auto assembled = Program::Assemble(std::move(program));
  if (!assembled) {
    ADD_FAILURE() << "the test program could not be assembled: " << assembled.error().message;
    // ADD_FAILURE only records the failure, and a constructor cannot return one; going on would
    // leave program_ null for every accessor.
    std::abort();
  }
  program_ = std::move(*assembled);
}

void TestProgram::SetServiceBase(std::string_view id, std::string_view origin) {
  auto moved = app().bases.Override(id, origin);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
}

namespace {

std::future<Result<Json>> Dispatch(Program& program, CommandCall call) {
  // Shared with the responder, since the answer may come after this function has returned.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  std::future<Result<Json>> answer = promise->get_future();
  // Copied first, because the call is moved away before the name is needed for the error text.
  const std::string name = call.name;
  call.responder = Responder([promise](const Result<Json>& given) { promise->set_value(given); });
  // An unknown command is answered here, or the future would never become ready.
  if (!program.Invoke(std::move(call))) promise->set_value(Fail(CommandNotFoundText(name)));
  return answer;
}

// Blocks the calling thread; a test that must act while the command is pending uses Send.
Result<Json> Call(Program& program, CommandCall call) { return Dispatch(program, std::move(call)).get(); }

}  // namespace

Result<Json> TestProgram::Invoke(std::string_view name, Json args) {
  CommandCall call;
  call.name = std::string(name);
  call.payload = std::move(args);
  return Call(*program_, std::move(call));
}

std::future<Result<Json>> TestProgram::Send(std::string_view name, Json args) {
  CommandCall call;
  call.name = std::string(name);
  call.payload = std::move(args);
  return Dispatch(*program_, std::move(call));
}

Result<Json> TestProgram::InvokeRaw(std::string_view name, RawBody body, Headers headers) {
  CommandCall call;
  call.name = std::string(name);
  call.payload = std::move(body);
  call.headers = std::move(headers);
  return Call(*program_, std::move(call));
}

}  // namespace rb::testing
