#include "narration/music.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

class RecordingScope : public AssetScope {
 public:
  Result<void> AllowDirectory(const fs::path&, Depth) override { return Ok(); }
  Result<void> AllowFile(const fs::path& file) override {
    if (fail) return Fail("scope is closed");
    files.push_back(file);
    return Ok();
  }
  bool fail = false;
  std::vector<fs::path> files;
};

std::vector<std::string> Ids(const Json& rows) {
  std::vector<std::string> ids;
  for (const Json& row : rows) ids.push_back(row["id"].get<std::string>());
  return ids;
}

TEST(ListMusic, InstalledTracksInTableOrder) {
  testing::TempDir res;
  const fs::path music = res.path() / "resources" / "music";
  EXPECT_EQ(ListMusic(res.path()), Json::array());  // no music folder
  for (const char* file : {"horror.mp3", "calm_ambient.mp3", "driving_ambition.mp3",
                           "silent_descent.mp3", "relaxation.mp3"}) {
    testing::WriteFile(music / file, "x");
  }
  const Json all = ListMusic(res.path());
  EXPECT_EQ(Ids(all), (std::vector<std::string>{"calm", "relaxation", "motivational", "suspense",
                                                "horror"}));
  EXPECT_EQ(WriteJsonCompact(all[0]), R"({"id":"calm","title":"Calm Ambient","path":")" +
                                          (music / "calm_ambient.mp3").string() + "\"}");
  fs::remove(music / "relaxation.mp3");
  fs::remove(music / "horror.mp3");
  EXPECT_EQ(Ids(ListMusic(res.path())),
            (std::vector<std::string>{"calm", "motivational", "suspense"}));
  EXPECT_EQ(ListMusic(fs::path()), Json::array());
}

TEST(AllowMusicFile, AcceptsMusicFilesOnly) {
  testing::TempDir dir;
  testing::WriteFile(dir / "song.MP3", "x");
  testing::WriteFile(dir / "b.Flac", "x");
  testing::WriteFile(dir / "clip.mp4", "x");
  testing::WriteFile(dir / "noext", "x");
  fs::create_directories(dir / "folder.mp3");
  testing::WriteFile(dir / "secret.txt", "x");
  fs::create_symlink(dir / "secret.txt", dir / "disguised.mp3");
  // The verbatim prefix is dropped before anything else: the file tested, the
  // file granted and the path in the refusal are all without it.
  const std::string verbatim = "\\\\?\\";
  struct Row {
    std::string path;
    bool accepted;
    std::string reported = {};  // the path in the refusal when not `path`
  } rows[] = {
      {(dir / "song.MP3").string(), true},
      {(dir / "b.Flac").string(), true},
      {verbatim + (dir / "song.MP3").string(), true},
      {(dir / "clip.mp4").string(), false},
      {(dir / "noext").string(), false},
      {(dir / "folder.mp3").string(), false},
      {(dir / "missing.wav").string(), false},
      {(dir / "disguised.mp3").string(), false},
      {verbatim + (dir / "clip.mp4").string(), false, (dir / "clip.mp4").string()},
      {"x" + verbatim + (dir / "song.MP3").string(), false},
  };
  const fs::path song = fs::canonical(dir / "song.MP3");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    RecordingScope scope;
    auto answer = AllowMusicFile(row.path, &scope);
    if (row.accepted) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(*answer, Json());
      ASSERT_EQ(scope.files.size(), 1u);
      if (row.path.starts_with(verbatim)) {
        EXPECT_EQ(scope.files[0], song);
      }
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message,
                "not a music file: " + (row.reported.empty() ? row.path : row.reported));
      EXPECT_TRUE(scope.files.empty());
    }
  }
  RecordingScope closed;
  closed.fail = true;
  EXPECT_EQ(AllowMusicFile((dir / "song.MP3").string(), &closed).error().message,
            "could not open the music for reading: scope is closed");
}

TEST(SfxLibraryDir, AnswersFolderWithCredits) {
  testing::TempDir res;
  testing::WriteFile(res / "resources/sfx/whoosh.wav", "x");
  // Without CREDITS.txt the folder does not count; other candidates (the
  // executable's folder, the working folder) may still hold a library.
  testing::WriteFile(res / "resources/sfx/CREDITS.txt", "made here");
  auto dir = SfxLibraryDir(res.path());
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (res.path() / "resources" / "sfx").string());
}

// Every place the library is looked for is empty: no resource folder, a
// working folder without one, and the test program's own folder (checked, as
// a build may one day lay a library there).
TEST(SfxLibraryDir, MissingLibrarySentence) {
  testing::TempDir work;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && fs::exists(exe.parent_path() / "resources" / "sfx" / "CREDITS.txt")) {
    GTEST_SKIP() << "a library lies beside the test program";
  }
  const fs::path before = fs::current_path();
  fs::current_path(work.path());
  auto dir = SfxLibraryDir(fs::path());
  fs::current_path(before);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "the sound-effect library is missing from this install");
}

}  // namespace
}  // namespace rb

#include "core/process.h"

namespace rb {
namespace {

// The build lays the installed tracks beside the program, as an install does.
TEST(InstalledMusic, FiveTracksThatProbeAsAudio) {
  const Json tracks = ListMusic(RB_RUNTIME_DIR);
  ASSERT_EQ(tracks.size(), 5u);
  for (const Json& track : tracks) {
    SCOPED_TRACE(track["path"].get<std::string>());
    ProcessOptions probe;
    probe.program = "/usr/bin/ffprobe";
    probe.args = {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_type",
                  "-of", "csv=p=0", track["path"].get<std::string>()};
    auto outcome = RunProcess(probe);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->success());
    EXPECT_EQ(outcome->stdout_text, "audio\n");
  }
  auto sfx = SfxLibraryDir(RB_RUNTIME_DIR);
  ASSERT_TRUE(sfx);
  EXPECT_TRUE(fs::exists(fs::path(sfx->get<std::string>()) / "CREDITS.txt"));
}

}  // namespace
}  // namespace rb
