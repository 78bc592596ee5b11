// The one managed render state: the running ffmpeg child of the render (empty
// when no render step runs) and the cancel flag. Created idle at start-up and
// lent to handlers through AppContext. Thread-safe; the lock is held only to
// look at, put in or take out the child, never across a wait.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "core/process.h"

namespace rb {

class RenderState {
 public:
  std::mutex child_mu;
  std::shared_ptr<ChildProcess> child;  // guarded by child_mu
  std::atomic<bool> cancel{false};

  // Whether a render step's child is in the slot, that is a render is running.
  bool HasChild() {
    std::lock_guard lock(child_mu);
    return child != nullptr;
  }
  // Empties the slot and answers what it held.
  std::shared_ptr<ChildProcess> TakeChild() {
    std::lock_guard lock(child_mu);
    return std::exchange(child, nullptr);
  }
};

}  // namespace rb
