// The one managed render state: the running ffmpeg child of the render (empty
// when no render step runs) and the cancel flag. Created idle at start-up and
// lent to handlers through AppContext. Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/process.h"

namespace rb {

class RenderState {
 public:
  std::mutex child_mu;
  std::shared_ptr<ChildProcess> child;  // guarded by child_mu
  std::atomic<bool> cancel{false};
};

}  // namespace rb
