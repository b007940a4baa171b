// The partitioner configuration of a boosted fit's stages and the sizing rules of its trees.
#include "boosted/stage_partitioner.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "partitioner/tree.hpp"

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

std::pair<int, int> small_tree_sizes(std::int64_t n_rows, std::int64_t n_features) {
  // Small trees, as in gradient boosting; every partition needs rows enough for a stable linear
  // fit of all features.
  const std::int64_t budget = std::min<std::int64_t>(32, std::max<std::int64_t>(8, n_rows / 1250));
  const std::int64_t min_leaf = std::min<std::int64_t>(200, std::max<std::int64_t>(50, 20 * n_features));
  return {static_cast<int>(budget), static_cast<int>(min_leaf)};
}

TessalConfig resolve_partition_sizes(TessalConfig config, const FitOptions& options, std::int64_t n_rows,
                                     std::int64_t n_features) {
  const auto [budget, min_leaf] = small_tree_sizes(n_rows, n_features);
  if (options.auto_n_partitions) config.quarn_n_partitions = budget;
  if (options.auto_min_samples_leaf) config.quarn_min_samples_leaf = min_leaf;
  return config;
}

quarn::QUARNConfig stage_quarn_config(const TessalConfig& config, const FitOptions& options, int seed_offset,
                                      Eigen::Index n, Eigen::Index d) {
  quarn::QUARNConfig qc = make_quarn_config(config, seed_offset);
  if (options.n_bins > 0) qc.n_bins = options.n_bins;
  if (options.honour_min_leaf && qc.auto_tune && config.quarn_min_samples_leaf > 0) {
    // The automatic sizing's leaf budget with the caller's minimum leaf (already in qc), written
    // out as an explicit budget.
    qc.n_partitions = quarn::PartitionTree::auto_tune_params(static_cast<int>(n), static_cast<int>(d), true).first;
    qc.auto_tune = false;
  }
  return qc;
}

}  // namespace tessal
