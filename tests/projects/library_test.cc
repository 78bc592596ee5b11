/*
 * Checks where the project library lives and what happens when the user picks another folder for
 * it. Each test starts with the library at its default place under a temporary folder, fills it by
 * hand or through ProjectSave, calls LibrarySetRoot and then inspects the answer, the disk, the
 * stored setting and the folders granted to the scope. Refused changes are followed by checks that
 * the projects and the library root stayed where they were. The library root is shared state
 * behind a guard in Folders, so SetOverride takes that guard before changing it.
 */
#include "projects/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "core/cache_shelf.h"
#include "core/settings.h"
#include "projects/project_store.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

// Keeps a list of directory grants for the tests to inspect. File grants succeed without being
// recorded, so a test cannot count them here.
class RecordingScope : public AssetScope {
 public:
  Result<void> AllowDirectory(const fs::path& dir, Depth depth) override {
    grants.emplace_back(dir, depth);
    return Ok();
  }
  Result<void> AllowFile(const fs::path&) override { return Ok(); }
  std::vector<std::pair<fs::path, Depth>> grants;
};

// Each test gets folders of its own whose data root is a fresh folder (no
// data root recorded: the system temp folder stands for it), with no library
// override.
class LibraryTest : public ::testing::Test {
 protected:
  // Changes the root in memory without touching the settings file, unlike a successful
  // LibrarySetRoot to a new folder, after which setting() returns the chosen path.
  void SetOverride(std::optional<fs::path> root) {
    auto guard = folders_.lock_library_root();
    ASSERT_TRUE(guard.has_value());
    **guard = std::move(root);
  }
  std::optional<std::string> setting() { return folders_.read_setting_string("libraryRoot"); }

  // Declaration order matters from here on: owned_ needs temp_, folders_ refers into owned_, and
  // app_ shares owned_, so the tests and the app context see the same library root.
  testing::TempDir temp_;
  std::shared_ptr<Folders> owned_ = std::make_shared<Folders>(temp_.path());
  Folders& folders_ = *owned_;
  AppContext app_ = [this] {
    AppContext app;
    app.folders = owned_;
    app.caches = std::make_shared<CacheShelf>();
    return app;
  }();
  RecordingScope scope_;
};

TEST_F(LibraryTest, InfoCountsVisibleFoldersOnly) {
  const fs::path lib = default_library_root(folders_);
  fs::create_directories(lib / "a");
  fs::create_directories(lib / ".thumbs");
  fs::create_directories(lib / "no-docs");
  testing::WriteFile(lib / "loose.txt", "x");
  fs::create_directory_symlink(lib / "a", lib / "link");
  auto info = build_library_info(folders_).ToJson();
  EXPECT_EQ(info["root"], lib.string());
  EXPECT_EQ(info["defaultRoot"], lib.string());
  EXPECT_EQ(info["isCustom"], false);
  // The three are "a", "no-docs" and "link": a link to a folder counts as a folder, and a folder
  // without documents counts too. The hidden ".thumbs" and the loose file do not.
  EXPECT_EQ(info["projectCount"], 3);
  // Position 0 means the root is the first key written, so the order of the keys is part of the
  // answer.
  EXPECT_EQ(WriteJsonCompact(info).find("{\"root\":"), 0u);
}

// A missing path and a blank one both mean the default folder. As that is already in use, the move
// flag has no effect: no library folder and no settings file appear, yet each call still grants
// access.
TEST_F(LibraryTest, NoPathWhileDefaultOnlyGrants) {
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    auto answer = LibrarySetRoot(folders_, path, true, &scope_);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["isCustom"], false);
  }
  EXPECT_FALSE(fs::exists(default_library_root(folders_)));
  EXPECT_FALSE(fs::exists(folders_.settings_path()));
  ASSERT_EQ(scope_.grants.size(), 2u);
  EXPECT_EQ(scope_.grants[0].second, AssetScope::Depth::kRecursive);
}

TEST_F(LibraryTest, ChoosingCurrentFolderWithTrailingSlashOnlyGrants) {
  const fs::path chosen = temp_.path() / "chosen";
  SetOverride(chosen);
  // The text ends in "//./" but names the folder already in use, so the call counts as no change.
  // The chosen folder would exist if it had been set up as a new target.
  auto answer = LibrarySetRoot(folders_, chosen.string() + "//./", false, &scope_);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_FALSE(fs::exists(chosen));
  EXPECT_EQ(scope_.grants.size(), 1u);
}

// Goes to a chosen folder and back again, with one project that can move, one that clashes, a
// loose file and a hidden cache folder.
TEST_F(LibraryTest, MoveToNewFolderAndBack) {
  ASSERT_TRUE(ProjectSave(app_, "one", Json::object(), Json::object()));
  ASSERT_TRUE(ProjectSave(app_, "two", Json::object(), Json::object()));
  testing::WriteFile(default_library_root(folders_) / "loose.txt", "stays");
  fs::create_directories(default_library_root(folders_) / ".thumbs" / "frames");
  const fs::path chosen = temp_.path() / "new lib";
  fs::create_directories(chosen / "two");  // a clash: "two" stays behind

  // The blanks around the path are trimmed; the root in the answer and the stored setting are the
  // bare path.
  auto answer = LibrarySetRoot(folders_, "  " + chosen.string() + " ", true, &scope_);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["isCustom"], true);
  EXPECT_EQ((*answer)["root"], chosen.string());
  EXPECT_TRUE(fs::exists(chosen / "one" / "project.json"));
  EXPECT_TRUE(fs::is_directory(chosen / ".thumbs" / "frames"));
  // "two" is neither merged nor overwritten: the target already had a folder of that name, so the
  // saved project stays in the old library. The loose file stays because it is not a folder.
  EXPECT_TRUE(fs::exists(default_library_root(folders_) / "two" / "project.json"));
  EXPECT_TRUE(fs::exists(default_library_root(folders_) / "loose.txt"));
  // The file that tests whether the target can be written to must not be left in the user's
  // folder.
  EXPECT_FALSE(fs::exists(chosen / ".reelbinder-write-test"));
  EXPECT_EQ(setting(), chosen.string());
  EXPECT_EQ(folders_.projects_dir(), chosen);
  EXPECT_EQ(scope_.grants.back().first, chosen);

  // No path means back to the default, and the move flag brings "one" home again.
  auto back = LibrarySetRoot(folders_, std::nullopt, true, &scope_);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ((*back)["isCustom"], false);
  EXPECT_TRUE(fs::exists(default_library_root(folders_) / "one" / "project.json"));
  EXPECT_EQ(setting(), std::nullopt);  // stored as the empty text
  EXPECT_NE(testing::ReadFile(folders_.settings_path()).find("\"libraryRoot\": \"\""), std::string::npos);
}

TEST_F(LibraryTest, WithoutMoveProjectsStay) {
  ASSERT_TRUE(ProjectSave(app_, "one", Json::object(), Json::object()));
  const fs::path chosen = temp_.path() / "empty lib";
  auto answer = LibrarySetRoot(folders_, chosen.string(), false, &scope_);
  ASSERT_TRUE(answer) << answer.error().message;
  // The count describes the new folder, which is empty because the move flag is false; "one" stays
  // in the old library, untouched.
  EXPECT_EQ((*answer)["projectCount"], 0);
  EXPECT_TRUE(fs::exists(default_library_root(folders_) / "one"));
}

// Covers a target directly below the library and one inside an existing project; moving into
// either would put a folder inside itself. The refusal must come before the target is created,
// since it does not exist afterwards.
TEST_F(LibraryTest, MoveIntoItsOwnSubfolderIsRefusedWithNothingMoved) {
  ASSERT_TRUE(ProjectSave(app_, "one", Json::object(), Json::object()));
  for (const fs::path& inside :
       {default_library_root(folders_) / "nested", default_library_root(folders_) / "one" / "deeper"}) {
    SCOPED_TRACE(inside.string());
    auto answer = LibrarySetRoot(folders_, inside.string(), true, &scope_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
              "cannot move the library into a folder inside it: " + inside.string());
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_TRUE(fs::exists(default_library_root(folders_) / "one" / "project.json"));
    EXPECT_EQ(folders_.projects_dir(), default_library_root(folders_));
  }
}

TEST_F(LibraryTest, ReadOnlyTargetIsRefused) {
  // Root writes into any folder with mode 0555; sysfs refuses new files even to root.
  fs::path chosen = temp_.path() / "ro";
  if (geteuid() == 0) {
    chosen = "/sys/kernel";
  } else {
    fs::create_directories(chosen);
    chmod(chosen.c_str(), 0555);
  }
  ASSERT_TRUE(ProjectSave(app_, "one", Json::object(), Json::object()));
  auto answer = LibrarySetRoot(folders_, chosen.string(), true, &scope_);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("that folder is not writable: "))
      << answer.error().message;
  // After the refusal the root, the project and the settings are all as before, so the write test
  // has to come ahead of the move and of saving the choice.
  EXPECT_EQ(folders_.projects_dir(), default_library_root(folders_));
  EXPECT_TRUE(fs::exists(default_library_root(folders_) / "one" / "project.json"));
  EXPECT_FALSE(fs::exists(folders_.settings_path()));
}

// A target that exists as a plain file gets a different sentence from the one for a folder that
// cannot be written to.
TEST_F(LibraryTest, TargetThatIsAFileCannotBeUsed) {
  testing::WriteFile(temp_.path() / "file", "x");
  auto answer = LibrarySetRoot(folders_, (temp_.path() / "file").string(), false, &scope_);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("cannot use that folder: "))
      << answer.error().message;
}

// A rename cannot cross file systems, and /dev/shm is normally one of its own in memory, so this
// move has to copy the project and then delete the original.
TEST_F(LibraryTest, MoveAcrossFileSystemsCopiesAndRemoves) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  ASSERT_TRUE(ProjectSave(app_, "one", *ParseJson(R"({"k":1})"), Json::object()));
  testing::WriteFile(default_library_root(folders_) / "one" / "visuals" / "a.png", "png");
  // An unusual mode: a newly created file would commonly get 0644, so finding 0640 at the target
  // shows that the mode was copied.
  chmod((default_library_root(folders_) / "one" / "visuals" / "a.png").c_str(), 0640);
  // A link inside a project is copied as a link, never followed out.
  fs::create_symlink("/etc", default_library_root(folders_) / "one" / "escape");
  // A writable array, because mkdtemp replaces the six X characters in place with the name it
  // chose.
  char templ[] = "/dev/shm/rblib-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const fs::path target = fs::path(templ) / "lib";

  auto answer = LibrarySetRoot(folders_, target.string(), true, &scope_);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(testing::ReadFile(target / "one" / "visuals" / "a.png"), "png");
  EXPECT_EQ(fs::status(target / "one" / "visuals" / "a.png").permissions() & fs::perms::all,
            fs::perms(0640));
  EXPECT_TRUE(fs::is_symlink(target / "one" / "escape"));
  EXPECT_EQ(fs::read_symlink(target / "one" / "escape"), "/etc");
  EXPECT_FALSE(fs::exists(default_library_root(folders_) / "one"));
  // The load goes through the new root, as the old project folder is gone by now.
  EXPECT_EQ(*ProjectLoad(folders_, "one"), *ParseJson(R"({"k":1})"));
  // This folder lies outside temp_, so the test removes it itself.
  fs::remove_all(templ);
}

// The comparison works on the text of the paths: doubled slashes, a trailing slash and "." are
// ignored, while letter case counts and ".." is not resolved, so "/x/../x/y" differs from "/x/y".
TEST(SameFolder, ComparesComponents) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"/x/y", "/x/y/", true},  {"/x//y", "/x/y", true}, {"/x/./y", "/x/y", true},
      {"/x/Y", "/x/y", false},  {"/x/../x/y", "/x/y", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    EXPECT_EQ(SameFolder(row.a, row.b), row.same);
  }
}

}  // namespace
}  // namespace rb
