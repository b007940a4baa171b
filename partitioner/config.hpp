// Configuration record of one partitioner (QUARN) and the three mode enumerations it selects.
#pragma once

#include <cstdint>
#include <string>

namespace quarn {

/// Which synthetic target the partition tree is grown on. Any other stored value acts as Auto.
enum TargetMode : std::int32_t {
  TargetAuto = 0,      ///< pairwise target up to 50 features, row-sum target above
  TargetA = 1,         ///< sign-disagreement target (compute_a_target)
  TargetSum = 2,       ///< row-sum target (compute_sum_target)
};

/// How features are standardised. Any value other than Robust acts as Standard.
enum class WhiteningMode : std::int32_t {
  Standard = 0,  ///< centre on the mean, divide by the population standard deviation
  Robust = 1,    ///< centre on the median, divide by 1.4826 * MAD
};

/// Which impurity the split search minimises. Any value other than 1 acts as Variance.
enum SplitCriterion : std::int32_t {
  SplitVariance = 0,     ///< sum of squared deviations from the mean
  SplitAbsDeviation = 1, ///< sum of absolute deviations from the median (binned target)
};

/// Plain copyable configuration of one partitioner. No validation of its own.
struct QUARNConfig {
  std::int32_t n_partitions = 50;        ///< leaf budget (ignored while auto_tune)
  std::int32_t min_samples_leaf = 20;    ///< smallest partition after a split (ignored while auto_tune)
  std::int32_t max_depth = 10;           ///< nodes at this depth are never split
  std::int32_t n_bins = 32;              ///< quantile bins per continuous feature, 2..256
  std::int32_t n_threads = 4;            ///< workers for expander preparation and reduction
  std::int32_t random_state = 42;        ///< seed of reduction and expansion draws
  float y_weight = 0.0f;                 ///< weight of a supplied outcome in the tree target; 0 = no blending
  bool auto_tune = true;                 ///< derive leaf budget and minimum leaf size from the data shape
  std::string generation_strategy = "auto";  ///< handed to the expander, never interpreted
  std::int32_t target_mode = 0;          ///< TargetMode value
  std::int32_t whitening_mode = 0;       ///< WhiteningMode value
  std::int32_t split_criterion = 0;      ///< SplitCriterion value
};

}  // namespace quarn
