// Per-partition generative models in z space (kernel, bootstrap, copula) and synthetic row draws.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

namespace quarn {

enum class GenerationStrategy : std::int32_t {
  Epanechnikov = 0,     ///< product Epanechnikov kernel around a random partition row
  MultivariateKDE = 1,  ///< Gaussian kernel with the bandwidth-scaled partition covariance
  BootstrapNoise = 2,   ///< a random partition row plus 0.1-std Gaussian noise per feature
  UnivariateCopula = 3, ///< Gaussian copula over the empirical marginal quantile functions
  Auto = 4,             ///< resolved per partition by Expander::auto_select_strategy
};

/// Generation parameters of one partition.
struct PartitionKDEParams {
  std::int32_t partition_id = -1;                 ///< partition id
  std::int32_t n_samples = 0;                     ///< rows in the partition
  std::vector<double> feature_std;                ///< per continuous feature: sqrt(var + 1e-8)
  Eigen::MatrixXd kde_factor;                     ///< lower Cholesky factor of the kernel covariance (MultivariateKDE)
  Eigen::MatrixXd points;                         ///< n x d copy of the partition's continuous features
  std::vector<std::vector<double>> quantile_values;  ///< copula: 2000-point quantile function per feature
  std::vector<std::vector<double>> quantile_probs;   ///< copula: the grid g / 1999
  Eigen::MatrixXd copula_factor;                  ///< copula: lower Cholesky factor of the normal-score correlation
  std::vector<std::vector<std::pair<std::int32_t, double>>> category_freqs;  ///< per categorical feature
  double bandwidth = 1.0;                         ///< Scott's factor n^(-1/(d+4))
  GenerationStrategy strategy = GenerationStrategy::Auto;  ///< resolved strategy
};

class Expander {
 public:
  /// Fits every partition's parameters (one task per partition on n_threads workers).
  /// `bandwidth` is accepted for interface compatibility and not read.
  void prepare(const Eigen::MatrixXd& X, const Eigen::VectorXi& partition_ids,
               const std::vector<int>& continuous_idx, const std::vector<int>& categorical_idx,
               GenerationStrategy strategy, const std::string& bandwidth, int n_threads);

  /// Parameters of one partition from its continuous (n x d) and categorical (n x k) rows.
  PartitionKDEParams fit_partition(const Eigen::MatrixXd& X_cont, const Eigen::MatrixXd& X_cat,
                                   int partition_id, GenerationStrategy strategy) const;

  /// MultivariateKDE when n >= max(2d, 15), else Epanechnikov.
  GenerationStrategy auto_select_strategy(int n, int d) const;

  /// Draws budgets[i] rows for partition i, partition after partition, in z space.
  /// Throws "Expander not fitted"; invalid_argument for a negative budget or one for an unknown id.
  Eigen::MatrixXd generate(const Eigen::VectorXi& budgets, int seed) const;

  /// Per-partition parameters; element i belongs to partition id i.
  const std::vector<PartitionKDEParams>& params() const { return params_; }
  /// True after a successful prepare.
  bool is_fitted() const { return fitted_; }
  /// Width of the generated rows.
  int n_features() const { return n_features_; }

 private:
  std::vector<PartitionKDEParams> params_;   ///< element i belongs to partition id i
  std::vector<std::int32_t> continuous_idx_; ///< columns drawn as continuous, in order
  std::vector<std::int32_t> categorical_idx_;///< columns drawn as categories, in order
  std::int32_t n_features_ = 0;              ///< width of generated rows
  std::int32_t n_continuous_ = 0;            ///< size of continuous_idx_
  bool fitted_ = false;                      ///< false until the first successful prepare
};

}  // namespace quarn
