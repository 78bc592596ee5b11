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

namespace {
// Renders asked for but not started (their arguments refused, or still
// queued) keep at most this many tokens; the oldest go first.
constexpr std::size_t kArmedTokens = 16;

}  // namespace

CancelToken RenderState::Arm() {
  std::lock_guard lock(mu_);
  CancelToken token;
  if (armed_.size() >= kArmedTokens) armed_.erase(armed_.begin());
  armed_.push_back(token);
  return token;
}

void RenderState::BeginRender(const CancelToken& token) {
  std::lock_guard lock(mu_);
  std::erase_if(armed_, [&](const CancelToken& t) { return t == token; });
  token_ = token;
}

void RenderState::Disarm(const CancelToken& token) {
  std::lock_guard lock(mu_);
  std::erase_if(armed_, [&](const CancelToken& t) { return t == token; });
}

CancelToken RenderState::BeginRender() {
  std::lock_guard lock(mu_);
  token_ = CancelToken();
  return token_;
}

void RenderState::Cancel() {
  // The tokens' callbacks run on this thread, outside the lock, so a waiter
  // that looks at the slot from its callback cannot deadlock.
  std::vector<CancelToken> tokens;
  {
    std::lock_guard lock(mu_);
    tokens.swap(armed_);
    tokens.push_back(token_);
    cancelling_ = token_;
  }
  for (const CancelToken& token : tokens) token.Cancel();
  std::vector<std::shared_ptr<ChildProcess>> children;
  {
    std::lock_guard lock(mu_);
    children.swap(children_);
  }
  for (const std::shared_ptr<ChildProcess>& child : children) child->Kill();
}

Result<void> RenderState::FinishUnlessCancelled(const std::function<Result<void>()>& finish) {
  std::lock_guard lock(mu_);
  if (token_.IsCancelled() || cancelling_ == token_) return Fail("cancelled");
  return finish();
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
