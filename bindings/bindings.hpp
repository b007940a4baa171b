// Registration functions of the _tessal_cpp module, one per area; called in this order by the
// module definition (tessal_cpp.cpp), which fixes the order of the module's attributes.
#pragma once

#include <pybind11/pybind11.h>

namespace tessal::bindings {

/// TessalConfig and PartitionCoeffs. Must run first: the estimators' default `cfg`
/// objects are instances of TessalConfig.
void bind_config(pybind11::module_& m);

/// CppTessalRegressor and CppTessalClassifier.
void bind_estimators(pybind11::module_& m);

}  // namespace tessal::bindings
