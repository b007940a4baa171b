// Reduction driver: budgets, one selection task per partition, concatenation.
#include "reduction/reduce.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parallel/thread_pool.hpp"
#include "reduction/budgets.hpp"
#include "reduction/selection.hpp"

namespace quarn {

std::vector<int> reduce(const Eigen::MatrixXd& X, const Eigen::VectorXi& partition_ids, int n_target,
                        ReductionMethod method, bool variance_weighted, std::optional<int> partition_limit,
                        int random_state, int n_threads) {
  // The partitions considered: ids 0 .. K - 1, K at most the largest id + 1 and at most the limit.
  // An empty id vector gives K = 0 and an empty result.
  std::int64_t K = partition_ids.size() > 0 ? static_cast<std::int64_t>(partition_ids.maxCoeff()) + 1 : 0;
  if (partition_limit) K = std::min<std::int64_t>(K, *partition_limit);
  // A negative K raises the standard length error here ("cannot create std::vector larger than max_size()").
  std::vector<std::vector<int>> groups(static_cast<std::size_t>(K));
  std::vector<std::vector<int>> selected(static_cast<std::size_t>(K));

  // Budgets are shared out over every id up to the largest, considered or not.
  const Eigen::VectorXi budgets = compute_budgets(partition_ids, n_target, 1, variance_weighted, X);

  // The rows of every considered partition, in ascending order.
  for (Eigen::Index j = 0; j < partition_ids.size(); ++j) {
    const int id = partition_ids(j);
    if (id < K) groups[static_cast<std::size_t>(id)].push_back(static_cast<int>(j));
  }

  // Selection within each partition, one task per partition; a task writes only selected[k].
  const auto body = [&](int k) {
    const auto uk = static_cast<std::size_t>(k);
    const std::vector<int>& rows = groups[uk];
    if (rows.empty()) return;
    const int c = std::min<int>(budgets(k), static_cast<int>(rows.size()));
    if (c <= 0) return;
    Eigen::MatrixXd Xp(static_cast<Eigen::Index>(rows.size()), X.cols());
    for (std::size_t r = 0; r < rows.size(); ++r) Xp.row(static_cast<Eigen::Index>(r)) = X.row(rows[r]);
    std::vector<int> local;
    switch (method) {
      case ReductionMethod::CentroidFPS: local = centroid_fps(Xp, c); break;
      case ReductionMethod::MedoidFPS: local = medoid_fps(Xp, c); break;
      case ReductionMethod::VarianceOrdered: local = variance_ordered(Xp, c, 10); break;
      case ReductionMethod::Stratified: {
        const std::int64_t seed = static_cast<std::int64_t>(k) + static_cast<std::int64_t>(random_state);
        local = stratified_select(Xp, c, static_cast<std::uint64_t>(seed));
        break;
      }
      default: return;  // any other method value selects nothing
    }
    std::vector<int> out;
    out.reserve(local.size());
    for (int l : local) out.push_back(rows[static_cast<std::size_t>(l)]);
    selected[uk] = std::move(out);
  };
  for_each_partition(static_cast<int>(K), n_threads, body);

  // The selected rows, partition after partition.
  std::vector<int> result;
  result.reserve(static_cast<std::size_t>(n_target));
  for (const auto& s : selected) result.insert(result.end(), s.begin(), s.end());
  return result;
}

}  // namespace quarn
