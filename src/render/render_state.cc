#include "render/render_state.h"

#include <utility>

namespace rb {

CancelToken RenderState::cancel_token() const {
  std::lock_guard lock(mu_);
  return token_;
}

bool RenderState::IsCancelled() const { return cancel_token().IsCancelled(); }

Result<void> CheckCancelled(const RenderState& state) {
  if (state.IsCancelled()) return Fail("cancelled");
  return Ok();
}

CancelToken RenderState::BeginRender() {
  std::lock_guard lock(mu_);
  token_ = CancelToken();
  return token_;
}

void RenderState::Cancel() {
  // The token's callbacks run on this thread, outside the lock, so a waiter
  // that looks at the slot from its callback cannot deadlock.
  cancel_token().Cancel();
  std::vector<std::shared_ptr<ChildProcess>> children;
  {
    std::lock_guard lock(mu_);
    children.swap(children_);
  }
  for (const std::shared_ptr<ChildProcess>& child : children) child->Kill();
}

bool RenderState::HasChild() const {
  std::lock_guard lock(mu_);
  return !children_.empty();
}

bool RenderState::PutChild(std::shared_ptr<ChildProcess> child) {
  std::lock_guard lock(mu_);
  if (token_.IsCancelled()) return false;
  children_.push_back(std::move(child));
  return true;
}

void RenderState::RemoveChild(const std::shared_ptr<ChildProcess>& child) {
  std::lock_guard lock(mu_);
  std::erase(children_, child);
}

std::shared_ptr<ChildProcess> RenderState::TakeChild() {
  std::lock_guard lock(mu_);
  std::shared_ptr<ChildProcess> last = children_.empty() ? nullptr : children_.back();
  children_.clear();
  return last;
}

}  // namespace rb
