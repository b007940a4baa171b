// QUARN: the partitioner. Whitens, bins, builds a synthetic target, grows the partition tree,
// assigns partition ids, and keeps what reduction and expansion need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "expansion/expander.hpp"
#include "partitioner/binner.hpp"
#include "partitioner/config.hpp"
#include "partitioner/tree.hpp"
#include "partitioner/whitener.hpp"
#include "reduction/reduce.hpp"

namespace tessal {
class ModelIO;  // binary persistence reads and restores fitted state
}  // namespace tessal

namespace quarn {

/// Summary of one partition's training rows in z space.
struct PartitionInfo {
  std::int32_t id = 0;          ///< partition id
  std::int32_t size = 0;        ///< training rows in the partition
  double mean_abs_z = 0.0;      ///< mean over rows of (1/d) sum_j |z_ij|
  double norm_variance = 0.0;   ///< population variance of the row norms ||z_i||
};

class QUARN {
 public:
  explicit QUARN(QUARNConfig config);
  QUARN(const QUARN& other) = default;             ///< deep, independent copy
  QUARN& operator=(const QUARN& other) = default;
  QUARN(QUARN&&) noexcept = default;
  QUARN& operator=(QUARN&&) noexcept = default;

  /// Learns whitening, binning, target and tree from X (n x d) and the optional outcome y.
  /// `feature_types` is accepted for interface compatibility and ignored.
  /// Strong guarantee: on any exception the object is unchanged.
  QUARN& fit(const Eigen::MatrixXd& X, std::optional<Eigen::VectorXd> y,
             std::optional<std::vector<std::string>> feature_types = std::nullopt);
  /// Regrows the tree from the stored target (optionally blended with a new outcome).
  QUARN& refit(std::optional<Eigen::VectorXd> y);
  /// Regrows the tree on exactly `target`.
  QUARN& refit_with_target(const Eigen::VectorXd& target);

  /// Partition id of every row of X (raw feature units).
  Eigen::VectorXi apply(const Eigen::MatrixXd& X) const;
  /// X in whitened units.
  Eigen::MatrixXd to_z(const Eigen::MatrixXd& X) const;

  // Inspection.
  std::vector<PartitionInfo> get_partitions() const;
  std::vector<int> unique_partitions() const;
  Eigen::VectorXd compute_novelty(const Eigen::MatrixXd& X) const;
  static std::pair<int, int> recommend_params(const Eigen::MatrixXd& X);

  // Reduction.
  static ReductionMethod parse_reduction_method(const std::string& name);
  std::vector<int> reduce_indices(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                                  bool variance_weighted, std::optional<int> partition_limit) const;
  Eigen::MatrixXd reduce(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                         bool variance_weighted, std::optional<int> partition_limit) const;

  // Expansion.
  static GenerationStrategy parse_generation_strategy(const std::string& text);
  Eigen::MatrixXd expand(int n, bool variance_weighted, std::optional<float> bandwidth, const std::string& strategy,
                         bool flag, std::optional<int> random_state) const;
  Eigen::MatrixXd augment(int n, bool variance_weighted, std::optional<int> random_state) const;

  // Read access to fitted state.
  const QUARNConfig& config() const { return config_; }
  bool is_fitted() const { return fitted_; }
  const Eigen::VectorXi& partition_ids() const { return partition_ids_; }
  const Eigen::MatrixXd& X_z() const { return X_z_; }
  const Eigen::MatrixXd& X() const { return X_; }
  const Eigen::VectorXd& target() const { return target_; }
  const Whitener& whitener() const { return whitener_; }
  const Binner& binner() const { return binner_; }
  const PartitionTree& tree() const { return tree_; }
  const Expander& expander() const { return expander_; }
  const CodeMatrix& codes() const { return codes_; }
  const std::vector<std::int32_t>& continuous_features() const { return continuous_features_; }
  const std::vector<std::int32_t>& binary_features() const { return binary_features_; }

 private:
  friend class ::tessal::ModelIO;

  /// Throws "QUARN not fitted" before a fit, and "QUARN training data not stored" for a partitioner
  /// restored from a saved model (which keeps only what apply/to_z need).
  void require_training_data() const;
  QUARNConfig config_;                          ///< copy of the constructor argument
  Whitener whitener_;                           ///< fitted on the raw training matrix
  Binner binner_;                               ///< fitted on the continuous whitened columns
  PartitionTree tree_;                          ///< the partition tree
  Expander expander_;                           ///< per-partition generative parameters
  Eigen::MatrixXd X_z_;                         ///< whitened training matrix, n x d
  Eigen::MatrixXd X_;                           ///< raw training matrix, n x d
  Eigen::VectorXi partition_ids_;               ///< partition id of every training row
  bool fitted_ = false;                         ///< false until the first successful fit
  CodeMatrix codes_;                            ///< codes of the continuous columns, n x c
  std::vector<std::int32_t> continuous_features_;  ///< columns with more than two distinct z values
  std::vector<std::int32_t> binary_features_;      ///< columns with at most two distinct z values
  Eigen::VectorXd target_;                      ///< unblended synthetic target of the last fit
};

}  // namespace quarn
