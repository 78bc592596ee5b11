/*
 * Exercises the Folders class on real files: settings strings, the data root, the library root
 * override and the workspace with its scratch files. It also covers the search for installed fonts
 * and sounds, the clock conversions and the file helpers that write, remove and replace. Most
 * tests use a fixture whose temp folder doubles as the data root, so a settings save and a
 * workspace folder land side by side in it. Tables run row by row in that one folder, which is why
 * many loops first delete what the previous row left. Error texts are compared in full, including
 * the Linux error numbers.
 */
#include "core/settings.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/json.h"
#include "support/working_dir.h"
#include "support/temp_dir.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::ReadFile;
using rb::testing::ScopedWorkingDir;
using rb::testing::TempDir;
using rb::testing::WriteFile;

// Folders whose system temp folder is a fresh folder. No data root is
// recorded, so the settings file and the workspace both live below it.
class SettingsTest : public ::testing::Test {
 protected:
  // Declared before folders_, which is built from its path.
  TempDir temp_;
  Folders folders_{temp_.path()};
  fs::path settings_file() const { return temp_ / "settings.json"; }
  fs::path workspace() const { return temp_ / "reelbinder"; }
};

TEST_F(SettingsTest, SettingsFileLiesInTheTempFolderBeforeTheDataRootIsRecorded) {
  EXPECT_EQ(folders_.data_root(), temp_.path());
  EXPECT_EQ(folders_.settings_path(), settings_file());
}

// A value that cannot be used reads the same as one that is absent: no file, broken JSON, invalid
// UTF-8, another type or only blanks all give none. Trimming works on the decoded text, so the
// JSON escapes `\t\n` at the end of a value go too, as do Unicode blanks such as U+00A0.
TEST_F(SettingsTest, ReadsTrimmedStrings) {
  struct Row {
    const char* name;
    std::optional<std::string> file;  // none: no settings file
    const char* key;
    std::optional<std::string> want;
  } rows[] = {
      {"no file", std::nullopt, "libraryRoot", std::nullopt},
      {"plain", R"({"libraryRoot": "/srv/videos"})", "libraryRoot", "/srv/videos"},
      {"blanks around", R"({"libraryRoot": "  /srv/videos \t\n"})", "libraryRoot", "/srv/videos"},
      {"unicode blanks", "{\"libraryRoot\": \"\u00a0\u2003/srv/v\u00e9\u3000\"}", "libraryRoot",
       "/srv/v\u00e9"},
      {"inner blanks kept", R"({"libraryRoot": " a b "})", "libraryRoot", "a b"},
      {"only blanks", R"({"libraryRoot": "   "})", "libraryRoot", std::nullopt},
      {"only unicode blanks", "{\"libraryRoot\": \"\u2028\u00a0\"}", "libraryRoot", std::nullopt},
      {"empty", R"({"libraryRoot": ""})", "libraryRoot", std::nullopt},
      {"number", R"({"libraryRoot": 5})", "libraryRoot", std::nullopt},
      {"null", R"({"libraryRoot": null})", "libraryRoot", std::nullopt},
      {"other key", R"({"gpuChoice": "x"})", "libraryRoot", std::nullopt},
      {"array", R"(["libraryRoot"])", "libraryRoot", std::nullopt},
      {"not json", "libraryRoot=/srv", "libraryRoot", std::nullopt},
      {"not utf-8", "{\"libraryRoot\": \"\xff\xfe\"}", "libraryRoot", std::nullopt},
      {"empty file", "", "libraryRoot", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing a file that does not exist is no error here, so the row without a file and the
    // first row need no special case.
    fs::remove(settings_file());
    if (row.file) WriteFile(settings_file(), *row.file);
    EXPECT_EQ(folders_.read_setting_string(row.key), row.want);
  }
}

TEST_F(SettingsTest, ReadsNothingWhenTheSettingsPathIsAFolder) {
  fs::create_directory(settings_file());
  EXPECT_EQ(folders_.read_setting_string("libraryRoot"), std::nullopt);
}

// A write loads the file, sets one member and stores the whole object again with two-space
// indents, sorted keys at every level and no final newline. Content that is not a JSON object is
// dropped and replaced by a fresh object. The value is stored as a string even when it looks like
// JSON, so `{"codec":"h264"}` ends up with escaped quotes.
TEST_F(SettingsTest, WritesOneMemberKeepingTheOthers) {
  struct Row {
    const char* name;
    std::optional<std::string> before;
    const char* key;
    const char* value;
    const char* after;
  } rows[] = {
      {"no file", std::nullopt, "gpuPreference", "auto", "{\n  \"gpuPreference\": \"auto\"\n}"},
      {"array replaced", "[1, 2]", "gpuPreference", "auto", "{\n  \"gpuPreference\": \"auto\"\n}"},
      {"not json replaced", "{oops", "gpuPreference", "auto",
       "{\n  \"gpuPreference\": \"auto\"\n}"},
      {"others survive, sorted", R"({"zeta": [1, {"b": 2, "a": true}], "gpuChoice": "{}"})",
       "libraryRoot", "/v",
       "{\n  \"gpuChoice\": \"{}\",\n  \"libraryRoot\": \"/v\",\n  \"zeta\": [\n    1,\n"
       "    {\n      \"a\": true,\n      \"b\": 2\n    }\n  ]\n}"},
      {"other kind replaced", R"({"libraryRoot": 7})", "libraryRoot", "", "{\n  \"libraryRoot\": \"\"\n}"},
      {"blanks stored", std::nullopt, "libraryRoot", "  /v  ", "{\n  \"libraryRoot\": \"  /v  \"\n}"},
      {"escapes", std::nullopt, "gpuChoice", "{\"codec\":\"h264\"}\n\u00e9",
       "{\n  \"gpuChoice\": \"{\\\"codec\\\":\\\"h264\\\"}\\n\u00e9\"\n}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(settings_file());
    if (row.before) WriteFile(settings_file(), *row.before);
    ASSERT_TRUE(folders_.write_setting_string(row.key, row.value).has_value());
    EXPECT_EQ(ReadFile(settings_file()), row.after);
  }
}

TEST_F(SettingsTest, BlanksAreStoredButReadBackTrimmed) {
  ASSERT_TRUE(folders_.write_setting_string("libraryRoot", " \u00a0/srv/videos  ").has_value());
  EXPECT_EQ(folders_.read_setting_string("libraryRoot"), "/srv/videos");
}

TEST_F(SettingsTest, MembersAreListedByKeyNotByWriteOrder) {
  ASSERT_TRUE(folders_.write_setting_string("libraryRoot", "/v").has_value());
  ASSERT_TRUE(folders_.write_setting_string("gpuChoice", "{}").has_value());
  EXPECT_EQ(ReadFile(settings_file()), "{\n  \"gpuChoice\": \"{}\",\n  \"libraryRoot\": \"/v\"\n}");
}

TEST_F(SettingsTest, SaveFailureNamesTheSystemError) {
  // The folder named here does not exist, and saving does not create it: the data root has to be
  // there before the first write.
  Folders missing(temp_ / "missing");
  const Result<void> written = missing.write_setting_string("gpuPreference", "auto");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message,
            "failed to save settings: No such file or directory (os error 2)");
}

// Every write replaces the whole file, so two overlapping writers could each load the old object
// and the later one would lose the other's member. The test checks both sides of this: a reader
// must find a complete object at any moment, and each writer's last value must survive.
TEST_F(SettingsTest, ConcurrentWritersNeverLeaveAnUnreadableFile) {
  constexpr int kWriters = 4;
  constexpr int kWritesEach = 50;
  // Gives the reader a file to parse from its first pass on, before any writer has saved.
  ASSERT_TRUE(folders_.write_setting_string("seed", "x").has_value());
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done.load()) {
      Result<Json> parsed = ParseJson(ReadFile(settings_file()));
      if (!parsed || !parsed->is_object()) unreadable.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < kWritesEach; ++i) {
        (void)folders_.write_setting_string("writer" + std::to_string(w), std::to_string(i));
      }
    });
  }
  // The order matters: the reader runs until `done` is set, so it watches the whole writing
  // period, and joining it before setting the flag would never return.
  for (std::thread& writer : writers) writer.join();
  done.store(true);
  reader.join();

  EXPECT_EQ(unreadable.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    // Each writer counts from 0 to 49 under its own key, so 49 must remain for all four. This also
    // catches a failed last write, whose result the writers ignore.
    EXPECT_EQ(folders_.read_setting_string("writer" + std::to_string(w)), std::to_string(kWritesEach - 1));
  }
  // No temporary file is left beside the settings file.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp_.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// The first recorded root wins and later calls change nothing. The settings path and the projects
// folder both follow from it, and the temp folder given to the constructor no longer counts.
TEST(DataRoot, IsRecordedOnceAndAnswersTheSettingsPath) {
  Folders folders("/tmp-of-this-test");
  folders.record_data_root("/data/first");
  folders.record_data_root("/data/second");
  EXPECT_EQ(folders.data_root(), "/data/first");
  EXPECT_EQ(folders.settings_path(), "/data/first/settings.json");
  EXPECT_EQ(folders.projects_dir(), "/data/first/projects");
}

// The override is the projects folder itself, with no `projects` appended: `chosen` stays
// `chosen`. Each guard lives in its own block, so the lock is released before projects_dir() is
// asked.
TEST_F(SettingsTest, ProjectsDirIsTheOverrideItself) {
  EXPECT_EQ(folders_.projects_dir(), temp_ / "projects");
  {
    Result<LibraryRootGuard> guard = folders_.lock_library_root();
    ASSERT_TRUE(guard.has_value());
    **guard = temp_ / "chosen";
  }
  EXPECT_EQ(folders_.projects_dir(), temp_ / "chosen");
  {
    Result<LibraryRootGuard> guard = folders_.lock_library_root();
    ASSERT_TRUE(guard.has_value());
    // The arrow reaches the guard inside the Result, and its operator* yields the override it
    // protects. Resetting that brings back the default below the data root.
    guard->operator*().reset();
  }
  EXPECT_EQ(folders_.projects_dir(), temp_ / "projects");
}

// The throw destroys the guard during unwinding, after the override was already changed. From then
// on the lock reports an error, and projects_dir() falls back to the default instead of answering
// with the half-made `/half/written`.
TEST(LibraryRoot, FailureWhileHoldingTheLockPoisonsIt) {
  Folders folders("/tmp-of-this-test", fs::path("/data"));
  try {
    Result<LibraryRootGuard> guard = folders.lock_library_root();
    **guard = fs::path("/half/written");
    throw std::runtime_error("failed mid-change");
  } catch (const std::runtime_error&) {
  }
  const Result<LibraryRootGuard> again = folders.lock_library_root();
  EXPECT_EQ(folders.projects_dir(), "/data/projects");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "library lock poisoned");
}

// Separators, blanks, colons and letters outside ASCII each become one underscore per character,
// not per byte: `été.wav` gives `_t_.wav`. Dots are replaced in pairs from the left, so `...`
// becomes `__.` and no `..` is left, while a single dot before an extension stays.
TEST_F(SettingsTest, ScratchNamesCannotLeaveTheTmpFolder) {
  struct Row {
    const char* name;
    const char* clean;
  } rows[] = {
      {"tts 12.json", "tts_12.json"},
      {"../etc/passwd", "___etc_passwd"},
      {"a..b", "a__b"},
      {"...", "__."},
      {"....", "____"},
      {"été.wav", "_t_.wav"},
      {"日本.txt", "__.txt"},
      {"a\\b:c", "a_b_c"},
      {"preview_1700000000999.mp4", "preview_1700000000999.mp4"},
      {"Job-7.AAC", "Job-7.AAC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<fs::path> path = folders_.scratch_path(row.name);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, workspace() / "tmp" / row.clean);
    // Asking for a scratch path creates the `tmp` folder but not the file, which is left to the
    // caller.
    EXPECT_TRUE(fs::is_directory(workspace() / "tmp"));
    EXPECT_FALSE(fs::exists(*path));
  }
}

TEST_F(SettingsTest, WorkspaceFoldersAreMadeOnDemand) {
  const Result<fs::path> nested = folders_.workspace_dir("graphics/job-1");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, workspace() / "graphics/job-1");
  EXPECT_TRUE(fs::is_directory(*nested));
  // Asking again for an existing folder is fine.
  EXPECT_TRUE(folders_.workspace_dir("graphics/job-1").has_value());
  EXPECT_EQ(folders_.workspace_root(), workspace());
}

// An unset and an empty TMPDIR both mean `/tmp`. A folder that does not exist yet is still
// accepted, since only the name is worked out at this point.
TEST_F(SettingsTest, SystemTempFolderIsTmpdirElseSlashTmp) {
  struct Row {
    const char* name;
    std::optional<std::string> tmpdir;
    fs::path root;
  } rows[] = {
      {"TMPDIR", temp_.path().string(), workspace()},
      {"TMPDIR not made yet", (temp_ / "later").string(), temp_ / "later" / "reelbinder"},
      {"no TMPDIR", std::nullopt, "/tmp/reelbinder"},
      {"empty TMPDIR", "", "/tmp/reelbinder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Folders folders(SystemTempDir(row.tmpdir));
    EXPECT_EQ(folders.workspace_root(), row.root);
    // The workspace lies one level below the temp folder, which is also the data root here, so
    // `/tmp/reelbinder` pairs with `/tmp`.
    EXPECT_EQ(folders.data_root(), row.root.parent_path());
  }
}

TEST_F(SettingsTest, WorkspaceIsMadeWithTheMissingTempFolder) {
  const fs::path missing = temp_ / "gone" / "deeper";
  Folders folders(missing);
  const Result<fs::path> dir = folders.workspace_dir("tmp");
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_EQ(*dir, missing / "reelbinder" / "tmp");
  EXPECT_TRUE(fs::is_directory(*dir));
  struct stat info {};
  // lstat does not follow links, so this looks at the folder itself. Masking with 0777 strips the
  // file type bits and leaves the permissions, where 0700 means access for the owner only.
  ASSERT_EQ(::lstat((missing / "reelbinder").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SettingsTest, WorkspaceRootIsPrivate) {
  ASSERT_TRUE(folders_.workspace_dir("updates").has_value());
  struct stat info {};
  ASSERT_EQ(::lstat(workspace().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // New folders belong to the effective user, hence geteuid() and not getuid().
  EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(SettingsTest, WorkspaceRootOfThisUserIsClosedToOthers) {
  fs::create_directory(workspace());
  // The mode is set explicitly because the one create_directory gives depends on the umask. An
  // existing folder of the same user that is too open is tightened to 0700, not refused.
  fs::permissions(workspace(), fs::perms(0755));
  ASSERT_TRUE(folders_.workspace_dir("tmp").has_value());
  EXPECT_EQ(fs::status(workspace()).permissions(), fs::perms(0700));
}

// Each row spoils the workspace or passes a sub-folder that leads out of it. Besides the error
// text, the test checks that nothing was created in the place the path would have led to.
TEST_F(SettingsTest, WorkspaceRefusals) {
  const std::string root = workspace().string();
  struct Row {
    const char* name;
    std::function<void()> arrange;
    const char* sub;
    std::string want;
  } rows[] = {
      {"file in the way of a sub-folder", [&] { WriteFile(workspace() / "tmp", "x"); }, "tmp",
       "failed to create workspace dir: File exists (os error 17)"},
      {"file in the way of the root", [&] { WriteFile(workspace(), "x"); }, "tmp",
       "failed to create workspace dir: File exists (os error 17)"},
      {"root is a link",
       [&] {
         // The link leads to a real folder, so following it would work and put `tmp` into
         // `elsewhere`. The refusal has to come from looking at the link itself.
         fs::create_directory(temp_ / "elsewhere");
         fs::create_directory_symlink(temp_ / "elsewhere", workspace());
       },
       "tmp", "failed to create workspace dir: " + root + " is a symbolic link"},
      {"parent escape", [] {}, "../x",
       "failed to create workspace dir: ../x leaves the workspace folder"},
      {"inner escape", [] {}, "graphics/../../x",
       "failed to create workspace dir: graphics/../../x leaves the workspace folder"},
      {"absolute", [] {}, "/etc/x", "failed to create workspace dir: /etc/x leaves the workspace folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // remove_all deletes a link without touching its target, so `elsewhere` needs its own removal.
    fs::remove_all(workspace());
    fs::remove_all(temp_ / "elsewhere");
    row.arrange();
    const Result<fs::path> dir = folders_.workspace_dir(row.sub);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message, row.want);
    EXPECT_FALSE(fs::exists(temp_ / "elsewhere" / "tmp"));
    // Both relative escapes end here: from the workspace, `../x` and `graphics/../../x` each
    // resolve to `x` in the temp folder.
    EXPECT_FALSE(fs::exists(temp_ / "x"));
    const Result<fs::path> scratch = folders_.scratch_path("a.wav");
    // scratch_path() works in the `tmp` sub-folder, so it meets the same obstacle in the rows that
    // ask for `tmp`. In the escape rows the workspace itself is sound and there is no shared error
    // to compare.
    if (std::string_view(row.sub) == "tmp") {
      ASSERT_FALSE(scratch.has_value());
      EXPECT_EQ(scratch.error().message, row.want);
    }
  }
}

TEST_F(SettingsTest, WorkspaceRootOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  fs::create_directory(workspace());
  ASSERT_EQ(::chown(workspace().c_str(), 65534, 65534), 0);
  const Result<fs::path> dir = folders_.workspace_dir("tmp");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message,
            "failed to create workspace dir: " + workspace().string() + " belongs to another user");
  // Root could write into a folder of any owner, so the missing `tmp` shows that the owner is
  // checked before anything is created.
  EXPECT_FALSE(fs::exists(workspace() / "tmp"));
}

// The working folder stands in for the executable's folder where a test needs
// a later candidate: the test binary's own folder is shared with other tests.
TEST_F(SettingsTest, InstalledFoldersAreFoundInCandidateOrder) {
  const fs::path resource = temp_ / "resource";
  const fs::path working = temp_ / "working";
  struct Row {
    const char* name;
    std::vector<std::string> folders;  // made below temp_
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    // An empty path stands for an unresolved resource folder. Joined with `fonts` it would give
    // the relative path `fonts`, which does exist from inside the working folder, so it has to be
    // skipped for the full path to be returned.
    fs::path resource_dir;
    std::optional<fs::path> fonts;
    std::optional<fs::path> sfx;
  } rows[] = {
      {"resource folder wins",
       {"resource/fonts", "working/fonts"},
       {"resource/resources/sfx/CREDITS.txt", "working/resources/sfx/CREDITS.txt"},
       {},
       resource,
       resource / "fonts",
       resource / "resources/sfx"},
      {"sfx without credits passed over",
       {"resource/resources/sfx"},
       {"working/resources/sfx/CREDITS.txt"},
       {},
       resource,
       std::nullopt,
       working / "resources/sfx"},
      {"credits that are a folder do not count",
       {"working/resources/sfx/CREDITS.txt"},
       {},
       {},
       resource,
       std::nullopt,
       std::nullopt},
      {"unresolved resource folder is skipped",
       {"working/fonts"},
       {"working/resources/sfx/CREDITS.txt"},
       {},
       fs::path(),
       working / "fonts",
       working / "resources/sfx"},
      {"development source folder last",
       {"working/reelbinder/fonts"},
       {"working/reelbinder/resources/sfx/CREDITS.txt"},
       {},
       resource,
       working / "reelbinder/fonts",
       working / "reelbinder/resources/sfx"},
      {"links followed",
       {"target/fonts", "working/resources/sfx"},
       {"target/CREDITS.txt"},
       {{"working/fonts", "target/fonts"}, {"working/resources/sfx/CREDITS.txt", "target/CREDITS.txt"}},
       resource,
       working / "fonts",
       working / "resources/sfx"},
      {"nothing anywhere", {}, {}, {}, resource, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(resource);
    fs::remove_all(working);
    fs::remove_all(temp_ / "target");
    // Made for every row, even those that put nothing in it, because the working directory can
    // only be set to a folder that exists.
    fs::create_directories(working);
    // Folders come first, then files, then links, because a link needs its parent folder. Link
    // targets are full paths and so do not depend on where the link lies. The expected answer is
    // the path of the link, not of its target.
    for (const std::string& folder : row.folders) fs::create_directories(temp_ / folder);
    for (const std::string& file : row.files) WriteFile(temp_ / file, "credits");
    for (const auto& [link, target] : row.links) fs::create_symlink(temp_ / target, temp_ / link);
    ScopedWorkingDir in_working(working);
    EXPECT_EQ(fonts_dir(row.resource_dir), row.fonts);
    EXPECT_EQ(find_sfx_library(row.resource_dir), row.sfx);
  }
}

// Fractions are cut off, not rounded: 999,999,999 ns past second 1,700,000,000 still gives that
// second, and 999 as the last three digits of the milliseconds. Instants before the epoch give 0,
// since the unsigned results cannot hold a negative number.
TEST(Clocks, ReadTheInstant) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using TimePoint = std::chrono::system_clock::time_point;
  struct Row {
    const char* name;
    TimePoint when;
    std::uint64_t secs;
    std::uint64_t ms;
  } rows[] = {
      {"fraction dropped", TimePoint(seconds(1'700'000'000) + nanoseconds(999'999'999)),
       1'700'000'000, 1'700'000'000'999},
      {"epoch", TimePoint(), 0, 0},
      {"just after", TimePoint(nanoseconds(1'000'000)), 0, 1},
      {"before the epoch", TimePoint(-seconds(5)), 0, 0},
      {"just before the epoch", TimePoint(-nanoseconds(1)), 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(UnixSecsAt(row.when), row.secs);
    EXPECT_EQ(UnixMsAt(row.when), row.ms);
  }
  SystemClock clock;
  // The real clock can only be checked against a lower bound. The bound also catches a mix-up of
  // units, as a count of seconds would be far below it.
  EXPECT_GT(clock.UnixMs(), 1'700'000'000'000u);
  EXPECT_GT(clock.UnixSecs(), 1'700'000'000u);
}

TEST_F(SettingsTest, ThinFileOperations) {
  const fs::path file = temp_ / "out.bin";
  ASSERT_TRUE(write_file_bytes(file, "a longer first text").has_value());
  // The length is given because a string built from the bare literal would stop at the zero byte
  // and hold only `b`. Writing 3 bytes over the longer text also shows that the old tail is cut
  // off.
  ASSERT_TRUE(write_file_bytes(file, std::string("b\0c", 3)).has_value());
  EXPECT_EQ(ReadFile(file), std::string("b\0c", 3));
  EXPECT_TRUE(remove_file_path(file).has_value());
  EXPECT_FALSE(fs::exists(file));

  // The operations run while the array is being filled, in row order, and the loop only looks at
  // their results. `file` was deleted above, so removing it again fails. The temp folder is empty
  // by then, so a removal that also accepted folders would delete it instead of reporting an
  // error.
  struct Row {
    const char* name;
    Result<void> outcome;
    const char* want;
  } errors[] = {
      {"write into a missing folder", write_file_bytes(temp_ / "no/such/file", "x"),
       "No such file or directory (os error 2)"},
      {"write onto a folder", write_file_bytes(temp_.path(), "x"), "Is a directory (os error 21)"},
      {"remove a missing file", remove_file_path(file), "No such file or directory (os error 2)"},
      {"remove a folder", remove_file_path(temp_.path()), "Is a directory (os error 21)"},
  };
  for (const Row& row : errors) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.outcome.has_value());
    EXPECT_EQ(row.outcome.error().message, row.want);
  }
}

TEST_F(SettingsTest, ReplacedFileIsWholeAndLeavesNoTemporary) {
  const fs::path file = temp_ / "doc.json";
  WriteFile(file, "old contents that are longer");
  ASSERT_TRUE(ReplaceFileContents(file, "new").has_value());
  EXPECT_EQ(ReadFile(file), "new");
  // A folder in the way makes the rename fail after the temporary was written.
  fs::create_directories(temp_ / "folder/inside");
  const Result<void> failed = ReplaceFileContents(temp_ / "folder", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Is a directory (os error 21)");
  int entries = 0;
  // Counts direct entries only: `doc.json` and `folder`. A temporary left by either call would
  // make it three.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp_.path())) ++entries;
  EXPECT_EQ(entries, 2);
}

// A temporary is named after the process that writes it. A save deletes those whose process is
// gone and those of its own process, and keeps those of other live processes. Within one process
// saves therefore must not overlap, or one would delete the other's temporary.
TEST_F(SettingsTest, SavingRemovesTemporariesLeftByKilledSaves) {
  // A process id that runs no process now, and one that does.
  pid_t gone = 4'000'000;
  while (::kill(gone, 0) == 0 || errno != ESRCH) --gone;
  // kill with signal 0 only asks whether a process exists. Any error but ESRCH, such as a lack of
  // permission, still means that it does, so the search above goes on until ESRCH. The parent
  // process serves as the live one.
  const pid_t running = ::getppid();
  auto temp = [](pid_t pid, int n) { return "settings.json." + std::to_string(pid) + "-" +
                                            std::to_string(n) + ".tmp"; };
  // Only the exact form counts, so `temp(12, 3)` would give the matching name
  // `settings.json.12-3.tmp`. A missing process id or counter, a counter that is no number,
  // another ending or another base name all leave the file alone.
  struct Row {
    std::string name;
    bool removed;
  } rows[] = {
      {temp(gone, 0), true},
      {temp(::getpid(), 7), true},  // this process saves nothing while it saves
      {temp(running, 3), false},    // another process's save in flight
      {"settings.json.tmp", false},
      {"settings.json." + std::to_string(gone) + "-x.tmp", false},
      {"settings.json." + std::to_string(gone) + "-1.tmp.bak", false},
      {"settings.json." + std::to_string(gone) + ".tmp", false},
      {"other.json." + std::to_string(gone) + "-1.tmp", false},
      {"settings.json.-1.tmp", false},
  };
  for (const Row& row : rows) WriteFile(temp_ / row.name, "{}");
  // One ordinary save triggers the cleanup; no separate call is needed.
  ASSERT_TRUE(folders_.write_setting_string("gpuPreference", "auto").has_value());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(temp_ / row.name), !row.removed);
  }
  EXPECT_EQ(folders_.read_setting_string("gpuPreference"), "auto");
}

}  // namespace
}  // namespace rb
