/*
 * Checks the log writer: the form of a line, the levels it drops, when it rotates, which rotated
 * files it keeps and what a panic leaves behind. InstallLogger sets up the logger that the free
 * functions Log and LogPanic write to, and TearDown removes it so that the next test starts
 * without one. Time comes from now_, which the tests move by hand, so stamps and file names can be
 * compared exactly. The files are read right after logging, which relies on a record being in the
 * file by the time Log returns.
 */
#include "core/log.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace rb {
namespace {

using std::chrono::system_clock;
using testing::ReadFile;
using testing::TempDir;

// 2025-03-07 18:04:59 UTC
constexpr std::int64_t kStampSecs = 1741370699;

system_clock::time_point At(std::int64_t secs) {
  return system_clock::time_point(std::chrono::seconds(secs));
}

std::vector<std::string> FileNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator promises no order. Sorted as text, '.' comes before '_', which puts
  // Reelbinder.log ahead of its rotated files.
  std::sort(names.begin(), names.end());
  return names;
}

// Installs a logger on a temp folder with a clock the test moves.
class LogTest : public ::testing::Test {
 protected:
  void Install(std::uint64_t max_bytes) {
    LogConfig config;
    config.dir = dir_.path() / "logs";
    config.max_bytes = max_bytes;
    config.to_stdout = false;
    // Reads now_ through the fixture at each call, so moving now_ shows in the records that
    // follow. The fixture therefore has to outlive the logger, which TearDown ensures.
    config.clock = [this] { return now_; };
    ASSERT_TRUE(InstallLogger(std::move(config)).has_value());
  }
  // Also runs after tests that installed nothing in this process, so UninstallLogger must accept
  // that there is no logger.
  void TearDown() override { UninstallLogger(); }
  std::filesystem::path Logs() const { return dir_.path() / "logs"; }

  TempDir dir_;
  system_clock::time_point now_ = At(kStampSecs);
};

TEST_F(LogTest, LinesCarryUtcDateTimeTargetAndLevel) {
  // 5 MiB, far more than is written here, so no rotation disturbs the file.
  Install(5242880);
  struct Row {
    const char* name;
    LogLevel level;
    const char* line;  // empty: dropped
  } rows[] = {
      {"error", LogLevel::kError, "[2025-03-07][18:04:59][t][ERROR] broke\n"},
      {"warn", LogLevel::kWarn, "[2025-03-07][18:04:59][t][WARN] broke\n"},
      {"info", LogLevel::kInfo, "[2025-03-07][18:04:59][t][INFO] broke\n"},
      {"debug", LogLevel::kDebug, ""},
      {"trace", LogLevel::kTrace, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The file grows from row to row, so each row is judged by what it adds. A dropped level adds
    // nothing and must leave the text as it was.
    const std::string before = ReadFile(Logs() / "Reelbinder.log");
    Log(row.level, "t", "broke");
    EXPECT_EQ(ReadFile(Logs() / "Reelbinder.log"), before + row.line);
  }
}

TEST_F(LogTest, SingleDigitFieldsArePadded) {
  Install(5242880);
  // Month, day, hour, minute and second are all single digits at this time, so each needs its
  // leading zero.
  now_ = At(1704078245);  // 2024-01-01 03:04:05 UTC
  Log(LogLevel::kInfo, "webview", "hi");
  EXPECT_EQ(ReadFile(Logs() / "Reelbinder.log"), "[2024-01-01][03:04:05][webview][INFO] hi\n");
}

TEST_F(LogTest, NothingIsWrittenBeforeInstall) {
  // With no logger the record is dropped, not held back for the one installed next; the file then
  // starts out empty.
  Log(LogLevel::kError, "t", "lost");
  Install(5242880);
  EXPECT_EQ(ReadFile(Logs() / "Reelbinder.log"), "");
}

TEST_F(LogTest, EachRunAppendsToTheLiveFile) {
  Install(5242880);
  Log(LogLevel::kInfo, "t", "first run");
  // Removing the logger and installing it again on the same folder stands for a second run of the
  // program.
  UninstallLogger();
  Install(5242880);
  Log(LogLevel::kInfo, "t", "second run");
  EXPECT_EQ(ReadFile(Logs() / "Reelbinder.log"),
            "[2025-03-07][18:04:59][t][INFO] first run\n"
            "[2025-03-07][18:04:59][t][INFO] second run\n");
}

TEST_F(LogTest, LiveFileIsCreatedWithOpenPermissions) {
  // With the mask cleared the file shows the mode it was created with; a mask of 022 would turn
  // 0666 into 0644. The mask belongs to the whole process, so it is put back straight after the
  // install.
  const mode_t old_mask = ::umask(0);
  Install(5242880);
  ::umask(old_mask);
  const auto perms = std::filesystem::status(Logs() / "Reelbinder.log").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, static_cast<std::filesystem::perms>(0666));
}

// Every line below is 40 bytes: "[2025-03-07][18:04:59][t][INFO] 0123456\n".
constexpr std::uint64_t kLineBytes = 40;

TEST_F(LogTest, RotatesBeforePassingTheLimitAndKeepsThreeRotatedFiles) {
  // Two lines of 40 bytes fill the 80 exactly, and reaching the limit does not rotate. A third
  // would make 120, so it goes into a new file.
  Install(2 * kLineBytes);  // two lines fit
  for (int i = 0; i < 12; ++i) {
    now_ = At(kStampSecs + i);
    // The added zero keeps the numbers at two digits and so every record at 40 bytes.
    Log(LogLevel::kInfo, "t", (i < 10 ? "line-0" : "line-") + std::to_string(i));
  }
  // Lines 0-1 fill the first file; each later pair starts a new one, rotated
  // at the time of the line that did not fit: 18:05:01, :03, :05, :07, :09.
  EXPECT_EQ(FileNames(Logs()), (std::vector<std::string>{
                                   "Reelbinder.log",
                                   "Reelbinder_2025-03-07_18-05-05.log",
                                   "Reelbinder_2025-03-07_18-05-07.log",
                                   "Reelbinder_2025-03-07_18-05-09.log",
                               }));
  EXPECT_EQ(ReadFile(Logs() / "Reelbinder.log"),
            "[2025-03-07][18:05:09][t][INFO] line-10\n"
            "[2025-03-07][18:05:10][t][INFO] line-11\n");
  EXPECT_EQ(ReadFile(Logs() / "Reelbinder_2025-03-07_18-05-09.log"),
            "[2025-03-07][18:05:07][t][INFO] line-08\n"
            "[2025-03-07][18:05:08][t][INFO] line-09\n");
}

TEST_F(LogTest, RotationSortsStampsAsTextAndIgnoresOtherFiles) {
  // The smallest stamp is written last, so deleting by file time would pick another file. The
  // single rotation below adds a fourth stamped file, and the one from 2019 has to go.
  testing::WriteFile(Logs() / "Reelbinder_2020-01-01_00-00-00.log", "old\n");
  testing::WriteFile(Logs() / "Reelbinder_2021-01-01_00-00-00.log", "older\n");
  testing::WriteFile(Logs() / "Reelbinder_2019-01-01_00-00-00.log", "oldest\n");
  // Neither this file, with its foreign prefix, nor the next, which does not end in .log, may be
  // counted or removed, though their stamps are the oldest.
  testing::WriteFile(Logs() / "Other_2000-01-01_00-00-00.log", "not ours\n");
  testing::WriteFile(Logs() / "Reelbinder_1999.txt", "not a log\n");
  Install(kLineBytes);
  Log(LogLevel::kInfo, "t", "line-00");
  Log(LogLevel::kInfo, "t", "line-01");
  EXPECT_EQ(FileNames(Logs()), (std::vector<std::string>{
                                   "Other_2000-01-01_00-00-00.log",
                                   "Reelbinder.log",
                                   "Reelbinder_1999.txt",
                                   "Reelbinder_2020-01-01_00-00-00.log",
                                   "Reelbinder_2021-01-01_00-00-00.log",
                                   "Reelbinder_2025-03-07_18-04-59.log",
                               }));
}

TEST_F(LogTest, RotationInTheSameSecondMovesTheEarlierFileAside) {
  // One line fills the file, so the second and third records both rotate to the same stamped name.
  // The second rotation must not overwrite the first file, so line-00 ends up in .bak and line-01
  // under the stamped name.
  Install(kLineBytes);
  for (int i = 0; i < 3; ++i) Log(LogLevel::kInfo, "t", "line-0" + std::to_string(i));
  EXPECT_EQ(FileNames(Logs()), (std::vector<std::string>{
                                   "Reelbinder.log",
                                   "Reelbinder_2025-03-07_18-04-59.log",
                                   "Reelbinder_2025-03-07_18-04-59.log.bak",
                               }));
  EXPECT_EQ(ReadFile(Logs() / "Reelbinder_2025-03-07_18-04-59.log.bak"),
            "[2025-03-07][18:04:59][t][INFO] line-00\n");
  EXPECT_EQ(ReadFile(Logs() / "Reelbinder_2025-03-07_18-04-59.log"),
            "[2025-03-07][18:04:59][t][INFO] line-01\n");
  EXPECT_EQ(ReadFile(Logs() / "Reelbinder.log"), "[2025-03-07][18:04:59][t][INFO] line-02\n");
}

TEST_F(LogTest, OversizedRecordGoesIntoAnEmptyFileWithoutRotating) {
  // The record is longer than the limit, but the live file is still empty, and rotating would
  // leave an empty file behind without making room.
  Install(10);
  Log(LogLevel::kInfo, "t", "far longer than ten bytes");
  EXPECT_EQ(FileNames(Logs()), std::vector<std::string>{"Reelbinder.log"});
}

TEST_F(LogTest, RecordsFromManyThreadsStayWhole) {
  Install(5242880);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The threads share the logger and its clock; now_ is not changed while they run.
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) Log(LogLevel::kInfo, "t", "0123456");
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = ReadFile(Logs() / "Reelbinder.log");
  // 1600 records of 40 bytes. A wrong total would shift the cuts made below, so the test stops
  // here in that case.
  ASSERT_EQ(text.size(), 8 * 200 * kLineBytes);
  for (std::size_t at = 0; at < text.size(); at += kLineBytes) {
    ASSERT_EQ(text.substr(at, kLineBytes), "[2025-03-07][18:04:59][t][INFO] 0123456\n");
  }
}

TEST_F(LogTest, PanicRecordHoldsTheMessageAndABacktrace) {
  Install(5242880);
  // Called directly, LogPanic writes its record and returns; ending the process is left to the
  // hook tested below.
  LogPanic("command x failed");
  const std::string text = ReadFile(Logs() / "Reelbinder.log");
  const std::string head = "[2025-03-07][18:04:59][panic][ERROR] command x failed\n";
  ASSERT_TRUE(text.starts_with(head)) << text;
  EXPECT_GT(text.size(), head.size() + 4);  // at least one frame
}

// The hook runs in a forked child that dies; the parent reads what it logged.
TEST_F(LogTest, UncaughtExceptionOnAWorkerLogsAPanicRecordThenAborts) {
  // Logger and hook are installed inside the statement, so they exist in the child alone and the
  // parent shares just the files on disk. The last argument is matched against what the child
  // prints on standard error.
  EXPECT_DEATH(
      {
        Install(5242880);
        InstallPanicHook();
        std::thread([] { throw std::runtime_error("disk on fire"); }).join();
      },
      "disk on fire");
  const std::string text = ReadFile(Logs() / "Reelbinder.log");
  EXPECT_TRUE(text.starts_with("[2025-03-07][18:04:59][panic][ERROR] uncaught exception of type "
                               "std::runtime_error: disk on fire\n"))
      << text;
}

TEST_F(LogTest, PanicBeforeTheLoggerIsInstalledIsOnlyPrinted) {
  EXPECT_DEATH(
      {
        InstallPanicHook();
        std::thread([] { throw std::runtime_error("early"); }).join();
      },
      "early");
  // Install was not called in the child either, so a logs folder would mean that the hook had
  // started a log by itself.
  EXPECT_FALSE(std::filesystem::exists(Logs()));
}

}  // namespace
}  // namespace rb
