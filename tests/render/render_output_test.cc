// The graph-file clean-up at the start of a render: the filter graphs that
// renders killed mid-step left in the scratch folder go, and nothing a
// running program may still read, nor anything else, is touched.
#include "render/render_output.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "core/settings.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::TempDir;
using rb::testing::WriteFile;

// The id of a process that has ended and been reaped.
int DeadPid() {
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "echo $$"};
  Result<ProcessOutcome> outcome = RunProcess(std::move(options));
  return outcome ? std::stoi(outcome->stdout_text) : 0;
}

TEST(GraphFileNames, AsTheRunnerWritesThem) {
  EXPECT_EQ(graph_file_name(4242, 0), "graph_4242_0.txt");
  EXPECT_EQ(graph_file_name(7, 18446744073709551615u), "graph_7_18446744073709551615.txt");
  EXPECT_EQ(graph_probe_file_name(4242), "graph_probe_4242.txt");
  EXPECT_EQ(graph_probe_file_name(4242, 3), "graph_probe_4242-3.txt");
}

TEST(StaleGraphFiles, OnlyThoseOfDeadProcessesGo) {
  TempDir temp;
  rb::testing::TestProgram program{rb::testing::SystemTempAt(temp.path())};
  const fs::path scratch = *program.folders().workspace_dir("tmp");
  const int dead = DeadPid();
  ASSERT_GT(dead, 0);
  const int self = ::getpid();
  const std::vector<std::string> stale = {
      graph_file_name(dead, 0),
      graph_file_name(dead, 17),
      graph_probe_file_name(dead),
      graph_probe_file_name(dead, 3),
  };
  std::vector<std::string> kept = {
      graph_file_name(self, 0),       // this program's own
      graph_probe_file_name(self),
      graph_probe_file_name(self, 0),
      fmt::format("graph_probe_{}-x.txt", dead),
      fmt::format("graph_probe_{}-.txt", dead),
      graph_file_name(1, 3),          // a running process's (init)
      fmt::format("graph_0{}_1.txt", dead),  // not as the runner writes a number
      fmt::format("graph_{}_01.txt", dead),
      fmt::format("graph_{}_.txt", dead),
      fmt::format("graph_{}.txt", dead),
      fmt::format("graph_{}_x.txt", dead),
      fmt::format("graph_-{}_1.txt", dead),
      fmt::format("graph_{}_1.txt.bak", dead),
      fmt::format("graph_probe_{}_1.txt", dead),
      "graph_0_1.txt",                 // no process has id 0
      "graph_99999999999_1.txt",       // past any process id
      "captions.ass",
  };
  for (const std::string& name : stale) WriteFile(scratch / name, "null");
  for (const std::string& name : kept) WriteFile(scratch / name, "keep");
  // A folder and a link by a stale name are not files the runner wrote.
  fs::create_directories(scratch / graph_file_name(dead, 5));
  WriteFile(temp / "elsewhere.txt", "elsewhere");
  fs::create_symlink(temp / "elsewhere.txt", scratch / graph_file_name(dead, 6));
  kept.push_back(graph_file_name(dead, 5));
  kept.push_back(graph_file_name(dead, 6));

  remove_stale_graph_files(program.folders());

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(scratch)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_TRUE(fs::exists(temp / "elsewhere.txt"));
}

}  // namespace
}  // namespace rb
