/*
 * Runs the command line tool as a separate process on a body file and checks its printed answer,
 * exit code and stored files. Each test goes through Run, which writes the body, passes the
 * headers as arguments and waits for the outcome, all inside the fixture's own temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "core/settings.h"
#include "support/invoke.h"
#include "support/temp_dir.h"

namespace rb {
namespace {

using testing::TempDir;

// reelbinder-invoke with a raw body, as a developer checks the graphics
// commands from outside: a clean HOME, data and temp folder.
class GraphicsInvoke : public ::testing::Test {
 protected:
  // The tool's workspace.
  std::filesystem::path Workspace() const { return dir_.path() / "tmp" / "reelbinder"; }

  // Headers are given as name=value, one --header option apiece, and the command name goes last.
  // Arguments already set by InvokeToolIn are kept in front.
  ProcessOutcome Run(const std::string& name, const std::string& body,
                     const std::vector<std::string>& headers) {
    const auto file = dir_ / "body.bin";
    // The unnamed stream closes at the end of this statement, so the body is fully written before
    // the tool starts.
    std::ofstream(file, std::ios::binary) << body;
    ProcessOptions options = testing::InvokeToolIn(dir_.path());
    options.args.insert(options.args.end(), {"--body", file.string()});
    for (const std::string& header : headers) {
      options.args.push_back("--header");
      options.args.push_back(header);
    }
    options.args.push_back(name);
    options.time_limit = std::chrono::seconds(60);
    auto outcome = RunProcess(std::move(options));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is recorded
    // here and an empty outcome returned.
    EXPECT_TRUE(outcome.has_value());
    return outcome ? *outcome : ProcessOutcome{};
  }

  TempDir dir_;
};

TEST_F(GraphicsInvoke, FrameBodyIsStoredAsSent) {
  const std::string job = "Outside/" + std::to_string(::getpid());
  const std::string body = std::string("\x89PNG", 4) + "outside";
  // X-Job in capitals must still be found as x-job.
  const ProcessOutcome stored = Run("graphic_frame", body, {"X-Job=" + job, "x-index=0003"});
  EXPECT_EQ(stored.stdout_text, "null\n") << stored.stderr_text;
  const auto folder = Workspace() / "graphics" / ("Outside" + std::to_string(::getpid()));
  std::ifstream in(folder / "f_00003.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  std::filesystem::remove_all(folder);
}

TEST_F(GraphicsInvoke, BodyPastTheCapIsRefused) {
  const std::string job = "big" + std::to_string(::getpid());
  // 65 MiB is 68157440 bytes, one MiB past the cap. The PNG signature leaves size as the reason
  // for refusal.
  std::string body(65 << 20, '\0');
  body.replace(0, 4, "\x89PNG");
  const ProcessOutcome refused = Run("graphic_frame", body, {"x-job=" + job, "x-index=1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.stdout_text, "\"frame is larger than 64 MiB\"\n");
  EXPECT_FALSE(std::filesystem::exists(Workspace() / "graphics" / job));
}

}  // namespace
}  // namespace rb
