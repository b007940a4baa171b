// Local models on chosen feature columns: the columns' own moments against a two-pass oracle, the
// chosen sets against naive correlation and brute-force stepwise oracles, the tree paths that seed
// them, the counts a setting resolves to; whole fits that choose every column (the model of every
// column, bit for bit) and fits that find the few columns that matter. (The chosen models' fits
// against the gathered reference and across thread counts: test_trainer.cpp's LocalFitEquivalence.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "boosted/fit_options.hpp"
#include "boosted/local_design.hpp"
#include "boosted/local_features.hpp"
#include "boosted/local_moments.hpp"
#include "boosted/loss.hpp"
#include "boosted/partition_groups.hpp"
#include "boosted/trainer.hpp"
#include "boosted_test_data.hpp"
#include "parallel/thread_pool.hpp"

namespace {

using tessal::ColumnMoments;
using tessal::DesignRows;
using tessal::FeatureRule;
using tessal::FitOptions;
using tessal::MomentInputs;
using tessal::RowMajorMatrix;
using tessal::Trainer;
using tessal::TrainerSettings;
using tessal::TrainingInputs;

/// Partitions of a design with a target, weights and optional missing entries and sample weights.
struct Table {
  Eigen::MatrixXd D;
  Eigen::VectorXd r;
  Eigen::VectorXd w;
  Eigen::VectorXd sample_weight;  ///< empty: none
  Eigen::VectorXd centre_fill;    ///< empty: no missing entries
  Eigen::VectorXi ids;
};

/// 900 rows of 12 columns in three partitions; the target leans on columns 2, 5 and 9 with
/// weights that differ by partition, so each partition ranks its columns in its own order.
Table make_table(bool weights, bool missing, bool sample_weights) {
  Table t;
  const int n = 900;
  t.D = tessal_test::make_features(n, 12);
  t.ids.resize(n);
  t.r.resize(n);
  for (int i = 0; i < n; ++i) {
    t.ids[i] = i % 3;
    const double a = 1.0 + t.ids[i];
    t.r[i] = a * t.D(i, 2) - 2.0 * t.D(i, 5) / a + 0.7 * t.D(i, 9) * t.ids[i] + 0.3 * std::sin(3.0 * i);
  }
  t.w = Eigen::VectorXd::Ones(n);
  if (weights) {
    for (int i = 0; i < n; ++i) t.w[i] = 0.2 + std::abs(std::cos(0.7 * i));
  }
  if (sample_weights) {
    t.sample_weight = Eigen::VectorXd::Ones(n);
    for (int i = 0; i < n; i += 7) t.sample_weight[i] = 0.0;
    t.w = t.w.cwiseProduct(t.sample_weight);
  }
  if (missing) {
    for (int i = 0; i < n; i += 5) t.D(i, 5) = std::nan("");
    for (int i = 1; i < n; i += 4) t.D(i, 7) = std::nan("");
    t.centre_fill = Eigen::VectorXd::LinSpaced(12, -0.3, 0.4);
  }
  return t;
}

struct ChoiceCase {
  const char* name;
  bool weights;
  bool missing;
  bool sample_weights;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ColumnChoice : public ::testing::TestWithParam<ChoiceCase> {};

/// The rows a partition's fit reads (positive sample weight), its design rows with missing
/// entries filled by the partition's observed means (the centre where none is observed), and
/// their fit weights and targets.
struct Gathered {
  Eigen::MatrixXd X;
  Eigen::VectorXd w;
  Eigen::VectorXd r;
};

Gathered gather(const Table& t, int id) {
  std::vector<int> rows;
  for (int i = 0; i < t.ids.size(); ++i) {
    if (t.ids[i] == id && (t.sample_weight.size() == 0 || t.sample_weight[i] > 0.0)) rows.push_back(i);
  }
  Gathered g;
  g.X.resize(static_cast<Eigen::Index>(rows.size()), t.D.cols());
  g.w.resize(g.X.rows());
  g.r.resize(g.X.rows());
  for (Eigen::Index k = 0; k < g.X.rows(); ++k) {
    g.X.row(k) = t.D.row(rows[static_cast<std::size_t>(k)]);
    g.w[k] = t.w[rows[static_cast<std::size_t>(k)]];
    g.r[k] = t.r[rows[static_cast<std::size_t>(k)]];
  }
  for (Eigen::Index c = 0; c < g.X.cols(); ++c) {
    double sum = 0.0;
    int seen = 0;
    for (Eigen::Index k = 0; k < g.X.rows(); ++k) {
      if (!std::isnan(g.X(k, c))) {
        sum += g.X(k, c);
        ++seen;
      }
    }
    const double fill = seen > 0 ? sum / seen : t.centre_fill[c];
    for (Eigen::Index k = 0; k < g.X.rows(); ++k) {
      if (std::isnan(g.X(k, c))) g.X(k, c) = fill;
    }
  }
  return g;
}

std::vector<ColumnMoments> column_moments(const Table& t, const tessal::detail::RowGroups& groups,
                                          const RowMajorMatrix& rows_of_D, quarn::ThreadPool* pool = nullptr) {
  MomentInputs in;
  in.design = DesignRows::of(rows_of_D);
  in.target = &t.r;
  in.weight = &t.w;
  in.sample_weight = t.sample_weight.size() > 0 ? &t.sample_weight : nullptr;
  in.centre_fill = t.centre_fill.size() > 0 ? &t.centre_fill : nullptr;
  return tessal::stage_column_moments(in, groups.rows, groups.offsets, pool);
}

// Each column's weighted sums of squares and cross products with the target, summed in one pass
// about a reference point, agree with the centred two-pass sums of the gathered rows to rounding;
// the ranking they give is the ranking of |corr(x_j, t)| computed naively on the gathered rows,
// and the k leading columns are the oracle's k most correlated (the table has no near ties).
TEST_P(ColumnChoice, AgreesWithANaiveCorrelationOracle) {
  const Table t = make_table(GetParam().weights, GetParam().missing, GetParam().sample_weights);
  const tessal::detail::RowGroups groups = tessal::detail::group_rows_by_id(t.ids);
  const RowMajorMatrix rows_of_D = t.D;
  const std::vector<ColumnMoments> moments = column_moments(t, groups, rows_of_D);
  quarn::ThreadPool pool(2);
  const std::vector<ColumnMoments> on_two = column_moments(t, groups, rows_of_D, &pool);
  std::set<std::vector<std::int32_t>> distinct;
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    const Gathered u = gather(t, groups.ids[g]);
    const double W = u.w.sum();
    const Eigen::VectorXd mean = (u.X.transpose() * u.w) / W;
    const double r_mean = u.w.dot(u.r) / W;
    const Eigen::MatrixXd Xc = u.X.rowwise() - mean.transpose();
    const Eigen::VectorXd rc = u.r.array() - r_mean;
    EXPECT_EQ(moments[g].n_rows, u.X.rows());
    EXPECT_NEAR(moments[g].weight, W, 1e-12 * W);
    EXPECT_NEAR(moments[g].target_ss, rc.cwiseAbs2().dot(u.w), 1e-10 * rc.cwiseAbs2().dot(u.w));
    std::vector<std::pair<double, std::int32_t>> oracle;
    for (Eigen::Index j = 0; j < u.X.cols(); ++j) {
      const double ss = Xc.col(j).cwiseAbs2().dot(u.w);
      const double cross = Xc.col(j).cwiseProduct(rc).dot(u.w);
      EXPECT_NEAR(moments[g].ss[j], ss, 1e-10 * ss) << "column " << j;
      EXPECT_NEAR(moments[g].cross[j], cross, 1e-10 * std::sqrt(ss * rc.cwiseAbs2().dot(u.w))) << "column " << j;
      EXPECT_NEAR(moments[g].mean[j], mean[j], 1e-12 * (1.0 + std::abs(mean[j])));
      oracle.emplace_back(-std::abs(cross) / std::sqrt(ss * rc.cwiseAbs2().dot(u.w)), static_cast<std::int32_t>(j));
    }
    std::sort(oracle.begin(), oracle.end());
    const std::vector<std::int32_t> ranking = tessal::detail::ranked_columns(moments[g], t.D.cols());
    for (std::size_t j = 0; j < oracle.size(); ++j) EXPECT_EQ(ranking[j], oracle[j].second) << "rank " << j;
    for (const int k : {1, 3, 5}) {
      std::vector<std::int32_t> expected;
      for (int j = 0; j < k; ++j) expected.push_back(oracle[static_cast<std::size_t>(j)].second);
      std::sort(expected.begin(), expected.end());
      const auto chosen = tessal::detail::leading_columns(ranking, moments[g], {}, k);
      EXPECT_EQ(chosen, expected) << "k " << k;
      if (k == 3) distinct.insert(chosen);
    }
    // Threads sum the same chunks in the same order.
    EXPECT_EQ(on_two[g].ss, moments[g].ss);
    EXPECT_EQ(on_two[g].cross, moments[g].cross);
  }
  // The partitions lean on their columns differently, so the choice is the partition's own.
  EXPECT_GT(distinct.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Tables, ColumnChoice,
                         ::testing::Values(ChoiceCase{"unit_weights", false, false, false},
                                           ChoiceCase{"fit_weights", true, false, false},
                                           ChoiceCase{"missing_entries", true, true, false},
                                           ChoiceCase{"sample_weights_with_zeros", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ColumnChoice, SeedsThatVaryComeFirstAndConstantColumnsLast) {
  Table t = make_table(false, false, false);
  t.D.col(4).setConstant(0.1);  // no spread, and 0.1 is no sum of exact binary fractions
  const tessal::detail::RowGroups groups = tessal::detail::group_rows_by_id(t.ids);
  const RowMajorMatrix rows_of_D = t.D;
  const std::vector<ColumnMoments> moments = column_moments(t, groups, rows_of_D);
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    EXPECT_FALSE(tessal::detail::column_varies(moments[g], 4));
    const auto ranking = tessal::detail::ranked_columns(moments[g], t.D.cols());
    EXPECT_EQ(ranking.back(), 4);
    // Seeds 4 (constant: passed over) and 11 and 0 (weakly related) come before the ranking's best.
    const auto chosen = tessal::detail::leading_columns(ranking, moments[g], {0, 4, 11}, 3);
    const std::vector<std::int32_t> expected = [&] {
      std::vector<std::int32_t> e = {0, 11, ranking[0] == 0 || ranking[0] == 11 ? ranking[1] : ranking[0]};
      std::sort(e.begin(), e.end());
      return e;
    }();
    EXPECT_EQ(chosen, expected);
    // More seeds than places: the best ranked of them.
    const auto few = tessal::detail::leading_columns(ranking, moments[g], {0, 2, 5, 9, 11}, 2);
    EXPECT_EQ(few.size(), 2u);
    for (const auto j : few) EXPECT_TRUE(j == 2 || j == 5 || j == 9) << j;
  }
}

/// The residual sum of squares of the weighted least-squares fit (with intercept) of r on the
/// columns `cols` of X: the oracle's criterion, from a QR of the centred, sqrt(w)-scaled rows.
double rss(const Gathered& u, const std::vector<Eigen::Index>& cols) {
  const double W = u.w.sum();
  const Eigen::ArrayXd s = u.w.array().sqrt();
  Eigen::MatrixXd A(u.X.rows(), static_cast<Eigen::Index>(cols.size()));
  for (std::size_t c = 0; c < cols.size(); ++c) {
    const Eigen::VectorXd x = u.X.col(cols[c]);
    A.col(static_cast<Eigen::Index>(c)) = ((x.array() - x.dot(u.w) / W) * s).matrix();
  }
  const Eigen::VectorXd b = ((u.r.array() - u.r.dot(u.w) / W) * s).matrix();
  if (cols.empty()) return b.squaredNorm();
  const Eigen::VectorXd beta = A.colPivHouseholderQr().solve(b);
  return (b - A * beta).squaredNorm();
}

// Forward selection from the pool's Gram statistics takes, step by step, the column whose
// least-squares fit together with those taken leaves the smallest residual sum of squares: the
// brute-force stepwise oracle refits every candidate set from the rows. Column 8 is made a
// near-copy of the best column, so a rule that ranks columns alone would take both.
TEST(ColumnChoice, ForwardSelectionIsStepwiseLeastSquares) {
  Table t = make_table(true, false, false);
  const tessal::detail::RowGroups groups = tessal::detail::group_rows_by_id(t.ids);
  RowMajorMatrix rows_of_D = t.D;
  const std::vector<ColumnMoments> first = column_moments(t, groups, rows_of_D);
  const auto best = tessal::detail::ranked_columns(first[0], t.D.cols())[0];
  for (Eigen::Index i = 0; i < t.D.rows(); ++i) t.D(i, 8) = t.D(i, best) + 1e-3 * std::sin(5.0 * i);
  rows_of_D = t.D;
  const std::vector<ColumnMoments> marginal = column_moments(t, groups, rows_of_D);
  MomentInputs in;
  in.design = DesignRows::of(rows_of_D);
  in.target = &t.r;
  in.weight = &t.w;
  tessal::ColumnLists pool(groups.ids.size());
  std::vector<std::vector<std::int32_t>> rankings;
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    rankings.push_back(tessal::detail::ranked_columns(marginal[g], t.D.cols()));
    pool[g] = tessal::detail::leading_columns(rankings[g], marginal[g], {}, 10);
  }
  const auto pool_moments = tessal::stage_moments(in, groups.rows, groups.offsets, nullptr, &pool);
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    const Gathered u = gather(t, groups.ids[g]);
    const auto positions =
        tessal::detail::forward_positions(pool_moments[g], pool[g], t.D.cols(), rankings[g], {}, 4, marginal[g].target_ss);
    std::vector<Eigen::Index> chosen;
    for (const auto i : positions) chosen.push_back(pool[g][static_cast<std::size_t>(i)]);
    std::vector<Eigen::Index> expected;
    for (int step = 0; step < 4; ++step) {
      Eigen::Index pick = -1;
      double lowest = 0.0;
      for (const std::int32_t j : pool[g]) {
        if (std::find(expected.begin(), expected.end(), j) != expected.end()) continue;
        std::vector<Eigen::Index> trial = expected;
        trial.push_back(j);
        const double e = rss(u, trial);
        if (pick < 0 || e < lowest) {
          pick = j;
          lowest = e;
        }
      }
      expected.push_back(pick);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(chosen, expected) << "partition " << groups.ids[g];
    // The near-copy adds almost nothing once its original is in.
    EXPECT_FALSE(std::count(chosen.begin(), chosen.end(), 8) == 1 &&
                 std::count(chosen.begin(), chosen.end(), best) == 1);
    // The chosen columns' moments are the pool's restricted to them.
    const tessal::LocalMoments sub = tessal::detail::sub_moments(pool_moments[g], positions);
    for (std::size_t a = 0; a < positions.size(); ++a) {
      EXPECT_EQ(sub.cross[static_cast<Eigen::Index>(a)], pool_moments[g].cross[positions[a]]);
      EXPECT_EQ(sub.gram(static_cast<Eigen::Index>(a), 0), pool_moments[g].gram(positions[a], positions[0]));
    }
  }
}

// A target that two columns explain exactly leaves nothing for a third step to explain: the
// scores after two steps are rounding, so the selection stops there and the other places go to
// the ranking's next columns (the choice does not hang on rounding, which weights and repeated
// rows, say, round differently).
TEST(ColumnChoice, ForwardSelectionStopsWhereTheTargetIsExplained) {
  Table t = make_table(false, false, false);
  for (Eigen::Index i = 0; i < t.D.rows(); ++i) t.r[i] = 2.0 * t.D(i, 3) - 0.5 * t.D(i, 7);
  const tessal::detail::RowGroups groups = tessal::detail::group_rows_by_id(t.ids);
  const RowMajorMatrix rows_of_D = t.D;
  const std::vector<ColumnMoments> marginal = column_moments(t, groups, rows_of_D);
  MomentInputs in;
  in.design = DesignRows::of(rows_of_D);
  in.target = &t.r;
  in.weight = &t.w;
  tessal::ColumnLists pool(groups.ids.size());
  for (auto& columns : pool) {
    for (std::int32_t j = 0; j < 12; ++j) columns.push_back(j);
  }
  const auto pool_moments = tessal::stage_moments(in, groups.rows, groups.offsets, nullptr, &pool);
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    const auto ranking = tessal::detail::ranked_columns(marginal[g], 12);
    const auto chosen = tessal::detail::forward_positions(pool_moments[g], pool[g], 12, ranking, {}, 4,
                                                         marginal[g].target_ss);
    std::vector<Eigen::Index> expected = {3, 7};
    for (const std::int32_t j : ranking) {
      if (expected.size() < 4 && j != 3 && j != 7) expected.push_back(j);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(chosen, expected) << "partition " << groups.ids[g];
  }
}

/// Forward selection by full sweeps of the pool's Gram matrix, G <- G - g g^T / g_s after every
/// column taken: the naive reference of forward_positions, which forms only what the scores read.
std::vector<Eigen::Index> swept_forward_positions(const tessal::LocalMoments& moments,
                                                  const std::vector<std::int32_t>& pool, Eigen::Index n_features,
                                                  const std::vector<std::int32_t>& ranking,
                                                  const std::vector<std::int32_t>& seeds, Eigen::Index k,
                                                  double target_ss) {
  const auto q = static_cast<Eigen::Index>(pool.size());
  std::vector<Eigen::Index> chosen;
  std::vector<char> taken(pool.size(), 0);
  const auto position_of = [&](std::int32_t column) {
    const auto at = std::lower_bound(pool.begin(), pool.end(), column);
    return at != pool.end() && *at == column ? static_cast<Eigen::Index>(at - pool.begin()) : Eigen::Index{-1};
  };
  Eigen::MatrixXd G = moments.gram;
  Eigen::VectorXd c = moments.cross;
  const Eigen::VectorXd own = moments.gram.diagonal();
  const auto usable = [&](Eigen::Index i) {
    return taken[static_cast<std::size_t>(i)] == 0 && own[i] > 0.0 && G(i, i) > 1e-9 * own[i];
  };
  const auto take = [&](Eigen::Index s) {
    taken[static_cast<std::size_t>(s)] = 1;
    chosen.push_back(s);
    const Eigen::VectorXd g = G.col(s);
    const double pivot = g[s];
    if (!(pivot > 0.0)) return;
    const double cs = c[s];
    G.noalias() -= g * (g.transpose() / pivot);
    c -= g * (cs / pivot);
  };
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
      if (usable(i)) best_score = std::max(best_score, c[i] * c[i] / G(i, i));
    }
    if (!(best_score > 1e-10 * target_ss)) break;
    Eigen::Index best = -1;
    for (Eigen::Index i = 0; i < q && best < 0; ++i) {
      if (usable(i) && c[i] * c[i] / G(i, i) >= (1.0 - 1e-7) * best_score) best = i;
    }
    take(best);
    ++n_taken;
  }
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

// The selection reads the swept Gram's diagonal and pivot columns only, made as the full sweeps
// make them: every pool, count and seed list gives the reference's choice, with near-copies,
// exact copies (ties told apart by column order), a constant column and the t column in the pool.
TEST(ColumnChoice, ForwardSelectionChoosesWhatFullSweepsChoose) {
  const Eigen::Index n = 90;
  for (const Eigen::Index q : {6, 17, 40}) {
    Eigen::MatrixXd A(n, q);
    for (Eigen::Index i = 0; i < n; ++i) {
      for (Eigen::Index j = 0; j < q; ++j) {
        A(i, j) = std::sin(0.37 * static_cast<double>(i * (j + 1)) + 0.11 * static_cast<double>(j * j));
      }
    }
    A.col(2) = A.col(1) * 3.0;                   // an exact copy of column 1
    A.col(4) = A.col(0) + 1e-9 * A.col(3);       // a near-copy of column 0
    A.col(q - 2).setConstant(2.5);               // no spread
    Eigen::VectorXd t = A.col(0) - 0.5 * A.col(1) + 0.25 * A.col(5 % q);
    for (Eigen::Index i = 0; i < n; ++i) t[i] += 0.3 * std::cos(1.7 * static_cast<double>(i));
    const Eigen::RowVectorXd mean = A.colwise().mean();
    const Eigen::MatrixXd centred = A.rowwise() - mean;
    tessal::LocalMoments m;
    m.gram = centred.transpose() * centred;
    m.cross = centred.transpose() * (t.array() - t.mean()).matrix();
    const double target_ss = (t.array() - t.mean()).square().sum();
    std::vector<std::int32_t> pool(static_cast<std::size_t>(q));
    for (Eigen::Index j = 0; j < q; ++j) pool[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(j);
    const Eigen::Index n_features = q - 1;  // the last pool column is the t column
    std::vector<std::int32_t> ranking(static_cast<std::size_t>(n_features));
    for (Eigen::Index j = 0; j < n_features; ++j) ranking[static_cast<std::size_t>(j)] = static_cast<std::int32_t>((j * 7) % n_features);
    if (n_features % 7 == 0) std::iota(ranking.begin(), ranking.end(), 0);
    for (const std::vector<std::int32_t>& seeds : {std::vector<std::int32_t>{}, std::vector<std::int32_t>{2, 3}}) {
      for (Eigen::Index k = 1; k < n_features; k += std::max<Eigen::Index>(1, n_features / 6)) {
        EXPECT_EQ(tessal::detail::forward_positions(m, pool, n_features, ranking, seeds, k, target_ss),
                  swept_forward_positions(m, pool, n_features, ranking, seeds, k, target_ss))
            << q << " pool columns, k = " << k << ", " << seeds.size() << " seeds";
      }
    }
  }
}

// Two columns that explain the target equally in exact arithmetic (one a multiple of the other)
// score apart by rounding alone, differently for every weighting: the tie goes to the first in
// column order, whatever the rounding, so the same rows weighted or repeated choose alike.
TEST(ColumnChoice, ForwardSelectionBreaksNearTiesByColumnOrder) {
  const Eigen::Index n = 70;
  int ties = 0;
  for (int trial = 0; trial < 24; ++trial) {
    Eigen::MatrixXd A(n, 4);
    Eigen::VectorXd w(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      const auto x = static_cast<double>(i + 13 * trial);
      A(i, 0) = std::sin(0.61 * x);
      A(i, 1) = std::cos(1.37 * x + 0.2 * trial);
      A(i, 3) = std::sin(2.9 * x) * std::cos(0.05 * x);
      w[i] = 0.3 + std::fmod(0.77 * x, 2.0);
    }
    A.col(2) = A.col(1) * (3.0 + 0.1 * trial);  // a scaled copy of column 1, after it
    const Eigen::VectorXd t = A.col(1) + 0.2 * A.col(0);
    const double W = w.sum();
    const Eigen::RowVectorXd mean = (A.transpose() * w / W).transpose();
    const Eigen::MatrixXd centred = A.rowwise() - mean;
    const double t_mean = w.dot(t) / W;
    tessal::LocalMoments m;
    m.gram = centred.transpose() * w.asDiagonal() * centred;
    m.cross = centred.transpose() * w.asDiagonal() * (t.array() - t_mean).matrix();
    const double target_ss = w.dot((t.array() - t_mean).square().matrix());
    const Eigen::VectorXd score = m.cross.array().square() / m.gram.diagonal().array();
    if (score[1] != score[2]) ++ties;  // told apart by rounding only
    const std::vector<std::int32_t> pool = {0, 1, 2, 3};
    const std::vector<std::int32_t> ranking = {2, 1, 0, 3};
    EXPECT_EQ(tessal::detail::forward_positions(m, pool, 4, ranking, {}, 1, target_ss), std::vector<Eigen::Index>{1})
        << "trial " << trial << ": scores " << score[1] << " and " << score[2];
  }
  EXPECT_GT(ties, 0) << "no trial rounds the two scores apart";
}

TEST(ColumnChoice, LeafPathsListTheFeaturesSplitOnTheWay) {
  // root: x3; left: leaf 0; right: x1 -> (x3 -> leaves 1, 2), leaf 3.
  quarn::TreePredictor tree;
  tree.n_leaves = 4;
  tree.n_features = 5;
  const auto split = [](int feature, int left) {
    quarn::TreeNode n;
    n.feature = feature;
    n.left = left;
    n.right = left + 1;
    return n;
  };
  const auto leaf = [](int id) {
    quarn::TreeNode n;
    n.is_leaf = true;
    n.partition_id = id;
    return n;
  };
  tree.nodes = {split(3, 1), leaf(0), split(1, 3), split(3, 5), leaf(3), leaf(1), leaf(2)};
  const auto paths = tessal::detail::leaf_path_features(tree);
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], (std::vector<std::int32_t>{3}));
  EXPECT_EQ(paths[1], (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(paths[2], (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(paths[3], (std::vector<std::int32_t>{1, 3}));
}

TEST(ColumnChoice, ContributionsReadOnlyTheChosenColumns) {
  tessal::RidgeModel model;
  model.features = {1, 3};
  model.coef = Eigen::Vector2d(2.0, -0.5);
  model.intercept = 0.25;
  const double nan = std::nan("");
  Eigen::MatrixXd D(1, 5);
  D << nan, 4.0, 1e308, 6.0, nan;  // what the model does not read may hold anything
  const double expected = 0.25 + (2.0 * 4.0 + -0.5 * 6.0);
  const Eigen::VectorXd centre = Eigen::VectorXd::LinSpaced(5, 10.0, 14.0);
  EXPECT_EQ(tessal::detail::local_contribution(D, 0, model), expected);
  EXPECT_EQ(tessal::detail::row_contribution(D.data(), 5, model), expected);
  EXPECT_EQ(tessal::detail::strided_contribution(D.data(), 1, model, centre), expected);
  // A missing entry of a read column takes the centre of its column when the model has no fills,
  // else the model's fill for it (fill i of listed column i).
  D(0, 3) = nan;
  EXPECT_EQ(tessal::detail::filled_contribution(D, 0, model, centre), 0.25 + (8.0 + -0.5 * 13.0));
  EXPECT_EQ(tessal::detail::strided_contribution(D.data(), 1, model, centre), 0.25 + (8.0 + -0.5 * 13.0));
  model.fill = Eigen::Vector2d(9.0, 7.0);
  EXPECT_EQ(tessal::detail::filled_contribution(D, 0, model, centre), 0.25 + (8.0 + -0.5 * 7.0));
  EXPECT_EQ(tessal::detail::row_contribution(D.data(), 5, model), 0.25 + (8.0 + -0.5 * 7.0));
  EXPECT_EQ(tessal::detail::strided_contribution(D.data(), 1, model, centre), 0.25 + (8.0 + -0.5 * 7.0));
  // A model of every column, read from a column-major block (stride: the block's rows).
  tessal::RidgeModel every;
  every.coef = Eigen::VectorXd::LinSpaced(5, -1.0, 1.0);
  every.intercept = -0.5;
  Eigen::MatrixXd block = Eigen::MatrixXd::Random(3, 5);
  block(1, 2) = nan;
  for (Eigen::Index row = 0; row < 3; ++row) {
    EXPECT_EQ(tessal::detail::strided_contribution(block.data() + row, 3, every, centre),
              tessal::detail::filled_contribution(block, row, every, centre));
  }
}

TEST(LocalFeatureCount, SettingsResolveToACountBelowTheWidth) {
  FitOptions o;
  const auto at = [&](std::int32_t setting, std::int64_t d) {
    o.local_features = setting;
    return tessal::resolved_local_features(o, d);
  };
  EXPECT_EQ(at(0, 50), 0);   // every column
  EXPECT_EQ(at(5, 50), 5);
  EXPECT_EQ(at(49, 50), 49);
  EXPECT_EQ(at(50, 50), 0);  // as many as there are: every column
  EXPECT_EQ(at(80, 50), 0);
  EXPECT_EQ(at(tessal::kAutoLocalFeatures, 50), tessal::auto_local_features(50));
  for (const std::int64_t d : {1, 5, 10, 30, 100, 1500}) {
    const std::int32_t k = tessal::auto_local_features(d);
    EXPECT_TRUE(k == 0 || (k >= 1 && k < d)) << "d " << d << ": " << k;
  }
}

// ---- whole fits ----------------------------------------------------------------------------------

struct FitCase {
  const char* name;
  void (*edit)(TrainerSettings&);
  bool weights;
  bool missing;
  bool softmax;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

std::shared_ptr<const tessal::FittedModel> fit(const FitCase& c, std::int32_t local_features, FeatureRule rule,
                                               int n_threads = 1) {
  Eigen::MatrixXd X = tessal_test::make_features(500, 6);
  if (c.missing) {
    for (Eigen::Index i = 0; i < X.rows(); i += 6) X(i, 2) = std::nan("");
  }
  Eigen::VectorXd y = tessal_test::make_target(tessal_test::make_features(500, 6));
  if (c.softmax) {
    for (Eigen::Index i = 0; i < y.size(); ++i) y[i] = y[i] < -0.5 ? 0.0 : (y[i] < 1.0 ? 1.0 : 2.0);
  }
  Eigen::VectorXd w(X.rows());
  for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = i % 10 == 0 ? 0.0 : 1.0 + 0.5 * std::sin(0.2 * i);
  TrainerSettings s;
  s.config.n_rounds = 5;
  s.config.learning_rate = 0.3;
  s.config.quarn_n_partitions = 4;
  s.options.local_features = local_features;
  s.options.feature_rule = rule;
  s.options.path_features = true;
  s.n_threads = n_threads;
  s.min_rows_for_pool = 0;  // the threaded passes, on a table this small
  c.edit(s);
  TrainingInputs inputs;
  inputs.sample_weight = c.weights ? &w : nullptr;
  const Eigen::VectorXd centre = Eigen::VectorXd::Zero(6);
  inputs.attribution_centre = &centre;
  const tessal::SquaredError squared;
  const tessal::MultinomialLoss softmax(3);
  return c.softmax ? Trainer(s, softmax).fit(X, y, inputs) : Trainer(s, squared).fit(X, y, inputs);
}

class ChoosingEveryColumn : public ::testing::TestWithParam<FitCase> {};

// Asking for as many columns as there are features (or more) is asking for all of them: the model
// of every column, whatever the rule, bit for bit.
TEST_P(ChoosingEveryColumn, GivesTheModelOfEveryColumnBitForBit) {
  const FitCase& c = GetParam();
  const auto all = fit(c, 0, FeatureRule::Correlation);
  const Eigen::MatrixXd X = tessal_test::make_features(200, 6, 0.4);
  for (const std::int32_t k : {6, 9}) {
    for (const FeatureRule rule : {FeatureRule::Correlation, FeatureRule::Forward}) {
      const auto same = fit(c, k, rule);
      const Eigen::MatrixXd a = all->predict_raw(X);
      const Eigen::MatrixXd b = same->predict_raw(X);
      EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())), 0) << "k " << k;
      EXPECT_EQ(same->attribution(), all->attribution());
      for (int round = 0; round < all->n_rounds(); ++round) {
        for (int track = 0; track < all->n_tracks(); ++track) {
          for (const auto& [id, model] : same->stage(round, track).models) EXPECT_FALSE(model.chosen());
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fits, ChoosingEveryColumn,
    ::testing::Values(FitCase{"plain", [](TrainerSettings&) {}, false, false, false},
                      FitCase{"weights_and_missing", [](TrainerSettings&) {}, true, true, false},
                      FitCase{"t_and_coop", [](TrainerSettings& s) {
                                s.config.use_t_feature = true;
                                s.config.use_coop_weights = true;
                              }, false, false, false},
                      FitCase{"softmax", [](TrainerSettings&) {}, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// 60 columns of which three carry the target (a plane of different slopes on either side of a
// bend in column 17): with three columns per model, every rule finds those three in most of the
// partitions of the early rounds, while the residuals still hold their signal.
class FewColumnsThatMatter : public ::testing::TestWithParam<std::pair<FeatureRule, bool>> {};

TEST_P(FewColumnsThatMatter, AreTheColumnsChosen) {
  const int n = 3000;
  const Eigen::MatrixXd X = tessal_test::make_features(n, 60, 0.3);
  Eigen::VectorXd y(n);
  for (int i = 0; i < n; ++i) {
    y[i] = 3.0 * X(i, 3) - 2.0 * X(i, 42) + (X(i, 17) > 0.0 ? 2.5 : 1.0) * X(i, 17) + 0.05 * std::sin(7.0 * i);
  }
  TrainerSettings s;
  s.config.n_rounds = 4;
  s.config.learning_rate = 0.3;
  s.config.quarn_n_partitions = 8;
  s.options.partition_target = tessal::PartitionTarget::Residual;
  s.config.y_weight = 1.0;
  s.options.local_features = 3;
  s.options.feature_rule = GetParam().first;
  s.options.path_features = GetParam().second;
  const auto model = Trainer(s, tessal::SquaredError()).fit(X, y);
  const std::vector<std::int32_t> signal = {3, 17, 42};
  int n_models = 0;
  int n_found = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [id, m] : model->stage(round).models) {
      if (m.fallback) continue;
      ++n_models;
      ASSERT_EQ(m.features.size(), 3u);
      n_found += m.features == signal ? 1 : 0;
    }
  }
  ASSERT_GT(n_models, 8);
  EXPECT_GE(n_found, n_models * 3 / 4) << n_found << " of " << n_models;
  // The model predicts the target about as a model of every column does, from 3 columns of 60.
  TrainerSettings every = s;
  every.options.local_features = 0;
  const auto full = Trainer(every, tessal::SquaredError()).fit(X, y);
  const double chosen_error = (model->predict_raw(X).col(0) - y).norm();
  const double full_error = (full->predict_raw(X).col(0) - y).norm();
  EXPECT_LT(chosen_error, 1.1 * full_error);
  // Prediction whitens only the columns the trees split on when that saves work (many rows), and
  // every column otherwise (a row alone): the same routing and scores, bit for bit, and the
  // scores the fit reported for its rows.
  const Eigen::MatrixXd all_rows = model->predict_raw(X);
  for (const Eigen::Index i : {0, 1, 17, 2999}) {
    const Eigen::MatrixXd alone = model->predict_raw(X.row(i));
    EXPECT_EQ(alone(0, 0), all_rows(i, 0)) << "row " << i;
    for (int round = 0; round < model->n_rounds(); ++round) {
      EXPECT_EQ(model->apply_stage(round, 0, X.row(i))[0], model->apply_stage(round, 0, X)[i]);
    }
  }
  EXPECT_EQ(model->local_slopes(X.topRows(1)), model->local_slopes(X).topRows(1));
}

INSTANTIATE_TEST_SUITE_P(Rules, FewColumnsThatMatter,
                         ::testing::Values(std::make_pair(FeatureRule::Correlation, false),
                                           std::make_pair(FeatureRule::Correlation, true),
                                           std::make_pair(FeatureRule::Forward, false),
                                           std::make_pair(FeatureRule::Forward, true)),
                         [](const auto& info) {
                           return std::string(info.param.first == FeatureRule::Forward ? "forward" : "correlation") +
                                  (info.param.second ? "_with_paths" : "");
                         });

}  // namespace
