/*
 * Puts a regular file, a named pipe, symlinks and a folder in a temporary directory, then sends
 * each path, plus /dev/null and a missing name, through InputFile::Open, read_file_bytes and
 * RefuseSpecialFile. Both readers must fail with the same text, while the check made before a
 * child opens the file has its own expected column.
 */
#include "core/input_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "support/temp_dir.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// Every way a user-named input is read answers at once: our own reads
// (InputFile, read_file_bytes) and the look before a child opens it by name.
TEST(InputFile, OnlyRegularFilesAndNeverAWait) {
  TempDir dir;
  WriteFile(dir / "take.txt", "words");
  // Nothing opens this pipe for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "pipe", dir / "pipe-link");
  fs::create_symlink(dir / "take.txt", dir / "take-link");
  fs::create_directories(dir / "folder");
  struct Row {
    const char* name;
    fs::path path;
    std::string open_failure;  // empty: opens
    std::string refusal;       // empty: RefuseSpecialFile lets it pass
  };
  const std::string pipe = "it is a named pipe, not a regular file";
  // Links are judged by their target. The missing path is the row where the columns differ:
  // RefuseSpecialFile succeeds and leaves the error to whoever opens the file.
  const Row rows[] = {
      {"regular file", dir / "take.txt", "", ""},
      {"link to a regular file", dir / "take-link", "", ""},
      {"named pipe", dir / "pipe", pipe, pipe},
      {"link to a named pipe", dir / "pipe-link", pipe, pipe},
      {"character device", "/dev/null", "it is a character device, not a regular file",
       "it is a character device, not a regular file"},
      {"folder", dir / "folder", "Is a directory (os error 21)", "Is a directory (os error 21)"},
      {"missing: the reader words it", dir / "missing", "No such file or directory (os error 2)", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<InputFile> opened = InputFile::Open(row.path);
    EXPECT_EQ(opened ? std::string() : opened.error().message, row.open_failure);
    if (opened) {
      // "words" is five bytes, and the link row must report its target's size too.
      EXPECT_EQ(opened->size(), 5u);
    }
    const Result<std::string> bytes = read_file_bytes(row.path);
    EXPECT_EQ(bytes ? std::string() : bytes.error().message, row.open_failure);
    const Result<void> looked = RefuseSpecialFile(row.path);
    EXPECT_EQ(looked ? std::string() : looked.error().message, row.refusal);
  }
}

}  // namespace
}  // namespace rb
