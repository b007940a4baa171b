// Engine calls that Ctrl-C can stop. The engine polls an installed interruption at the boundaries
// of its long loops (see parallel/interruption.hpp); here the check takes the GIL back and runs
// Python's pending signal handlers, so a KeyboardInterrupt raised by a handler stops the call
// within about a tenth of a second and reaches Python as the exception. The engine's calls leave
// their objects as they were when they throw.
#pragma once

#include <utility>

#include <Python.h>
#include <pybind11/pybind11.h>

#include "parallel/interruption.hpp"

namespace tessal::bindings {

/// Runs `call` (without the GIL) with an interruption installed whose check runs pending signal
/// handlers; returns what `call` returns.
template <class Call>
decltype(auto) interruptible(Call&& call) {
  quarn::Interruption interruption([] {
    pybind11::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  });
  const quarn::InterruptionScope scope(&interruption);
  return std::forward<Call>(call)();
}

}  // namespace tessal::bindings
