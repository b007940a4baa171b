// Definition of tessal._tessal_ext: model persistence and the partitioner's Python surface,
// kept out of _tessal_cpp so that the engine module stays exactly the documented one.
#include <pybind11/pybind11.h>

#include "bindings/ext_bindings.hpp"

PYBIND11_MODULE(_tessal_ext, m) {
  m.doc() = "Tessal package internals \u2014 model persistence and the partitioner";
  // The engine estimators are registered by _tessal_cpp; importing it first puts their types in
  // pybind11's shared registry, so this module takes and returns the very same Python classes.
  pybind11::module_::import("_tessal_cpp");
  tessal::ext::bind_persistence(m);
  tessal::ext::bind_fitting(m);
  tessal::ext::bind_multiclass(m);
  tessal::ext::bind_partitioner(m);
}
