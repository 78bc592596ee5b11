/*
 * Checks the writing of whole documents, the guard that removes temporary files, and the functions
 * that decide whether one path lies inside another. The writing tests work in a fresh folder and
 * judge by what is left there: the bytes of the target and the sorted list of names, where a stray
 * temporary shows as an extra entry. Failing writes are also judged by the step named in their
 * error, since the target may change only through the last one, the replacing. IsPathWithin is
 * given paths that need not exist, while ResolveWithin gets real files and links.
 */
#include "core/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The names in a folder, so a test sees every temporary file left behind.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  // The iterator leaves out "." and ".." but not other dot files, so hidden temporaries are listed
  // too. Its order is unspecified, hence the sort before comparing.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteDocumentTest, ReplacesWholeAndLeavesNoTemporary) {
  TempDir temp;
  const fs::path target = temp / "doc.json";
  ASSERT_TRUE(WriteDocument(target, "first"));
  // The target exists by now, so this write has to replace it, neither adding to it nor refusing.
  ASSERT_TRUE(WriteDocument(target, "second"));
  EXPECT_EQ(ReadFile(target), "second");
  EXPECT_EQ(Names(temp.path()), std::vector<std::string>{"doc.json"});
}

TEST(WriteDocumentTest, FailedCheckKeepsOldDocumentAndRemovesTemporary) {
  TempDir temp;
  const fs::path target = temp / "voice.wav";
  WriteFile(target, "old");
  fs::path seen;
  std::string seen_bytes;
  DocumentWriteOptions options;
  // Runs when the new bytes are complete but the target is still untouched. Path and bytes are
  // copied out because the temporary is gone once WriteDocument has returned.
  options.check = [&](const fs::path& finished) -> Result<void> {
    seen = finished;
    seen_bytes = ReadFile(finished);
    return Fail("the sound could not be read");
  };
  auto written = WriteDocument(target, "new", options);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, WriteStep::kCheck);
  EXPECT_EQ(written.error().error.message, "the sound could not be read");
  EXPECT_EQ(seen_bytes, "new");
  // The temporary has to lie in the target's own folder: a rename replaces a file in one step only
  // within one file system.
  EXPECT_EQ(seen.parent_path(), temp.path());
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Names(temp.path()), std::vector<std::string>{"voice.wav"});
}

TEST(WriteDocumentTest, ModeOfReplacedFileKeptOnlyWhenAsked) {
  TempDir temp;
  const fs::path target = temp / "private.json";
  WriteFile(target, "x");
  // Owner read and write only, a mode a private document needs to keep when it is replaced.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  DocumentWriteOptions keep;
  keep.mode = ExistingMode::kKeep;
  ASSERT_TRUE(WriteDocument(target, "kept", keep));
  // The mask leaves the nine read, write and execute bits, so special bits can't disturb the
  // comparison.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // No options this time. The file being replaced still has the private mode from the write
  // before, so the check below shows that the mode is not carried over unless asked for.
  ASSERT_TRUE(WriteDocument(target, "default"));
  EXPECT_NE(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WriteDocumentTest, FixedTemporaryIsTruncatedAndUsed) {
  TempDir temp;
  const fs::path target = temp / "project.json";
  const fs::path fixed = temp / "project.json.tmp";
  // Longer than the new document on purpose: opened without truncation, the two bytes of "{}"
  // would be followed by 98 left-over x.
  WriteFile(fixed, std::string(100, 'x'));  // left by a save that died
  DocumentWriteOptions options;
  options.fixed_temp = fixed;
  ASSERT_TRUE(WriteDocument(target, "{}", options));
  EXPECT_EQ(ReadFile(target), "{}");
  // The temporary was renamed over the target, so its own name is free again for the next save.
  EXPECT_FALSE(fs::exists(fixed));
}

TEST(WriteDocumentTest, FailuresNameTheirStep) {
  TempDir temp;
  // Missing folders are not created for the caller. The temporary can't be made beside the target,
  // so the write stops at its first step.
  auto missing_folder = WriteDocument(temp / "no" / "doc.json", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().step, WriteStep::kCreate);
  EXPECT_EQ(missing_folder.error().error.message, "No such file or directory (os error 2)");

  // A folder in the target's place cannot be replaced by a file.
  fs::create_directories(temp / "taken" / "inside");
  // Here the temporary is written without trouble and only the rename over a folder fails. The
  // list of names then shows that the temporary was removed even at this late step.
  auto replaced = WriteDocument(temp / "taken", "x");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().step, WriteStep::kReplace);
  EXPECT_EQ(Names(temp.path()), std::vector<std::string>{"taken"});
}

// A document another program writes by path: it lands whole under a hidden
// name while written, and a failed or refused production leaves the old
// document and no temporary.
TEST(WriteDocumentTest, ProducedByPathLandsOrLeavesNothing) {
  TempDir temp;
  const fs::path target = temp / "clip.mp3";
  WriteFile(target, "old");
  DocumentWriteOptions options;
  options.hidden_temp = true;
  // A producer such as ffmpeg picks its output format from the ending of the name, so the
  // temporary needs the ending of the real document.
  options.temp_suffix = ".mp3";
  // Refuses by content, so one set of options serves each row: only the bytes "silent" fail.
  options.check = [](const fs::path& finished) -> Result<void> {
    if (ReadFile(finished) == "silent") return Fail("no sound");
    return Ok();
  };
  struct Row {
    const char* name;
    std::string bytes;       // what the producer writes
    bool producer_fails;
    std::optional<WriteStep> fault;
    std::string left;        // the target afterwards
  };
  // The rows share one target and their order matters. The first replaces "old" with "new", and
  // the two failing rows must leave that "new" in place.
  const Row rows[] = {
      {"lands", "new", false, std::nullopt, "new"},
      {"producer fails", "half", true, WriteStep::kWrite, "new"},
      {"check refuses", "silent", false, WriteStep::kCheck, "new"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path seen;
    // This form hands a path to a producer instead of taking the bytes; the check still runs
    // afterwards and the replacing comes last.
    auto written = WriteDocument(
        target,
        [&](const fs::path& at) -> Result<void> {
          seen = at;
          EXPECT_TRUE(fs::is_regular_file(at));  // created before the producer runs
          WriteFile(at, row.bytes);
          // Fails after the bytes were written, so there is a half-made temporary to clean up.
          if (row.producer_fails) return Fail("ffmpeg failed");
          return Ok();
        },
        options);
    EXPECT_EQ(written.has_value(), !row.fault);
    if (row.fault) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().step, *row.fault);
    }
    EXPECT_TRUE(seen.filename().string().starts_with(".clip.mp3."));
    EXPECT_TRUE(seen.string().ends_with(".mp3"));
    // The name just made must be recognised as a temporary of the program's own, so the making and
    // the recognising of names have to change together.
    EXPECT_TRUE(IsOwnHiddenTemporary(seen.filename().string()));
    EXPECT_EQ(ReadFile(target), row.left);
    EXPECT_EQ(Names(temp.path()), std::vector<std::string>{"clip.mp3"});
  }
}

// The guard removes its file on every way out but a release or a move.
TEST(TempFileGuardTest, RemovesUnlessReleasedOrMoved) {
  TempDir temp;
  WriteFile(temp / "dropped", "x");
  WriteFile(temp / "released", "x");
  WriteFile(temp / "moved", "x");
  WriteFile(temp / "reassigned", "x");
  {
    // The guards act in their destructors, so the folder is compared only after this block has
    // closed.
    TempFileGuard dropped(temp / "dropped");
    TempFileGuard released(temp / "released");
    released.Release();
    TempFileGuard moved(temp / "moved");
    ASSERT_TRUE(moved.MoveOver(temp / "landed"));
    // An emptied path leaves the destructor nothing to remove; otherwise the guard would still
    // answer for a file that has moved on.
    EXPECT_TRUE(moved.path().empty());
    TempFileGuard reassigned(temp / "reassigned");
    TempFileGuard taker;
    // The duty to remove passes to taker, and the file must still be gone at the end of the block.
    taker = std::move(reassigned);
    TempFileGuard gone(temp / "never-made");  // already gone: no fault
    // The guard is a temporary object here: it fails to move a file that isn't there, then is
    // destroyed at the end of the same statement.
    auto failed = TempFileGuard(temp / "missing").MoveOver(temp / "elsewhere");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");
  }
  // "released" was let go and "moved" lives on as "landed". "dropped" went with its guard and
  // "reassigned" with taker.
  EXPECT_EQ(Names(temp.path()), (std::vector<std::string>{"landed", "released"}));
}

TEST(UniqueSiblingPathTest, EachCallDiffers) {
  // The test never creates /x: only a name is asked for. It keeps the whole file name in front and
  // the given ending behind, with the part that differs from call to call between them.
  const fs::path a = UniqueSiblingPath("/x/frame.jpg", ".part.jpg");
  const fs::path b = UniqueSiblingPath("/x/frame.jpg", ".part.jpg");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), fs::path("/x"));
  EXPECT_TRUE(a.filename().string().starts_with("frame.jpg."));
  EXPECT_TRUE(a.string().ends_with(".part.jpg"));
}

TEST(IsPathWithinTest, ComponentByComponent) {
  struct Row {
    const char* name;
    fs::path inner;
    fs::path folder;
    FolderItself itself;
    bool within;
  };
  // "/a/lib2/x" begins with the letters of "/a/lib", so comparing plain strings would accept it;
  // by component, lib2 is not lib. A trailing separator gives a std::filesystem path an empty last
  // component, which must not count as one more folder to match.
  const Row rows[] = {
      {"child", "/a/lib/x", "/a/lib", FolderItself::kOutside, true},
      {"deep child", "/a/lib/x/y", "/a/lib", FolderItself::kOutside, true},
      {"sibling with the same prefix", "/a/lib2/x", "/a/lib", FolderItself::kOutside, false},
      {"the folder itself, strict", "/a/lib", "/a/lib", FolderItself::kOutside, false},
      {"the folder itself, counted", "/a/lib", "/a/lib", FolderItself::kWithin, true},
      {"folder with trailing separator", "/a/lib/x", "/a/lib/", FolderItself::kOutside, true},
      {"parent", "/a", "/a/lib", FolderItself::kWithin, false},
      {"root folder", "/x", "/", FolderItself::kOutside, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsPathWithin(row.inner, row.folder, row.itself), row.within);
  }
}

TEST(ResolveWithinTest, LinksAndDotDotAreResolvedFirst) {
  TempDir temp;
  const fs::path root = temp / "root";
  WriteFile(root / "a.txt", "a");
  WriteFile(temp / "outside.txt", "o");
  fs::create_symlink(temp / "outside.txt", root / "out-link");
  fs::create_symlink(root / "a.txt", root / "in-link");
  // The link itself lies inside root, but its target does not exist and would lie outside.
  fs::create_symlink(temp / "missing", root / "dangling");

  struct Row {
    const char* name;
    fs::path path;
    MissingTail missing;
    bool allowed;
  };
  // The two rows for new.txt differ only in MissingTail, which decides whether a path may end in
  // something not yet there. The dangling link is refused even under kNormalised, as it leads out
  // of root. "root/../outside.txt" starts with root as text and is refused only because ".." is
  // resolved before comparing.
  const Row rows[] = {
      {"existing file", root / "a.txt", MissingTail::kRefused, true},
      {"link staying inside", root / "in-link", MissingTail::kRefused, true},
      {"link leading out", root / "out-link", MissingTail::kRefused, false},
      {"dot-dot out", root / ".." / "outside.txt", MissingTail::kRefused, false},
      {"missing file refused", root / "new.txt", MissingTail::kRefused, false},
      {"missing file normalised", root / "new.txt", MissingTail::kNormalised, true},
      {"dangling link", root / "dangling", MissingTail::kNormalised, false},
      {"relative path", fs::path("root/a.txt"), MissingTail::kRefused, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ResolveWithin(row.path, root, row.missing, FolderItself::kOutside).has_value(),
              row.allowed);
  }
  // The answer is the resolved path and not the one passed in, so a caller that uses it opens the
  // very file that was checked.
  EXPECT_EQ(*ResolveWithin(root / "in-link", root, MissingTail::kRefused, FolderItself::kOutside),
            fs::canonical(root / "a.txt"));
}

}  // namespace
}  // namespace rb
