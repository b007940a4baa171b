// Local fits from weighted moments against the gathered local fits (the reference): a table of
// partitions covering the learners, weights, missing entries, designs with coop weights and the t
// feature, inner rounds and every fallback; the accuracy of the shifted sums against a two-pass
// oracle; and the same bits for every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/local_design.hpp"
#include "boosted/local_fit.hpp"
#include "boosted/local_moments.hpp"
#include "boosted/local_solver.hpp"
#include "boosted/partition_groups.hpp"
#include "boosted_test_data.hpp"
#include "parallel/thread_pool.hpp"

namespace {

using tessal::DesignRows;
using tessal::LocalMoments;
using tessal::MomentInputs;
using tessal::RidgeModel;
using tessal::RowMajorMatrix;
using tessal::TessalConfig;

/// One stage's worth of partitions: the design, the local fits' target and weights, and the
/// partition of every row.
struct Problem {
  Eigen::MatrixXd D;               ///< design, n x p; NaN marks a missing entry of a feature column
  Eigen::VectorXd r;               ///< target
  Eigen::VectorXd w;               ///< fit weights (sample weights included)
  Eigen::VectorXd sample_weight;   ///< empty: none; rows of weight 0 are not read
  Eigen::VectorXd centre_fill;     ///< empty: no missing entries
  Eigen::VectorXi ids;             ///< partition id of every row
  TessalConfig config;             ///< learner, alpha, min_samples_partition, partition_inner_rounds
};

/// What the moments of `pr` are summed from: its design as the rows `rows_of_D` (which must outlive
/// the inputs), target, weights, sample weights and fills.
MomentInputs inputs_of(const Problem& pr, const RowMajorMatrix& rows_of_D) {
  MomentInputs in;
  in.design = DesignRows::of(rows_of_D);
  in.target = &pr.r;
  in.weight = &pr.w;
  in.sample_weight = pr.sample_weight.size() > 0 ? &pr.sample_weight : nullptr;
  in.centre_fill = pr.centre_fill.size() > 0 ? &pr.centre_fill : nullptr;
  return in;
}

/// 1200 rows of 5 smooth columns in three partitions (by the sign pattern of two columns, so the
/// partitions differ in their means), a linear target with a bend, unit weights, ridge alpha 1.
Problem base_problem(int n = 1200, int p = 5) {
  Problem pr;
  pr.D = tessal_test::make_features(n, p);
  pr.r = tessal_test::make_target(pr.D) + 0.1 * tessal_test::make_features(n, 1, 2.0).col(0);
  pr.w = Eigen::VectorXd::Ones(n);
  pr.ids.resize(n);
  for (int i = 0; i < n; ++i) pr.ids[i] = pr.D(i, 0) < -0.5 ? 0 : (pr.D(i, 1 % p) < 0.3 ? 1 : 2);
  pr.config.alpha = 1.0;
  pr.config.min_samples_partition = 10;
  return pr;
}

/// Smooth fit weights in [0.1, 2.1].
Eigen::VectorXd smooth_weights(Eigen::Index n) {
  Eigen::VectorXd w(n);
  for (Eigen::Index i = 0; i < n; ++i) w[i] = 1.1 + std::sin(0.37 * static_cast<double>(i));
  return w;
}

struct MomentCase {
  std::string name;
  std::function<Problem()> make;
};

/// |a - b| <= tol * scale entry by entry, scale the largest magnitude in b or `floor`, the larger.
void expect_close(const Eigen::VectorXd& a, const Eigen::VectorXd& b, double tol, const std::string& what,
                  double floor = 1e-300) {
  ASSERT_EQ(a.size(), b.size()) << what;
  const double scale = std::max(b.cwiseAbs().maxCoeff(), floor);
  const double gap = (a - b).cwiseAbs().maxCoeff();
  EXPECT_LE(gap, tol * scale) << what << ": largest gap " << gap << " against scale " << scale;
}

class MomentsFit : public ::testing::TestWithParam<MomentCase> {};

// Both paths solve the same normal equations and differ only in the order in which their sums
// are added (and in the moments' shift by a reference point inside the partition): the Gram
// entries agree to about n eps, the coefficients to cond(G + lambda I) times that. Every fixture
// keeps the condition number below about 1e4 and partitions below 2e4 rows, so the paths agree
// to about 1e-11 at worst (2e-14 observed, far_from_the_origin the largest); 1e-9 leaves room
// for other platforms' rounding while any real fault (a row missed or read twice, a wrong weight,
// shift or fill) moves a coefficient by 1e-4 or more.
// Fallback decisions are the same, and fills the same bits (both add the observed entries in row
// order).
TEST_P(MomentsFit, AgreesWithTheGatheredFit) {
  const Problem pr = GetParam().make();
  const tessal::detail::RowGroups groups = tessal::detail::group_rows_by_id(pr.ids);
  const auto solver = tessal::make_local_solver(pr.config);
  const Eigen::VectorXd* sample_weight = pr.sample_weight.size() > 0 ? &pr.sample_weight : nullptr;
  const Eigen::VectorXd* centre_fill = pr.centre_fill.size() > 0 ? &pr.centre_fill : nullptr;
  const quarn::MatrixView D_view(pr.D);
  const tessal::detail::GatheredInputs gathered{&D_view, &pr.r, &pr.w, sample_weight, centre_fill};
  const RowMajorMatrix rows_of_D = pr.D;
  const MomentInputs in = inputs_of(pr, rows_of_D);
  std::vector<LocalMoments> moments = tessal::stage_moments(in, groups.rows, groups.offsets, nullptr);
  ASSERT_EQ(moments.size(), groups.ids.size());

  int n_fitted = 0;
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    const std::string where = GetParam().name + ", partition " + std::to_string(groups.ids[g]);
    Eigen::VectorXd expected_contributions;
    const RidgeModel expected =
        tessal::detail::fit_local_model(*solver, pr.config, gathered, groups, g, &expected_contributions);
    const RidgeModel got = tessal::detail::fit_moments_model(*solver, pr.config, moments[g]);
    ASSERT_EQ(got.fallback, expected.fallback) << where;
    if (got.fallback) continue;
    ++n_fitted;
    // Coefficients measured against their own size, or where the target is constant (both paths
    // give zero up to rounding) the size a coefficient takes to move the target.
    double r_size = 0.0, x_size = 0.0;
    for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) {
      const Eigen::Index row = groups.rows[static_cast<std::size_t>(k)];
      r_size = std::max(r_size, std::abs(pr.r[row]));
      for (Eigen::Index c = 0; c < pr.D.cols(); ++c) {
        if (!std::isnan(pr.D(row, c))) x_size = std::max(x_size, std::abs(pr.D(row, c)));
      }
    }
    expect_close(got.coef, expected.coef, 1e-9, where + ": coefficients", r_size / x_size);
    EXPECT_EQ(got.fill, expected.fill) << where;
    Eigen::VectorXd contributions(groups.size(g));
    for (Eigen::Index k = 0; k < groups.size(g); ++k) {
      const Eigen::Index row = groups.rows[static_cast<std::size_t>(groups.offsets[g] + k)];
      contributions[k] = tessal::detail::row_contribution(in.design.row(row), pr.D.cols(), got);
    }
    expect_close(contributions, expected_contributions, 1e-9, where + ": contributions", r_size);
  }
  if (GetParam().name.find("fallback") == std::string::npos) {
    EXPECT_GT(n_fitted, 0);
  }
}

// A model of chosen columns from the moments of those columns alone (stage_moments with column
// lists) against the gathered fit of the same columns: the same problem as above on fewer columns,
// so the same agreement. Each partition lists other columns (every other one, by its index), and
// the listed columns' fills are those of the full model's columns.
TEST_P(MomentsFit, ListedColumnsAgreeWithTheGatheredFitOfThoseColumns) {
  const Problem pr = GetParam().make();
  const tessal::detail::RowGroups groups = tessal::detail::group_rows_by_id(pr.ids);
  const auto solver = tessal::make_local_solver(pr.config);
  const Eigen::VectorXd* sample_weight = pr.sample_weight.size() > 0 ? &pr.sample_weight : nullptr;
  const Eigen::VectorXd* centre_fill = pr.centre_fill.size() > 0 ? &pr.centre_fill : nullptr;
  const quarn::MatrixView D_view(pr.D);
  const tessal::detail::GatheredInputs gathered{&D_view, &pr.r, &pr.w, sample_weight, centre_fill};
  const RowMajorMatrix rows_of_D = pr.D;
  const MomentInputs in = inputs_of(pr, rows_of_D);
  tessal::ColumnLists columns(groups.ids.size());
  for (std::size_t g = 0; g < columns.size(); ++g) {
    for (Eigen::Index c = 0; c < pr.D.cols(); ++c) {
      if ((c + static_cast<Eigen::Index>(g)) % 2 == 0 || pr.D.cols() == 1) {
        columns[g].push_back(static_cast<std::int32_t>(c));
      }
    }
  }
  std::vector<LocalMoments> all = tessal::stage_moments(in, groups.rows, groups.offsets, nullptr);
  std::vector<LocalMoments> moments = tessal::stage_moments(in, groups.rows, groups.offsets, nullptr, &columns);
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    const std::string where = GetParam().name + ", partition " + std::to_string(groups.ids[g]);
    const auto q = static_cast<Eigen::Index>(columns[g].size());
    ASSERT_EQ(moments[g].mean.size(), q) << where;
    // The listed columns' sums are the full moments' entries, bit for bit: every entry is summed
    // alone, in an order that does not depend on the other columns.
    for (Eigen::Index a = 0; a < q; ++a) {
      const Eigen::Index i = columns[g][static_cast<std::size_t>(a)];
      EXPECT_EQ(moments[g].mean[a], all[g].mean[i]) << where;
      EXPECT_EQ(moments[g].cross[a], all[g].cross[i]) << where;
      for (Eigen::Index b = 0; b < q; ++b) {
        EXPECT_EQ(moments[g].gram(a, b), all[g].gram(i, columns[g][static_cast<std::size_t>(b)])) << where;
      }
      if (i < all[g].fill.size()) {
        EXPECT_EQ(moments[g].fill[a], all[g].fill[i]) << where;
      }
    }
    Eigen::VectorXd expected_contributions;
    const RidgeModel expected =
        tessal::detail::fit_local_model(*solver, pr.config, gathered, groups, g, &expected_contributions, nullptr,
                                        &columns[g]);
    RidgeModel got = tessal::detail::fit_moments_model(*solver, pr.config, moments[g]);
    got.features = columns[g];
    ASSERT_EQ(got.fallback, expected.fallback) << where;
    EXPECT_EQ(expected.features, columns[g]) << where;
    if (got.fallback) continue;
    ASSERT_EQ(got.coef.size(), q) << where;
    EXPECT_EQ(got.fill, expected.fill) << where;
    double r_size = 0.0;
    for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) {
      r_size = std::max(r_size, std::abs(pr.r[groups.rows[static_cast<std::size_t>(k)]]));
    }
    Eigen::VectorXd contributions(groups.size(g));
    for (Eigen::Index k = 0; k < groups.size(g); ++k) {
      const Eigen::Index row = groups.rows[static_cast<std::size_t>(groups.offsets[g] + k)];
      contributions[k] = tessal::detail::row_contribution(in.design.row(row), pr.D.cols(), got);
      // The design read in place by the prediction's contribution gives the same value.
      if (!rows_of_D.row(row).hasNaN()) {
        EXPECT_EQ(tessal::detail::local_contribution(pr.D, row, got), contributions[k]) << where;
      }
    }
    expect_close(contributions, expected_contributions, 1e-9, where + ": contributions", r_size);
  }
}

std::vector<MomentCase> moment_cases() {
  std::vector<MomentCase> cases;
  const auto add = [&](const std::string& name, std::function<Problem()> make) { cases.push_back({name, make}); };
  add("ridge_unit_weights", [] { return base_problem(); });
  add("ridge_weights", [] {
    Problem pr = base_problem();
    pr.w = smooth_weights(pr.D.rows());
    return pr;
  });
  add("weights_with_zeros", [] {
    // Zero fit weights (a saturated logistic row): the rows are read and counted but add nothing.
    Problem pr = base_problem();
    pr.w = smooth_weights(pr.D.rows());
    for (Eigen::Index i = 0; i < pr.w.size(); i += 7) pr.w[i] = 0.0;
    return pr;
  });
  add("sample_weights_with_zeros", [] {
    Problem pr = base_problem();
    pr.sample_weight = smooth_weights(pr.D.rows());
    for (Eigen::Index i = 3; i < pr.sample_weight.size(); i += 5) pr.sample_weight[i] = 0.0;
    pr.w = pr.sample_weight;
    return pr;
  });
  add("lasso", [] {
    Problem pr = base_problem();
    pr.config.base_learner = "lasso";
    pr.config.alpha = 20.0;  // a penalty that zeroes some coefficients
    pr.w = smooth_weights(pr.D.rows());
    return pr;
  });
  add("ols", [] {
    Problem pr = base_problem();
    pr.config.base_learner = "ols";
    return pr;
  });
  add("missing_entries", [] {
    // Missing entries in two feature columns, and one partition where column 2 is never observed
    // (its fill is the centre).
    Problem pr = base_problem();
    for (Eigen::Index i = 0; i < pr.D.rows(); i += 9) pr.D(i, 1) = std::nan("");
    for (Eigen::Index i = 0; i < pr.D.rows(); ++i) {
      if (pr.ids[i] == 0 || i % 11 == 0) pr.D(i, 2) = std::nan("");
    }
    pr.centre_fill = Eigen::VectorXd::LinSpaced(pr.D.cols(), -0.2, 0.3);
    pr.w = smooth_weights(pr.D.rows());
    return pr;
  });
  add("missing_entries_and_sample_weights", [] {
    Problem pr = base_problem();
    for (Eigen::Index i = 0; i < pr.D.rows(); i += 4) pr.D(i, 0) = std::nan("");
    pr.centre_fill = Eigen::VectorXd::Constant(pr.D.cols(), 0.5);
    pr.sample_weight = smooth_weights(pr.D.rows());
    for (Eigen::Index i = 0; i < pr.sample_weight.size(); i += 6) pr.sample_weight[i] = 0.0;
    pr.w = pr.sample_weight;
    return pr;
  });
  add("coop_and_t_feature_design", [] {
    // The design a fit with coop weights and the t feature reads: scaled columns and the
    // standardised t column appended (missing entries stay in the feature columns only).
    Problem pr = base_problem();
    tessal::DesignStats stats;
    stats.coop_weights = Eigen::VectorXd::LinSpaced(pr.D.cols(), 0.1, 1.1);
    const Eigen::VectorXd t = tessal::detail::raw_t_feature(pr.D);
    stats.t_mean = t.mean();
    stats.t_std = std::sqrt((t.array() - stats.t_mean).square().mean());
    pr.D = tessal::detail::stage_design(stats, pr.D, t, true, true);
    pr.w = smooth_weights(pr.D.rows());
    return pr;
  });
  add("inner_rounds", [] {
    Problem pr = base_problem();
    pr.config.partition_inner_rounds = 3;
    pr.config.alpha = 30.0;  // each round leaves something for the next
    pr.w = smooth_weights(pr.D.rows());
    return pr;
  });
  add("inner_rounds_lasso", [] {
    Problem pr = base_problem();
    pr.config.base_learner = "lasso";
    pr.config.alpha = 20.0;
    pr.config.partition_inner_rounds = 2;
    return pr;
  });
  add("far_from_the_origin", [] {
    // Columns at 1e3 with a spread of 1e-2: the uncentred sums would cancel 10 digits.
    Problem pr = base_problem();
    for (Eigen::Index c = 0; c < pr.D.cols(); ++c) pr.D.col(c) = (1e3 * (c + 1) + 0.01 * pr.D.col(c).array()).matrix();
    pr.r = 100.0 * (pr.D.col(0).array() - 1e3) + (pr.D.col(2).array() - 3e3) * 50.0 + 1e4;
    pr.config.alpha = 1e-4;
    return pr;
  });
  add("rows_sorted_along_a_column", [] {
    // Each partition's first rows lie at one end of column 3: the worst reference point.
    Problem pr = base_problem();
    std::vector<Eigen::Index> order(static_cast<std::size_t>(pr.D.rows()));
    std::iota(order.begin(), order.end(), Eigen::Index{0});
    std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) { return pr.D(a, 3) < pr.D(b, 3); });
    Problem sorted = pr;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const auto i = static_cast<Eigen::Index>(k);
      sorted.D.row(i) = pr.D.row(order[k]);
      sorted.r[i] = pr.r[order[k]];
      sorted.ids[i] = pr.ids[order[k]];
    }
    sorted.D.col(3).array() += 40.0;
    return sorted;
  });
  add("partitions_of_several_chunks", [] {
    // Two partitions of 10,000 rows: each is summed in three chunks, added in order.
    Problem pr = base_problem(20000, 6);
    for (Eigen::Index i = 0; i < pr.ids.size(); ++i) pr.ids[i] = i % 2 == 0 ? 4 : 9;
    pr.w = smooth_weights(pr.D.rows());
    return pr;
  });
  add("constant_target_in_a_partition", [] {
    // A pure leaf: one partition's target is a single value, so every coefficient is zero up to
    // rounding.
    Problem pr = base_problem();
    pr.w = smooth_weights(pr.D.rows());
    for (Eigen::Index i = 0; i < pr.ids.size(); ++i) {
      if (pr.ids[i] == 1) pr.r[i] = 0.7310585786300049;  // 1 - sigmoid(-1)
    }
    return pr;
  });
  add("one_column", [] {
    Problem pr = base_problem(600, 1);
    pr.w = smooth_weights(pr.D.rows());
    return pr;
  });
  add("odd_width", [] { return base_problem(900, 7); });
  add("many_columns", [] {
    Problem pr = base_problem(3000, 30);
    pr.w = smooth_weights(pr.D.rows());
    return pr;
  });
  add("collinear_columns", [] {
    // Column 4 repeats column 1: singular G, made definite by the ridge penalty.
    Problem pr = base_problem();
    pr.D.col(4) = pr.D.col(1);
    return pr;
  });
  add("constant_column", [] {
    Problem pr = base_problem();
    pr.D.col(2).setConstant(0.3);
    pr.config.base_learner = "lasso";
    pr.config.alpha = 0.5;
    return pr;
  });
  add("fallback_too_few_rows", [] {
    Problem pr = base_problem();
    for (Eigen::Index i = 0; i < pr.ids.size(); ++i) pr.ids[i] = i < 9 ? 7 : pr.ids[i];  // 9 rows < 10
    return pr;
  });
  add("fallback_too_few_rows_of_positive_sample_weight", [] {
    Problem pr = base_problem();
    pr.sample_weight = Eigen::VectorXd::Ones(pr.D.rows());
    for (Eigen::Index i = 0; i < pr.ids.size(); ++i) {
      if (i < 14) pr.ids[i] = 7;                // 14 rows, of which 5 have weight 0: 9 are read
      if (i < 14 && i % 3 == 0) pr.sample_weight[i] = 0.0;
    }
    pr.w = pr.sample_weight;
    return pr;
  });
  add("fallback_zero_weight_partition", [] {
    Problem pr = base_problem();
    pr.w = smooth_weights(pr.D.rows());
    for (Eigen::Index i = 0; i < pr.ids.size(); ++i) {
      if (pr.ids[i] == 2) pr.w[i] = 0.0;  // read and counted, but no weight
    }
    return pr;
  });
  add("fallback_in_a_later_inner_round", [] {
    // Only partition 2 has no weight: the others fit all their rounds.
    Problem pr = base_problem();
    pr.config.partition_inner_rounds = 2;
    for (Eigen::Index i = 0; i < pr.ids.size(); ++i) {
      if (pr.ids[i] == 2) pr.w[i] = 0.0;
    }
    return pr;
  });
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Partitions, MomentsFit, ::testing::ValuesIn(moment_cases()),
                         [](const auto& info) { return info.param.name; });

/// A clock-like column (about 1e9, spread 1e8 over the rows) that partition 0 holds within a
/// session of spread about 130: there the target follows it (slope 0.02 a unit), which a raw
/// penalty barely shrinks. Column 1 varies everywhere. Per design column the spread over the rows.
struct FlatColumnProblem {
  Problem pr;
  Eigen::VectorXd spread;
};

FlatColumnProblem flat_column_problem(const std::string& learner, int inner_rounds) {
  FlatColumnProblem out;
  Problem& pr = out.pr;
  const int n = 900;
  pr.D.resize(n, 2);
  pr.r.resize(n);
  pr.ids.resize(n);
  for (int i = 0; i < n; ++i) {
    const double u = std::sin(12.9898 * i) * 0.5 + 0.5;
    const double v = std::sin(78.233 * i + 1.0);
    const bool session = i % 3 == 0;
    pr.ids[i] = session ? 0 : 1;
    pr.D(i, 0) = session ? 1.39e9 + 450.0 * u : 1.2e9 + 3.5e8 * u;
    pr.D(i, 1) = v;
    pr.r[i] = 0.5 * v + (session ? 0.02 * (450.0 * u - 225.0) : 0.0) + 0.1 * std::sin(3.1 * i);
  }
  pr.w = smooth_weights(n);
  pr.config.base_learner = learner;
  pr.config.alpha = learner == "lasso" ? 0.01 : 1.0;
  pr.config.min_samples_partition = 10;
  pr.config.partition_inner_rounds = inner_rounds;
  const Eigen::RowVectorXd mean = pr.D.colwise().mean();
  out.spread = ((pr.D.rowwise() - mean).array().square().colwise().mean()).sqrt().transpose();
  return out;
}

struct FlatColumnCase {
  std::string learner;
  int inner_rounds;
};

class FlatColumn : public ::testing::TestWithParam<FlatColumnCase> {};

// In partition 0 column 0 varies by 1e-6 of its spread over the rows: the model refuses it a slope
// (coefficient exactly 0) in both paths, and is then the model of column 1 alone (the gathered fit
// of that column, an oracle that never saw column 0). A row a session later (1.8e7 units on)
// stays within the targets' range; with the rule off (share 0) the same row moves by the slope
// times 1.8e7, thousands of times that range. Partition 1, where the column varies, is untouched.
TEST_P(FlatColumn, GetsNoSlopeWhereItBarelyVaries) {
  const FlatColumnProblem fc = flat_column_problem(GetParam().learner, GetParam().inner_rounds);
  const Problem& pr = fc.pr;
  const tessal::detail::RowGroups groups = tessal::detail::group_rows_by_id(pr.ids);
  const auto solver = tessal::make_local_solver(pr.config);
  const quarn::MatrixView D_view(pr.D);
  const RowMajorMatrix rows_of_D = pr.D;
  const MomentInputs in = inputs_of(pr, rows_of_D);
  const std::vector<LocalMoments> moments = tessal::stage_moments(in, groups.rows, groups.offsets, nullptr);
  const double r_range = pr.r.cwiseAbs().maxCoeff();
  Eigen::MatrixXd far(1, 2);
  far << 1.39e9 + 1.8e7, 0.3;

  const auto fit_both = [&](double share, std::size_t g) {
    tessal::detail::GatheredInputs gathered{&D_view, &pr.r, &pr.w, nullptr, nullptr};
    gathered.guard = {&fc.spread, share};
    const RidgeModel a = tessal::detail::fit_local_model(*solver, pr.config, gathered, groups, g);
    const RidgeModel b = tessal::detail::fit_moments_model(*solver, pr.config, moments[g], gathered.guard);
    return std::make_pair(a, b);
  };
  const std::vector<std::int32_t> other{1};
  const tessal::detail::GatheredInputs plain{&D_view, &pr.r, &pr.w, nullptr, nullptr};
  const RidgeModel oracle = tessal::detail::fit_local_model(*solver, pr.config, plain, groups, 0, nullptr, nullptr, &other);

  const auto [gathered0, moments0] = fit_both(tessal::detail::kMinSpreadShare, 0);
  for (const RidgeModel* m : {&gathered0, &moments0}) {
    ASSERT_FALSE(m->fallback);
    EXPECT_EQ(m->coef[0], 0.0);
    EXPECT_NEAR(m->coef[1], oracle.coef[0], 1e-9);
    EXPECT_NEAR(m->intercept, oracle.intercept, 1e-9);
    EXPECT_LE(std::abs(tessal::detail::local_contribution(far, 0, *m)), r_range);
  }
  const auto [loose_gathered, loose_moments] = fit_both(0.0, 0);
  for (const RidgeModel* m : {&loose_gathered, &loose_moments}) {
    EXPECT_GT(std::abs(tessal::detail::local_contribution(far, 0, *m)), 1000.0 * r_range);
  }
  // Where the column varies the rule changes no bit.
  const auto [gathered1, moments1] = fit_both(tessal::detail::kMinSpreadShare, 1);
  const auto [loose_gathered1, loose_moments1] = fit_both(0.0, 1);
  EXPECT_EQ(gathered1.coef, loose_gathered1.coef);
  EXPECT_EQ(moments1.coef, loose_moments1.coef);
  EXPECT_EQ(moments1.intercept, loose_moments1.intercept);
  EXPECT_NE(gathered1.coef[0], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Learners, FlatColumn,
                         ::testing::Values(FlatColumnCase{"ridge", 1}, FlatColumnCase{"ridge", 3},
                                           FlatColumnCase{"lasso", 1}, FlatColumnCase{"ols", 2}),
                         [](const auto& info) {
                           return info.param.learner + "_" + std::to_string(info.param.inner_rounds);
                         });

// The shifted sums keep the accuracy of a centred two-pass computation: the moments of columns
// far from the origin (and in sorted order, so the reference point sits at one end of the
// partition) against the centred sums in long double.
TEST(PartitionMoments, ShiftedSumsMatchACentredTwoPassOracle) {
  const Eigen::Index n = 5000;
  Eigen::MatrixXd D = tessal_test::make_features(static_cast<int>(n), 3);
  std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) { return D(a, 0) < D(b, 0); });
  Eigen::MatrixXd sorted(n, 3);
  for (Eigen::Index k = 0; k < n; ++k) sorted.row(k) = D.row(order[static_cast<std::size_t>(k)]);
  sorted.array() = 1e4 + sorted.array();
  const Eigen::VectorXd t = sorted.col(1) + sorted.col(2).cwiseProduct(sorted.col(0)) * 1e-4;
  const Eigen::VectorXd w = smooth_weights(n);

  const RowMajorMatrix rows_of_D = sorted;
  MomentInputs in;
  in.design = DesignRows::of(rows_of_D);
  in.target = &t;
  in.weight = &w;
  std::vector<Eigen::Index> rows(static_cast<std::size_t>(n));
  std::iota(rows.begin(), rows.end(), Eigen::Index{0});
  const LocalMoments m = tessal::partition_moments(in, rows.data(), n);

  using Long = long double;
  Long W = 0, mt = 0;
  std::vector<Long> mean(3, 0);
  for (Eigen::Index i = 0; i < n; ++i) {
    W += w[i];
    mt += static_cast<Long>(w[i]) * t[i];
    for (int c = 0; c < 3; ++c) mean[c] += static_cast<Long>(w[i]) * sorted(i, c);
  }
  mt /= W;
  for (auto& v : mean) v /= W;
  EXPECT_NEAR(m.target_mean, static_cast<double>(mt), 1e-12 * std::abs(static_cast<double>(mt)));
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(m.mean[j], static_cast<double>(mean[j]), 1e-12 * std::abs(static_cast<double>(mean[j])));
    Long cross = 0;
    for (Eigen::Index i = 0; i < n; ++i) cross += static_cast<Long>(w[i]) * (sorted(i, j) - mean[j]) * (t[i] - mt);
    EXPECT_NEAR(m.cross[j], static_cast<double>(cross), 1e-11 * std::abs(static_cast<double>(cross))) << j;
    for (int k = 0; k < 3; ++k) {
      Long g = 0;
      for (Eigen::Index i = 0; i < n; ++i) g += static_cast<Long>(w[i]) * (sorted(i, j) - mean[j]) * (sorted(i, k) - mean[k]);
      EXPECT_NEAR(m.gram(j, k), static_cast<double>(g), 1e-11 * std::sqrt(static_cast<double>(m.gram(j, j) * m.gram(k, k))))
          << j << ", " << k;
    }
  }
}

// Chunks are cut by a fixed size and added in order: a pool of any size gives the bits of the
// calling thread alone, and one partition summed by partition_moments the bits stage_moments gives it.
TEST(PartitionMoments, AnyThreadCountGivesTheSameBits) {
  const Problem pr = base_problem(30000, 9);
  Eigen::VectorXi ids(pr.ids.size());
  for (Eigen::Index i = 0; i < ids.size(); ++i) ids[i] = pr.D(i, 2) < 0.0 ? 1 : (i % 3 == 0 ? 5 : 2);
  const tessal::detail::RowGroups groups = tessal::detail::group_rows_by_id(ids);
  const RowMajorMatrix rows_of_D = pr.D;
  const Eigen::VectorXd w = smooth_weights(pr.D.rows());
  MomentInputs in;
  in.design = DesignRows::of(rows_of_D);
  in.target = &pr.r;
  in.weight = &w;
  const std::vector<LocalMoments> alone = tessal::stage_moments(in, groups.rows, groups.offsets, nullptr);
  ASSERT_GT(tessal::chunk_groups(groups.offsets, tessal::moment_chunk_rows(pr.D.rows())).size(), groups.ids.size());
  for (const int n_threads : {2, 3}) {
    quarn::ThreadPool pool(n_threads);
    const std::vector<LocalMoments> pooled = tessal::stage_moments(in, groups.rows, groups.offsets, &pool);
    for (std::size_t g = 0; g < alone.size(); ++g) {
      EXPECT_EQ(pooled[g].gram, alone[g].gram) << n_threads << " threads, partition " << g;
      EXPECT_EQ(pooled[g].cross, alone[g].cross) << n_threads << " threads, partition " << g;
      EXPECT_EQ(pooled[g].mean, alone[g].mean) << n_threads << " threads, partition " << g;
      EXPECT_EQ(pooled[g].weight, alone[g].weight) << n_threads << " threads, partition " << g;
    }
  }
  const LocalMoments one =
      tessal::partition_moments(in, groups.rows.data() + groups.offsets[1], groups.size(1));
  EXPECT_EQ(one.gram, alone[1].gram);
  EXPECT_EQ(one.target_mean, alone[1].target_mean);
}

// Rows of sample weight 0 (other values, other targets) between a partition's rows change no bit
// of its moments: they count neither towards the reference rows, the blocks nor the chunks, of
// which these partitions have several.
TEST(PartitionMoments, RowsOfSampleWeightZeroChangeNoBit) {
  const Problem pr = base_problem(12000, 5);
  Eigen::VectorXi ids(pr.ids.size());
  for (Eigen::Index i = 0; i < ids.size(); ++i) ids[i] = i % 5 == 0 ? 3 : 1;
  const Eigen::VectorXd w = smooth_weights(pr.D.rows());
  const Eigen::MatrixXd noise = 7.0 * tessal_test::make_features(6000, 5, 1.3);
  const Eigen::Index n2 = pr.D.rows() + noise.rows();
  Eigen::MatrixXd D2(n2, 5);
  Eigen::VectorXd r2(n2), w2(n2);
  Eigen::VectorXi ids2(n2);
  Eigen::Index a = 0, b = 0;
  for (Eigen::Index i = 0; i < n2; ++i) {
    const bool zero = i % 3 == 1;
    D2.row(i) = zero ? noise.row(b) : pr.D.row(a);
    r2[i] = zero ? 50.0 * noise(b, 0) : pr.r[a];
    w2[i] = zero ? 0.0 : w[a];
    ids2[i] = zero ? static_cast<int>(b % 2) * 2 + 1 : ids[a];
    zero ? ++b : ++a;
  }
  const auto moments_of = [](const Eigen::MatrixXd& D, const Eigen::VectorXd& r, const Eigen::VectorXd& w,
                             const Eigen::VectorXi& ids) {
    const tessal::detail::RowGroups groups = tessal::detail::group_rows_by_id(ids);
    const RowMajorMatrix rows_of_D = D;
    MomentInputs in;
    in.design = DesignRows::of(rows_of_D);
    in.target = &r;
    in.weight = &w;
    in.sample_weight = &w;
    return tessal::stage_moments(in, groups.rows, groups.offsets, nullptr);
  };
  const std::vector<LocalMoments> plain = moments_of(pr.D, pr.r, w, ids);
  const std::vector<LocalMoments> padded = moments_of(D2, r2, w2, ids2);
  ASSERT_EQ(plain.size(), padded.size());
  ASSERT_GT(plain[0].n_rows, 2 * tessal::moment_chunk_rows(12000));  // id 1: three chunks
  for (std::size_t g = 0; g < plain.size(); ++g) {
    EXPECT_EQ(padded[g].n_rows, plain[g].n_rows) << g;
    EXPECT_EQ(padded[g].weight, plain[g].weight) << g;
    EXPECT_EQ(padded[g].mean, plain[g].mean) << g;
    EXPECT_EQ(padded[g].target_mean, plain[g].target_mean) << g;
    EXPECT_EQ(padded[g].gram, plain[g].gram) << g;
    EXPECT_EQ(padded[g].cross, plain[g].cross) << g;
  }
}

// A C-ordered matrix is read in place; a column-major one is not (the fit copies it by rows).
TEST(DesignRows, ReadsRowContiguousViewsInPlace) {
  const RowMajorMatrix A = tessal_test::make_features(6, 4);
  const quarn::MatrixView by_rows = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>(
      A.data(), 6, 4, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(1, 4));
  const auto view = DesignRows::of(by_rows);
  ASSERT_TRUE(view.has_value());
  for (Eigen::Index i = 0; i < 6; ++i) {
    for (Eigen::Index c = 0; c < 4; ++c) EXPECT_EQ(view->row(i)[c], A(i, c));
  }
  const Eigen::MatrixXd B = A;
  EXPECT_FALSE(DesignRows::of(quarn::MatrixView(B)).has_value());
  const Eigen::MatrixXd one_column = B.col(0);
  ASSERT_TRUE(DesignRows::of(quarn::MatrixView(one_column)).has_value());
  EXPECT_EQ(DesignRows::of(quarn::MatrixView(one_column))->row(3)[0], A(3, 0));
}

}  // namespace
