/*
 * Tests the commands that report the install kind and the log folder and that write the page's log
 * lines, along with the path and install-kind functions beneath them. Commands that depend on the
 * process environment go through CallWith, which builds a program around a chosen
 * ProcessEnvironment, and the logging commands go through Call. The logging tests must install a
 * logger on a temporary folder first, because they judge a call by the text of the log file. Cases
 * sit in tables, and SCOPED_TRACE puts the row into a failure's message.
 */
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/commands.h"
#include "core/install_kind.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/user_dirs.h"
#include "support/invoke.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::InvokeCommand;
using testing::TempDir;

class AppCommandsTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so a logger set by one test cannot take lines from the
  // next. The test body's locals, its TempDir included, are already gone by then.
  void TearDown() override { UninstallLogger(); }
};

// A logger on `dir` whose clock stands at the epoch.
bool InstallEpochLogger(const std::filesystem::path& dir) {
  LogConfig config;
  config.dir = dir;
  config.to_stdout = false;
  // A clock that stands still gives each line the same stamp, which lets the tests compare the
  // whole file instead of cutting the time out.
  config.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(0)); };
  return InstallLogger(std::move(config)).has_value();
}

// One call to a program that took `environment` from its process.
Result<Json> CallWith(ProcessEnvironment environment, const char* name) {
  testing::TestProgramOptions options;
  options.environment = std::move(environment);
  testing::TestProgram program(std::move(options));
  return program.Invoke(name);
}

// Without a payload the command gets an empty object, not null.
Result<Json> Call(const char* name, Json payload = Json::object()) {
  return InvokeCommand(name, std::move(payload), nullptr);
}

TEST_F(AppCommandsTest, AppInfoNamesTheInstallKind) {
  // The answer without an AppImage depends on the machine running the test, so the expected text
  // is chosen by looking for dpkg here too.
  const std::string unpacked_platform =
      std::filesystem::exists("/usr/bin/dpkg") ? "Linux (.deb)" : "Linux (.rpm)";
  struct Row {
    const char* name;
    std::optional<std::string> appimage;
    std::string platform;
  } rows[] = {
      {"appimage set empty", "", "Linux (AppImage)"},
      {"appimage set", "/opt/Reelbinder.AppImage", "Linux (AppImage)"},
      {"appimage unset", std::nullopt, unpacked_platform},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessEnvironment environment;
    // Only whether the variable is set is passed on, not its text. The row with "" therefore has a
    // value and still expects the AppImage answer.
    environment.appimage = row.appimage.has_value();
    auto answer = CallWith(environment, "app_info");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    // The comparison is on text, so it also fixes the order of the keys and the version, which has
    // to change here when the program's version does.
    EXPECT_EQ(WriteJsonCompact(*answer),
              R"({"name":"Reelbinder","version":"4.5.0","platform":")" + row.platform + "\"}");
  }
}

// The dpkg path is a parameter of install_kind_with_dpkg, so both package kinds can be tested on
// one machine. An existing path of another type, such as a folder, counts as dpkg too.
TEST(InstallKind, AppImageFirstThenDpkg) {
  TempDir dir;
  testing::WriteFile(dir / "dpkg", "");
  std::filesystem::create_directory(dir / "dpkg-dir");
  std::filesystem::create_symlink(dir / "dpkg", dir / "dpkg-link");
  // The link itself exists but its target does not. Since links are followed, this must count as
  // no dpkg and give linux-rpm.
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  struct Row {
    const char* name;
    std::optional<std::string> appimage;
    std::filesystem::path dpkg;
    const char* kind;
  } rows[] = {
      {"appimage empty wins over dpkg", "", dir / "dpkg", "linux-appimage"},
      {"dpkg file", std::nullopt, dir / "dpkg", "linux-deb"},
      {"dpkg folder", std::nullopt, dir / "dpkg-dir", "linux-deb"},
      {"dpkg link followed", std::nullopt, dir / "dpkg-link", "linux-deb"},
      {"dangling link", std::nullopt, dir / "dangling", "linux-rpm"},
      {"no dpkg", std::nullopt, dir / "missing", "linux-rpm"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(install_kind_with_dpkg(row.appimage.has_value(), row.dpkg), row.kind);
  }
  // With an AppImage the answer does not depend on dpkg, so this form can be checked on a machine
  // of either kind.
  EXPECT_EQ(install_kind(true), "linux-appimage");
}

TEST_F(AppCommandsTest, LogFrontendLevelIsExactAndCaseSensitive) {
  TempDir dir;
  ASSERT_TRUE(InstallEpochLogger(dir.path()));
  // Only the exact words "warn" and "error" pick their level; any other text, "ERROR" and ""
  // included, is logged as INFO and not refused. The message keeps its spaces and line breaks.
  struct Row {
    const char* command;
    Json payload;
    const char* line;
  } rows[] = {
      {"log_frontend", {{"level", "Warn"}, {"message", "m1"}}, "[webview][INFO] m1"},
      {"log_frontend", {{"level", "warn"}, {"message", "m2"}}, "[webview][WARN] m2"},
      {"log_frontend", {{"level", "error"}, {"message", "m3"}}, "[webview][ERROR] m3"},
      {"log_frontend", {{"level", "ERROR"}, {"message", "m4"}}, "[webview][INFO] m4"},
      {"log_frontend", {{"level", "debug"}, {"message", "m5"}}, "[webview][INFO] m5"},
      {"log_frontend", {{"level", ""}, {"message", " spaced \n kept "}},
       "[webview][INFO]  spaced \n kept "},
      {"log_frontend_error", {{"message", "m7"}}, "[webview][ERROR] m7"},
  };
  std::string expected;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    auto answer = Call(row.command, row.payload);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_TRUE(answer->is_null());
    // The expected text grows by one line per row and the file is read after each call. This shows
    // that lines are appended in order and are in the file by the time the command answers: after
    // the second row it holds m1, then m2.
    expected += std::string("[1970-01-01][00:00:00]") + row.line + "\n";
    EXPECT_EQ(testing::ReadFile(dir / "Reelbinder.log"), expected);
  }
}

TEST_F(AppCommandsTest, LogFrontendRefusalsLogNothing) {
  TempDir dir;
  ASSERT_TRUE(InstallEpochLogger(dir.path()));
  struct Row {
    const char* command;
    Json payload;
    const char* rejection;
  } rows[] = {
      {"log_frontend", {{"message", "m"}},
       "invalid args `level` for command `log_frontend`: command log_frontend missing required "
       "key level"},
      {"log_frontend", {{"level", "warn"}, {"message", 3}},
       "invalid args `message` for command `log_frontend`: invalid type: integer `3`, expected a "
       "string"},
      {"log_frontend_error", Json::object(),
       "invalid args `message` for command `log_frontend_error`: command log_frontend_error "
       "missing required key message"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rejection);
    auto answer = Call(row.command, row.payload);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, row.rejection);
  }
  // One look after the loop covers all the rows. The second has a valid level and a bad message,
  // so even a half-valid call must leave no line.
  EXPECT_EQ(testing::ReadFile(dir / "Reelbinder.log"), "");
}

TEST_F(AppCommandsTest, SupportLogDirFollowsXdgThenHome) {
  TempDir dir;
  const std::string root = dir.path().string();
  // Only an absolute XDG path is used; "data" and "" both fall back to .local/share below home. In
  // the last row the byte FF is not valid UTF-8, so the answer carries U+FFFD in its place.
  struct Row {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string answer;
  } rows[] = {
      {"absolute xdg", root + "/data", root + "/home", root + "/data/app.reelbinder.desktop/logs"},
      {"relative xdg ignored", "data", root + "/home",
       root + "/home/.local/share/app.reelbinder.desktop/logs"},
      {"empty xdg ignored", "", root + "/home",
       root + "/home/.local/share/app.reelbinder.desktop/logs"},
      {"no xdg", std::nullopt, root + "/home",
       root + "/home/.local/share/app.reelbinder.desktop/logs"},
      {"invalid utf-8 replaced", root + "/d\xFF", std::nullopt,
       root + "/d\uFFFD/app.reelbinder.desktop/logs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessEnvironment environment;
    environment.user_dirs = UserDirsSource{row.xdg, row.home, nullptr};
    auto answer = CallWith(environment, "support_log_dir");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(*answer, Json(row.answer));
  }
  // Neither created nor required to exist.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(UserDataDir, XdgThenHomeThenAccount) {
  struct Row {
    const char* name;
    UserDirsSource source;
    // A row holds either a path or a failure, so one comparison serves both. A lookup that finds
    // no account and a missing lookup must fail with the same text.
    Result<std::filesystem::path> dir;
  } rows[] = {
      {"xdg absolute", {"/x", "/h", nullptr}, std::filesystem::path("/x")},
      {"xdg relative", {"x", "/h", nullptr}, std::filesystem::path("/h/.local/share")},
      {"home", {std::nullopt, "/h", nullptr}, std::filesystem::path("/h/.local/share")},
      {"empty home counts as unset",
       {std::nullopt, "", [] { return std::optional<std::string>("/acct"); }},
       std::filesystem::path("/acct/.local/share")},
      {"account entry",
       {std::nullopt, std::nullopt, [] { return std::optional<std::string>("/acct"); }},
       std::filesystem::path("/acct/.local/share")},
      {"no home anywhere",
       {std::nullopt, std::nullopt, [] { return std::optional<std::string>(); }},
       Fail("unknown path")},
      {"no account lookup", {std::nullopt, std::nullopt, nullptr}, Fail("unknown path")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(UserDataDir(row.source), row.dir);
  }
}

TEST(LogDir, BelowTheApplicationIdentifier) {
  EXPECT_EQ(LogDir({"/x", std::nullopt, nullptr}),
            std::filesystem::path("/x/app.reelbinder.desktop/logs"));
  // With no source for a home folder, LogDir hands on the failure of the data folder instead of
  // building a relative path.
  const auto none = LogDir({std::nullopt, std::nullopt, nullptr});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "unknown path");
}

}  // namespace
}  // namespace rb
