/*
 * Runs the `update_install` and `visuals_cancel` commands through the dispatcher of a test program
 * and compares answers and error texts word for word. Each table row is one call. The rows of a
 * table share one program, so files, the render slot and cancelled tags carry over to the next row
 * unless the test resets them.
 */
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/test_program.h"

#include "core/cancel.h"
#include "render/render_state.h"
#include "support/invoke.h"
#include "support/temp_dir.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::TempDir;
using rb::testing::WriteFile;

class SettingsCommandsTest : public ::testing::Test {
 protected:
  // Runs one inline command through the dispatcher.
  Result<Json> Invoke(std::string_view name, Json args) { return program_.Invoke(name, std::move(args)); }

  // Must stay the first member: temp_ and render_ are initialised from it, and members are set up
  // in declaration order.
  rb::testing::TestProgram program_;
  // The program's system temp folder.
  const fs::path temp_ = program_.root() / "tmp";
  RenderState& render_ = *program_.app().render_state;
  fs::path updates() const { return temp_ / "reelbinder" / "updates"; }
};

constexpr const char* kMissing = "The downloaded update is missing. Check for updates again.";
constexpr const char* kWindowsOnly =
    "Updates install themselves only on Windows. Download this one from the website.";
constexpr const char* kRendering =
    "A video is rendering. The update can be installed once it finishes.";

// The rows pin the order of the checks: arguments, then a running render, then the path, then the
// platform. With a render in the slot an empty path still gets the rendering text, but a missing
// or numeric path gets the argument error.
TEST_F(SettingsCommandsTest, UpdateInstallAlwaysRefuses) {
  // Paths are judged as written. `updates/../updates/file` starts with the updates folder and
  // passes, while `x/../updates/file` leads to the same file and is refused.
  const std::string inside = updates().string();
  const std::string root = (temp_ / "reelbinder").string();
  struct Row {
    const char* name;
    Json args;
    bool rendering;
    std::string want;
  } rows[] = {
      {"outside the folder", {{"path", "/etc/passwd"}}, false, kMissing},
      {"missing file inside", {{"path", inside + "/gone.AppImage"}}, false, kMissing},
      {"existing file inside", {{"path", inside + "/Reelbinder.AppImage"}}, false, kWindowsOnly},
      {"doubled slash inside", {{"path", inside + "//Reelbinder.AppImage"}}, false, kWindowsOnly},
      {"dot inside", {{"path", inside + "/./Reelbinder.AppImage"}}, false, kWindowsOnly},
      {"dot-dot kept as written", {{"path", inside + "/../updates/Reelbinder.AppImage"}}, false,
       kWindowsOnly},
      {"dot-dot before the folder", {{"path", root + "/x/../updates/Reelbinder.AppImage"}}, false,
       kMissing},
      {"folder inside", {{"path", inside + "/sub"}}, false, kMissing},
      {"the folder itself", {{"path", inside}}, false, kMissing},
      {"relative path", {{"path", "Reelbinder.AppImage"}}, false, kMissing},
      {"similar folder name", {{"path", inside + "-old/Reelbinder.AppImage"}}, false, kMissing},
      {"rendering", {{"path", inside + "/Reelbinder.AppImage"}}, true, kRendering},
      {"rendering, any path", {{"path", ""}}, true, kRendering},
      {"missing argument", Json::object(), true,
       "invalid args `path` for command `update_install`: command update_install missing required "
       "key path"},
      {"argument not text", {{"path", 5}}, true,
       "invalid args `path` for command `update_install`: invalid type: integer `5`, expected a "
       "string"},
  };
  // The copy in `updates-old`, the `sub` folder and `x` all exist, so the rows naming them are
  // refused for their place or kind, not because nothing is there.
  WriteFile(updates() / "Reelbinder.AppImage", "installer");
  WriteFile(fs::path(inside + "-old") / "Reelbinder.AppImage", "installer");
  fs::create_directories(updates() / "sub");
  fs::create_directories(temp_ / "reelbinder" / "x");
  // The check only looks whether the slot is filled, so a stand-in pointer
  // that owns nothing serves until a real child can be started here.
  alignas(std::max_align_t) static unsigned char stand_in[64];
  // An empty owner plus a raw address gives a pointer that is not null but has no deleter. The
  // bytes are no real ChildProcess and must not be used as one.
  const std::shared_ptr<ChildProcess> fake_child(std::shared_ptr<void>(),
                                                 reinterpret_cast<ChildProcess*>(stand_in));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Empties the slot left by the row before, so HasChild() below reflects this row alone.
    render_.TakeChild();
    if (row.rendering) {
      ASSERT_TRUE(render_.PutChild(fake_child));
    }
    const Result<Json> answer = Invoke("update_install", row.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, row.want);
    // Never changes the render state.
    EXPECT_EQ(render_.HasChild(), row.rendering);
    EXPECT_FALSE(render_.IsCancelled());
  }
  render_.TakeChild();
}

TEST_F(SettingsCommandsTest, UpdateInstallPassesOnTheWorkspaceFailure) {
  // A plain file blocks the folder's creation. The path given would be refused anyway, so getting
  // the workspace error shows that the folder is made before the path is judged.
  WriteFile(temp_ / "reelbinder", "a file where the workspace should be");
  const Result<Json> answer = Invoke("update_install", {{"path", "/etc/passwd"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "failed to create workspace dir: File exists (os error 17)");
}

TEST_F(SettingsCommandsTest, UpdateInstallCreatesTheUpdatesFolder) {
  (void)Invoke("update_install", {{"path", "/etc/passwd"}});
  EXPECT_TRUE(fs::is_directory(updates()));
}

TEST_F(SettingsCommandsTest, VisualsCancelMarksTheTag) {
  struct Row {
    const char* name;
    Json args;
    Result<Json> want;
  } rows[] = {
      {"a tag", {{"tag", "cmd-cancel/batch"}}, Json(nullptr)},
      {"the same tag again", {{"tag", "cmd-cancel/batch"}}, Json(nullptr)},
      {"empty tag", {{"tag", ""}}, Json(nullptr)},
      {"missing tag", Json::object(),
       Fail("invalid args `tag` for command `visuals_cancel`: command visuals_cancel missing "
            "required key tag")},
      {"tag not text", {{"tag", nullptr}},
       Fail("invalid args `tag` for command `visuals_cancel`: invalid type: null, expected a "
            "string")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Invoke("visuals_cancel", row.args), row.want);
  }
  // Cancelling a tag covers the tags below it but not its parent. The second check also shows that
  // the empty tag, accepted above, did not cancel everything.
  EXPECT_TRUE(program_.app().cancels->IsCancelled("cmd-cancel/batch/image-3"));
  EXPECT_FALSE(program_.app().cancels->IsCancelled("cmd-cancel"));
}

}  // namespace
}  // namespace rb
