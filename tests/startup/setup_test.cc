/*
 * Runs `setup_hook` against real folders and checks which library folder it picks, what it stores
 * in the settings, which grants it asks for and how it fails. Each row first empties the shared
 * folders, then arranges files, then runs the setup, because the setup decides from what it finds
 * on disk. Results are read back from two places: `folders_` holds the chosen library and the
 * settings, and `RecordingScope` holds the grants in the order they were made.
 */
#include "startup/setup.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "core/app_identity.h"
#include "support/temp_dir.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using ::rb::testing::ReadFile;
using ::rb::testing::TempDir;
using ::rb::testing::WriteFile;

// One accepted grant. The defaulted comparison covers path and depth, so whole lists of grants can
// be compared at once.
struct GrantRecord {
  fs::path path;
  AssetScope::Depth depth;
  bool operator==(const GrantRecord&) const = default;
};

class RecordingScope : public AssetScope {
 public:
  // Chooses the failing step by depth alone. That is enough because the library is granted
  // recursively and the optional folders one level deep.
  std::function<bool(AssetScope::Depth)> refuse = [](AssetScope::Depth) { return false; };
  std::vector<GrantRecord> grants;
  Result<void> AllowDirectory(const fs::path& dir, Depth depth) override {
    // A refused grant is not recorded, so `grants` holds accepted ones only.
    if (refuse(depth)) return Fail("scope refused");
    grants.push_back({dir, depth});
    return Ok();
  }
  Result<void> AllowFile(const fs::path& file) override {
    // File grants share the list, so an unexpected one would break an exact comparison. They do
    // not consult `refuse`.
    grants.push_back({file, Depth::kOneLevel});
    return Ok();
  }
};

// Every row shares one data folder, starting from an emptied copy of it, and
// runs the setup on fresh folders.
class SetupTest : public ::testing::Test {
 public:
  // Made on first use and kept until the process ends, so what one test leaves on disk is there
  // for the next until `Reset` clears it.
  static TempDir& Base() {
    static TempDir base;
    return base;
  }
  fs::path share() const { return Base().path() / "share"; }
  fs::path data() const { return share() / std::string(kAppIdentifier); }
  fs::path legacy() const { return share() / std::string(kLegacyAppIdentifier); }
  fs::path resources() const { return Base().path() / "res"; }
  fs::path elsewhere() const { return Base().path() / "elsewhere"; }

  // Must run before each setup. It leaves `data()` and `legacy()` missing, so a row that needs
  // either has to create it, and the fresh-start row sees neither.
  void Reset() {
    for (const fs::path& dir : {share(), resources(), elsewhere()}) fs::remove_all(dir);
    fs::create_directories(share());
    fs::create_directories(resources());
    fs::create_directories(elsewhere());
    // Folder lookups also try the working folder: keep it empty.
    fs::create_directories(Base().path() / "cwd");
    ASSERT_EQ(chdir((Base().path() / "cwd").c_str()), 0);
    // A new object for each row, so no library folder or setting held in memory carries over from
    // the row before.
    folders_ = std::make_shared<Folders>(Base().path() / "tmp");
  }

  Result<void> RunSetup(RecordingScope& scope) {
    SetupEnv env;
    env.app_data_dir = [this]() -> Result<fs::path> { return data(); };
    env.resource_dir = resources();
    // The setup gets plain pointers to the scope and the folders, and both outlive the call.
    env.scope = &scope;
    env.folders = folders_.get();
    return setup_hook(env);
  }

  // Null until the first `Reset`.
  std::shared_ptr<Folders> folders_;
};

// Pins the order of choice. An own settings file, even an unreadable one, rules out the legacy
// folder. Without one, a legacy "libraryRoot" string is adopted if its folder exists, and nothing
// is adopted if it does not. With no such string, the legacy "projects" folder is adopted if
// present. Otherwise the library is "projects" in the data folder. An adopted path is also written
// to the new settings.
TEST_F(SetupTest, LibraryRootFromLegacyAndStoredSettings) {
  struct Row {
    std::string name;
    // The rows are functions of the fixture, so their files are made only when called, after
    // `Reset`.
    std::function<void(SetupTest&)> arrange;
    // The library folder expected in use, and the stored "libraryRoot" (none: no settings file).
    std::function<fs::path(SetupTest&)> library;
    std::function<std::optional<std::string>(SetupTest&)> stored;
  };
  const Row rows[] = {
      {"fresh start: library in the data root", [](SetupTest&) {},
       [](SetupTest& t) { return t.data() / "projects"; }, [](SetupTest&) { return std::nullopt; }},
      {"legacy libraryRoot with blanks around it is adopted trimmed",
       [](SetupTest& t) {
         fs::create_directories(t.elsewhere() / "old library");
         // The doubled backslash puts a JSON `\t` escape in the file, so the parsed value ends in
         // a space and a real tab. Both are trimmed, and the trimmed path is what gets stored.
         WriteFile(t.legacy() / "settings.json",
                   "{\"libraryRoot\": \"  " + (t.elsewhere() / "old library").string() + " \\t\"}");
       },
       [](SetupTest& t) { return t.elsewhere() / "old library"; },
       [](SetupTest& t) { return (t.elsewhere() / "old library").string(); }},
      {"existing empty settings.json prevents adoption",
       [](SetupTest& t) {
         WriteFile(t.data() / "settings.json", "");
         // This folder would be adopted if the settings file were absent, so the row shows that
         // mere existence of the file decides.
         fs::create_directories(t.legacy() / "projects");
       },
       [](SetupTest& t) { return t.data() / "projects"; }, [](SetupTest&) { return std::nullopt; }},
      {"existing corrupt settings.json prevents adoption",
       [](SetupTest& t) {
         WriteFile(t.data() / "settings.json", "{not json");
         fs::create_directories(t.legacy() / "projects");
       },
       [](SetupTest& t) { return t.data() / "projects"; }, [](SetupTest&) { return std::nullopt; }},
      {"legacy libraryRoot naming a missing folder adopts nothing, even with projects",
       [](SetupTest& t) {
         // The projects folder is there to show that a string naming a missing folder ends the
         // search. The number 7 in a later row does not, and falls back to this folder.
         fs::create_directories(t.legacy() / "projects");
         WriteFile(t.legacy() / "settings.json",
                   "{\"libraryRoot\": \"" + (t.elsewhere() / "gone").string() + "\"}");
       },
       [](SetupTest& t) { return t.data() / "projects"; }, [](SetupTest&) { return std::nullopt; }},
      {"legacy folder with only projects adopts its projects folder",
       [](SetupTest& t) { fs::create_directories(t.legacy() / "projects"); },
       [](SetupTest& t) { return t.legacy() / "projects"; },
       [](SetupTest& t) { return (t.legacy() / "projects").string(); }},
      {"legacy libraryRoot that is not a string falls back to projects",
       [](SetupTest& t) {
         fs::create_directories(t.legacy() / "projects");
         WriteFile(t.legacy() / "settings.json", "{\"libraryRoot\": 7}");
       },
       [](SetupTest& t) { return t.legacy() / "projects"; },
       [](SetupTest& t) { return (t.legacy() / "projects").string(); }},
      {"legacy folder without projects or settings adopts nothing",
       [](SetupTest& t) { fs::create_directories(t.legacy()); },
       [](SetupTest& t) { return t.data() / "projects"; }, [](SetupTest&) { return std::nullopt; }},
      {"stored libraryRoot naming a missing folder is created",
       [](SetupTest& t) {
         // Unlike a legacy path, a path in the own settings is created when missing. Two levels
         // are absent here, so the parent has to be made as well.
         WriteFile(t.data() / "settings.json",
                   "{\"libraryRoot\": \"" + (t.elsewhere() / "new" / "lib").string() + "\"}");
       },
       [](SetupTest& t) { return t.elsewhere() / "new" / "lib"; },
       [](SetupTest& t) { return (t.elsewhere() / "new" / "lib").string(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    row.arrange(*this);
    RecordingScope scope;
    ASSERT_TRUE(RunSetup(scope).has_value());
    const fs::path library = row.library(*this);
    EXPECT_EQ(folders_->projects_dir(), library);
    EXPECT_TRUE(fs::is_directory(library));
    EXPECT_EQ(folders_->read_setting_string("libraryRoot"), row.stored(*this));
    // Stops the test here when there are no grants, since `front()` on an empty vector is
    // undefined.
    ASSERT_FALSE(scope.grants.empty());
    EXPECT_EQ(scope.grants.front(), (GrantRecord{library, AssetScope::Depth::kRecursive}));
  }
}

// The legacy projects folder is there to tempt the setup: adopting it would mean storing a
// "libraryRoot" and so overwriting the unreadable text.
TEST_F(SetupTest, ExistingSettingsFileIsLeftAsItWas) {
  Reset();
  WriteFile(data() / "settings.json", "{not json");
  fs::create_directories(legacy() / "projects");
  RecordingScope scope;
  ASSERT_TRUE(RunSetup(scope).has_value());
  EXPECT_EQ(ReadFile(data() / "settings.json"), "{not json");
}

// Each row breaks one step and expects that step's own prefix followed by the cause, so the
// message tells which step failed.
TEST_F(SetupTest, Failures) {
  struct Row {
    std::string name;
    std::function<void(SetupTest&, SetupEnv&, RecordingScope&)> arrange;
    std::string message;
  };
  const Row rows[] = {
      {"data folder cannot be resolved",
       [](SetupTest&, SetupEnv& env, RecordingScope&) {
         env.app_data_dir = []() -> Result<fs::path> { return Fail("unknown path"); };
       },
       "could not resolve the app data dir: unknown path"},
      {"data folder below a file",
       [](SetupTest& t, SetupEnv& env, RecordingScope&) {
         // A plain file in the place of a parent folder makes creation fail with ENOTDIR, which is
         // error 20 on Linux.
         WriteFile(t.elsewhere() / "file", "x");
         env.app_data_dir = [&t]() -> Result<fs::path> { return t.elsewhere() / "file" / "data"; };
       },
       "failed to create app data dir: Not a directory (os error 20)"},
      {"stored library root below a file",
       [](SetupTest& t, SetupEnv&, RecordingScope&) {
         WriteFile(t.elsewhere() / "file", "x");
         WriteFile(t.data() / "settings.json",
                   "{\"libraryRoot\": \"" + (t.elsewhere() / "file" / "lib").string() + "\"}");
       },
       "failed to create library dir: Not a directory (os error 20)"},
      {"library grant refused",
       [](SetupTest&, SetupEnv&, RecordingScope& scope) {
         // Only the library asks for a recursive grant, so this refuses that step alone.
         scope.refuse = [](AssetScope::Depth depth) { return depth == AssetScope::Depth::kRecursive; };
       },
       "could not grant access to the library: scope refused"},
      {"fonts grant refused",
       [](SetupTest& t, SetupEnv&, RecordingScope& scope) {
         fs::create_directories(t.resources() / "fonts");
         // The recursive library grant still passes. The fonts folder is the only optional one
         // present, so its grant is the first to be refused.
         scope.refuse = [](AssetScope::Depth depth) { return depth == AssetScope::Depth::kOneLevel; };
       },
       "could not grant access to the fonts: scope refused"},
      {"music grant refused",
       [](SetupTest& t, SetupEnv&, RecordingScope& scope) {
         // Music and sound effects sit below a second "resources" folder, while fonts lie directly
         // in the resource folder.
         fs::create_directories(t.resources() / "resources" / "music");
         scope.refuse = [](AssetScope::Depth depth) { return depth == AssetScope::Depth::kOneLevel; };
       },
       "could not grant access to the music: scope refused"},
      {"sound-effect grant refused",
       [](SetupTest& t, SetupEnv&, RecordingScope& scope) {
         // The sound-effect folder is granted only when it holds this file. Without it the grant
         // would be skipped and the setup would succeed.
         WriteFile(t.resources() / "resources" / "sfx" / "CREDITS.txt", "credits");
         scope.refuse = [](AssetScope::Depth depth) { return depth == AssetScope::Depth::kOneLevel; };
       },
       "could not grant access to the sound effects: scope refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    RecordingScope scope;
    SetupEnv env;
    env.app_data_dir = [this]() -> Result<fs::path> { return data(); };
    env.resource_dir = resources();
    env.scope = &scope;
    env.folders = folders_.get();
    // Runs after the defaults are filled in, so a row can replace any of them, as the first two do
    // with the data folder.
    row.arrange(*this, env, scope);
    Result<void> outcome = setup_hook(env);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, row.message);
  }
}

TEST_F(SetupTest, GrantsInOrderWithTheirDepths) {
  struct Row {
    std::string name;
    std::function<void(SetupTest&)> arrange;
    std::function<std::vector<GrantRecord>(SetupTest&)> grants;
  };
  using D = AssetScope::Depth;
  const Row rows[] = {
      {"no optional folders: only the library", [](SetupTest&) {},
       [](SetupTest& t) { return std::vector<GrantRecord>{{t.data() / "projects", D::kRecursive}}; }},
      {"fonts, music and sound effects one level deep, after the library",
       [](SetupTest& t) {
         fs::create_directories(t.resources() / "fonts");
         fs::create_directories(t.resources() / "resources" / "music");
         WriteFile(t.resources() / "resources" / "sfx" / "CREDITS.txt", "credits");
       },
       [](SetupTest& t) {
         // The order counts: the lists are compared element by element, so swapping two grants in
         // the setup fails this row.
         return std::vector<GrantRecord>{{t.data() / "projects", D::kRecursive},
                                         {t.resources() / "fonts", D::kOneLevel},
                                         {t.resources() / "resources" / "music", D::kOneLevel},
                                         {t.resources() / "resources" / "sfx", D::kOneLevel}};
       }},
      {"a sound-effect folder without CREDITS.txt is skipped",
       [](SetupTest& t) { fs::create_directories(t.resources() / "resources" / "sfx"); },
       [](SetupTest& t) { return std::vector<GrantRecord>{{t.data() / "projects", D::kRecursive}}; }},
      {"a music entry that is a file is skipped",
       [](SetupTest& t) { WriteFile(t.resources() / "resources" / "music", "not a folder"); },
       [](SetupTest& t) { return std::vector<GrantRecord>{{t.data() / "projects", D::kRecursive}}; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    row.arrange(*this);
    RecordingScope scope;
    ASSERT_TRUE(RunSetup(scope).has_value());
    // Compares the full list, so an extra grant fails as surely as a missing one.
    EXPECT_EQ(scope.grants, row.grants(*this));
  }
}

}  // namespace
}  // namespace rb
