// Registration functions of the package-private module tessal._tessal_ext, one per area; called
// by its module definition (tessal_ext.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace tessal::ext {

/// dumps / loads of fitted engine estimators in the model format, and the engine read-outs the
/// scikit-learn estimators need beyond _tessal_cpp (raw scores, initial score, coop weights).
void bind_persistence(pybind11::module_& m);

/// Fit options, the watched fit (per-round scores, early stopping) and staged scores.
void bind_fitting(pybind11::module_& m);

/// The softmax fit of K score tracks and the softmax of raw scores.
void bind_multiclass(pybind11::module_& m);

/// QUARNConfig, PartitionInfo and QUARN: the partitioner behind tessal.Partitioner.
void bind_partitioner(pybind11::module_& m);

}  // namespace tessal::ext
