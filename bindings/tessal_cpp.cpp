// Definition of the private extension module _tessal_cpp: the docstring, then one registration
// function per area (bindings.hpp).
#include <pybind11/pybind11.h>

#include "bindings/bindings.hpp"

PYBIND11_MODULE(_tessal_cpp, m) {
  m.doc() = "Tessal C++ backend \u2014 boosted partition-local linear models";
  tessal::bindings::bind_config(m);
  tessal::bindings::bind_estimators(m);
}
