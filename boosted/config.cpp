// The partitioner configuration of a boosted fit's stages.
#include "boosted/config.hpp"

#include <cstdint>

namespace tessal {

quarn::QUARNConfig make_quarn_config(const TessalConfig& config, int seed_offset) {
  quarn::QUARNConfig qc;  // partitioner defaults
  // Wrapping 32-bit addition: seeds are only ever compared for equality, never ordered.
  qc.random_state = static_cast<std::int32_t>(static_cast<std::uint32_t>(config.random_state) +
                                              static_cast<std::uint32_t>(seed_offset));
  qc.y_weight = static_cast<float>(config.y_weight);
  if (config.quarn_min_samples_leaf > 0) qc.min_samples_leaf = config.quarn_min_samples_leaf;
  if (config.quarn_n_partitions > 0) {
    qc.n_partitions = config.quarn_n_partitions;
    qc.auto_tune = false;  // an explicit leaf budget replaces the data-shape heuristic
  }

  // Variant presets: (target_mode, whitening_mode, split_criterion). Unknown names act as "quarn".
  const std::string& model = config.quarn_model;
  if (model == "kelm") {
    qc.target_mode = quarn::TargetAuto;
    qc.whitening_mode = static_cast<std::int32_t>(quarn::WhiteningMode::Robust);
    qc.split_criterion = quarn::SplitAbsDeviation;
  } else if (model == "pyramid_kelm") {
    qc.target_mode = quarn::TargetA;
    qc.whitening_mode = static_cast<std::int32_t>(quarn::WhiteningMode::Robust);
    qc.split_criterion = quarn::SplitAbsDeviation;
  } else if (model == "fast_quarn") {
    qc.target_mode = quarn::TargetSum;
    qc.whitening_mode = static_cast<std::int32_t>(quarn::WhiteningMode::Standard);
    qc.split_criterion = quarn::SplitVariance;
  } else if (model == "fast_kelm") {
    qc.target_mode = quarn::TargetSum;
    qc.whitening_mode = static_cast<std::int32_t>(quarn::WhiteningMode::Robust);
    qc.split_criterion = quarn::SplitAbsDeviation;
  } else {
    qc.target_mode = quarn::TargetAuto;
    qc.whitening_mode = static_cast<std::int32_t>(quarn::WhiteningMode::Standard);
    qc.split_criterion = quarn::SplitVariance;
  }
  return qc;
}

}  // namespace tessal
