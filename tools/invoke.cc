// reelbinder-invoke [--keys FILE] [--service-base ID=URL]... [--also MS NAME2 'JSON2']
//                   [--no-wait] NAME 'JSON-ARGS'
// reelbinder-invoke [options] --chat 'JSON-REQUEST'
//
// Runs one command through the real dispatcher without a window and prints
// the answer as the page would receive it: the resolved value on stdout with
// exit status 0, or the rejection (a JSON string) with exit status 1. Events
// go to stderr, one JSON line each. A developer and test tool; never installed.
//
// --keys FILE replaces the Secret Service with keys held in memory, read from
// a JSON object of key name to value, so services that need keys can be
// checked without touching the desktop's store.
//
// --service-base ID=URL (repeatable) sends the outside service ID to another
// origin: URL's scheme, host and port replace the service's, its path prefix
// stays ("--service-base update=http://127.0.0.1:8080").
//
// --also MS NAME2 'JSON2' sends a second command MS milliseconds after NAME
// starts, through the same dispatcher and services context (a render_cancel
// during a render_video, say). Its answer goes to stderr as one line,
// {"also":NAME2,"answer":VALUE} or {"also":NAME2,"rejected":TEXT}; the tool
// exits once both have answered.
//
// --body FILE [--header NAME=VALUE]... sends FILE's bytes as a raw body with
// those headers, as the page sends a frame or a sound (content type
// application/octet-stream, names in lower case); then NAME takes no JSON.
// A body past the command's cap is read no further than the shell reads it.
//
// --no-wait: retry waits still count toward their budgets but return at once;
// the monotonic clock moves on by each skipped pause.
//
// --chat 'JSON' in place of NAME runs one chat-completions call through the
// program's chat client: {"provider","model","messages":[{"role","content"}],
// "temperature","maxTokens"}. It prints {"content","cutOff","promptTokens",
// "cachedTokens","completionTokens"} with exit status 0, or {"message",
// "final","tooLarge"} with exit status 1.
#include <atomic>
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <charconv>
#include <future>
#include <optional>
#include <thread>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/command_table.h"
#include "core/dispatcher.h"
#include "core/json.h"
#include "core/keychain.h"
#include "core/app_identity.h"
#include "core/user_dirs.h"
#include "startup/setup.h"
#include "startup/program.h"
#include "core/clock.h"
#include "llm/http_chat_client.h"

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

// A file's bytes, no more than one past `cap`: enough to tell it is too large.
rb::Result<rb::RawBody> ReadBody(const std::string& path, std::optional<std::size_t> cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return rb::Fail("the file cannot be opened");
  rb::RawBody body;
  char chunk[1 << 16];
  while (in && (!cap || body.size() <= *cap)) {
    in.read(chunk, sizeof chunk);
    body.insert(body.end(), chunk, chunk + in.gcount());
  }
  if (in.bad()) return rb::Fail("the file cannot be read");
  return body;
}

int Usage() {
  std::cerr << "usage: reelbinder-invoke [--keys FILE] [--service-base ID=URL]... "
               "[--also MS NAME2 'JSON2'] [--no-wait] NAME 'JSON-ARGS'\n"
               "       reelbinder-invoke [options] --body FILE [--header NAME=VALUE]... NAME\n"
               "       reelbinder-invoke [options] --chat 'JSON-REQUEST'\n";
  return 2;
}

// The system clock whose sleeps end at once (unless already cancelled). The
// monotonic reading moves on by every pause it skips, so time limits counted
// on it (a job polled for 600 s) arrive after the same number of rounds.
class NoWaitClock : public rb::SystemClock {
 public:
  bool SleepFor(std::chrono::nanoseconds duration, const rb::CancelToken& cancel) override {
    if (cancel.IsCancelled()) return false;
    skipped_ns_.fetch_add(duration.count());
    return true;
  }
  std::chrono::steady_clock::time_point SteadyNow() override {
    return rb::SystemClock::SteadyNow() + std::chrono::nanoseconds(skipped_ns_.load());
  }

 private:
  std::atomic<std::int64_t> skipped_ns_{0};
};

// Reads the --chat request. Failure: why it can't be used, for the developer.
rb::Result<rb::ChatRequest> ReadChatRequest(const rb::Json& given) {
  try {
    rb::ChatRequest request;
    request.provider = given.at("provider").get<std::string>();
    request.model = given.at("model").get<std::string>();
    for (const rb::Json& message : given.at("messages")) {
      request.messages.push_back(rb::ChatMessage{message.at("role").get<std::string>(),
                                                 message.at("content").get<std::string>()});
    }
    request.temperature = given.at("temperature").get<float>();
    request.max_tokens = given.at("maxTokens").get<std::uint32_t>();
    return request;
  } catch (const std::exception& e) {
    return rb::Fail(std::string("the chat request can't be read: ") + e.what());
  }
}

int RunChat(rb::Program& program, const rb::Json& given) {
  auto request = ReadChatRequest(given);
  if (!request) {
    std::cerr << request.error().message << "\n";
    return 2;
  }
  rb::HttpChatClient client(program.app());
  auto reply = client.Complete(*request, rb::CancelToken::Never());
  rb::Json out = rb::Json::object();
  if (!reply) {
    out["message"] = reply.error().message;
    out["final"] = reply.error().final;
    out["tooLarge"] = reply.error().too_large;
    std::cout << rb::WriteJsonCompact(out) << std::endl;
    return 1;
  }
  out["content"] = reply->content;
  out["cutOff"] = reply->cut_off;
  out["promptTokens"] = reply->prompt_tokens;
  out["cachedTokens"] = reply->cached_tokens;
  out["completionTokens"] = reply->completion_tokens;
  std::cout << rb::WriteJsonCompact(out) << std::endl;
  return 0;
}

// Failure: why the key file cannot serve, for the developer.
rb::Result<std::shared_ptr<rb::KeyStore>> LoadKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return rb::Fail("cannot open the key file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = rb::ParseJson(text.str());
  if (!parsed) return rb::Fail("the key file is not JSON: " + parsed.error().message);
  if (!parsed->is_object()) return rb::Fail("the key file must hold a JSON object");
  std::map<std::string, std::string, std::less<>> keys;
  for (const auto& [name, value] : parsed->items()) {
    if (!value.is_string()) return rb::Fail("the key file's value of " + name + " is not a string");
    keys.emplace(name, value.get<std::string>());
  }
  return std::make_shared<rb::MemoryKeyStore>(std::move(keys));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  static StderrEvents events;
  static RecordingScope scope;
  rb::ProgramOptions options;
  std::error_code no_program;
  options.resource_dir = std::filesystem::read_symlink("/proc/self/exe", no_program).parent_path();
  options.asset_scope = &scope;
  options.events = &events;
  struct Also {
    unsigned delay_ms = 0;
    std::string name;
    rb::Json args;
  };
  std::optional<Also> also;
  std::optional<std::string> chat;
  std::optional<std::string> body_file;
  rb::Headers headers;
  while (!words.empty() && words[0].starts_with("--")) {
    if (words[0] == "--no-wait") {
      options.clock = std::make_shared<NoWaitClock>();
      words.erase(words.begin());
      continue;
    }
    if (words.size() < 2) return Usage();
    if (words[0] == "--also") {
      if (words.size() < 4) return Usage();
      Also second;
      const std::string& ms = words[1];
      const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), second.delay_ms);
      if (ec != std::errc() || end != ms.data() + ms.size()) return Usage();
      second.name = words[2];
      auto parsed = rb::ParseJson(words[3]);
      if (!parsed) {
        std::cerr << "the arguments are not JSON: " << parsed.error().message << "\n";
        return 2;
      }
      second.args = std::move(*parsed);
      also = std::move(second);
      words.erase(words.begin(), words.begin() + 4);
      continue;
    }
    if (words[0] == "--body") {
      body_file = words[1];
    } else if (words[0] == "--header") {
      const std::size_t equals = words[1].find('=');
      if (equals == std::string::npos) return Usage();
      std::string header = words[1].substr(0, equals);
      for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers.emplace_back(std::move(header), words[1].substr(equals + 1));
    } else if (words[0] == "--chat") {
      chat = words[1];
    } else if (words[0] == "--keys") {
      auto store = LoadKeyFile(words[1]);
      if (!store) {
        std::cerr << store.error().message << "\n";
        return 2;
      }
      options.keys = std::move(*store);
    } else if (words[0] == "--service-base") {
      const std::size_t equals = words[1].find('=');
      if (equals == std::string::npos) return Usage();
      options.service_bases.emplace_back(words[1].substr(0, equals), words[1].substr(equals + 1));
    } else {
      return Usage();
    }
    words.erase(words.begin(), words.begin() + 2);
  }
  std::string name;
  rb::Json args = rb::Json::object();
  if (chat) {
    if (!words.empty()) return Usage();
    auto parsed = rb::ParseJson(*chat);
    if (!parsed) {
      std::cerr << "the chat request is not JSON: " << parsed.error().message << "\n";
      return 2;
    }
    args = std::move(*parsed);
  } else if (words.empty() || words.size() > 2 || (body_file && words.size() != 1)) {
    return Usage();
  } else {
    name = words[0];
  }
  if (!chat && words.size() == 2) {
    auto parsed = rb::ParseJson(words[1]);
    if (!parsed) {
      std::cerr << "the arguments are not JSON: " << parsed.error().message << "\n";
      return 2;
    }
    args = std::move(*parsed);
  }

  auto assembled = rb::Program::Assemble(std::move(options));
  if (!assembled) {
    std::cerr << assembled.error().message << "\n";
    return 2;
  }
  static std::unique_ptr<rb::Program> program = std::move(*assembled);

  // The program's own setup step: the data root under XDG_DATA_HOME or HOME,
  // the stored or adopted library root and the library folder, so a temporary
  // HOME gives a clean world. The grants land in the recording scope.
  rb::SetupEnv setup;
  setup.app_data_dir = [user_dirs = program->app().environment.user_dirs] {
    return rb::AppDataDir(user_dirs);
  };
  setup.folders = program->app().folders.get();
  setup.resource_dir = program->app().resource_dir;
  setup.scope = &scope;
  if (auto ready = rb::setup_hook(setup); !ready) {
    std::cerr << "Failed to setup app: error encountered during setup hook: " << ready.error().message
              << "\n";
    return 2;
  }

  if (chat) return RunChat(*program, args);

  std::promise<rb::Result<rb::Json>> promise;
  auto future = promise.get_future();
  rb::CommandCall call;
  call.name = name;
  call.payload = std::move(args);
  if (body_file) {
    std::optional<std::size_t> cap;
    if (const rb::CommandEntry* entry = program->commands().Find(name)) {
      if (entry->raw_body_cap) cap = entry->raw_body_cap->bytes;
    }
    auto body = ReadBody(*body_file, cap);
    if (!body) {
      std::cerr << "could not read " << *body_file << ": " << body.error().message << "\n";
      return 2;
    }
    call.payload = std::move(*body);
    headers.emplace_back("content-type", "application/octet-stream");
  }
  call.headers = std::move(headers);
  call.responder = rb::Responder(
      [&promise](const rb::Result<rb::Json>& answer) { promise.set_value(answer); });

  // The first command goes into the program's hands first (a task queued,
  // an inline command answered), then the second from its own thread, MS
  // later.
  const bool found = program->Invoke(std::move(call));
  std::thread also_thread;
  if (also) {
    also_thread = std::thread([&also] {
      std::this_thread::sleep_for(std::chrono::milliseconds(also->delay_ms));
      std::promise<rb::Result<rb::Json>> done;
      auto answered = done.get_future();
      rb::CommandCall second;
      second.name = also->name;
      second.payload = also->args;
      second.responder = rb::Responder(
          [&done](const rb::Result<rb::Json>& answer) { done.set_value(answer); });
      rb::Result<rb::Json> answer = rb::Fail(rb::CommandNotFoundText(also->name));
      if (program->Invoke(std::move(second))) answer = answered.get();
      rb::Json line = rb::Json::object();
      line["also"] = also->name;
      if (answer) {
        line["answer"] = *answer;
      } else {
        line["rejected"] = answer.error().message;
      }
      std::cerr << rb::WriteJsonCompact(line) << std::endl;
    });
  }

  rb::Result<rb::Json> answer = rb::Fail(rb::CommandNotFoundText(name));
  if (found) answer = future.get();
  if (also_thread.joinable()) also_thread.join();

  if (answer) {
    std::cout << rb::WriteJsonCompact(*answer) << std::endl;
    return 0;
  }
  std::cout << rb::WriteJsonCompact(rb::Json(answer.error().message)) << std::endl;
  return 1;
}
