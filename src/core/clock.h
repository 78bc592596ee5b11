// The clock every handler reads the time from and sleeps on. The program uses
// the system clock; tests hand the services context a virtual clock whose
// sleeps move its time at once, so retry waits and time limits are tested
// without waiting. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/cancel_token.h"

namespace rb {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
  // Sleeps for `duration` or until `cancel` is cancelled; answers false when
  // the sleep was cut short by the cancel.
  virtual bool SleepFor(std::chrono::nanoseconds duration, const CancelToken& cancel) = 0;

  // Milliseconds and seconds since the UNIX epoch (0 before it).
  std::uint64_t UnixMs();
  std::uint64_t UnixSecs();
};

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point SteadyNow() override;
  bool SleepFor(std::chrono::nanoseconds duration, const CancelToken& cancel) override;
};

// Time that moves only when told to or when someone sleeps on it. A sleep
// returns at once (false when the token is already cancelled) after moving
// both readings by its length, and is remembered for the test to look at.
class VirtualClock : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z unless told otherwise.
  VirtualClock();
  explicit VirtualClock(std::chrono::system_clock::time_point start);

  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point SteadyNow() override;
  bool SleepFor(std::chrono::nanoseconds duration, const CancelToken& cancel) override;

  void Advance(std::chrono::nanoseconds by);
  void Set(std::chrono::system_clock::time_point now);
  // The sleeps asked for so far, in order.
  std::vector<std::chrono::nanoseconds> Sleeps();

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point steady_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace rb
