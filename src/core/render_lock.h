// The mark that a render is running: an exclusive lock on the workspace
// folder, held by the render from before its first step until its answer.
// Renders share the segments folder, the render state's child slot and its
// cancel flag, so only one may run at a time, in this process or in another
// copy of the program using the same workspace; the update install reads the
// same mark. The lock is a non-blocking flock(2), so it ends with its holder,
// even when the holder crashes. Thread-safe.
#pragma once

#include <optional>

#include "core/error.h"

namespace rb {

class Folders;

class RenderLock {
 public:
  // Takes the mark; none when another render holds it.
  // Failure: "failed to create workspace dir: {}" when the workspace can't be made.
  static Result<std::optional<RenderLock>> TryAcquire(const Folders& folders);

  RenderLock(RenderLock&& other) noexcept;
  RenderLock& operator=(RenderLock&& other) noexcept;
  RenderLock(const RenderLock&) = delete;
  RenderLock& operator=(const RenderLock&) = delete;
  ~RenderLock();

 private:
  explicit RenderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether a render holds the mark now (false when the workspace can't be opened).
bool render_is_running(const Folders& folders);

}  // namespace rb
