#include "core/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/process.h"

namespace rb {

std::string NotARegularFileText(mode_t mode) {
  if (S_ISDIR(mode)) return OsErrorText(EISDIR);
  const char* kind = S_ISFIFO(mode)   ? "a named pipe"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : nullptr;
  if (kind == nullptr) return "it is not a regular file";
  return fmt::format("it is {}, not a regular file", kind);
}

Result<InputFile> InputFile::Open(const std::filesystem::path& path) {
  // Non-blocking: opening a named pipe would otherwise wait for a writer
  // that may never come. O_NOCTTY keeps a terminal from becoming ours.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(OsErrorText(errno));
  InputFile file(fd, 0);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Fail(OsErrorText(errno));
  if (!S_ISREG(status.st_mode)) return Fail(NotARegularFileText(status.st_mode));
  file.size_ = static_cast<std::uint64_t>(status.st_size);
  // A regular file never blocks, but whoever reads it next should not meet
  // EAGAIN semantics by surprise.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(OsErrorText(errno));
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> RefuseSpecialFile(const std::filesystem::path& path) {
  // stat never opens, so it cannot wait on a pipe.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return Ok();
  if (!S_ISREG(status.st_mode)) return Fail(NotARegularFileText(status.st_mode));
  return Ok();
}

}  // namespace rb
