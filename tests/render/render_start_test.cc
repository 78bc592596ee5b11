// render_video through the real dispatcher: what is settled before any work.
// A job that cannot end and an output path that cannot be written are refused
// at once, before the render check (the jobs below would fail that check, so
// its refusal shows when a check came too late), without an event and
// without a file; temporaries of earlier killed renders beside the output go.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/render_job.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::TempDir;
using rb::testing::WriteFile;

constexpr const char* kCheckRefusal = "Nothing was rendered: 1 file this video needs can't be used.";

class RenderStartTest : public ::testing::Test {
 protected:
  RenderStartTest() {
    fs::create_directories(tmp_);
    fs::create_directories(out_dir_);
  }

  // A job whose first scene names a picture that is not there, so a job that
  // passes the start reaches the render check and is refused there.
  Json Job(const fs::path& out, const std::vector<std::uint64_t>& scenes) {
    Json job = rb::testing::ColourRenderJob(out, 64, 36, scenes);
    job["scenes"][0]["visualPath"] = (temp_ / "missing.png").string();
    return job;
  }
  std::string Render(Json job) {
    Json args = Json::object();
    args["req"] = std::move(job);
    const Result<Json> answer = program_.Invoke("render_video", args);
    return answer ? WriteJsonCompact(*answer) : answer.error().message;
  }
  // Renders the job: its answer begins with `want`; a refusal other than
  // the render check's comes before any event, and no file is left.
  void ExpectStart(const Json& job, const std::string& want) {
    const std::size_t events = program_.events().Events().size();
    const std::string answer = Render(job);
    EXPECT_TRUE(answer.starts_with(want)) << answer;
    if (want != kCheckRefusal) {
      EXPECT_EQ(program_.events().Events().size(), events);
    }
    EXPECT_TRUE(OutFolder().empty());
  }
  std::vector<std::string> OutFolder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir temp_;
  fs::path tmp_ = temp_ / "tmp";
  fs::path out_dir_ = temp_.path() / "videos";
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(tmp_)};
};

TEST_F(RenderStartTest, JobsThatCannotEndAreRefusedBeforeAnyWork) {
  const fs::path out = out_dir_ / "out.mp4";
  struct Row {
    const char* name;
    std::uint32_t fps;
    std::vector<std::uint64_t> scenes;
    std::string want;
  };
  const std::string too_long =
      "the scenes' durationMs add up to more than 24 hours: a video can last at most 86400000 ms";
  const Row rows[] = {
      {"fps 0 is settled to one frame a second", 0, {1000}, kCheckRefusal},
      {"a scene past double precision", 10, {9007199254740992ull},
       "scene 1 has durationMs 9007199254740992: a video can last at most 24 hours (86400000 ms)"},
      {"a scene of 2^64-1", 10, {1000, 18446744073709551615ull},
       "scene 2 has durationMs 18446744073709551615: a video can last at most 24 hours (86400000 ms)"},
      {"a scene a millisecond over a day", 10, {86400001},
       "scene 1 has durationMs 86400001: a video can last at most 24 hours (86400000 ms)"},
      {"scenes adding up past a day", 10, {43200000, 43200000, 1}, too_long},
      {"exactly a day reaches the render check", 10, {43200000, 43200000}, kCheckRefusal},
      {"one frame a second is enough", 1, {1000}, kCheckRefusal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json job = Job(out, row.scenes);
    job["fps"] = row.fps;
    ExpectStart(job, row.want);
  }
  // The scene's own name is used when it has one.
  Json job = Job(out, {1000, 90000000});
  job["scenes"][1]["origin"] = "Part 2";
  EXPECT_EQ(Render(job), "scene \"Part 2\" has durationMs 90000000: a video can last at most 24 hours (86400000 ms)");
}

// A frame the encoders cannot take is refused with the job's other limits,
// naming the field and the largest value it may have; the largest frames
// they take go on to the render check.
TEST_F(RenderStartTest, FrameSizesTheEncodersCannotTakeAreRefusedBeforeAnyWork) {
  const fs::path out = out_dir_ / "out.mp4";
  const std::string too_many =
      "height must be at most {} when width is {}, not {}: an H.264 frame holds at most 35651584 pixels";
  struct Row {
    const char* name;
    std::uint32_t width, height;
    std::string want;
  };
  const Row rows[] = {
      {"odd width", 161, 90, "width must be an even number of at least 2, not 161"},
      {"odd height", 160, 91, "height must be an even number of at least 2, not 91"},
      {"no width", 0, 90, "width must be an even number of at least 2, not 0"},
      {"one pixel high", 160, 1, "height must be an even number of at least 2, not 1"},
      {"the smallest", 2, 2, kCheckRefusal},
      {"too wide", 20000, 2, "width must be at most 16384, not 20000"},
      {"too high", 2, 20000, "height must be at most 16384, not 20000"},
      {"far too large", 65536, 65536, "width must be at most 16384, not 65536"},
      {"the widest", 16384, 2, kCheckRefusal},
      {"the highest", 2, 16384, kCheckRefusal},
      {"too many pixels", 16384, 16384, fmt::format(fmt::runtime(too_many), 2176, 16384, 16384)},
      {"a side of 8192 and then some", 8192, 8192, fmt::format(fmt::runtime(too_many), 4352, 8192, 8192)},
      {"as many pixels as a frame holds", 8192, 4352, kCheckRefusal},
      {"a block row more", 8192, 4354, fmt::format(fmt::runtime(too_many), 4352, 8192, 4354)},
      {"8K", 7680, 4320, kCheckRefusal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json job = Job(out, {1000});
    job["width"] = row.width;
    job["height"] = row.height;
    ExpectStart(job, row.want);
  }
}

TEST_F(RenderStartTest, OutputPathIsCheckedFirstAndNamedAsGiven) {
  WriteFile(out_dir_ / "plain-file", "x");
  fs::create_directories(out_dir_ / "folder.mp4");
  struct Row {
    const char* name;
    fs::path out;
    std::string want;
  };
  const auto failed = [](const fs::path& out, std::string_view reason) {
    return fmt::format("failed to write output: {}: {}", out.string(), reason);
  };
  const fs::path missing = out_dir_ / "no-such-folder" / "out.mp4";
  const fs::path under_file = out_dir_ / "plain-file" / "out.mp4";
  const fs::path folder = out_dir_ / "folder.mp4";
  const fs::path bare = out_dir_ / "out";
  const fs::path text = out_dir_ / "out.txt";
  const Row rows[] = {
      {"folder missing", missing, failed(missing, "No such file or directory (os error 2)")},
      {"folder is a file", under_file, failed(under_file, "Not a directory (os error 20)")},
      {"the path is a folder", folder, failed(folder, "Is a directory (os error 21)")},
      {"no extension", bare, failed(bare, "the name has no extension to tell ffmpeg the format (use .mp4)")},
      {"an extension ffmpeg can't write", text, failed(text, "ffmpeg can't write a video as .txt (use .mp4)")},
      {"empty", fs::path(), failed(fs::path(), "No such file or directory (os error 2)")},
      {"upper-case extension reaches the check", out_dir_ / "OUT.MP4", kCheckRefusal},
      {"a .mov reaches the check", out_dir_ / "out.mov", kCheckRefusal},
  };
  const std::vector<std::string> before = OutFolder();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t events = program_.events().Events().size();
    const std::string answer = Render(Job(row.out, {1000}));
    EXPECT_TRUE(answer.starts_with(row.want)) << answer;
    if (row.want != kCheckRefusal) {
      EXPECT_EQ(program_.events().Events().size(), events);
    }
    EXPECT_EQ(OutFolder(), before);
    EXPECT_FALSE(fs::exists(tmp_ / "reelbinder" / "segments"));
  }
}

TEST_F(RenderStartTest, StaleOutputTemporariesAreRemovedAndNothingElse) {
  const std::vector<std::string> stale = {
      ".reelbinder-0123456789abcdef.mp4",
      ".reelbinder-9a7533fd24e3d360",
      ".reelbinder-fedcba9876543210.mov",
  };
  std::vector<std::string> kept = {
      ".reelbinder-0123456789ABCDEF.mp4",  // not hex as the program writes it
      ".reelbinder-0123.mp4",              // too few digits
      ".reelbinder-0123456789abcdef0.mp4", // too many
      ".reelbinder-0123456789abcdef.mp4.part",
      ".reelbinder-0123456789abcdef.",
      "reelbinder-0123456789abcdef.mp4",
      "my video.mp4",
  };
  for (const std::string& name : stale) WriteFile(out_dir_ / name, "half");
  for (const std::string& name : kept) WriteFile(out_dir_ / name, "keep");
  fs::create_directories(out_dir_ / ".reelbinder-aaaaaaaaaaaaaaaa");
  WriteFile(temp_.path() / "target.mp4", "elsewhere");
  fs::create_symlink(temp_.path() / "target.mp4", out_dir_ / ".reelbinder-bbbbbbbbbbbbbbbb.mp4");
  kept.push_back(".reelbinder-aaaaaaaaaaaaaaaa");
  kept.push_back(".reelbinder-bbbbbbbbbbbbbbbb.mp4");

  // A refused output path touches nothing.
  EXPECT_TRUE(Render(Job(out_dir_ / "out.txt", {1000})).starts_with("failed to write output: "));
  EXPECT_EQ(OutFolder().size(), stale.size() + kept.size());

  EXPECT_TRUE(Render(Job(out_dir_ / "out.mp4", {1000})).starts_with(kCheckRefusal));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(OutFolder(), kept);
  EXPECT_TRUE(fs::exists(temp_.path() / "target.mp4"));
}

// The filter graph files of a render that was killed are removed by the
// next one; a running program's are not.
TEST_F(RenderStartTest, GraphFilesOfDeadProgramsAreRemoved) {
  const fs::path scratch = tmp_ / "reelbinder" / "tmp";
  fs::create_directories(scratch);
  // A process id no process has: above the kernel's highest.
  const std::string dead = "4194304";
  const std::string alive = std::to_string(::getpid());
  for (const std::string& name : std::vector<std::string>{"graph_" + dead + "_0.txt", "graph_" + dead + "_17.txt",
                                  "graph_probe_" + dead + ".txt", "graph_" + alive + "_3.txt",
                                  "graph_probe_" + alive + ".txt", "graph_notes.txt"}) {
    WriteFile(scratch / name, "null");
  }
  EXPECT_TRUE(Render(Job(out_dir_ / "out.mp4", {1000})).starts_with(kCheckRefusal));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(scratch)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"graph_" + alive + "_3.txt", "graph_notes.txt",
                                            "graph_probe_" + alive + ".txt"}));
}

}  // namespace
}  // namespace rb
