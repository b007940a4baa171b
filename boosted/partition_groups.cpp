// Grouping rows by partition, per-partition means and combined ids.
#include "boosted/partition_groups.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parallel/thread_pool.hpp"

namespace tessal::detail {

namespace {

/// Blocks of rows, [begin, end) each.
using RowBlocks = std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>;

/// Few dense ids in [0, n_ids) (one tree's leaves) and many rows: the counting sort by blocks of
/// rows, each block counted and placed by one task on `pool`. Block b's rows of an id follow those
/// of blocks before it, so every group lists its rows in ascending order, as the sort in one pass
/// does.
RowGroups group_dense_ids_by_blocks(const Eigen::VectorXi& ids, std::size_t n_ids, const RowBlocks& blocks,
                                    quarn::ThreadPool* pool) {
  RowGroups groups;
  std::vector<Eigen::Index> count(n_ids * blocks.size(), 0);
  quarn::run_tasks(pool, static_cast<int>(blocks.size()), [&](int b) {
    Eigen::Index* c = count.data() + static_cast<std::size_t>(b) * n_ids;
    const auto& [begin, end] = blocks[static_cast<std::size_t>(b)];
    for (Eigen::Index j = begin; j < end; ++j) ++c[static_cast<std::size_t>(ids[j])];
  });
  // Where each block's rows of each id start, id by id and block by block.
  groups.offsets.push_back(0);
  for (std::size_t id = 0; id < n_ids; ++id) {
    Eigen::Index total = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const Eigen::Index c = count[b * n_ids + id];
      count[b * n_ids + id] = groups.offsets.back() + total;
      total += c;
    }
    if (total == 0) continue;
    groups.ids.push_back(static_cast<int>(id));
    groups.offsets.push_back(groups.offsets.back() + total);
  }
  groups.rows.resize(static_cast<std::size_t>(ids.size()));
  quarn::run_tasks(pool, static_cast<int>(blocks.size()), [&](int b) {
    Eigen::Index* next = count.data() + static_cast<std::size_t>(b) * n_ids;
    const auto& [begin, end] = blocks[static_cast<std::size_t>(b)];
    for (Eigen::Index j = begin; j < end; ++j) groups.rows[static_cast<std::size_t>(next[ids[j]]++)] = j;
  });
  return groups;
}

/// Ids in [0, max_id] as dense as one tree's leaves: a counting sort indexed by the id itself, no
/// hashing.
RowGroups group_dense_ids(const Eigen::VectorXi& ids, int max_id) {
  const Eigen::Index n = ids.size();
  RowGroups groups;
  std::vector<Eigen::Index> count(static_cast<std::size_t>(max_id) + 1, 0);
  for (Eigen::Index j = 0; j < n; ++j) ++count[static_cast<std::size_t>(ids[j])];
  std::vector<Eigen::Index> start(count.size(), -1);
  groups.offsets.push_back(0);
  for (std::size_t id = 0; id < count.size(); ++id) {
    if (count[id] == 0) continue;
    start[id] = groups.offsets.back();
    groups.ids.push_back(static_cast<int>(id));
    groups.offsets.push_back(groups.offsets.back() + count[id]);
  }
  groups.rows.resize(static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < n; ++j) groups.rows[static_cast<std::size_t>(start[static_cast<std::size_t>(ids[j])]++)] = j;
  return groups;
}

/// Any ids (negative, or sparse as combined ids): the distinct ids by a hash map, ranked, then a
/// counting sort of the rows by rank.
RowGroups group_sparse_ids(const Eigen::VectorXi& ids) {
  const Eigen::Index n = ids.size();
  RowGroups groups;
  // Pass 1: slot of every row in order of first appearance (hash map, O(1) expected per row).
  std::unordered_map<int, std::size_t> slot_of;
  std::vector<int> distinct;
  std::vector<std::size_t> slot(static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < n; ++j) {
    const auto [it, inserted] = slot_of.try_emplace(ids[j], distinct.size());
    if (inserted) distinct.push_back(ids[j]);
    slot[j] = it->second;
  }
  // Rank the |U| distinct ids (|U| log |U|), so groups come out in ascending id order.
  std::vector<std::size_t> order(distinct.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return distinct[a] < distinct[b]; });
  std::vector<std::size_t> rank(distinct.size());
  groups.ids.resize(distinct.size());
  for (std::size_t r = 0; r < order.size(); ++r) {
    rank[order[r]] = r;
    groups.ids[r] = distinct[order[r]];
  }
  // Pass 2: counting sort of the rows by rank (counts, prefix sums, stable placement), so each
  // group lists its rows in ascending order.
  groups.offsets.assign(distinct.size() + 1, 0);
  for (Eigen::Index j = 0; j < n; ++j) {
    slot[j] = rank[slot[j]];
    ++groups.offsets[slot[j] + 1];
  }
  for (std::size_t g = 0; g < distinct.size(); ++g) groups.offsets[g + 1] += groups.offsets[g];
  groups.rows.resize(static_cast<std::size_t>(n));
  std::vector<Eigen::Index> next(groups.offsets.begin(), groups.offsets.end() - 1);
  for (Eigen::Index j = 0; j < n; ++j) groups.rows[next[slot[j]]++] = j;
  return groups;
}

}  // namespace

RowGroups group_rows_by_id(const Eigen::VectorXi& ids, quarn::ThreadPool* pool) {
  const Eigen::Index n = ids.size();
  const int max_id = n > 0 ? ids.maxCoeff() : -1;
  const int n_workers = pool == nullptr ? 1 : pool->size();
  const auto blocks = quarn::split_range(n, 4 * n_workers, 16384);
  const auto n_ids = static_cast<std::size_t>(max_id) + 1;
  if (n > 0 && blocks.size() > 1 && ids.minCoeff() >= 0 && n_ids * blocks.size() <= static_cast<std::size_t>(n)) {
    return group_dense_ids_by_blocks(ids, n_ids, blocks, pool);
  }
  if (n > 0 && ids.minCoeff() >= 0 && static_cast<std::int64_t>(max_id) <= 4 * static_cast<std::int64_t>(n) + 1024) {
    return group_dense_ids(ids, max_id);
  }
  return group_sparse_ids(ids);
}

std::vector<std::int32_t> group_of_rows(const RowGroups& groups, Eigen::Index n, quarn::ThreadPool* pool) {
  std::vector<std::int32_t> group_of;
  fill_group_of_rows(groups, n, pool, group_of);
  return group_of;
}

void fill_group_of_rows(const RowGroups& groups, Eigen::Index n, quarn::ThreadPool* pool,
                        std::vector<std::int32_t>& group_of) {
  group_of.assign(static_cast<std::size_t>(n), -1);
  const std::size_t n_groups = groups.ids.size();
  const int n_workers = pool == nullptr ? 1 : pool->size();
  const auto runs = quarn::split_range(static_cast<std::ptrdiff_t>(n_groups), 4 * n_workers, 1);
  quarn::run_tasks(pool, static_cast<int>(runs.size()), [&](int t) {
    const auto& run = runs[static_cast<std::size_t>(t)];
    for (auto g = static_cast<std::size_t>(run.first); g < static_cast<std::size_t>(run.second); ++g) {
      for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) {
        group_of[static_cast<std::size_t>(groups.rows[static_cast<std::size_t>(k)])] = static_cast<std::int32_t>(g);
      }
    }
  });
}

RowGroups select_rows(const RowGroups& groups, const std::vector<std::uint8_t>& keep) {
  RowGroups out;
  out.ids = groups.ids;
  out.offsets.reserve(groups.offsets.size());
  out.offsets.push_back(0);
  // Every row is written and only the count of rows kept advances: a random sample would make a
  // branch on it mispredict about every other row.
  out.rows.resize(groups.rows.size() + 1);
  std::size_t n_kept = 0;
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) {
      const Eigen::Index row = groups.rows[static_cast<std::size_t>(k)];
      out.rows[n_kept] = row;
      n_kept += keep[static_cast<std::size_t>(row)] != 0 ? 1 : 0;
    }
    out.offsets.push_back(static_cast<Eigen::Index>(n_kept));
  }
  out.rows.resize(n_kept);
  return out;
}

Eigen::VectorXd partition_means(const Eigen::VectorXi& ids, const Eigen::VectorXd& v) {
  const RowGroups groups = group_rows_by_id(ids);
  Eigen::VectorXd means(ids.size());
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    double sum = 0.0;  // accumulated in ascending row order
    for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) sum += v[groups.rows[k]];
    const double mean = sum / static_cast<double>(groups.size(g));
    for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) means[groups.rows[k]] = mean;
  }
  return means;
}

Eigen::VectorXd weighted_partition_means(const Eigen::VectorXi& ids, const Eigen::VectorXd& v,
                                         const Eigen::VectorXd& w) {
  const RowGroups groups = group_rows_by_id(ids);
  Eigen::VectorXd means(ids.size());
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    double sum = 0.0;
    double weight = 0.0;
    double plain = 0.0;
    for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) {
      const Eigen::Index row = groups.rows[k];
      sum += w[row] * v[row];
      weight += w[row];
      plain += v[row];
    }
    const double mean = weight > 0.0 ? sum / weight : plain / static_cast<double>(groups.size(g));
    for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) means[groups.rows[k]] = mean;
  }
  return means;
}

Eigen::VectorXi combine_mixed_radix(const std::vector<Eigen::VectorXi>& digits, const std::vector<int>& radix) {
  const Eigen::Index n = digits.front().size();
  if (digits.size() == 1) return digits.front();
  // 64-bit accumulation: each digit is below 2^31 and the multiplier saturates at 2^31, so every
  // product and partial sum fits; a combined id above INT32_MAX is refused rather than wrapped.
  constexpr std::int64_t kMaxId = std::numeric_limits<std::int32_t>::max();
  std::vector<std::int64_t> acc(static_cast<std::size_t>(n), 0);
  std::int64_t multiplier = 1;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    for (Eigen::Index j = 0; j < n; ++j) {
      acc[j] += multiplier * digits[k][j];
      if (acc[j] > kMaxId) throw std::invalid_argument("combined partition ids overflow 32 bits");
    }
    multiplier = std::min(multiplier * radix[k], kMaxId + 1);
  }
  Eigen::VectorXi out(n);
  for (Eigen::Index j = 0; j < n; ++j) out[j] = static_cast<int>(acc[j]);
  return out;
}

std::pair<Eigen::VectorXi, std::vector<int>> combine_partition_ids(const std::vector<quarn::PartitionIds>& tree_ids) {
  std::vector<int> radix;
  std::vector<Eigen::VectorXi> digits;
  radix.reserve(tree_ids.size());
  digits.reserve(tree_ids.size());
  for (const quarn::PartitionIds& ids : tree_ids) {
    radix.push_back(1 + ids.max());
    digits.push_back(ids.to_vector());
  }
  Eigen::VectorXi ids = combine_mixed_radix(digits, radix);
  return {std::move(ids), std::move(radix)};
}

}  // namespace tessal::detail
