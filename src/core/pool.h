// Thread pools that grow on demand. Tasks may start sub-tasks and wait for
// them (a stock search fans out to six sources), so a pool never makes a job
// wait for a free thread: when no worker is idle it starts one. Idle workers
// leave after a while. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel_token.h"

#include "core/error.h"

namespace rb {

class ElasticPool {
 public:
  explicit ElasticPool(std::string name,
                       std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void Submit(std::function<void()> job);

  // The process-wide pool of task commands, and the blocking pool.
  static ElasticPool& Tasks();
  static ElasticPool& Blocking();

 private:
  void WorkerLoop();
  std::string name_;
  std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  bool stopping_ = false;
  std::condition_variable all_gone_;
};

// Calls `each(k)` for every k in [0, n), taking the ks in order, on up to
// `threads` threads (the caller's among them), and returns once every call
// has. After a call fails no further one starts: the first failure is the
// answer, and `on_failure`, when given, is called once as it is noted (to
// stop the calls still running).
Result<void> RunEach(std::size_t n, unsigned threads, const std::function<Result<void>(std::size_t)>& each,
                     const std::function<void()>& on_failure = nullptr);

// How a job that ended in an uncaught fault is told, and logged as a panic.
std::string DescribeJobFault(std::exception_ptr fault);

// Runs work on the blocking pool as one job and waits for it. When the work
// ends in an uncaught fault the answer is `fault_prefix` followed by the
// fault's text.
template <typename T>
Result<T> RunBlockingJob(std::string fault_prefix, std::function<Result<T>()> work) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  ElasticPool::Blocking().Submit(
      [promise, prefix = std::move(fault_prefix), work = std::move(work)]() mutable {
        try {
          promise->set_value(work());
        } catch (...) {
          promise->set_value(Fail(prefix + DescribeJobFault(std::current_exception())));
        }
      });
  return future.get();
}

// RunBlockingJob as most commands use it: a fault answers
// "background task failed: {}".
template <typename T>
Result<T> RunBlocking(std::function<Result<T>()> work) {
  return RunBlockingJob<T>("background task failed: ", std::move(work));
}

// RunBlockingJob for a job the caller may give up on: when `cancel` fires
// first the answer is "cancelled" at once, and the job finishes on the pool
// with its result dropped.
template <typename T>
Result<T> RunBlockingUnlessCancelled(std::string fault_prefix, const CancelToken& cancel,
                                     std::function<Result<T>()> work) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
    bool cancelled = false;
  };
  auto shared = std::make_shared<Shared>();
  ElasticPool::Blocking().Submit(
      [shared, prefix = std::move(fault_prefix), work = std::move(work)]() mutable {
        Result<T> result = Fail(std::string());
        try {
          result = work();
        } catch (...) {
          result = Fail(prefix + DescribeJobFault(std::current_exception()));
        }
        std::lock_guard lock(shared->mu);
        shared->result = std::move(result);
        shared->cv.notify_all();
      });
  CancelCallback on_cancel(cancel, [shared] {
    std::lock_guard lock(shared->mu);
    shared->cancelled = true;
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->result.has_value() || shared->cancelled; });
  if (shared->result) return std::move(*shared->result);
  return Fail("cancelled");
}

}  // namespace rb
