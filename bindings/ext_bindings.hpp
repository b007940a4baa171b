// Registration functions of the package-private module tessal._tessal_ext, one per area; called
// by its module definition (tessal_ext.cpp) in this order.
#pragma once

#include <pybind11/pybind11.h>

#include "boosted/fit_options.hpp"
#include "boosted/fitted_model.hpp"

namespace tessal::ext {

/// Model: a fitted model of one or K score tracks (prediction, staged scores, inspection, slopes,
/// dumps), and the link functions sigmoid and softmax.
void bind_model(pybind11::module_& m);

/// FitSettings and fit(): one settings record and the data in, a new Model out.
void bind_training(pybind11::module_& m);

/// loads / dumps of models and engine estimators, and the format version.
void bind_persistence(pybind11::module_& m);

/// QUARNConfig, PartitionInfo and QUARN: the partitioner behind tessal.Partitioner.
void bind_partitioner(pybind11::module_& m);

/// bin_edges(): the binner's edges of a sample, for the fit over row shards.
void bind_binning(pybind11::module_& m);

/// The model kind as Python names it: "regressor", "classifier" or "softmax_classifier".
const char* kind_name(ModelKind kind);

/// The name of a ridge penalty's scale as Python spells it: "raw", "standardised" or "relative".
const char* alpha_scale_name(AlphaScale scale);

/// The engine parameters of a model (configuration and fit settings) as a dict.
pybind11::dict settings_dict(const TessalConfig& config, const FitOptions& options);

}  // namespace tessal::ext
