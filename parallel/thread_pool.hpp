// Fixed-size worker pool with one FIFO queue, and the partition-parallel loop built on it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "parallel/interruption.hpp"

namespace quarn {

/// A pool lives for one call: construct, submit, wait on the futures, destroy.
/// Destruction drains the queue (every submitted task runs exactly once) and joins the workers.
class ThreadPool {
 public:
  /// Starts exactly n_threads workers (none for n_threads <= 0). If starting a thread fails, the
  /// workers already running are stopped and joined before the std::system_error propagates
  /// (otherwise destroying their joinable std::thread objects would call std::terminate).
  explicit ThreadPool(int n_threads) {
    workers_.reserve(n_threads > 0 ? static_cast<std::size_t>(n_threads) : 0);
    try {
      for (int i = 0; i < n_threads; ++i) workers_.emplace_back([this] { worker_loop(); });
    } catch (...) {
      shutdown();
      throw;
    }
  }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ThreadPool(ThreadPool&&) = delete;
  ThreadPool& operator=(ThreadPool&&) = delete;

  ~ThreadPool() { shutdown(); }

  /// Number of worker threads.
  int size() const { return static_cast<int>(workers_.size()); }

  /// Queues f(args...) and returns its future. An exception thrown by the task is stored in the
  /// future and rethrown by get() in the waiting thread; it never reaches the worker.
  /// Throws std::runtime_error "ThreadPool is stopped" once destruction has begun.
  template <class F, class... Args>
  auto submit(F&& f, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>> {
    using R = std::invoke_result_t<F, Args...>;
    auto task = std::make_shared<std::packaged_task<R()>>(
        std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<R> result = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) throw std::runtime_error("ThreadPool is stopped");
      tasks_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return result;
  }

 private:
  /// Sets stop_, wakes every worker and joins them in creation order (they drain the queue first).
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }

  void worker_loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
        if (stop_ && tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();  // runs outside the lock
    }
  }

  std::vector<std::thread> workers_;          ///< one thread per worker, started by the constructor
  std::deque<std::function<void()>> tasks_;   ///< pending tasks in submission order
  std::mutex mutex_;                          ///< guards tasks_ and stop_
  std::condition_variable cv_;                ///< idle workers wait here
  bool stop_ = false;                         ///< set once by the destructor
};

/// Waits for every future, in order. While waiting, the calling thread runs the interruption's
/// check (when one is installed); once it throws, the workers stop at their next interruption
/// point and, after all tasks have ended, the check's exception is returned. Otherwise the exception
/// of the lowest failing task is returned (null when all succeeded).
inline std::exception_ptr await_all(std::vector<std::future<void>>& futures, Interruption* interruption) {
  std::exception_ptr interrupted;
  std::exception_ptr first_error;
  bool stopped = false;  // a task ended at an interruption point
  for (auto& f : futures) {
    if (interruption != nullptr) {
      while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (interrupted) continue;
        try {
          interruption->checkpoint();
        } catch (...) {
          interrupted = std::current_exception();
        }
      }
    }
    try {
      f.get();
    } catch (const Interruption::Cancelled&) {
      stopped = true;  // the interruption's exception is what the caller sees
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  }
  if (!interrupted && stopped && interruption != nullptr) interrupted = interruption->error();
  return interrupted ? interrupted : first_error;
}

/// Runs body(k) for k = 0 .. n_tasks - 1 on a pool that outlives the call (a fit keeps one for all
/// its parallel loops, so no thread is started per loop). Without a pool, or with a single task, the
/// bodies run in order on the calling thread. Otherwise every task is submitted and all of them are
/// awaited before returning, also when one fails (the bodies reference the caller's data); then the
/// exception of the lowest failing task propagates. Each body writes only its own output slot, so
/// results do not depend on the thread count. An installed interruption reaches the tasks.
template <class Body>
void run_tasks(ThreadPool* pool, int n_tasks, Body&& body) {
  if (pool == nullptr || n_tasks <= 1) {
    for (int k = 0; k < n_tasks; ++k) {
      interruption_point();
      body(k);
    }
    return;
  }
  Interruption* interruption = current_interruption();
  std::vector<std::future<void>> futures;
  futures.reserve(static_cast<std::size_t>(n_tasks));
  std::exception_ptr error;
  try {
    for (int k = 0; k < n_tasks; ++k) {
      futures.push_back(pool->submit(
          [&body, interruption](int t) {
            const InterruptionScope scope(interruption);
            interruption_point();
            body(t);
          },
          k));
    }
  } catch (...) {
    error = std::current_exception();
  }
  const std::exception_ptr awaited = await_all(futures, interruption);
  if (!error) error = awaited;
  if (error) std::rethrow_exception(error);
}

/// Runs body(k) for k = 0 .. n_partitions - 1: in order on the calling thread with n_threads <= 1
/// (the first exception propagates at once), otherwise with run_tasks on a pool of n_threads
/// workers made for this call, so the exception of the lowest failing partition surfaces after
/// every task has ended and the pool has joined. Each body must write only its own partition's
/// output slot; results are then independent of thread count and scheduling.
template <class Body>
void for_each_partition(int n_partitions, int n_threads, Body&& body) {
  if (n_threads <= 1) {
    run_tasks(nullptr, n_partitions, body);
    return;
  }
  ThreadPool pool(n_threads);
  run_tasks(&pool, n_partitions, body);  // every task has ended before the pool is destroyed
}

/// Contiguous ranges [begin, end) that split n items into at most n_chunks near-equal parts, each
/// at least `min_size` items long (one range when n is small); used to cut rows into blocks.
inline std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> split_range(std::ptrdiff_t n, int n_chunks,
                                                                           std::ptrdiff_t min_size) {
  std::ptrdiff_t chunks = n_chunks < 1 ? 1 : n_chunks;
  if (min_size > 0) chunks = std::min<std::ptrdiff_t>(chunks, std::max<std::ptrdiff_t>(1, n / min_size));
  std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> out;
  out.reserve(static_cast<std::size_t>(chunks));
  for (std::ptrdiff_t c = 0; c < chunks; ++c) out.emplace_back(n * c / chunks, n * (c + 1) / chunks);
  return out;
}

}  // namespace quarn
