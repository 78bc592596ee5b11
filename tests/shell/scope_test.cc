/*
 * Checks which files, byte ranges and sources the shell lets a page reach. The two path tests each
 * build a real tree with symbolic links under a TempDir of their own, then ask for one path per
 * table row and compare only whether an answer came back. The range test runs the same kind of
 * table over header strings and sizes, and the last test compares one fixed string. The tests
 * share no state, and each row runs under its own trace, so a failure names the row that broke.
 */
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "shell/app_description.h"
#include "shell/asset_scope.h"
#include "shell/byte_range.h"
#include "shell/services.h"
#include "support/temp_dir.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using ::rb::testing::TempDir;
using ::rb::testing::WriteFile;

// The refused files such as secret.txt really exist, so those rows fail for lying outside the
// grants and not for being missing.
TEST(GrantScopeTest, ResolvesOnlyInsideGrants) {
  TempDir temp;
  const fs::path lib = temp / "lib";
  const fs::path fonts = temp / "fonts";
  WriteFile(lib / "p1" / "visuals" / "a.png", "a");
  WriteFile(fonts / "f.ttf", "f");
  WriteFile(fonts / "sub" / "g.ttf", "g");
  WriteFile(temp / "secret.txt", "s");
  WriteFile(temp / "one.mp4", "o");
  WriteFile(temp / "other" / "reelbinder" / "x.wav", "x");
  fs::create_symlink(temp / "secret.txt", lib / "link.txt");
  // This link leads back to the folder that holds `lib`, so lib/up/secret.txt begins with the
  // granted path as text yet names a file outside it. Comparing path prefixes without following
  // links would let it through.
  fs::create_symlink(temp.path(), lib / "up");
  fs::create_symlink(lib, temp / "lib-link");

  GrantScope scope;
  // The library is granted by its link name, while the table asks for the same picture by its real
  // path and through the link. Both must be allowed, so grant and request have to be compared
  // after links are followed.
  ASSERT_TRUE(scope.AllowDirectory(temp / "lib-link", AssetScope::Depth::kRecursive).has_value());
  ASSERT_TRUE(scope.AllowDirectory(fonts, AssetScope::Depth::kOneLevel).has_value());
  ASSERT_TRUE(scope.AllowFile(temp / "one.mp4").has_value());

  struct Row {
    std::string name;
    fs::path requested;
    bool allowed;
  };
  // In the dot-dot row, lib/p1/../.. climbs to the temporary folder itself, which leaves its
  // secret.txt, one level above the grant.
  const Row rows[] = {
      {"deep inside a recursive grant", lib / "p1" / "visuals" / "a.png", true},
      {"through the granted link itself", temp / "lib-link" / "p1" / "visuals" / "a.png", true},
      {"directly inside a one-level grant", fonts / "f.ttf", true},
      {"below a one-level grant", fonts / "sub" / "g.ttf", false},
      {"a granted file", temp / "one.mp4", true},
      {"a folder named reelbinder above it", temp / "other" / "reelbinder" / "x.wav", true},
      {"dot-dot out of a grant", lib / "p1" / ".." / ".." / "secret.txt", false},
      {"a link inside a grant pointing out", lib / "link.txt", false},
      {"a folder link inside a grant pointing up", lib / "up" / "secret.txt", false},
      {"a missing file", lib / "nothing.png", false},
      {"a granted folder is not a file", lib, false},
      {"a relative path", fs::path("lib/p1/visuals/a.png"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(scope.Resolve(row.requested).has_value(), row.allowed);
  }
}

TEST(ByteRangeTest, Parses) {
  using K = RangeAnswer::Kind;
  // `first` and `last` are both inclusive offsets, so bytes=10-19 covers ten bytes and the last
  // byte of a 100-byte file is 99.
  struct Row {
    std::string name;
    std::string header;
    std::uint64_t size;
    K kind;
    std::uint64_t first;
    std::uint64_t last;
  };
  // A suffix counts from the end: -10 of 100 bytes starts at 100 - 10 = 90, and -500 starts at 0.
  // A header that is malformed, reversed, in another unit or lists several ranges falls back to
  // the whole file; only a well-formed range that covers no byte is unsatisfiable.
  const Row rows[] = {
      {"no header", "", 100, K::kWhole, 0, 0},
      {"bounded", "bytes=10-19", 100, K::kPartial, 10, 19},
      {"open end", "bytes=90-", 100, K::kPartial, 90, 99},
      {"end past the size is clamped", "bytes=90-500", 100, K::kPartial, 90, 99},
      {"suffix", "bytes=-10", 100, K::kPartial, 90, 99},
      {"suffix longer than the file", "bytes=-500", 100, K::kPartial, 0, 99},
      {"start past the end", "bytes=100-", 100, K::kUnsatisfiable, 0, 0},
      {"zero suffix", "bytes=-0", 100, K::kUnsatisfiable, 0, 0},
      {"empty file", "bytes=0-", 0, K::kUnsatisfiable, 0, 0},
      {"several ranges ask for the whole", "bytes=0-1,5-6", 100, K::kWhole, 0, 0},
      {"other unit", "items=0-1", 100, K::kWhole, 0, 0},
      {"reversed", "bytes=9-2", 100, K::kWhole, 0, 0},
      {"garbage", "bytes=a-b", 100, K::kWhole, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RangeAnswer answer = ParseByteRange(row.header, row.size);
    EXPECT_EQ(answer.kind, row.kind);
    // The zeros in the other rows are fillers; the offsets carry meaning only for a partial
    // answer.
    if (row.kind == K::kPartial) {
      EXPECT_EQ(answer.first, row.first);
      EXPECT_EQ(answer.last, row.last);
    }
  }
}

// Unlike a grant, this scope also accepts a file that does not exist yet, because the workspace is
// written to as well as read.
TEST(FileSystemScopeTest, StaysInTheWorkspace) {
  TempDir temp;
  const fs::path root = temp / "reelbinder";
  WriteFile(root / "tmp" / "a.txt", "a");
  WriteFile(temp / "outside.txt", "o");
  fs::create_symlink(temp / "outside.txt", root / "out-link");
  // The target is missing, so this must not pass as a file to be written: writing through the link
  // would create the target outside the root.
  fs::create_symlink(temp / "missing-target", root / "dangling");
  fs::create_symlink(temp.path(), root / "up");

  struct Row {
    std::string name;
    fs::path requested;
    bool allowed;
  };
  const Row rows[] = {
      {"an existing file", root / "tmp" / "a.txt", true},
      {"a file to be written", root / "tmp" / "new.txt", true},
      {"the root itself", root, false},
      {"dot-dot out", root / "tmp" / ".." / ".." / "outside.txt", false},
      {"a link pointing out", root / "out-link", false},
      {"a dangling link", root / "dangling", false},
      {"a folder link pointing up", root / "up" / "outside.txt", false},
      {"a relative path", fs::path("reelbinder/tmp/a.txt"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(BuiltinServices::ResolveInScope(row.requested, root).has_value(), row.allowed);
  }
}

// The whole string is compared, so the order of directives, the spacing and the absence of a final
// semicolon all count.
TEST(AppDescriptionTest, ContentSecurityPolicyInOrder) {
  EXPECT_EQ(ContentSecurityPolicy(),
            "default-src 'self'; "
            "img-src 'self' rb-asset: rb-asset://localhost data: blob: https:; "
            "media-src 'self' rb-asset: rb-asset://localhost blob: https:; "
            "style-src 'self' 'unsafe-inline'; "
            "font-src 'self' rb-asset: rb-asset://localhost data:; "
            "connect-src 'self' rb-ipc: rb-ipc://localhost rb-asset: rb-asset://localhost blob: data: https:");
}

}  // namespace
}  // namespace rb
