// The program as tests assemble it: the real command table with every handler
// bound, and a services context of fakes — keys held in memory, a virtual
// clock, grants and events recorded, outside services at whatever loopback
// address the test names, and folders of its own (data root, library and
// workspace below one temporary folder). Each test makes its own, so no test
// touches process-wide state.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/command.h"
#include "core/keychain.h"
#include "core/settings.h"
#include "startup/program.h"
#include "support/temp_dir.h"

namespace rb::testing {

// Remembers every grant; refuses nothing.
class RecordingScope : public AssetScope {
 public:
  struct Grant {
    std::filesystem::path path;
    bool directory = false;
    Depth depth = Depth::kRecursive;
  };
  Result<void> AllowDirectory(const std::filesystem::path& dir, Depth depth) override;
  Result<void> AllowFile(const std::filesystem::path& file) override;
  std::vector<Grant> Grants();

 private:
  std::mutex mu_;
  std::vector<Grant> grants_;
};

// Remembers every event in order.
class RecordingEvents : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  void Emit(std::string_view event, const Json& payload) override;
  std::vector<Event> Events();
  // The payloads of one event name, in order.
  std::vector<Json> Payloads(std::string_view name);
  // Forgets every event so far.
  void Clear();

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

struct TestProgramOptions {
  std::map<std::string, std::string, std::less<>> keys;
  // Another store in place of the memory one holding `keys`; keys() is then
  // not to be used.
  std::shared_ptr<KeyStore> key_store;
  // Service id to loopback origin ("http://127.0.0.1:{port}").
  std::vector<std::pair<std::string, std::string>> service_bases;
  // The folder the companions are looked up in; the test binary's folder
  // (where the build links ffmpeg) when empty.
  std::filesystem::path companion_dir;
  std::filesystem::path resource_dir = RB_RUNTIME_DIR;
  // The library folder when set; the data root's "projects" otherwise.
  std::optional<std::filesystem::path> library_root;
  // Folders shared with the test in place of the program's own.
  std::shared_ptr<Folders> folders;
  // What the program sees of its environment: nothing unless the test says.
  ProcessEnvironment environment;
};

// Folders below `root`: the system temp folder "tmp" (the workspace is its
// "reelbinder") and the data root "data", with the library at `library` when
// set. Nothing is created.
std::shared_ptr<Folders> MakeTestFolders(const std::filesystem::path& root,
                                         std::optional<std::filesystem::path> library =
                                             std::nullopt);

// `options` whose program has `temp` for its system temp folder, so its
// workspace is `temp`/"reelbinder" and, with no data root recorded, its
// settings file lies in `temp` too.
TestProgramOptions SystemTempAt(const std::filesystem::path& temp,
                                TestProgramOptions options = TestProgramOptions());

// A services context for code that is called without the program: folders of
// its own below a temporary folder, a virtual clock, keys held in memory and
// its own caches. Outlives nothing it hands out.
class TestContext {
 public:
  explicit TestContext(std::optional<std::filesystem::path> library = std::nullopt);
  AppContext& app() { return app_; }
  Folders& folders() { return *app_.folders; }
  VirtualClock& clock() { return clock_; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  VirtualClock clock_;
  AppContext app_;
};

class TestProgram {
 public:
  TestProgram() : TestProgram(TestProgramOptions{}) {}
  explicit TestProgram(TestProgramOptions options);

  AppContext& app() { return program_->app(); }
  CommandTable& commands() { return program_->commands(); }
  MemoryKeyStore& keys() { return *keys_; }
  VirtualClock& clock() { return *clock_; }
  RecordingScope& scope() { return scope_; }
  RecordingEvents& events() { return events_; }
  Folders& folders() { return *app().folders; }
  // The test's own folder, below which all its folders lie.
  const std::filesystem::path& root() const { return dir_.path(); }

  // Moves one outside service to `origin`; a bad id or origin fails the test.
  void SetServiceBase(std::string_view id, std::string_view origin);

  // One call through the real dispatcher, answered as the page would see it.
  Result<Json> Invoke(std::string_view name, Json args = Json::object());
  // Dispatches the call as the window does and answers once it is in the
  // program's hands (a task command queued, an inline one answered): the
  // answer comes through the future.
  std::future<Result<Json>> Send(std::string_view name, Json args = Json::object());
  Result<Json> InvokeRaw(std::string_view name, RawBody body, Headers headers);

 private:
  TempDir dir_;
  std::shared_ptr<MemoryKeyStore> keys_;
  std::shared_ptr<VirtualClock> clock_;
  RecordingScope scope_;
  RecordingEvents events_;
  std::unique_ptr<Program> program_;
};

}  // namespace rb::testing
