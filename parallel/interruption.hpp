// Cooperative interruption of long engine calls.
//
// A caller that wants its call to be stoppable (the Python bindings: Ctrl-C) makes an Interruption
// around an outside check and installs it for the call with an InterruptionScope. Long loops of the
// engine call interruption_point() at their boundaries (a round, a node of a tree, a partition's
// inner fit, a block of rows). On the thread that made the Interruption the point runs the check,
// at most every 50 ms; when the check throws, the work is marked cancelled and the check's
// exception leaves the call. On worker threads (run_tasks hands the interruption to its tasks) a
// point only reads the cancelled flag and throws Interruption::Cancelled, so workers stop at their
// next boundary and never run the outside check. Without an installed interruption every point is
// a thread-local read and nothing else. Results of calls that are not interrupted do not change.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

namespace quarn {

/// One call's interruption: an outside check, run on the calling thread, and a cancelled flag.
class Interruption {
 public:
  /// Thrown at interruption points of worker threads once the call is cancelled.
  struct Cancelled {};

  /// `check` throws to interrupt; it is called on the constructing thread only.
  explicit Interruption(std::function<void()> check)
      : check_(std::move(check)), owner_(std::this_thread::get_id()), last_(std::chrono::steady_clock::now()) {}

  /// At a loop boundary: runs the check on the owning thread (every 50 ms at most), or throws
  /// Cancelled on another thread once the call has been cancelled.
  void checkpoint() {
    if (std::this_thread::get_id() != owner_) {
      if (cancelled()) throw Cancelled{};
      return;
    }
    if (cancelled()) std::rethrow_exception(error_);  // interrupted before: stop here too
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(50)) return;
    last_ = now;
    try {
      if (check_) check_();
    } catch (...) {
      error_ = std::current_exception();
      cancel();
      throw;
    }
  }
  /// The check's exception once it has thrown (null before).
  std::exception_ptr error() const { return error_; }
  /// True once the check has thrown: workers stop at their next point.
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
 private:
  /// Marks the call cancelled (the check has thrown; error_ holds what it threw).
  void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }

  std::function<void()> check_;                    ///< throws to interrupt (owner thread only)
  std::thread::id owner_;                          ///< the thread that runs the check
  std::chrono::steady_clock::time_point last_;     ///< when the check last ran
  std::exception_ptr error_;                       ///< what the check threw (owner thread only)
  std::atomic<bool> cancelled_{false};             ///< set once the check has thrown
};

namespace detail {
/// The interruption installed on this thread, or null.
inline Interruption*& current_interruption_slot() noexcept {
  thread_local Interruption* current = nullptr;
  return current;
}
}  // namespace detail

/// The interruption installed on this thread, or null.
inline Interruption* current_interruption() noexcept { return detail::current_interruption_slot(); }

/// Installs an interruption (or null) on this thread for the scope's lifetime, then restores the
/// previous one.
class InterruptionScope {
 public:
  /// Makes `interruption` current on this thread.
  explicit InterruptionScope(Interruption* interruption) noexcept : previous_(current_interruption()) {
    detail::current_interruption_slot() = interruption;
  }
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;
  ~InterruptionScope() { detail::current_interruption_slot() = previous_; }

 private:
  Interruption* previous_;  ///< restored at the end of the scope
};

/// A loop boundary of long work: see Interruption::checkpoint; nothing when none is installed.
inline void interruption_point() {
  if (Interruption* interruption = current_interruption()) interruption->checkpoint();
}

}  // namespace quarn
