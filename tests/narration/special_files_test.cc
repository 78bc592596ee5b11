// Recordings named by the user are opened by the input rule: a named pipe (or
// a link to one), a device or a folder is refused at once with a sentence
// saying what it is, through the real dispatcher. Before the rule, ffmpeg
// waited for ever on a pipe without a writer and these calls never answered.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SpecialFiles, RecordingCommandsRefuseAtOnce) {
  TempDir dir;
  const fs::path fifo = dir / "take.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir / "link.wav";
  fs::create_symlink(fifo, link);
  const fs::path folder = dir / "folder.wav";
  fs::create_directories(folder);

  testing::TestProgramOptions options;
  options.keys = {{"GROQ_API_KEY", "gq-test-key"}};
  testing::TestProgram program(options);
  const auto run = [&](const char* command, Json args) {
    const Result<Json> answer = program.Invoke(command, std::move(args));
    return answer ? WriteJsonCompact(*answer) : answer.error().message;
  };
  struct Input {
    const char* name;
    fs::path path;
    std::string why;
  };
  const std::string pipe = "it is a named pipe, not a regular file";
  const Input inputs[] = {
      {"named pipe", fifo, pipe},
      {"link to a named pipe", link, pipe},
      {"character device", "/dev/zero", "it is a character device, not a regular file"},
      {"folder", folder, "Is a directory (os error 21)"},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    const std::string path = input.path.string();
    EXPECT_EQ(run("audio_probe", Json{{"path", path}}),
              "could not read the length of that audio: " + input.why);
    EXPECT_EQ(run("audio_silences", Json{{"path", path}, {"minMs", 300}}),
              "could not read that audio file: " + input.why);
    EXPECT_EQ(run("whisper_transcribe", Json{{"req", {{"provider", "groq"}, {"audioPath", path}}}}),
              "could not read the length of that audio: " + input.why);
  }
  // A missing recording still answers as it did: ffmpeg's own words, and no
  // pauses from the silence search.
  EXPECT_EQ(run("audio_silences", Json{{"path", (dir / "missing.wav").string()}, {"minMs", 300}}), "[]");
  EXPECT_TRUE(run("audio_probe", Json{{"path", (dir / "missing.wav").string()}})
                  .starts_with("could not read the length of that audio: "));
}

}  // namespace
}  // namespace rb
