#include "core/render_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

#include "core/settings.h"

namespace rb {

Result<std::optional<RenderLock>> RenderLock::TryAcquire(const Folders& folders) {
  const std::filesystem::path root = TRY(folders.workspace_dir(""));
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A workspace that was just made but can't be opened leaves no way to
  // tell; the render goes on rather than refuse forever.
  if (fd < 0) return std::optional<RenderLock>(RenderLock(-1));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::optional<RenderLock>();
  }
  return std::optional<RenderLock>(RenderLock(fd));
}

RenderLock::RenderLock(RenderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RenderLock& RenderLock::operator=(RenderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RenderLock::~RenderLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool render_is_running(const Folders& folders) {
  const int fd = ::open(folders.workspace_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

}  // namespace rb
