// ThreadPool and for_each_partition.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/thread_pool.hpp"

namespace {

using quarn::for_each_partition;
using quarn::ThreadPool;

TEST(ThreadPool, EveryTaskRunsExactlyOnceAndMatchesSequential) {
  std::vector<std::atomic<int>> runs(10);
  std::vector<long> results(10, 0);
  {
    ThreadPool pool(2);
    std::vector<std::future<long>> futures;
    for (int k = 0; k < 10; ++k) {
      futures.push_back(pool.submit(
          [&runs](int i) {
            runs[static_cast<std::size_t>(i)].fetch_add(1);
            long s = 0;
            for (int j = 0; j <= i * 1000; ++j) s += j % 7;
            return s;
          },
          k));
    }
    for (int k = 0; k < 10; ++k) results[static_cast<std::size_t>(k)] = futures[static_cast<std::size_t>(k)].get();
  }
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(runs[static_cast<std::size_t>(k)].load(), 1);
    long s = 0;
    for (int j = 0; j <= k * 1000; ++j) s += j % 7;
    EXPECT_EQ(results[static_cast<std::size_t>(k)], s);
  }
}

TEST(ThreadPool, ArgumentsAreBound) {
  ThreadPool pool(3);
  auto f = pool.submit([](int a, const std::string& b, double c) { return b + std::to_string(a) + std::to_string(c > 1); },
                       7, std::string("x"), 2.5);
  EXPECT_EQ(f.get(), "x71");
}

TEST(ThreadPool, TasksStartInFifoOrder) {
  // One worker: starts are strictly sequential, so the recorded start order is the queue order.
  // The first task holds the worker until every task is queued.
  std::mutex m;
  std::vector<int> order;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<std::future<void>> futures;
  {
    ThreadPool pool(1);
    futures.push_back(pool.submit([&, gate] {
      gate.wait();
      std::lock_guard<std::mutex> lock(m);
      order.push_back(0);
    }));
    for (int k = 1; k < 50; ++k) {
      futures.push_back(pool.submit([&](int i) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(i);
      }, k));
    }
    release.set_value();
    for (auto& f : futures) f.get();
  }
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

TEST(ThreadPool, DestructorDrainsQueuedTasks) {
  std::atomic<int> done{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  {
    ThreadPool pool(2);
    for (int k = 0; k < 2; ++k) pool.submit([gate, &done] { gate.wait(); done.fetch_add(1); });
    for (int k = 0; k < 40; ++k) {
      pool.submit([&done] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        done.fetch_add(1);
      });
    }
    // futures discarded: nothing waits on them except the destructor
    release.set_value();
  }  // the destructor blocks until all 42 queued tasks have run
  EXPECT_EQ(done.load(), 42);
}

TEST(ThreadPool, ExceptionTravelsThroughFutureWithTypeAndText) {
  // The exceptions are taken out of the futures while the pool runs and examined after the pool
  // has been joined, the same order for_each_partition uses. (Examining them before the join is
  // equally correct, but a worker may then drop the last reference to the packaged task after the
  // main thread has finished with the exception; the reference counts involved live in the
  // uninstrumented libstdc++/libsupc++, so ThreadSanitizer cannot see that synchronisation and
  // reports a false race.)
  std::atomic<int> others{0};
  std::exception_ptr e_out_of_range, e_invalid;
  int ok_value = 0, after_value = 0;
  {
    ThreadPool pool(2);
    auto ok1 = pool.submit([&others] { others.fetch_add(1); });
    auto bad = pool.submit([]() -> int { throw std::out_of_range("index 7 is out of range"); });
    auto bad2 = pool.submit([] { throw std::invalid_argument("bad input"); });
    auto ok2 = pool.submit([&others] { others.fetch_add(1); return 5; });
    ok1.get();
    try {
      bad.get();
    } catch (...) {
      e_out_of_range = std::current_exception();
    }
    try {
      bad2.get();
    } catch (...) {
      e_invalid = std::current_exception();
    }
    ok_value = ok2.get();
    after_value = pool.submit([] { return 11; }).get();  // the pool stays usable
  }
  ASSERT_TRUE(e_out_of_range);
  ASSERT_TRUE(e_invalid);
  try {
    std::rethrow_exception(e_out_of_range);
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "index 7 is out of range");
  } catch (...) {
    ADD_FAILURE() << "wrong exception type";
  }
  try {
    std::rethrow_exception(e_invalid);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad input");
  } catch (...) {
    ADD_FAILURE() << "wrong exception type";
  }
  EXPECT_EQ(ok_value, 5);
  EXPECT_EQ(after_value, 11);
  EXPECT_EQ(others.load(), 2);
}

TEST(ThreadPool, SubmitAfterDestructionBeganThrowsStopped) {
  // A task running on the pool's only worker keeps submitting no-op tasks to its own pool. While
  // the pool is running those submissions succeed (and queue tasks the worker runs later); once the
  // owner's destructor has set the stop flag, submit must throw "ThreadPool is stopped". The
  // destructor then drains every task that was accepted before the flag was set.
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  std::optional<std::string> error_text;
  bool got_runtime_error = false;
  std::promise<void> started;
  auto started_future = started.get_future();
  {
    auto pool = std::make_unique<ThreadPool>(1);
    ThreadPool* self = pool.get();
    pool->submit([&, self] {
      started.set_value();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        try {
          self->submit([&ran] { ran.fetch_add(1); });
          accepted.fetch_add(1);
        } catch (const std::runtime_error& e) {
          got_runtime_error = true;
          error_text = e.what();
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    started_future.wait();
    pool.reset();  // destructor begins: sets stop_, then joins (the task is still submitting)
  }
  EXPECT_TRUE(got_runtime_error);
  ASSERT_TRUE(error_text.has_value());
  EXPECT_EQ(*error_text, "ThreadPool is stopped");
  EXPECT_EQ(ran.load(), accepted.load());  // accepted tasks ran exactly once, after the stop
}

TEST(ThreadPool, ZeroWorkersConstructsAndDestroys) {
  ThreadPool pool(0);  // never done by the callers; constructing and destroying must not hang
  SUCCEED();
}

TEST(ForEachPartition, SequentialForOneOrFewerThreads) {
  for (int nt : {1, 0, -3}) {
    std::vector<int> order;
    const auto caller = std::this_thread::get_id();
    bool same_thread = true;
    for_each_partition(6, nt, [&](int k) {
      order.push_back(k);
      same_thread = same_thread && std::this_thread::get_id() == caller;
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5})) << nt;
    EXPECT_TRUE(same_thread) << nt;
  }
}

TEST(ForEachPartition, SequentialStopsAtFirstFailure) {
  std::vector<int> seen;
  EXPECT_THROW(for_each_partition(6, 1,
                                  [&](int k) {
                                    seen.push_back(k);
                                    if (k == 2) throw std::runtime_error("p2");
                                  }),
               std::runtime_error);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(ForEachPartition, ParallelResultsIndependentOfThreadCount) {
  auto run = [](int nt) {
    std::vector<double> out(64, 0.0);
    for_each_partition(64, nt, [&](int k) {
      double s = 0.0;
      for (int j = 1; j <= 1000 + k; ++j) s += 1.0 / (j + k);
      out[static_cast<std::size_t>(k)] = s;
    });
    return out;
  };
  const auto r1 = run(1);
  EXPECT_EQ(run(2), r1);
  EXPECT_EQ(run(8), r1);
  EXPECT_EQ(run(8), r1);
}

TEST(ForEachPartition, LowestFailingPartitionWinsAfterAllTasksRan) {
  for (int nt : {2, 8}) {
    std::vector<std::atomic<int>> ran(40);
    try {
      for_each_partition(40, nt, [&](int k) {
        // partition 31 fails first in time, 7 fails later; 7 must surface
        if (k == 7) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ran[static_cast<std::size_t>(k)].fetch_add(1);
          throw std::invalid_argument("partition 7 failed");
        }
        if (k == 31) {
          ran[static_cast<std::size_t>(k)].fetch_add(1);
          throw std::runtime_error("partition 31 failed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ran[static_cast<std::size_t>(k)].fetch_add(1);
      });
      FAIL() << "expected an exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "partition 7 failed");
    }
    // When the exception leaves, every task has run exactly once (the pool drained and joined).
    for (int k = 0; k < 40; ++k) EXPECT_EQ(ran[static_cast<std::size_t>(k)].load(), 1) << "nt " << nt << " k " << k;
  }
}

TEST(ForEachPartition, ZeroPartitions) {
  int calls = 0;
  for_each_partition(0, 4, [&](int) { ++calls; });
  for_each_partition(0, 1, [&](int) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace

// ---- Interruption of run_tasks and for_each_partition ----------------------------------------------

namespace {

/// Tasks that never end on their own: they spin on interruption points until the call is cancelled.
void spin_until_interrupted(int) {
  for (;;) quarn::interruption_point();
}

}  // namespace

TEST(ThreadPoolInterruption, CheckThatThrowsStopsEveryTaskAndItsExceptionLeaves) {
  for (int n_threads : {0, 2}) {
    quarn::Interruption interruption([] { throw std::runtime_error("stop"); });
    const quarn::InterruptionScope scope(&interruption);
    std::unique_ptr<quarn::ThreadPool> pool;
    if (n_threads > 0) pool = std::make_unique<quarn::ThreadPool>(n_threads);
    try {
      quarn::run_tasks(pool.get(), 4, spin_until_interrupted);
      ADD_FAILURE() << "run_tasks returned";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "stop") << n_threads << " threads";
    }
    EXPECT_TRUE(interruption.cancelled());
    try {
      quarn::for_each_partition(3, n_threads, spin_until_interrupted);
      ADD_FAILURE() << "for_each_partition returned";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "stop");
    }
  }
}

TEST(ThreadPoolInterruption, WithoutAnInstalledInterruptionPointsDoNothing) {
  EXPECT_EQ(quarn::current_interruption(), nullptr);
  quarn::ThreadPool pool(2);
  std::vector<int> out(8, 0);
  quarn::run_tasks(&pool, 8, [&](int k) {
    quarn::interruption_point();
    out[static_cast<std::size_t>(k)] = k;
  });
  for (int k = 0; k < 8; ++k) EXPECT_EQ(out[static_cast<std::size_t>(k)], k);
}
