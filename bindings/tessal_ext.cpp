// Definition of tessal._tessal_ext, the package's private engine module: fitted models, training,
// the model format and the partitioner, kept out of _tessal_cpp so that the engine module stays
// exactly the written one.
#include <pybind11/pybind11.h>

#include "bindings/ext_bindings.hpp"

PYBIND11_MODULE(_tessal_ext, m) {
  m.doc() = "Tessal package internals \u2014 fitted models, training, persistence and the partitioner";
  // The engine estimators and TessalConfig are registered by _tessal_cpp; importing it first puts
  // their types in pybind11's shared registry, so this module takes and returns the very same
  // Python classes.
  pybind11::module_::import("_tessal_cpp");
  tessal::ext::bind_model(m);
  tessal::ext::bind_training(m);
  tessal::ext::bind_loss(m);
  tessal::ext::bind_persistence(m);
  tessal::ext::bind_partitioner(m);
  tessal::ext::bind_binning(m);
}
