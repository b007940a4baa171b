// Configuration record of the boosted estimators.
#pragma once

#include <cstdint>
#include <string>


namespace tessal {

/// Plain copyable configuration of TessalRegressor / TessalClassifier. No validation of its own.
struct TessalConfig {
  std::int32_t n_rounds = 20;               ///< boosting rounds, one Stage each
  double learning_rate = 0.1;               ///< factor on every stage's contribution
  double y_weight = 0.5;                    ///< weight of the pseudo-residuals in the tree target
  std::int32_t quarn_min_samples_leaf = -1; ///< > 0: partitioner minimum leaf size (only without auto-tuning)
  std::int32_t quarn_n_partitions = -1;     ///< > 0: partitioner leaf budget, switches auto-tuning off
  std::string base_learner = "ridge";       ///< "lasso", "ols", anything else ridge
  double alpha = 1.0;                       ///< ridge / lasso regularisation strength
  std::int32_t min_samples_partition = 5;   ///< rows a partition needs for a fitted local model
  std::int32_t partition_inner_rounds = 1;  ///< successive local fits per partition and stage
  std::int32_t quarn_inner_rounds = 1;      ///< partitioners refining each other per stage (0 acts as 1)
  std::int32_t refit_interval = 0;          ///< <= 0: new partitioner per stage; k >= 1: shared, refit every k rounds
  std::string quarn_model = "quarn";        ///< partitioner variant
  bool use_coop_weights = false;            ///< scale features by coop weights before local fits
  bool use_t_feature = false;               ///< append the pairwise-interaction t feature
  std::int32_t random_state = 42;           ///< base seed of the partitioners
};

}  // namespace tessal
