// The program as tests assemble it: the real command table with every handler
// bound, and a services context of fakes — keys held in memory, a virtual
// clock, grants and events recorded, outside services at whatever loopback
// address the test names. Each test makes its own, so no test touches
// process-wide state.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/command.h"
#include "core/keychain.h"
#include "startup/program.h"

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

  // Moves one outside service to `origin`; a bad id or origin fails the test.
  void SetServiceBase(std::string_view id, std::string_view origin);

  // One call through the real dispatcher, answered as the page would see it.
  Result<Json> Invoke(std::string_view name, Json args = Json::object());
  Result<Json> InvokeRaw(std::string_view name, RawBody body, Headers headers);

 private:
  std::shared_ptr<MemoryKeyStore> keys_;
  std::shared_ptr<VirtualClock> clock_;
  RecordingScope scope_;
  RecordingEvents events_;
  std::unique_ptr<Program> program_;
};

}  // namespace rb::testing
