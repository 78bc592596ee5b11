/*
 * Supplies the time readings and cancellable sleeps behind the clock interface, once from the
 * operating system and once simulated. The UNIX readings go through the virtual `Now`, so they
 * follow whichever clock is in use. The simulated clock keeps its wall time, its steady time and
 * its list of sleeps under one mutex; sleeping and advancing move both times together.
 */
#include "core/clock.h"

#include "core/settings.h"

namespace rb {

std::uint64_t Clock::UnixMs() { return UnixMsAt(Now()); }
std::uint64_t Clock::UnixSecs() { return UnixSecsAt(Now()); }

std::chrono::system_clock::time_point SystemClock::Now() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point SystemClock::SteadyNow() {
  return std::chrono::steady_clock::now();
}

bool SystemClock::SleepFor(std::chrono::nanoseconds duration, const CancelToken& cancel) {
  // `WaitFor` is true when the cancel came, the opposite of this method's answer.
  return !cancel.WaitFor(duration);
}

VirtualClock::VirtualClock()
    : VirtualClock(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))) {}

VirtualClock::VirtualClock(std::chrono::system_clock::time_point start)
    : now_(start), steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

std::chrono::system_clock::time_point VirtualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point VirtualClock::SteadyNow() {
  std::lock_guard lock(mu_);
  return steady_;
}

bool VirtualClock::SleepFor(std::chrono::nanoseconds duration, const CancelToken& cancel) {
  std::lock_guard lock(mu_);
  // Recorded before the cancel check, so a sleep refused by a cancelled token is listed too.
  sleeps_.push_back(duration);
  if (cancel.IsCancelled()) return false;
  const auto by = std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  now_ += by;
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  return true;
}

void VirtualClock::Advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

void VirtualClock::Set(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  // The steady time stays put, so a wall-clock jump leaves measured intervals unchanged.
  now_ = now;
}

std::vector<std::chrono::nanoseconds> VirtualClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace rb
