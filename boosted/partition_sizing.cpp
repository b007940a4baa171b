// The sizing rules of a boosted fit's partition trees.
#include "boosted/partition_sizing.hpp"

#include <algorithm>

#include "partitioner/tree.hpp"

namespace tessal {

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
