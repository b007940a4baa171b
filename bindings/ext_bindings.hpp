// Registration functions of the package-private module tessal._tessal_ext, one per area; called
// by its module definition (tessal_ext.cpp) in this order.
#pragma once

#include <type_traits>

#include <pybind11/pybind11.h>

#include "boosted/fit_options.hpp"
#include "boosted/fitted_model.hpp"
#include "boosted/settings_table.hpp"

namespace tessal::ext {

/// Model: a fitted model of one or K score tracks (prediction, staged scores, inspection, slopes,
/// dumps), and the link functions sigmoid and softmax.
void bind_model(pybind11::module_& m);

/// FitSettings and fit(): one settings record and the data in, a new Model out.
void bind_training(pybind11::module_& m);

/// loss_value: the value of an engine loss at given raw scores.
void bind_loss(pybind11::module_& m);

/// loads / dumps of models and engine estimators, and the format version.
void bind_persistence(pybind11::module_& m);

/// QUARNConfig, PartitionInfo and QUARN: the partitioner behind tessal.Partitioner.
void bind_partitioner(pybind11::module_& m);

/// bin_edges(): the binner's edges of a sample, for the fit over row shards.
void bind_binning(pybind11::module_& m);

/// A setting's value as Python sees it: an enumerated one by its name (settings_table.hpp).
template <class T>
pybind11::object setting_value(const T& value) {
  if constexpr (std::is_enum_v<T>) {
    return pybind11::str(enum_name(value));
  } else {
    return pybind11::cast(value);
  }
}

/// The engine parameters of a model (configuration and fit settings) as a dict, in the settings
/// table's order.
pybind11::dict settings_dict(const TessalConfig& config, const FitOptions& options);

}  // namespace tessal::ext
