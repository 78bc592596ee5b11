// A cancel token: a shared flag that long work (HTTP transfers, sleeps, child
// processes) watches so it can stop early. Copies share one state. Cancel runs
// the registered callbacks once, on the cancelling thread. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace rb {

class CancelToken {
 public:
  // A fresh token that is not cancelled.
  CancelToken();
  // A token nobody can cancel; waits on it only time out.
  static CancelToken Never();
  // A token that cancels itself when IsCancelled is asked for the `checks`th
  // time (the answer then is true): for tests of long work that looks at
  // its token as it goes.
  static CancelToken CancelledOnCheck(std::uint64_t checks);

  void Cancel() const;
  bool IsCancelled() const;

  // Whether both are copies of one token.
  bool operator==(const CancelToken& other) const { return state_ == other.state_; }

  // Sleeps up to `duration`; answers true as soon as the token is cancelled.
  bool WaitFor(std::chrono::nanoseconds duration) const;

  // Runs `callback` once when the token is cancelled (at once, on this thread,
  // when it already is). Answers an id for RemoveCallback; 0 for Never().
  std::uint64_t OnCancel(std::function<void()> callback) const;
  void RemoveCallback(std::uint64_t id) const;

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Registers a callback for the lifetime of a scope.
class CancelCallback {
 public:
  CancelCallback(const CancelToken& token, std::function<void()> callback)
      : token_(token), id_(token.OnCancel(std::move(callback))) {}
  ~CancelCallback() { token_.RemoveCallback(id_); }
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  CancelToken token_;
  std::uint64_t id_;
};

}  // namespace rb
