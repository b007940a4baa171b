// Ranking, path seeds and forward selection of the columns a partition's local model reads.
#include "boosted/local_features.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tessal {

std::int32_t auto_local_features(std::int64_t n_features) {
  // From the study of wide tables (benchmarks/results/ablation_wide.md): 8 columns per model beat
  // every feature on tables of 30 to 784 columns, and beat 4, 6, 12, 16, 32 and sqrt(d) on most;
  // narrow data (the tables where a model of every feature already does well) keeps every column,
  // so its models are those of every column, bit for bit.
  constexpr std::int64_t kWidestNarrow = 20;
  constexpr std::int32_t kWideCount = 8;
  return n_features <= kWidestNarrow ? 0 : kWideCount;
}

std::int32_t resolved_local_features(const FitOptions& options, std::int64_t n_features) {
  const std::int64_t k = options.local_features == kAutoLocalFeatures ? auto_local_features(n_features)
                                                                      : options.local_features;
  // Choosing n_features or more columns chooses them all: the model of every column.
  return k <= 0 || k >= n_features ? 0 : static_cast<std::int32_t>(k);
}

}  // namespace tessal

namespace tessal::detail {

std::vector<std::vector<std::int32_t>> leaf_path_features(const quarn::TreePredictor& tree) {
  // Children come after their parents, so one pass from the root hands every node its path.
  std::vector<std::vector<std::int32_t>> path(tree.nodes.size());
  std::vector<std::vector<std::int32_t>> out(static_cast<std::size_t>(std::max(tree.n_leaves, 0)));
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const quarn::TreeNode& node = tree.nodes[i];
    if (node.is_leaf) {
      if (node.partition_id >= 0 && static_cast<std::size_t>(node.partition_id) < out.size()) {
        out[static_cast<std::size_t>(node.partition_id)] = path[i];
      }
      continue;
    }
    std::vector<std::int32_t> below = path[i];
    const auto at = std::lower_bound(below.begin(), below.end(), node.feature);
    if (at == below.end() || *at != node.feature) below.insert(at, node.feature);
    for (const std::int32_t child : {node.left, node.right}) {
      if (child > static_cast<std::int32_t>(i) && static_cast<std::size_t>(child) < path.size()) {
        path[static_cast<std::size_t>(child)] = below;
      }
    }
    path[i].clear();
  }
  return out;
}

bool column_varies(const ColumnMoments& moments, Eigen::Index j) {
  // A constant column's centred sum of squares is rounding: about W m^2 eps^2 and less, for its
  // values m. A spread below 1e-6 of the column's size counts as none.
  const double m = moments.mean[j];
  return moments.ss[j] > 1e-12 * moments.weight * m * m && moments.ss[j] > 0.0;
}

std::vector<std::int32_t> ranked_columns(const ColumnMoments& moments, Eigen::Index n_features) {
  std::vector<double> score(static_cast<std::size_t>(n_features), -1.0);
  for (Eigen::Index j = 0; j < n_features; ++j) {
    if (column_varies(moments, j)) {
      score[static_cast<std::size_t>(j)] = moments.cross[j] * moments.cross[j] / moments.ss[j];
    }
  }
  std::vector<std::int32_t> order(static_cast<std::size_t>(n_features));
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
    const double sa = score[static_cast<std::size_t>(a)];
    const double sb = score[static_cast<std::size_t>(b)];
    return sa != sb ? sa > sb : a < b;
  });
  return order;
}

std::vector<std::int32_t> leading_columns(const std::vector<std::int32_t>& ranking, const ColumnMoments& moments,
                                          const std::vector<std::int32_t>& seeds, Eigen::Index count) {
  std::vector<std::int32_t> out;
  const auto n = static_cast<std::size_t>(std::max<Eigen::Index>(count, 0));
  // Seeds in ranking order: those that vary first, as the ranking puts them.
  for (const std::int32_t j : ranking) {
    if (out.size() == n) break;
    if (column_varies(moments, j) && std::binary_search(seeds.begin(), seeds.end(), j)) out.push_back(j);
  }
  for (const std::int32_t j : ranking) {
    if (out.size() == n) break;
    if (std::find(out.begin(), out.end(), j) == out.end()) out.push_back(j);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

/// The sweeps of forward selection over a pool's Gram matrix G0 and cross products c. A sweep on
/// column s, G <- G - g g^T / g_s and c <- c - g c_s / g_s with g = G e_s, reads of the swept Gram
/// only its diagonal (the scores) and the column of each column it takes. So G is never formed:
/// the sweeps so far are kept (their columns g_t and pivots p_t) and the column of the next pivot
/// s is made when it is taken, entry by entry as G0(i, s) - g_1[i] (g_1[s] / p_1) - g_2[i]
/// (g_2[s] / p_2) - ..., the very operations, in the same order, that full sweeps apply to that
/// entry. The bits (and so the choice) are the full sweeps', at a cost of q m a step (m the sweeps
/// so far) instead of q^2.
class SweptGram {
 public:
  /// The unswept moments; `capacity`: the sweeps expected (more are taken as they come).
  SweptGram(const LocalMoments& moments, Eigen::Index capacity)
      : G0_(moments.gram), c_(moments.cross), own_(moments.gram.diagonal()), diagonal_(own_),
        swept_(moments.gram.rows(), capacity) {}

  /// Column i keeps a share of its own spread above 1e-9 (it is not collinear with the columns taken).
  bool spread(Eigen::Index i) const { return own_[i] > 0.0 && diagonal_[i] > 1e-9 * own_[i]; }
  /// Column i's score: c_i^2 / G_ii of the swept system.
  double score(Eigen::Index i) const { return c_[i] * c_[i] / diagonal_[i]; }
  /// Sweeps on column s (nothing when its swept spread is not positive).
  void take(Eigen::Index s) {
    const auto m = static_cast<Eigen::Index>(pivots_.size());
    Eigen::VectorXd g = G0_.col(s);
    for (Eigen::Index t = 0; t < m; ++t) {
      g.noalias() -= swept_.col(t) * (swept_(s, t) / pivots_[static_cast<std::size_t>(t)]);
    }
    const double pivot = g[s];
    if (!(pivot > 0.0)) return;
    const double cs = c_[s];
    diagonal_ -= (g.array() * (g.array() / pivot)).matrix();
    c_ -= g * (cs / pivot);
    if (m == swept_.cols()) swept_.conservativeResize(Eigen::NoChange, m + 1);
    swept_.col(m) = g;
    pivots_.push_back(pivot);
  }

 private:
  const Eigen::MatrixXd& G0_;    ///< the unswept Gram matrix
  Eigen::VectorXd c_;            ///< the swept cross products
  Eigen::VectorXd own_;          ///< the unswept diagonal
  Eigen::VectorXd diagonal_;     ///< the swept diagonal
  Eigen::MatrixXd swept_;        ///< column t: the swept column g_t of sweep t
  std::vector<double> pivots_;   ///< the pivots p_t
};

}  // namespace

std::vector<Eigen::Index> forward_positions(const LocalMoments& moments, const std::vector<std::int32_t>& pool,
                                            Eigen::Index n_features, const std::vector<std::int32_t>& ranking,
                                            const std::vector<std::int32_t>& seeds, Eigen::Index k,
                                            double target_ss) {
  const auto q = static_cast<Eigen::Index>(pool.size());
  std::vector<Eigen::Index> chosen;
  std::vector<char> taken(pool.size(), 0);
  const auto position_of = [&](std::int32_t column) {
    const auto at = std::lower_bound(pool.begin(), pool.end(), column);
    return at != pool.end() && *at == column ? static_cast<Eigen::Index>(at - pool.begin()) : Eigen::Index{-1};
  };
  SweptGram sweep(moments, std::min<Eigen::Index>(q, k + (q - std::min<Eigen::Index>(q, n_features))));
  const auto usable = [&](Eigen::Index i) { return taken[static_cast<std::size_t>(i)] == 0 && sweep.spread(i); };
  // One sweep step: column s leaves the candidates and its part is taken out of the others.
  const auto take = [&](Eigen::Index s) {
    taken[static_cast<std::size_t>(s)] = 1;
    chosen.push_back(s);
    sweep.take(s);
  };
  // Columns beyond the features (the t feature) are always read: taken out first, so that the
  // features are scored by what they add to them.
  Eigen::Index n_candidates = 0;
  for (Eigen::Index i = 0; i < q; ++i) {
    if (pool[static_cast<std::size_t>(i)] < n_features) {
      ++n_candidates;
    } else {
      take(i);
    }
  }
  Eigen::Index n_taken = 0;
  const Eigen::Index wanted = std::min(k, n_candidates);
  // The seeds, in ranking order.
  for (const std::int32_t j : ranking) {
    if (n_taken == wanted) break;
    if (!std::binary_search(seeds.begin(), seeds.end(), j)) continue;
    const Eigen::Index i = position_of(j);
    if (i >= 0 && usable(i)) {
      take(i);
      ++n_taken;
    }
  }
  while (n_taken < wanted) {
    double best_score = -1.0;
    for (Eigen::Index i = 0; i < q; ++i) {
      if (usable(i)) best_score = std::max(best_score, sweep.score(i));
    }
    if (!(best_score > 1e-10 * target_ss)) break;
    // Scores within 1e-7 of the best are ties, taken in column order: columns that are equal in
    // exact arithmetic (once the chosen ones span all but one direction of the partition's rows,
    // every column explains the same) are told apart by rounding alone, which the same rows
    // weighted or repeated round differently.
    Eigen::Index best = -1;
    for (Eigen::Index i = 0; i < q && best < 0; ++i) {
      if (usable(i) && sweep.score(i) >= (1.0 - 1e-7) * best_score) best = i;
    }
    take(best);
    ++n_taken;
  }
  // Collinear leftovers: the pool's other columns, in ranking order.
  for (const std::int32_t j : ranking) {
    if (n_taken == wanted) break;
    const Eigen::Index i = position_of(j);
    if (i < 0 || taken[static_cast<std::size_t>(i)] != 0) continue;
    taken[static_cast<std::size_t>(i)] = 1;
    chosen.push_back(i);
    ++n_taken;
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

LocalMoments sub_moments(const LocalMoments& m, const std::vector<Eigen::Index>& positions) {
  const auto q = static_cast<Eigen::Index>(positions.size());
  LocalMoments out;
  out.n_rows = m.n_rows;
  out.weight = m.weight;
  out.target_mean = m.target_mean;
  out.mean.resize(q);
  out.cross.resize(q);
  out.gram.resize(q, q);
  Eigen::Index n_fill = 0;
  for (Eigen::Index a = 0; a < q; ++a) {
    const Eigen::Index i = positions[static_cast<std::size_t>(a)];
    out.mean[a] = m.mean[i];
    out.cross[a] = m.cross[i];
    for (Eigen::Index b = 0; b < q; ++b) out.gram(a, b) = m.gram(i, positions[static_cast<std::size_t>(b)]);
    if (i < m.fill.size()) ++n_fill;
  }
  // The fills belong to the leading feature columns, and positions ascend.
  out.fill.resize(n_fill);
  for (Eigen::Index a = 0; a < n_fill; ++a) out.fill[a] = m.fill[positions[static_cast<std::size_t>(a)]];
  return out;
}

}  // namespace tessal::detail
