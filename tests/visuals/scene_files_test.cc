/*
 * Checks how a scene's visual files are named, pruned and landed on disk. The early tests call the
 * stem matcher and prune_scene_visuals on a folder filled by hand; the later ones go through
 * LandFileExclusive and LandSceneFile, where a name is built from the scene's stem and the
 * program's virtual clock, and a landing that succeeds removes the scene's earlier files. Folder
 * listings are compared whole, so a test fails both when a file wrongly stays and when one wrongly
 * goes.
 */
#include "visuals/scene_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/text.h"
#include "visuals_fixture.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// A file belongs when its stem equals the scene's stem, or goes on with one underscore and then
// nothing but digits, possibly none. So "s3_" and "s3_9" match s3, while "s3_12ab" and "s3__1" do
// not. Case counts, and the same rule holds for an empty scene stem, which owns "_5" but not
// "a_5".
TEST(FileStemBelongsToScene, Table) {
  struct Row {
    const char* file_stem;
    const char* stem;
    bool belongs;
  } rows[] = {
      {"s3", "s3", true},          {"s3_", "s3", true},          {"s3_9", "s3", true},
      {"s3_1700000000000", "s3", true}, {"s3_b_100", "s3", false}, {"s3_12ab", "s3", false},
      {"s3__1", "s3", false},      {"S3_1", "s3", false},        {"s30_1", "s3", false},
      {"s", "s3", false},          {"", "", true},               {"_", "", true},
      {"_5", "", true},            {"a_5", "", false},           {"__5", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file_stem) + " / " + row.stem);
    EXPECT_EQ(FileStemBelongsToScene(row.file_stem, row.stem), row.belongs);
  }
}

// Nothing but the write in Make brings folder_ into being, so tests call Make before they add
// links or directories there.
class PruneTest : public ::testing::Test {
 protected:
  fs::path Make(const std::string& name) {
    WriteFile(folder_ / name, name);
    return folder_ / name;
  }
  // Must be declared before folder_, whose initialiser reads its path.
  testing::TempDir temp_;
  fs::path folder_ = temp_.path() / "visuals";
};

TEST_F(PruneTest, OneSceneLosesItsOtherFilesAndNoOtherSceneLosesAny) {
  for (const char* name : {"s3_b_100.png", "s3_12ab.png", "s3__1.png", "S3_1.png", "s30_1.png",
                           "s3.jpg", "s3_.png", "s3_9.wav", "s3_300.png", ".s3_1.png",
                           "s3_5.part", "s3_6.png.part"}) {
    Make(name);
  }
  WriteFile(temp_.path() / "outside.png", "target");
  // A link to a real file is pruned like a file, but only the link goes: the target is read again
  // at the end.
  fs::create_symlink(temp_.path() / "outside.png", folder_ / "s3_7.png");
  // A link whose target does not exist stays, as does the directory s3_1, although both names
  // match the scene.
  fs::create_symlink(temp_.path() / "gone.png", folder_ / "s3_8.png");
  fs::create_directory(folder_ / "s3_1");
  // A download still running holds its partial file; a killed one's is free.
  Make("s3_4.part");
  // The descriptor has to stay open across the prune, since it is what marks s3_4.part as in use;
  // s3_5.part has no holder and goes.
  const Result<int> held = OpenHeldPartial(folder_ / "s3_4.part", 0);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  prune_scene_visuals(folder_, "s3", folder_ / "s3_300.png", {});
  ::close(*held);
  // The names sort by byte, so digits come before the underscore and "s30_1.png" precedes "s3_1".
  // "s3_6.png.part" survives because its stem is "s3_6.png", which is not digits after the
  // underscore.
  EXPECT_EQ(testing::FolderNames(folder_),
            (std::vector<std::string>{".s3_1.png", "S3_1.png", "s30_1.png", "s3_1", "s3_12ab.png",
                                      "s3_300.png", "s3_4.part", "s3_6.png.part", "s3_8.png",
                                      "s3__1.png", "s3_b_100.png"}));
  EXPECT_EQ(ReadFile(temp_.path() / "outside.png"), "target");
}

TEST_F(PruneTest, SceneWithDashKeepsTheFilesOfItsNeighbours) {
  for (const char* name : {"scene-3_100.png", "scene-3_200.mp4", "scene-3.jpg", "scene-3_.png",
                           "scene-3__old.png", "scene-30_100.png", "Scene-3_100.png",
                           "scene-3_300.png"}) {
    Make(name);
  }
  fs::create_directory(folder_ / "scene-3_1");
  prune_scene_visuals(folder_, "scene-3", folder_ / "scene-3_300.png", {});
  EXPECT_EQ(testing::FolderNames(folder_),
            (std::vector<std::string>{"Scene-3_100.png", "scene-30_100.png", "scene-3_1",
                                      "scene-3_300.png", "scene-3__old.png"}));
}

// A keep entry is matched as text after backslashes count as slashes; it is not resolved to a
// file. A doubled slash or a relative path therefore protects nothing, even where it would lead to
// the same file.
TEST_F(PruneTest, KeepEntriesProtectOnlyWhenSpeltAsThePath) {
  struct Row {
    const char* name;
    std::string keep;
    bool kept;
  };
  const std::string base = PathText(folder_);
  std::string backslashed = base + "\\s_2.png";
  const Row rows[] = {
      {"exact", base + "/s_2.png", true},
      {"backslash", backslashed, true},
      {"doubled slash", base + "//s_2.png", false},
      {"relative", "visuals/s_2.png", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made afresh for each row, because a row that expects no protection has deleted it.
    Make("s_2.png");
    Make("s_3.png");
    prune_scene_visuals(folder_, "s", folder_ / "s_3.png", {row.keep});
    EXPECT_EQ(fs::exists(folder_ / "s_2.png"), row.kept);
  }
}

TEST_F(PruneTest, MissingFolderDeletesNothingAndDoesNotFail) {
  const fs::path missing = temp_.path() / "none";
  Make("s_2.png");
  // Pruning must not create the folder it was asked to look in, and must not fall back on the
  // neighbouring one, which holds a file of the same scene.
  prune_scene_visuals(missing, "s", missing / "s_1.png", {});
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(testing::FolderNames(temp_.path()), std::vector<std::string>{"visuals"});
  EXPECT_EQ(testing::FolderNames(folder_), std::vector<std::string>{"s_2.png"});
}

// Unset fields are left out rather than written as null, and text beyond ASCII stays as it is
// instead of becoming an escape.
TEST(MediaItemJson, OptionalKeysOnlyWhenSet) {
  MediaItem item{"image", "runware", "/p/v/s_1.png", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(media_item_to_json(item),
            R"({"kind":"image","source":"runware","path":"/p/v/s_1.png"})");
  item.attribution = "A";
  item.license = "CC0";
  item.source_url = "https://x/é";
  EXPECT_EQ(media_item_to_json(item),
            R"({"kind":"image","source":"runware","path":"/p/v/s_1.png","attribution":"A",)"
            R"("license":"CC0","sourceUrl":"https://x/é"})");
}

class LandTest : public testing::VisualsTest {};

TEST_F(LandTest, FixedClockGivesTheNextMillisecondWhenTheNameIsTaken) {
  // The clock stands still at 5 ms for both landings, so the second finds s3_5.png taken and must
  // step on to 6 by itself, without overwriting the first.
  program_.clock().Set(std::chrono::system_clock::time_point(std::chrono::milliseconds(5)));
  Clock& clock = program_.clock();
  auto first = LandFileExclusive(clock, temp_.path(), "s3", "png", LandBytes{"one"});
  auto second = LandFileExclusive(clock, temp_.path(), "s3", "png", LandBytes{"two"});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, temp_.path() / "s3_5.png");
  EXPECT_EQ(*second, temp_.path() / "s3_6.png");
  EXPECT_EQ(ReadFile(*first), "one");
  EXPECT_EQ(ReadFile(*second), "two");
}

TEST_F(LandTest, SceneFileReplacesTheSceneAndMovesAHiddenFileIn) {
  auto first = LandSceneFile(program_.app(), "p", "s 1", "PNG", LandBytes{"a"}, {}, "failed: ");
  ASSERT_TRUE(first) << first.error().message;
  // The space in the scene id becomes an underscore, while the extension keeps its case.
  EXPECT_EQ(*first, Project("p") / "visuals" / ("s_1_" + Ms() + ".PNG"));
  const fs::path hidden = Project("p") / "visuals" / ".download.tmp";
  WriteFile(hidden, "b");
  auto second = LandSceneFile(program_.app(), "p", "s 1", "mp4", LandHidden{hidden}, {}, "failed: ");
  ASSERT_TRUE(second) << second.error().message;
  // One name left shows two things: the earlier PNG was pruned although its extension differs, and
  // the hidden file was moved, not copied.
  EXPECT_EQ(Names(Project("p") / "visuals"), std::vector<std::string>{"s_1_" + Ms() + ".mp4"});
  EXPECT_EQ(ReadFile(*second), "b");
}

TEST_F(LandTest, FailureLeavesTheFolderAsItWas) {
  ASSERT_TRUE(LandSceneFile(program_.app(), "p", "s", "png", LandBytes{"a"}, {}, "x: "));
  const auto before = Names(Project("p") / "visuals");
  // The source to move does not exist, so landing fails. The old file must still be there, which
  // holds only if pruning waits until the new file is in place.
  auto failed = LandSceneFile(program_.app(), "p", "s", "png",
                              LandHidden{Project("p") / "visuals" / ".missing"}, {}, "x: ");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "x: No such file or directory (os error 2)");
  EXPECT_EQ(Names(Project("p") / "visuals"), before);
  // A missing project id is refused with its own message, without the caller's prefix.
  EXPECT_EQ(LandSceneFile(program_.app(), "", "s", "png", LandBytes{"a"}, {}, "x: ").error().message,
            "missing project id");
}

TEST_F(LandTest, ConcurrentProducersOfOneSceneLeaveExactlyTheLastFile) {
  // Time moves on by a millisecond before each landing, so the names move on
  // as they would in use.
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::mutex mu;
  std::set<std::string> answers;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is taken by value because the loop changes it; the rest is shared by
    // reference and outlives the threads, which are joined before the test reads the results.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string bytes = "t" + std::to_string(t) + "-" + std::to_string(i);
        program_.clock().Advance(std::chrono::milliseconds(1));
        auto landed = LandSceneFile(program_.app(), "p", "s3", "png", LandBytes{bytes}, {}, "x: ");
        ASSERT_TRUE(landed) << landed.error().message;
        // Guards only the set of answers. Landing happens outside the lock, so that landings of
        // different threads can really overlap.
        std::lock_guard lock(mu);
        answers.insert(PathText(*landed));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto names = Names(Project("p") / "visuals");
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  const fs::path left = Project("p") / "visuals" / names[0];
  EXPECT_TRUE(answers.contains(PathText(left)));
  // The last landing of all is some thread's last one.
  const std::string content = ReadFile(left);
  // Each thread lands in order, so whichever landing came last of the 800 must be its thread's
  // number 99, for example "t3-99". Any other ending means that an older landing pruned a newer
  // one.
  EXPECT_TRUE(content.ends_with("-" + std::to_string(kEach - 1))) << content;
}

}  // namespace
}  // namespace rb
