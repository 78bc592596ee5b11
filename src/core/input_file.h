// The one rule for opening a file the user named (a recording, a picture, a
// script, a sample): only a regular file is read, and looking never waits.
// A named pipe with no writer, a device or a socket can stand where a file
// should; opening one by name blocks (a pipe until a writer comes, for ever),
// so such a path is refused at once with a sentence that says what it is. Our
// own reads open through OpenInputFile; a path handed to a child that opens it
// by name (ffmpeg) is looked at first with RefuseSpecialFile.
//
// Thread-safe: stateless.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace rb {

// Why a file of this mode is not read: "Is a directory (os error 21)" for a
// folder, else "it is a named pipe, not a regular file" and the like.
// REQUIRES: `mode` is not that of a regular file.
std::string NotARegularFileText(mode_t mode);

// An open regular file, read-only, closed when dropped.
class InputFile {
 public:
  // Opens without waiting for a writer (O_NONBLOCK, then cleared) and keeps
  // the file only when it is a regular one. Failure: the reason alone, for
  // the caller's sentence: the system's error text, or NotARegularFileText.
  static Result<InputFile> Open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  int fd() const { return fd_; }
  // The size when the file was opened.
  std::uint64_t size() const { return size_; }

 private:
  InputFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// For a path a child opens by name: fails with NotARegularFileText when the
// path (its link followed) names anything but a regular file. A path that
// does not exist or cannot be looked at passes, so the child reports that in
// its own words as before.
Result<void> RefuseSpecialFile(const std::filesystem::path& path);

}  // namespace rb
