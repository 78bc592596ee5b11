#include "picture/picture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/process.h"
#include "picture/codecs.h"

namespace rb {

Result<PictureFile> PictureFile::Open(const std::filesystem::path& path) {
  // Non-blocking: opening a named pipe would otherwise wait for a writer
  // that may never come. O_NOCTTY keeps a terminal from becoming ours.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(OsErrorText(errno));
  PictureFile file(fd, 0);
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

PictureFile::PictureFile(PictureFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

PictureFile& PictureFile::operator=(PictureFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

PictureFile::~PictureFile() {
  if (fd_ >= 0) ::close(fd_);
}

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

Result<std::string> ReadPictureHead(const PictureFile& file, std::size_t count) {
  std::string head(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(file.fd(), head.data() + got, count - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsErrorText(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

DecodeResult<Picture> DecodePictureFile(const PictureFile& file, const DecodeLimits& limits) {
  picture_internal::ByteSource source(file.fd(), file.size());
  return picture_internal::DecodeFromSource(source, limits);
}

}  // namespace rb
