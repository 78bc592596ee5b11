/*
 * Invokes the render commands by name through a whole test program and checks the answer together
 * with what is left in the render state and on disk. Each test gets its own fixture, so the cancel
 * flag and the temp folder start afresh and no test sees what another one left.
 */
#include "render/render_control.h"

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/test_program.h"

#include "render/render_state.h"
#include "render/commands.h"
#include "support/invoke.h"
#include "support/working_dir.h"
#include "support/temp_dir.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::TempDir;
using rb::testing::WriteFile;

class RenderControlTest : public ::testing::Test {
 protected:
  Result<Json> Invoke(std::string_view name) { return program_.Invoke(name); }

  TempDir temp_;
  // Must stay below temp_: members are built in order of declaration, and this initializer reads
  // temp_.path(). render_ in turn refers into this program.
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(temp_.path())};
  RenderState& render_ = *program_.app().render_state;
};

TEST_F(RenderControlTest, CancelWithoutARunningStepSetsTheFlag) {
  // The second pass cancels with the flag already set, and must give the same answer and state.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(Invoke("render_cancel"), Json(nullptr));
    EXPECT_TRUE(render_.IsCancelled());
    EXPECT_FALSE(render_.HasChild());
  }
}

TEST_F(RenderControlTest, ScratchPreviewPathIsFreshAndInTheWorkspace) {
  const Result<Json> answer = Invoke("render_scratch_mp4");
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->is_string());
  const fs::path path(answer->get<std::string>());
  EXPECT_EQ(path.parent_path(), temp_ / "reelbinder" / "tmp");
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(preview_\d{13,}\.mp4)")));
  EXPECT_TRUE(fs::is_directory(path.parent_path()));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(RenderControlTest, ScratchPreviewFailsWithTheWorkspaceText) {
  // A plain file at the folder's path makes creating the folder fail.
  WriteFile(temp_ / "reelbinder" / "tmp", "a file where the folder should be");
  const Result<Json> answer = Invoke("render_scratch_mp4");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "failed to create workspace dir: File exists (os error 17)");
}

}  // namespace
}  // namespace rb
