// The partitioner of a boosted fit's stages: its configuration drawn from the fit's (seed, outcome
// weight, variant preset) and the one home of the sizing rules a fit applies on top of the
// partitioner's own automatic sizing (PartitionTree::auto_tune_params).
//
// Three sizing rules meet here: an explicit leaf budget and minimum leaf of the configuration; the
// partitioner's automatic sizing, which derives both from the data shape when no budget is given;
// and the small trees of gradient boosting that the package's "auto" sizes ask for (a few
// partitions, each with rows enough for a stable linear fit of every feature).
#pragma once

#include <cstdint>
#include <utility>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/fit_options.hpp"
#include "partitioner/config.hpp"

namespace tessal {

/// The partitioner configuration of a stage of a fit with `config`: the partitioner's defaults
/// with seed random_state + seed_offset (wrapping 32-bit addition), the outcome weight, the leaf
/// budget and minimum leaf when set (a budget switches the automatic sizing off), and the modes
/// of the `quarn_model` preset (unknown names act as "quarn").
quarn::QUARNConfig make_quarn_config(const TessalConfig& config, int seed_offset);

/// (partitions per stage, minimum rows per partition) of small trees for n_rows training rows
/// (of positive weight) and n_features columns: 8 partitions up to 10,000 rows, then one more per
/// 1,250 rows up to 32; 20 rows per feature, at least 50 and at most 200. Chosen in the ablation
/// study (benchmarks/).
std::pair<int, int> small_tree_sizes(std::int64_t n_rows, std::int64_t n_features);

/// `config` with the sizes the fit settings leave to the data (options.auto_n_partitions,
/// options.auto_min_samples_leaf) set by small_tree_sizes for the shape n_rows x n_features.
TessalConfig resolve_partition_sizes(TessalConfig config, const FitOptions& options, std::int64_t n_rows,
                                     std::int64_t n_features);

/// The partitioner configuration of a stage: make_quarn_config with the fit options applied (bin
/// count; a minimum leaf honoured beside the automatic leaf budget of the shape n x d, written out
/// as an explicit budget).
quarn::QUARNConfig stage_quarn_config(const TessalConfig& config, const FitOptions& options, int seed_offset,
                                      Eigen::Index n, Eigen::Index d);

}  // namespace tessal
