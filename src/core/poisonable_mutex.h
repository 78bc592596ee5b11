// A mutex around a value that marks itself poisoned when an exception leaves
// a scope that holds it, so later holders learn that the value may be torn.
// Thread-safe.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace rb {

template <typename T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          exceptions_at_start_(other.exceptions_at_start_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      // Unwinding past the guard means the holder failed mid-change.
      if (std::uncaught_exceptions() > exceptions_at_start_) owner_->poisoned_ = true;
      owner_->mu_.unlock();
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner)
        : owner_(owner), exceptions_at_start_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    int exceptions_at_start_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}

  // None when the lock is poisoned (it is released again at once).
  std::optional<Guard> Lock() {
    mu_.lock();
    if (poisoned_) {
      mu_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }
  bool poisoned() {
    std::lock_guard lock(mu_);
    return poisoned_;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace rb
