/*
 * Keeps a flag, its waiters and its callbacks in one State that copies of a token share. A null
 * state marks the token that cannot be cancelled, so methods test for it before locking. Cancel
 * sets the flag under the mutex, then runs the callbacks unlocked, and RemoveCallback waits for
 * that run to end.
 */
#include "core/cancel_token.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace rb {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool callbacks_running = false;
  std::uint64_t checks_left = 0;  // 0: never cancelled by checks
  std::thread::id cancelling_thread;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}
CancelToken::CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancelToken CancelToken::Never() { return CancelToken(nullptr); }

CancelToken CancelToken::CancelledOnCheck(std::uint64_t checks) {
  CancelToken token;
  token.state_->checks_left = checks;
  return token;
}

void CancelToken::Cancel() const {
  if (!state_) return;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->callbacks_running = true;
    state_->cancelling_thread = std::this_thread::get_id();
    // Taking the list out under the lock lets the callbacks run without it, so one of them may use
    // this token without deadlock.
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, callback] : callbacks) callback();
  {
    std::lock_guard lock(state_->mu);
    state_->callbacks_running = false;
  }
  state_->cv.notify_all();
}

bool CancelToken::IsCancelled() const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mu);
    // With checks_left at 3, two calls lower it to 2 and 1 and answer false; the third reaches 0
    // and goes on to Cancel, after the lock is released. Testing for 0 first keeps an ordinary
    // token's count from wrapping round.
    if (state_->cancelled || state_->checks_left == 0 || --state_->checks_left > 0) {
      return state_->cancelled;
    }
  }
  Cancel();
  return true;
}

bool CancelToken::WaitFor(std::chrono::nanoseconds duration) const {
  if (!state_) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so a spurious wake does not cut the sleep short.
    cv.wait_for(lock, duration, [] { return false; });
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, duration, [&] { return state_->cancelled; });
}

std::uint64_t CancelToken::OnCancel(std::function<void()> callback) const {
  if (!state_) return 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      const std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(callback));
      return id;
    }
  }
  // Already cancelled, so nothing was stored; the 0 returned makes a later RemoveCallback do
  // nothing.
  callback();
  return 0;
}

void CancelToken::RemoveCallback(std::uint64_t id) const {
  if (!state_ || id == 0) return;
  std::unique_lock lock(state_->mu);
  std::erase_if(state_->callbacks, [id](const auto& entry) { return entry.first == id; });
  // A callback may be running on the cancelling thread; what it refers to must
  // outlive it, so wait unless this is that thread.
  if (state_->cancelling_thread != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return !state_->callbacks_running; });
  }
}

}  // namespace rb
