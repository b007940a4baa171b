// Guarded<T>: an engine object (estimator or partitioner) together with the reader/writer lock
// that lets several Python threads share it while the bindings run engine work without the GIL.
//
// The engine classes are not synchronised: a fit builds the new fitted state and commits it at
// its end, while a concurrent prediction would read that state half-replaced. Every bound call
// therefore goes through read() (const work: shared lock, any number at once) or write()
// (mutating work: exclusive lock).
//
// Lock order. Both release the GIL first and only then wait for the lock; the GIL is taken back
// after the lock is released. A fit holds the exclusive lock and takes the GIL back between
// rounds to run signal handlers, so a thread that waited for the lock while holding the GIL
// would deadlock with it. "Never wait for the lock while holding the GIL" rules that cycle out.
//
// Re-entry. Python code can run on the fitting thread in the middle of a fit (a signal handler,
// or a finaliser run by the garbage collector, between rounds). If it calls back into the object
// being fitted, waiting for the lock would wait for its own thread forever; such a call raises
// RuntimeError instead.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <pybind11/pybind11.h>

namespace tessal::bindings {

/// One engine object of type T and the lock that serialises its fits against everything else.
/// Neither copyable nor movable: the Python object owns it for its whole life.
template <class T>
class Guarded {
 public:
  /// Constructs the engine object in place from `args`.
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  /// Runs fn(const T&) with the GIL released and the lock held shared; returns fn's result.
  /// fn must not touch Python objects.
  template <class Fn>
  auto read(Fn&& fn) const -> decltype(std::forward<Fn>(fn)(std::declval<const T&>())) {
    refuse_reentry();
    pybind11::gil_scoped_release no_gil;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  /// Runs fn(T&) with the GIL released and the lock held exclusively; returns fn's result.
  /// fn must not touch Python objects except under a py::gil_scoped_acquire of its own.
  template <class Fn>
  auto write(Fn&& fn) -> decltype(std::forward<Fn>(fn)(std::declval<T&>())) {
    refuse_reentry();
    pybind11::gil_scoped_release no_gil;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const WriterMark mark(writer_);
    return std::forward<Fn>(fn)(value_);
  }

 private:
  /// Records the calling thread as the lock's writer for the lifetime of the mark.
  class WriterMark {
   public:
    explicit WriterMark(std::atomic<std::thread::id>& writer) : writer_(writer) {
      writer_.store(std::this_thread::get_id());
    }
    ~WriterMark() { writer_.store(std::thread::id()); }
    WriterMark(const WriterMark&) = delete;
    WriterMark& operator=(const WriterMark&) = delete;

   private:
    std::atomic<std::thread::id>& writer_;  ///< the guarded object's writer slot
  };

  /// Throws when the calling thread already holds the exclusive lock (see the file head).
  void refuse_reentry() const {
    if (writer_.load() == std::this_thread::get_id()) {
      throw std::runtime_error("this object is being fitted by the calling thread; it cannot be used from "
                               "Python code that runs during its own fit (a signal handler or finaliser)");
    }
  }

  T value_;                                ///< the engine object
  mutable std::shared_mutex mutex_;        ///< shared for const calls, exclusive for fits and setters
  std::atomic<std::thread::id> writer_{};  ///< thread holding the exclusive lock, or no thread
};

}  // namespace tessal::bindings
