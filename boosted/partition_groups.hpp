// Rows grouped by partition id, per-partition means, and the mixed-radix combination of several
// trees' ids into one id per row: the bookkeeping of a stage's partitions, shared by the trainer
// (its local fits and inner trees) and the fitted model (the ids of a stage of several trees).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "parallel/thread_pool.hpp"
#include "partitioner/partition_ids.hpp"

namespace tessal::detail {

/// Rows grouped by partition id: a counting sort over the distinct ids, one pass over the rows.
struct RowGroups {
  std::vector<int> ids;               ///< distinct ids, ascending (U)
  std::vector<Eigen::Index> offsets;  ///< |U| + 1 entries; group g is rows[offsets[g], offsets[g + 1])
  std::vector<Eigen::Index> rows;     ///< every row index once, ascending within a group

  Eigen::Index size(std::size_t g) const { return offsets[g + 1] - offsets[g]; }
};

/// Runs fn(g) for every group g in [0, n_groups), one task per run of consecutive groups on `pool`
/// (null: the calling thread); fn must write only group g's own slots.
template <typename Fn>
void for_each_group(std::size_t n_groups, quarn::ThreadPool* pool, Fn&& fn) {
  const int n_workers = pool == nullptr ? 1 : pool->size();
  const auto runs = quarn::split_range(static_cast<std::ptrdiff_t>(n_groups), 4 * n_workers, 1);
  quarn::run_tasks(pool, static_cast<int>(runs.size()), [&](int t) {
    const auto& run = runs[static_cast<std::size_t>(t)];
    for (auto g = static_cast<std::size_t>(run.first); g < static_cast<std::size_t>(run.second); ++g) fn(g);
  });
}

/// Groups the row indices 0..n-1 by `ids` in O(n + |U| log |U|): one hashing pass finds the
/// distinct ids, which are ranked, then rows are placed by prefix sums of the per-id counts.
/// Dense ids (one tree's leaves) are counted and placed by blocks of rows on `pool` when one is
/// given; the groups are the same for every thread count.
RowGroups group_rows_by_id(const Eigen::VectorXi& ids, quarn::ThreadPool* pool = nullptr);

/// Per row 0..n-1, the index g of the group of `groups` that lists it (-1 for a row no group
/// lists). Passes that touch every row once can then run in row order, reading X and writing the
/// scores as streams, instead of jumping from row to row in group order; groups are written by
/// runs on `pool`, each row by the one task whose group lists it.
std::vector<std::int32_t> group_of_rows(const RowGroups& groups, Eigen::Index n, quarn::ThreadPool* pool = nullptr);
/// group_of_rows into `group_of`, resized to n: a buffer kept across calls keeps its pages.
void fill_group_of_rows(const RowGroups& groups, Eigen::Index n, quarn::ThreadPool* pool,
                        std::vector<std::int32_t>& group_of);
/// The rows of `groups` whose entry of `keep` is non-zero, in the same groups (ids and order kept;
/// a group may be left empty) and in the same order within each.
RowGroups select_rows(const RowGroups& groups, const std::vector<std::uint8_t>& keep);

/// Entry k = mean of v over the rows whose id equals ids[k]. Sums are accumulated per id in
/// ascending row order.
Eigen::VectorXd partition_means(const Eigen::VectorXi& ids, const Eigen::VectorXd& v);

/// Entry k = the w-weighted mean of v over the rows whose id equals ids[k] (sum w v / sum w, both
/// accumulated in ascending row order, so unit weights give partition_means' bits); a partition
/// whose weights are all 0 gets its unweighted mean.
Eigen::VectorXd weighted_partition_means(const Eigen::VectorXi& ids, const Eigen::VectorXd& v,
                                         const Eigen::VectorXd& w);

/// Mixed-radix combination of per-partitioner ids, least significant digit first:
/// out_j = sum_k digits[k]_j * prod_{l<k} radix[l]. Computed in 64 bits (the multiplier saturates
/// at 2^31) and refused with std::invalid_argument "combined partition ids overflow 32 bits" when
/// a combined id exceeds INT32_MAX. All digit vectors have the length of digits[0] (at least one);
/// a single digit vector is returned as is.
Eigen::VectorXi combine_mixed_radix(const std::vector<Eigen::VectorXi>& digits, const std::vector<int>& radix);

/// (ids, radix) of a stage's training ids, one vector per tree: radix_k = 1 + largest id of tree k;
/// ids = their combination (a copy when there is one tree).
std::pair<Eigen::VectorXi, std::vector<int>> combine_partition_ids(const std::vector<quarn::PartitionIds>& tree_ids);

}  // namespace tessal::detail
