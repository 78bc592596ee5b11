// reelbinder-invoke NAME 'JSON-ARGS'
//
// Runs one command through the real dispatcher without a window and prints
// the answer as the page would receive it: the resolved value on stdout with
// exit status 0, or the rejection (a JSON string) with exit status 1. Events
// go to stderr, one JSON line each. A developer and test tool; never installed.
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "core/json.h"
#include "core/render_state.h"
#include "startup/wiring.h"

namespace {

class StderrEvents : public rb::EventSink {
 public:
  void Emit(std::string_view event, const rb::Json& payload) override {
    rb::Json line = rb::Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    std::lock_guard lock(mu_);
    std::cerr << rb::WriteJsonCompact(line) << std::endl;
  }

 private:
  std::mutex mu_;
};

// Grants are only remembered: there is no web view to serve them.
class RecordingScope : public rb::AssetScope {
 public:
  rb::Result<void> AllowDirectory(const std::filesystem::path&, Depth) override { return rb::Ok(); }
  rb::Result<void> AllowFile(const std::filesystem::path&) override { return rb::Ok(); }
};

int Usage() {
  std::cerr << "usage: reelbinder-invoke NAME 'JSON-ARGS'\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return Usage();
  const std::string name = argv[1];
  rb::Json args = rb::Json::object();
  if (argc == 3) {
    auto parsed = rb::ParseJson(argv[2]);
    if (!parsed) {
      std::cerr << "the arguments are not JSON: " << parsed.error().message << "\n";
      return 2;
    }
    args = std::move(*parsed);
  }

  rb::RegisterAllCommands();

  static rb::RenderState render_state;
  static StderrEvents events;
  static RecordingScope scope;
  static rb::AppContext app;
  app.render_state = &render_state;
  app.asset_scope = &scope;
  app.events = &events;

  std::promise<rb::Result<rb::Json>> promise;
  auto future = promise.get_future();
  rb::CommandCall call;
  call.name = name;
  call.payload = std::move(args);
  call.app = &app;
  call.responder = rb::Responder(
      [&promise](const rb::Result<rb::Json>& answer) { promise.set_value(answer); });

  rb::Result<rb::Json> answer = rb::Fail(rb::CommandNotFoundText(name));
  if (rb::InvokeHandler(std::move(call))) answer = future.get();

  if (answer) {
    std::cout << rb::WriteJsonCompact(*answer) << std::endl;
    return 0;
  }
  std::cout << rb::WriteJsonCompact(rb::Json(answer.error().message)) << std::endl;
  return 1;
}
