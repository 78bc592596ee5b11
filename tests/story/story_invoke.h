// reelbinder-invoke as a developer runs it for the story commands: a clean
// HOME, data and temp folder per test (so the key-limit file starts empty), a key
// file, and services moved to loopback fakes with --service-base.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/process.h"
#include "support/invoke.h"
#include "support/temp_dir.h"

namespace rb::testing {

// A chat-completions answer holding `content`, as a loopback Ollama sends it.
inline std::string OllamaCompletion(const std::string& content, int prompt_tokens,
                                    int completion_tokens) {
  return WriteJsonCompact(
      Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})},
           {"usage", Json{{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}});
}

class StoryInvokeTest : public ::testing::Test {
 protected:
  StoryInvokeTest() { Keys(Json::object()); }

  void Keys(const Json& keys) { WriteFile(dir_ / "keys.json", WriteJsonCompact(keys)); }

  // Runs NAME with ARGS; `bases` are "id=url" pairs.
  ProcessOutcome Run(const std::string& name, const Json& args,
                     const std::vector<std::string>& bases = {}, bool no_wait = true) {
    ProcessOptions options = InvokeToolIn(dir_.path());
    options.args.insert(options.args.end(), {"--keys", (dir_ / "keys.json").string()});
    for (const std::string& base : bases) {
      options.args.push_back("--service-base");
      options.args.push_back(base);
    }
    if (no_wait) options.args.push_back("--no-wait");
    options.args.push_back(name);
    options.args.push_back(WriteJsonCompact(args));
    options.time_limit = std::chrono::seconds(60);
    auto outcome = RunProcess(std::move(options));
    EXPECT_TRUE(outcome.has_value());
    return outcome ? *outcome : ProcessOutcome{};
  }

  std::filesystem::path KeyLimitsFile() const {
    return dir_ / "data" / "app.reelbinder.desktop" / "key_limits.json";
  }

  TempDir dir_;
};

}  // namespace rb::testing
