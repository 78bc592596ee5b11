// A failed ffmpeg run answers the page its one sentence; the run's last log
// lines, which the sentence leaves out, reach the log file beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/log.h"
#include "core/settings.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::ReadFile;
using rb::testing::TempDir;
using rb::testing::WriteFile;

// The folder is handed over through the options because program_ is built in a member initializer,
// before SetUp can run.
rb::testing::TestProgramOptions CompanionsIn(const fs::path& dir) {
  rb::testing::TestProgramOptions options;
  options.companion_dir = dir;
  return options;
}

class FailureLogTest : public ::testing::Test {
 protected:
  // Points the library at a folder under root_ and sends log lines to a file there. Stdout output
  // is turned off, so the test looks for the log line in the file alone.
  void SetUp() override {
    Result<LibraryRootGuard> guard = program_.folders().lock_library_root();
    ASSERT_TRUE(guard.has_value());
    **guard = root_ / "library";
    LogConfig config;
    config.dir = root_ / "logs";
    config.to_stdout = false;
    ASSERT_TRUE(InstallLogger(std::move(config)).has_value());
  }
  // Undoes SetUp while root_ still exists: the logger goes first, then the library override is
  // cleared.
  void TearDown() override {
    UninstallLogger();
    Result<LibraryRootGuard> guard = program_.folders().lock_library_root();
    ASSERT_TRUE(guard.has_value());
    guard->operator*().reset();
  }

  TempDir root_;
  // Must stay declared above program_, whose initializer calls bin_.path(); members are built in
  // declaration order.
  TempDir bin_;
  rb::testing::TestProgram program_{CompanionsIn(bin_.path())};
};

TEST_F(FailureLogTest, FfmpegTailIsLoggedBesideTheSentence) {
  const fs::path clip = root_ / "library" / "p1" / "clip.mp4";
  WriteFile(clip, "not a video");
  // Stands in for ffmpeg: four lines on stderr, then exit status 1. The mode 0755 set below lets
  // it be run as a program.
  WriteFile(bin_ / "ffmpeg",
            "#!/bin/bash\necho 'Input #0, opening' >&2\necho 'moov atom not found' >&2\n"
            "echo 'Error opening input file' >&2\necho 'Conversion failed!' >&2\nexit 1\n");
  ::chmod((bin_ / "ffmpeg").c_str(), 0755);

  const Result<Json> answer =
      program_.Invoke("video_frame", Json{{"path", clip.string()}, {"atMs", 1000}});
  ASSERT_FALSE(answer.has_value());
  const std::string sentence = "could not read a frame of that video: Conversion failed!";
  EXPECT_EQ(answer.error().message, sentence);

  const std::string log = ReadFile(root_ / "logs" / "Reelbinder.log");
  // Of the four stderr lines the log keeps the last three, joined by a middle dot (the UTF-8 bytes
  // C2 B7); "Input #0, opening" is dropped.
  EXPECT_NE(log.find("command video_frame failed: " + sentence +
                     " [ffmpeg failed: moov atom not found \xC2\xB7 Error opening input file "
                     "\xC2\xB7 Conversion failed!]"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace rb
