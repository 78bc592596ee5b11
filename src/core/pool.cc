/*
 * Runs queued jobs on detached workers that share one mutex-guarded queue, and fans indexed calls
 * out over short-lived threads. Submit queues a job, then wakes an idle worker or starts a new
 * one; WorkerLoop takes jobs from the front and leaves after an idle timeout. RunEach uses no
 * pool: it joins its own threads before it returns.
 */
#include "core/pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"

namespace rb {

ElasticPool::ElasticPool(std::string name, std::chrono::milliseconds idle_timeout)
    : name_(std::move(name)), idle_timeout_(idle_timeout) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  // Workers are detached and use the members until they leave, so wait for the count. Jobs still
  // queued are run first.
  all_gone_.wait(lock, [&] { return threads_ == 0; });
}

Result<void> RunEach(std::size_t n, unsigned threads, const std::function<Result<void>(std::size_t)>& each,
                     const std::function<void()>& on_failure) {
  std::mutex mu;
  std::size_t next = 0;
  std::optional<Error> failure;  // guarded by mu
  auto work = [&] {
    for (;;) {
      std::size_t k;
      {
        std::lock_guard lock(mu);
        if (failure || next >= n) return;
        k = next++;
      }
      Result<void> done = each(k);
      if (done) continue;
      std::lock_guard lock(mu);
      if (!failure) {
        failure = std::move(done.error());
        // Runs with mu held, so no other thread can claim an index until it returns.
        if (on_failure) on_failure();
      }
      return;
    }
  };
  std::vector<std::thread> beside;
  // The caller is one of the threads: 4 threads and n = 3 start 2 here, and 0 threads counts as 1.
  for (std::size_t t = 1; t < std::min<std::size_t>(std::max(threads, 1u), n); ++t) beside.emplace_back(work);
  work();
  for (std::thread& t : beside) t.join();
  if (failure) return Fail(std::move(*failure));
  return Ok();
}

ElasticPool& ElasticPool::Tasks() {
  // Never destroyed: detached tasks may still run while the process exits.
  static auto* pool = new ElasticPool("task");
  return *pool;
}

ElasticPool& ElasticPool::Blocking() {
  static auto* pool = new ElasticPool("blocking");
  return *pool;
}

void ElasticPool::Submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(job));
  // A woken worker stays in idle_ until it holds the lock again, so compare with the whole queue:
  // 1 idle and 2 queued starts a thread.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  std::thread([this] { WorkerLoop(); }).detach();
}

void ElasticPool::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const bool woke = cv_.wait_for(lock, idle_timeout_,
                                     [&] { return !queue_.empty() || stopping_; });
      --idle_;
      // woke is false only when the timeout passed with nothing queued and no stop.
      if (!woke || (stopping_ && queue_.empty())) break;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs answer their own faults; one that escapes is only logged.
      LogPanic(fmt::format("job of the {} pool failed: {}", name_,
                           DescribeJobFault(std::current_exception())));
    }
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_gone_.notify_all();
}

std::string DescribeJobFault(std::exception_ptr fault) {
  static std::atomic<std::uint64_t> next_id{1};
  const std::uint64_t id = next_id++;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return fmt::format("task {} panicked with message \"{}\"", id, e.what());
  } catch (...) {
    return fmt::format("task {} panicked", id);
  }
}

}  // namespace rb
