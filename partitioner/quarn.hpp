// QUARN: the partitioner. Whitens, bins, builds a synthetic target, grows the partition tree,
// assigns partition ids, and keeps what reduction and expansion need.
//
// Reduction and expansion build on this class and not the other way round: their work lives in
// reduction/ and expansion/ as free functions of a fitted `const QUARN&`, and the members named
// reduce, expand and their kin below only forward to them (they are defined beside that work).
// The partitioner names the two method enums by opaque declarations and caches the expander
// behind a pointer, so it compiles without either subsystem's headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "partitioner/binner.hpp"
#include "partitioner/config.hpp"
#include "partitioner/partition_ids.hpp"
#include "partitioner/prepared_data.hpp"
#include "partitioner/tree.hpp"
#include "partitioner/whitener.hpp"

namespace quarn {

// Declared here, defined where they belong: the selection methods in reduction/reduce.hpp, the
// generation strategies and the expander in expansion/expander.hpp. The fixed underlying type
// lets the enums be named (and returned) without their enumerators; a translation unit that sees
// both declarations checks that they agree.
enum class ReductionMethod : std::int32_t;
enum class GenerationStrategy : std::int32_t;
class Expander;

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
  QUARN(const QUARN& other) = default;             ///< copies the tree, shares the ids and the training data
  QUARN& operator=(const QUARN& other) = default;
  QUARN(QUARN&&) noexcept = default;
  QUARN& operator=(QUARN&&) noexcept = default;

  /// A fitted partitioner from stored parts (a loaded model): it applies and reports its training
  /// ids, but keeps no training data, so the operations that read training rows refuse.
  static QUARN from_fitted_parts(QUARNConfig config, std::shared_ptr<const Whitener> whitener, PartitionTree tree,
                                 PartitionIds partition_ids);

  /// Learns whitening, binning, target and tree from X (n x d) and the optional outcome y.
  /// `feature_types` is accepted for interface compatibility and ignored.
  /// Strong guarantee: on any exception the object is unchanged.
  QUARN& fit(const Eigen::MatrixXd& X, std::optional<Eigen::VectorXd> y,
             std::optional<std::vector<std::string>> feature_types = std::nullopt);
  /// Grows the tree on data prepared (for this configuration) by prepare_training_data, shared
  /// with whoever else holds it; the result is that of fit on the same X. Large split searches run
  /// on `pool` when one is given. With `rows` (ascending, distinct row indices) the tree is grown
  /// on those rows alone and the others are routed down it (GrowInputs::rows).
  /// Strong guarantee.
  QUARN& fit_prepared(std::shared_ptr<const PreparedData> data, const std::optional<Eigen::VectorXd>& y,
                      ThreadPool* pool = nullptr, const std::vector<std::int32_t>* rows = nullptr);
  /// Grows the tree on prepared data (as fit_prepared) but on exactly `target`, one value per row,
  /// instead of the synthetic target. Strong guarantee.
  QUARN& fit_prepared_to_target(std::shared_ptr<const PreparedData> data, const Eigen::VectorXd& target,
                                ThreadPool* pool = nullptr, const std::vector<std::int32_t>* rows = nullptr);
  /// Regrows the tree from the stored target (optionally blended with a new outcome).
  QUARN& refit(std::optional<Eigen::VectorXd> y);
  /// The same, with the split search of large nodes on `pool`, grown on `rows` when given (as in
  /// fit_prepared).
  QUARN& refit(const std::optional<Eigen::VectorXd>& y, ThreadPool* pool,
               const std::vector<std::int32_t>* rows = nullptr);
  /// Regrows the tree on exactly `target`.
  QUARN& refit_with_target(const Eigen::VectorXd& target);
  /// The same, with the split search of large nodes on `pool`, grown on `rows` when given (as in
  /// fit_prepared).
  QUARN& refit_with_target(const Eigen::VectorXd& target, ThreadPool* pool,
                           const std::vector<std::int32_t>* rows = nullptr);
  /// Lets go of the shared training data (and the expander made from it); apply, to_z and the
  /// training partition ids keep working, the operations that read training rows refuse.
  void release_training_data() noexcept;

  /// Partition id of every row of X (raw feature units).
  Eigen::VectorXi apply(const Eigen::MatrixXd& X) const;
  /// X in whitened units.
  Eigen::MatrixXd to_z(const Eigen::MatrixXd& X) const;

  // Inspection.
  std::vector<PartitionInfo> get_partitions() const;
  std::vector<int> unique_partitions() const;
  Eigen::VectorXd compute_novelty(const Eigen::MatrixXd& X) const;
  static std::pair<int, int> recommend_params(const Eigen::MatrixXd& X);

  // Reduction (defined in reduction/quarn_reduce.cpp, forwarding to its free functions).
  static ReductionMethod parse_reduction_method(const std::string& name);
  std::vector<int> reduce_indices(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                                  bool variance_weighted, std::optional<int> partition_limit) const;
  Eigen::MatrixXd reduce(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                         bool variance_weighted, std::optional<int> partition_limit) const;

  // Expansion (defined in expansion/quarn_expand.cpp, forwarding to its free functions).
  static GenerationStrategy parse_generation_strategy(const std::string& text);
  Eigen::MatrixXd expand(int n, bool variance_weighted, std::optional<float> bandwidth, const std::string& strategy,
                         bool flag, std::optional<int> random_state) const;
  Eigen::MatrixXd augment(int n, bool variance_weighted, std::optional<int> random_state) const;

  // Read access to fitted state.
  /// The configuration given at construction.
  const QUARNConfig& config() const { return config_; }
  /// True after a successful fit.
  bool is_fitted() const { return fitted_; }
  /// Column count of the training matrix (0 before a fit).
  int n_features() const { return n_features_; }
  /// Partition id of every training row, widened to int: a new vector, O(n) per call, so loops
  /// and blocks read compact_partition_ids() instead.
  Eigen::VectorXi partition_ids() const { return partition_ids_.to_vector(); }
  /// Partition id of every training row as stored: in the narrowest width that holds the largest.
  const PartitionIds& compact_partition_ids() const { return partition_ids_; }
  /// The shared training data (null before a fit, for a loaded partitioner and after release).
  const std::shared_ptr<const PreparedData>& prepared_data() const { return data_; }
  /// The whitener, shared with every partitioner grown on the same prepared data.
  const std::shared_ptr<const Whitener>& shared_whitener() const { return whitener_; }
  /// Whitened training matrix (empty without training data).
  const Eigen::MatrixXd& X_z() const;
  /// Raw training matrix (empty unless a stand-alone fit kept it).
  const Eigen::MatrixXd& X() const;
  /// Unblended synthetic target of the training rows (empty without training data).
  const Eigen::VectorXd& target() const;
  /// The whitener (an unfitted one before a fit).
  const Whitener& whitener() const;
  /// Binner of the continuous columns (an unfitted one without training data).
  const Binner& binner() const;
  /// The partition tree.
  const PartitionTree& tree() const { return tree_; }
  /// Per-partition generation parameters, prepared on first use (an unfitted expander without
  /// training data). Safe to call from several threads at once. Defined in expansion/.
  const Expander& expander() const;
  /// The expander cached for this tree, made by `make` on the first call after a fit: the first
  /// caller runs `make` while concurrent callers wait, then every call returns the same one until
  /// the next fit, and copies of this partitioner share it. A `make` that throws leaves the cache
  /// empty for the next call to try again. Null, without calling `make`, unless the partitioner is
  /// fitted and keeps its whitened training rows (the expander is made from them).
  const Expander* cached_expander(const std::function<std::shared_ptr<const Expander>()>& make) const;
  /// Bin codes of the continuous columns (empty without training data).
  const CodeMatrix& codes() const;
  /// The kind of every training column: continuous (more than two distinct whitened values) or
  /// two-valued (none without training data).
  const FeatureLayout& features() const;
  /// The whitened training rows as reduction and expansion read them: X_z() itself, or, when some
  /// entry is missing, a copy in `storage` with each missing entry replaced by the mean of the
  /// observed entries of its column in its partition (0, the column centre, when there are none).
  const Eigen::MatrixXd& complete_X_z(Eigen::MatrixXd& storage) const;

  /// Throws "QUARN not fitted" before a fit, and "QUARN training data not stored" for a partitioner
  /// without its training rows (loaded from a saved model, or released after a boosted fit).
  void require_training_data() const;

 private:
  /// The lazily filled expander cache of one grown tree (defined in quarn.cpp).
  struct ExpanderSlot;
  /// Grows tree and ids on `target` over data_ (on `rows` of it when given) and commits them with
  /// a fresh expander slot.
  void grow(const Eigen::VectorXd& target, ThreadPool* pool, const std::vector<std::int32_t>* rows);

  QUARNConfig config_;                            ///< copy of the constructor argument
  std::shared_ptr<const PreparedData> data_;      ///< training data, shared; null when not kept
  std::shared_ptr<const Whitener> whitener_;      ///< fitted on the raw training matrix
  PartitionTree tree_;                            ///< the partition tree
  PartitionIds partition_ids_;                    ///< partition id of every training row, compact
  std::shared_ptr<ExpanderSlot> expander_;        ///< a fresh, empty slot per grown tree; filled on first use
  std::int32_t n_features_ = 0;                   ///< training column count
  bool fitted_ = false;                           ///< false until the first successful fit
};

}  // namespace quarn
