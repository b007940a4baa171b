// QUARN fit / refit / refit_with_target / apply / to_z, including the strong
// exception guarantee and input validation.
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "expansion/expander.hpp"
#include "partitioner/quarn.hpp"
#include "partitioner/targets.hpp"
#include "partitioner_fixtures.hpp"

using namespace quarn;
using quarn_test::expect_throw_msg;
using quarn_test::same_bits;
using quarn_test::same_ids;

namespace {

// Fixed sizing with auto-tuning off, so the budget of 12 leaves and the minimum of 10 rows per
// leaf apply as written. With the default weight of 0 an outcome handed to fit() does not move the
// tree, so tests about blending pass a positive weight.
QUARNConfig small_config(float y_weight = 0.0f) {
  QUARNConfig cfg;
  cfg.auto_tune = false;
  cfg.n_partitions = 12;
  cfg.min_samples_leaf = 10;
  cfg.y_weight = y_weight;
  cfg.n_threads = 2;
  return cfg;
}

/// Everything observable about a fitted (or unfitted) partitioner.
void expect_same_state(const QUARN& a, const QUARN& b) {
  EXPECT_EQ(a.is_fitted(), b.is_fitted());
  EXPECT_TRUE(same_ids(a.partition_ids(), b.partition_ids()));
  EXPECT_TRUE(same_bits(a.X_z(), b.X_z()));
  EXPECT_TRUE(same_bits(a.X(), b.X()));
  EXPECT_TRUE(same_bits(a.target(), b.target()));
  EXPECT_EQ(a.features().continuous(), b.features().continuous());
  EXPECT_EQ(a.features().two_valued(), b.features().two_valued());
  // The shapes are compared first and && stops there on a mismatch, because Eigen's element-wise
  // == needs operands of equal size.
  EXPECT_TRUE(a.codes().rows() == b.codes().rows() && a.codes().cols() == b.codes().cols() &&
              (a.codes().array() == b.codes().array()).all());
  // The tree is represented here by its leaf and node counts. A different routing of the training
  // rows shows up in the partition ids above, and callers that care about new rows also compare
  // apply().
  EXPECT_EQ(a.tree().n_leaves, b.tree().n_leaves);
  EXPECT_EQ(a.tree().nodes.size(), b.tree().nodes.size());
  EXPECT_EQ(a.whitener().fitted, b.whitener().fitted);
  EXPECT_EQ(a.whitener().center, b.whitener().center);
  EXPECT_EQ(a.whitener().scale, b.whitener().scale);
  EXPECT_EQ(a.binner().fitted, b.binner().fitted);
  EXPECT_EQ(a.binner().edges, b.binner().edges);
  // The expander is made on first use, so this comparison can itself trigger the preparation in
  // both partitioners even though they are passed as const.
  EXPECT_EQ(a.expander().is_fitted(), b.expander().is_fitted());
  EXPECT_EQ(a.expander().params().size(), b.expander().params().size());
}

}  // namespace

TEST(Quarn, ConstructionUnfitted) {
  QUARNConfig cfg;
  cfg.generation_strategy = "copula";
  QUARN q(cfg);
  EXPECT_FALSE(q.is_fitted());
  EXPECT_EQ(q.config().generation_strategy, "copula");
  // The bin count comes from the configuration (32 by default) and is already visible in the
  // binner and the tree before any data has been seen.
  EXPECT_EQ(q.binner().n_bins, 32);
  EXPECT_EQ(q.tree().n_bins, 32);
  EXPECT_FALSE(q.whitener().fitted);
  EXPECT_FALSE(q.expander().is_fitted());
  EXPECT_EQ(q.partition_ids().size(), 0);
  const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(3, 2);
  expect_throw_msg<std::runtime_error>([&] { (void)q.apply(X); }, "QUARN not fitted");
  expect_throw_msg<std::runtime_error>([&] { (void)q.to_z(X); }, "QUARN not fitted");
  expect_throw_msg<std::runtime_error>([&] { q.refit(std::nullopt); }, "QUARN::refit() called before fit()");
  // The fitted check has to come before the length check: with no training rows there is nothing
  // to compare the 3 entries with, and the message must speak of fit() rather than of a size.
  expect_throw_msg<std::runtime_error>([&] { q.refit_with_target(Eigen::VectorXd::Zero(3)); },
                                       "QUARN::refit_with_target() called before fit()");
}

TEST(Quarn, FitBasicsAndApplyOnTrainingRows) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(400, 4, 2, 1);
  QUARN q(small_config());
  QUARN& ret = q.fit(X, std::nullopt);
  EXPECT_EQ(&ret, &q);
  ASSERT_TRUE(q.is_fitted());
  // mixed_data(400, 4, 2, ...) puts its 4 continuous columns first and its 2 two-valued columns
  // after them, hence indices 0 to 3 and 4 to 5. Bin codes exist for the continuous columns alone,
  // so codes() is 400 x 4 while X has 6 columns.
  EXPECT_EQ(q.features().continuous(), (std::vector<std::int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(q.features().two_valued(), (std::vector<std::int32_t>{4, 5}));
  EXPECT_EQ(q.codes().rows(), 400);
  EXPECT_EQ(q.codes().cols(), 4);
  EXPECT_TRUE(same_bits(q.X(), X));
  EXPECT_TRUE(same_bits(q.X_z(), q.whitener().transform(X)));
  EXPECT_TRUE(same_bits(q.to_z(X), q.X_z()));
  // A precision of 0.0 leaves isApprox no tolerance: the squared norm of the difference must be 0.
  // The stored target is thus the pairwise target of the whitened matrix, not of the raw X.
  EXPECT_TRUE(q.target().isApprox(compute_pairwise_target(q.X_z()), 0.0));
  EXPECT_EQ(q.partition_ids().size(), 400);
  EXPECT_GT(q.tree().n_leaves, 1);
  // The leaf budget is an upper bound. By row count alone, 400 rows at 10 per leaf could give 40
  // leaves, so it is the budget of 12 that limits this tree.
  EXPECT_LE(q.tree().n_leaves, 12);
  EXPECT_TRUE(same_ids(q.apply(X), q.partition_ids()));
  EXPECT_TRUE(q.expander().is_fitted());
  // The binner of the continuous columns gives exactly the stored codes.
  Eigen::MatrixXd Xc(400, 4);
  // Copying by the same index c works because the continuous columns come first here. With mixed
  // positions the column would have to be looked up through features().continuous().
  for (int c = 0; c < 4; ++c) Xc.col(c) = q.X_z().col(c);
  EXPECT_TRUE((q.binner().transform(Xc).array() == q.codes().array()).all());
  // ... and it is the binner a fresh fit on the continuous columns alone would learn.
  Binner fresh;
  fresh.fit(Xc, 32);
  EXPECT_EQ(q.binner().edges, fresh.edges);
  EXPECT_EQ(q.binner().is_binary, fresh.is_binary);
  EXPECT_EQ(q.binner().n_bins, fresh.n_bins);
}

// Covers 4 target modes, 2 whitenings and 2 criteria, 16 fits in all. Mode 9 stands for values
// outside the named modes.
TEST(Quarn, ApplyOnTrainingRowsAcrossVariants) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(500, 5, 1, 2);
  const Eigen::VectorXd y = quarn_test::outcome_for(X, 3);
  for (int target_mode : {0, 1, 2, 9}) {
    for (int whitening : {0, 1}) {
      for (int crit : {0, 1}) {
        QUARNConfig cfg;  // auto-tuned
        cfg.target_mode = target_mode;
        cfg.whitening_mode = whitening;
        cfg.split_criterion = crit;
        cfg.y_weight = 0.5f;
        QUARN q(cfg);
        q.fit(X, y);
        // The stored ids come from growing the tree, while apply() whitens X again and walks the
        // finished tree. The two routes must agree for every training row, including rows that lie
        // right at a split.
        EXPECT_TRUE(same_ids(q.apply(X), q.partition_ids())) << target_mode << whitening << crit;
        // As many distinct ids as leaves means that no leaf is left without training rows.
        EXPECT_EQ(q.unique_partitions().size(), static_cast<std::size_t>(q.tree().n_leaves));
      }
    }
  }
}

// The smallest table fit() accepts. Its column holds two distinct values, so it counts as
// two-valued and not as continuous: codes() keeps the 2 rows but has 0 columns, the target is
// exactly zero, and the tree stays a single leaf with id 0.
TEST(Quarn, TwoByOneMatrix) {
  Eigen::MatrixXd X(2, 1);
  X << 1.0, 2.0;
  QUARN q{QUARNConfig{}};
  q.fit(X, std::nullopt);
  EXPECT_EQ(q.features().two_valued(), std::vector<std::int32_t>{0});
  EXPECT_TRUE(q.features().continuous().empty());
  EXPECT_EQ(q.codes().rows(), 2);
  EXPECT_EQ(q.codes().cols(), 0);
  EXPECT_TRUE(q.target().isZero(0.0));
  EXPECT_EQ(q.tree().n_leaves, 1);
  EXPECT_TRUE((q.partition_ids().array() == 0).all());
}

TEST(Quarn, AllTwoValuedColumns) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(300, 0, 3, 4);
  QUARN q(small_config());
  q.fit(X, std::nullopt);
  EXPECT_TRUE(q.features().continuous().empty());
  EXPECT_EQ(q.codes().cols(), 0);
  EXPECT_EQ(q.codes().rows(), 300);
  // With no continuous column there is nothing to bin, so the binner stays unfitted although the
  // partitioner as a whole is fitted.
  EXPECT_FALSE(q.binner().fitted);
  EXPECT_GT(q.tree().n_leaves, 1);
  for (const TreeNode& n : q.tree().nodes) {
    if (!n.is_leaf) {
      EXPECT_TRUE(n.binary_split);
      // Zero separates the two values once a column is centred on its mean, since the mean lies
      // strictly between them. For a column 0, 0, 0, 1 the mean is 0.25, so 0 whitens to a
      // negative number and 1 to a positive one, whatever the scale.
      EXPECT_EQ(n.threshold, 0.0);
    }
  }
  EXPECT_TRUE(same_ids(q.apply(X), q.partition_ids()));
}

TEST(Quarn, TargetModes) {
  const Eigen::MatrixXd X = quarn_test::random_normal(120, 4, 5);
  // Fits the same X with only the target mode changed, so that each result can be compared with
  // the target function applied directly to its own whitened matrix.
  auto fit_mode = [&](int mode) {
    QUARNConfig cfg = small_config();
    cfg.target_mode = mode;
    QUARN q(cfg);
    q.fit(X, std::nullopt);
    return q;
  };
  const QUARN a = fit_mode(1);
  EXPECT_TRUE(a.target().isApprox(compute_a_target(a.X_z()), 0.0));
  const QUARN s = fit_mode(2);
  EXPECT_TRUE(s.target().isApprox(compute_sum_target(s.X_z()), 0.0));
  const QUARN other = fit_mode(-4);  // treated as automatic
  EXPECT_TRUE(other.target().isApprox(compute_pairwise_target(other.X_z()), 0.0));
}

TEST(Quarn, AutomaticTargetSwitchesAboveFiftyFeatures) {
  // The limit is inclusive: 50 columns still get the pairwise target and 51 are the first to get
  // the sum target.
  for (const int d : {50, 51}) {
    const Eigen::MatrixXd X = quarn_test::random_normal(60, d, 6);
    QUARN q(small_config());
    q.fit(X, std::nullopt);
    const Eigen::VectorXd expected = d <= 50 ? compute_pairwise_target(q.X_z()) : compute_sum_target(q.X_z());
    EXPECT_TRUE(same_bits(q.target(), expected)) << d;
  }
}

TEST(Quarn, OutcomeBlending) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(400, 3, 1, 7);
  const Eigen::VectorXd y = quarn_test::outcome_for(X, 8);
  // y given but y_weight 0: same ids as without y.
  QUARN plain(small_config(0.0f));
  plain.fit(X, std::nullopt);
  QUARN with_y(small_config(0.0f));
  with_y.fit(X, y);
  EXPECT_TRUE(same_ids(plain.partition_ids(), with_y.partition_ids()));
  // With a positive weight, the tree target is blended but target() stays unblended.
  QUARN blended(small_config(0.8f));
  blended.fit(X, y);
  // Because target() stays free of the outcome, plain.target() can serve below as the base for
  // blending by hand.
  EXPECT_TRUE(same_bits(blended.target(), plain.target()));
  QUARN by_hand(small_config());
  by_hand.fit(X, std::nullopt);
  // The weight is stored as a float, and 0.8f widened to double is about 0.800000012. Writing 0.8
  // here would blend with a slightly different weight than fit() does. The given target is used as
  // it stands; refit_with_target() does no blending of its own.
  by_hand.refit_with_target(blend_target(plain.target(), y, static_cast<double>(0.8f)));
  EXPECT_TRUE(same_ids(by_hand.partition_ids(), blended.partition_ids()));
  // Guards the check above: if the outcome had no effect on the tree, equal ids would prove
  // nothing about blending.
  EXPECT_FALSE(same_ids(blended.partition_ids(), plain.partition_ids()));
}

// The weight is 0.5 but no outcome is given, so there is nothing to blend and both calls grow the
// tree from the same plain target. Comparing apply() as well as the ids checks the new tree
// itself.
TEST(Quarn, RefitWithoutOutcomeReproducesFit) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(350, 4, 1, 9);
  QUARN q(small_config(0.5f));
  q.fit(X, std::nullopt);
  const Eigen::VectorXi ids = q.partition_ids();
  const Eigen::VectorXi applied = q.apply(X);
  QUARN& ret = q.refit(std::nullopt);
  EXPECT_EQ(&ret, &q);
  EXPECT_TRUE(same_ids(q.partition_ids(), ids));
  EXPECT_TRUE(same_ids(q.apply(X), applied));
  EXPECT_TRUE(q.expander().is_fitted());
}

// Whitening, binning and the base target do not depend on the outcome, so fitting without y and
// then refitting with it must end at the same partitions as one fit with y.
TEST(Quarn, RefitWithOutcomeMatchesFitWithOutcome) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(350, 4, 1, 10);
  const Eigen::VectorXd y = quarn_test::outcome_for(X, 11);
  QUARN fitted_with_y(small_config(0.6f));
  fitted_with_y.fit(X, y);
  QUARN refitted(small_config(0.6f));
  refitted.fit(X, std::nullopt);
  const Eigen::VectorXd target_before = refitted.target();
  refitted.refit(y);
  EXPECT_TRUE(same_ids(refitted.partition_ids(), fitted_with_y.partition_ids()));
  EXPECT_TRUE(same_bits(refitted.target(), target_before));  // target_ unchanged by refit
}

TEST(Quarn, RefitWithBlendedTargetReproducesFit) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(300, 3, 2, 12);
  const Eigen::VectorXd y = quarn_test::outcome_for(X, 13);
  const float w = 0.35f;
  QUARN q(small_config(w));
  q.fit(X, y);
  const Eigen::VectorXi ids = q.partition_ids();
  const Eigen::VectorXd target_before = q.target();
  // Blended from target(), which holds the unblended base. Blending something that already
  // contained y would count the outcome twice and give another tree.
  const Eigen::VectorXd blended = blend_target(q.target(), y, static_cast<double>(w));
  // Disturb the tree first so that the comparison is meaningful.
  q.refit_with_target(quarn_test::random_vector(300, 99));
  EXPECT_FALSE(same_ids(q.partition_ids(), ids));
  QUARN& ret = q.refit_with_target(blended);
  EXPECT_EQ(&ret, &q);
  EXPECT_TRUE(same_ids(q.partition_ids(), ids));
  EXPECT_TRUE(same_bits(q.target(), target_before));
  EXPECT_TRUE(same_ids(q.apply(X), ids));
}

TEST(Quarn, FeatureTypesIgnored) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(200, 2, 1, 14);
  QUARN a(small_config());
  a.fit(X, std::nullopt);
  QUARN b(small_config());
  // Column kinds are derived from the data. Calling column 0 categorical, or passing a word with
  // no meaning, changes neither the whitening nor the partitions.
  b.fit(X, std::nullopt, std::vector<std::string>{"categorical", "numeric", "whatever"});
  EXPECT_TRUE(same_ids(a.partition_ids(), b.partition_ids()));
  EXPECT_TRUE(same_bits(a.X_z(), b.X_z()));
}

TEST(Quarn, DeterministicAndSeedIndependent) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(500, 5, 1, 15);
  const Eigen::VectorXd y = quarn_test::outcome_for(X, 16);
  QUARNConfig cfg;
  cfg.y_weight = 0.3f;
  QUARN a(cfg);
  a.fit(X, y);
  QUARN b(cfg);
  b.fit(X, y);
  expect_same_state(a, b);
  cfg.random_state = 12345;
  QUARN c(cfg);
  c.fit(X, y);
  // Only the seed differs between these two, and growing the tree draws no random numbers, so the
  // partitions must match.
  EXPECT_TRUE(same_ids(a.partition_ids(), c.partition_ids()));
  // Refitting the same object again gives the same result.
  a.fit(X, y);
  expect_same_state(a, b);
}

TEST(Quarn, AutoTuneIgnoresManualSizing) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(1200, 3, 0, 17);
  QUARNConfig cfg;
  QUARN a(cfg);
  a.fit(X, std::nullopt);
  // If these values were honoured the tree could have at most 2 leaves. Equal ids show that
  // auto-tuning, which is on by default, overrides both.
  cfg.n_partitions = 2;
  cfg.min_samples_leaf = 1;
  QUARN b(cfg);
  b.fit(X, std::nullopt);
  EXPECT_TRUE(same_ids(a.partition_ids(), b.partition_ids()));
}

TEST(Quarn, CopiesAreIndependent) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(300, 3, 1, 18);
  const Eigen::MatrixXd Xnew = quarn_test::mixed_data(50, 3, 1, 19);
  QUARN src(small_config(0.5f));
  src.fit(X, std::nullopt);
  const Eigen::VectorXi src_ids = src.partition_ids();
  const Eigen::VectorXi src_apply = src.apply(Xnew);

  // A copy shares the prepared training record with its source, so a refit must put a new tree in
  // place of the old one and not alter anything shared. The checks on src after each change to a
  // copy hold that rule.
  QUARN copy(src);
  expect_same_state(copy, src);
  EXPECT_TRUE(same_ids(copy.apply(Xnew), src_apply));
  copy.refit(quarn_test::outcome_for(X, 20));
  copy.refit_with_target(quarn_test::random_vector(300, 21));
  EXPECT_FALSE(same_ids(copy.partition_ids(), src_ids));
  EXPECT_TRUE(same_ids(src.partition_ids(), src_ids));
  EXPECT_TRUE(same_ids(src.apply(Xnew), src_apply));

  QUARN assigned(QUARNConfig{});
  assigned = src;
  // A full fit on another table of 50 rows. The assigned object must move on to a new record,
  // leaving the 300 rows that src refers to as they were.
  assigned.fit(Xnew, std::nullopt);
  EXPECT_TRUE(same_ids(src.partition_ids(), src_ids));
  EXPECT_TRUE(same_bits(src.X(), X));
}

TEST(Quarn, InputChecksBeforeAnything) {
  QUARN q(small_config());
  expect_throw_msg<std::invalid_argument>([&] { q.fit(Eigen::MatrixXd::Zero(1, 3), std::nullopt); },
                                          "Need at least 2 samples");
  // A 0 x 0 matrix breaks both rules and reports the rows, which fixes the order of the checks:
  // rows first, then columns. The 5 x 0 matrix below passes the first and fails the second.
  expect_throw_msg<std::invalid_argument>([&] { q.fit(Eigen::MatrixXd::Zero(0, 0), std::nullopt); },
                                          "Need at least 2 samples");
  expect_throw_msg<std::invalid_argument>([&] { q.fit(Eigen::MatrixXd::Zero(5, 0), std::nullopt); },
                                          "Need at least 1 feature");
  EXPECT_FALSE(q.is_fitted());
  EXPECT_EQ(q.X().size(), 0);
  EXPECT_FALSE(q.whitener().fitted);
}

TEST(Quarn, ColumnsWhoseSpreadOverflowsAreRefused) {
  // 1e160 is finite, but its square is not: standard whitening would map the column to zeros and
  // expansion would draw infinite rows. Robust whitening (median and MAD) stays finite and fits.
  Eigen::MatrixXd X = quarn_test::mixed_data(120, 3, 0, 23);
  // The largest double is about 1.8e308, and squares in this column reach the order of 1e320.
  // Column numbers in the message count from 0, so col(2) is reported as column 2.
  X.col(2) *= 1e160;
  QUARN standard(small_config(0.5f));
  expect_throw_msg<std::invalid_argument>([&] { standard.fit(X, std::nullopt); },
                                          "X column 2 overflows the standardisation (values too large); rescale it");
  EXPECT_FALSE(standard.is_fitted());
  QUARNConfig robust_config = small_config(0.5f);
  robust_config.whitening_mode = static_cast<std::int32_t>(quarn::WhiteningMode::Robust);
  QUARN robust(robust_config);
  robust.fit(X, std::nullopt);
  EXPECT_TRUE(robust.to_z(X).allFinite());
}

TEST(Quarn, ScaleOfTheColumnsChangesNoPartition) {
  // A table multiplied by any positive factor, 1e-16 or 1e16, is the same table to a partitioner:
  // every column keeps its kind, codes and splits, and every row its partition. (Whitening at a
  // scale rounds in the last bits, so exact ties could in principle flip; this table has none.)
  // Robust whitening gives a column whose median absolute deviation is 0 (a two-valued column
  // with a majority value) the fixed scale 1e-8, so its table here is of continuous columns.
  for (const int whitening : {0, 1}) {
    const Eigen::MatrixXd X = quarn_test::mixed_data(300, 4, whitening == 0 ? 2 : 0, 17);
    QUARNConfig cfg = small_config();
    cfg.whitening_mode = whitening;
    QUARN unit(cfg);
    unit.fit(X, std::nullopt);
    // Makes sure the tree has enough splits for the comparisons below to mean something; a single
    // leaf would match at every scale.
    ASSERT_GT(unit.tree().n_leaves, 4);
    for (const double scale : {1e-16, 1e-8, 1e8, 1e16}) {
      QUARN q(cfg);
      q.fit(X * scale, std::nullopt);
      EXPECT_EQ(q.features(), unit.features()) << whitening << " " << scale;
      EXPECT_TRUE((q.codes().array() == unit.codes().array()).all()) << whitening << " " << scale;
      EXPECT_TRUE(same_ids(q.partition_ids(), unit.partition_ids())) << whitening << " " << scale;
      EXPECT_EQ(q.tree().feature_importances.size(), unit.tree().feature_importances.size());
      for (std::size_t j = 0; j < unit.tree().feature_importances.size(); ++j) {
        // Importances are sums of floating-point gains and may differ in the last bits after
        // whitening at another scale, so they get a tolerance, while codes and ids above must
        // match exactly.
        EXPECT_NEAR(q.tree().feature_importances[j], unit.tree().feature_importances[j], 1e-9) << scale << " " << j;
      }
    }
  }
}

TEST(Quarn, NonFiniteAndShapeValidation) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(100, 3, 0, 22);
  QUARN q(small_config(0.5f));
  Eigen::MatrixXd bad = X;
  // NaN in X marks a missing value (test_missing_values.cpp); infinity is refused.
  bad(7, 1) = std::numeric_limits<double>::infinity();
  expect_throw_msg<std::invalid_argument>([&] { q.fit(bad, std::nullopt); }, "X contains infinity");
  expect_throw_msg<std::invalid_argument>([&] { q.fit(X, Eigen::VectorXd::Zero(99)); },
                                          "y has 99 entries but X has 100 rows");
  Eigen::VectorXd y = Eigen::VectorXd::Ones(100);
  y[3] = -std::numeric_limits<double>::infinity();
  expect_throw_msg<std::invalid_argument>([&] { q.fit(X, y); }, "y contains NaN or infinity");
  EXPECT_FALSE(q.is_fitted());

  // The earlier refusals must leave the object usable, so the same q is fitted now. The checks of
  // refit() and refit_with_target() follow, each naming its own argument: y in the first, target
  // in the second.
  q.fit(X, std::nullopt);
  expect_throw_msg<std::invalid_argument>([&] { q.refit(Eigen::VectorXd::Zero(101)); },
                                          "y has 101 entries but X has 100 rows");
  expect_throw_msg<std::invalid_argument>([&] { q.refit(y); }, "y contains NaN or infinity");
  expect_throw_msg<std::invalid_argument>([&] { q.refit_with_target(Eigen::VectorXd::Zero(3)); },
                                          "target has 3 entries but X has 100 rows");
  Eigen::VectorXd t = Eigen::VectorXd::Zero(100);
  t[0] = std::numeric_limits<double>::quiet_NaN();
  expect_throw_msg<std::invalid_argument>([&] { q.refit_with_target(t); }, "target contains NaN or infinity");
  // Both too few and too many columns are refused, in apply() and in to_z(), before any row is
  // whitened or routed.
  expect_throw_msg<std::invalid_argument>([&] { (void)q.apply(Eigen::MatrixXd::Zero(4, 2)); },
                                          "X has 2 columns but the model was fitted with 3");
  expect_throw_msg<std::invalid_argument>([&] { (void)q.to_z(Eigen::MatrixXd::Zero(4, 4)); },
                                          "X has 4 columns but the model was fitted with 3");
}

TEST(Quarn, BinCountLimits) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(100, 3, 0, 23);
  QUARNConfig cfg = small_config();
  cfg.n_bins = 1;
  QUARN q1(cfg);
  expect_throw_msg<std::invalid_argument>([&] { q1.fit(X, std::nullopt); }, "n_bins must be >= 2");
  EXPECT_FALSE(q1.is_fitted());
  // A bad bin count must not leave a half-made fit behind, such as a stored X or a fitted
  // whitener.
  EXPECT_FALSE(q1.whitener().fitted);
  EXPECT_EQ(q1.X().size(), 0);
  cfg.n_bins = 257;
  QUARN q2(cfg);
  expect_throw_msg<std::invalid_argument>([&] { q2.fit(X, std::nullopt); }, "n_bins must be <= 256");
  EXPECT_FALSE(q2.is_fitted());
  cfg.n_bins = 256;
  QUARN q3(cfg);
  q3.fit(quarn_test::mixed_data(1000, 2, 0, 24), std::nullopt);
  EXPECT_TRUE(q3.is_fitted());
  // 256 bins are numbered 0 to 255, so this reaches the highest code allowed. The 1000 rows give
  // about 4 rows per bin on average.
  EXPECT_EQ(q3.codes().maxCoeff(), 255);
}

TEST(Quarn, StrongGuaranteeOnLateFailureOfUnfitted) {
  // A negative leaf budget fails inside the tree build, after whitening, binning and the target
  // have been computed: the object must stay exactly unfitted.
  QUARNConfig cfg = small_config();
  cfg.n_partitions = -1;
  QUARN q(cfg);
  const QUARN pristine = q;
  // The type matters: std::length_error, and not the std::invalid_argument of the input checks,
  // shows that the failure came after those checks had passed.
  EXPECT_THROW(q.fit(quarn_test::mixed_data(100, 3, 1, 25), std::nullopt), std::length_error);
  EXPECT_FALSE(q.is_fitted());
  EXPECT_FALSE(q.whitener().fitted);
  EXPECT_FALSE(q.binner().fitted);
  EXPECT_FALSE(q.tree().fitted);
  EXPECT_EQ(q.X().size(), 0);
  EXPECT_EQ(q.X_z().size(), 0);
  EXPECT_EQ(q.target().size(), 0);
  EXPECT_TRUE(q.features().continuous().empty());
  EXPECT_TRUE(q.features().two_valued().empty());
  expect_same_state(q, pristine);
  // The 4 columns match the 3 + 1 of the table above, so it is the missing fit that stops this
  // call and not its shape.
  expect_throw_msg<std::runtime_error>([&] { (void)q.apply(Eigen::MatrixXd::Zero(2, 4)); }, "QUARN not fitted");
}

TEST(Quarn, StrongGuaranteeFailingCallsLeaveFittedObjectIdentical) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(300, 4, 1, 26);
  const Eigen::MatrixXd Xnew = quarn_test::mixed_data(80, 4, 1, 27);
  QUARN q(small_config(0.5f));
  q.fit(X, quarn_test::outcome_for(X, 28));
  const QUARN snapshot = q;
  // Results are kept as values in addition to the snapshot. The snapshot shares its prepared
  // record with q, so a failing call that changed that record in place would alter both and the
  // comparison between them would not notice.
  const Eigen::VectorXi applied = q.apply(Xnew);
  const Eigen::MatrixXd z = q.to_z(Xnew);

  Eigen::MatrixXd other = quarn_test::mixed_data(50, 2, 0, 29);
  other(3, 0) = std::numeric_limits<double>::infinity();
  EXPECT_THROW(q.fit(other, std::nullopt), std::invalid_argument);
  // Each call here is meant to fail at a different check. Xnew itself is valid, so what stops this
  // one is the outcome of 3 entries against 80 rows.
  EXPECT_THROW(q.fit(Xnew, Eigen::VectorXd::Zero(3)), std::invalid_argument);
  EXPECT_THROW(q.fit(Eigen::MatrixXd::Zero(1, 5), std::nullopt), std::invalid_argument);
  EXPECT_THROW(q.refit(Eigen::VectorXd::Zero(5)), std::invalid_argument);
  // The length of 300 is right, so the call gets past the size check and is refused for its
  // infinite values. The next one is the reverse: finite values, one entry short.
  EXPECT_THROW(q.refit_with_target(Eigen::VectorXd::Constant(300, std::numeric_limits<double>::infinity())),
               std::invalid_argument);
  EXPECT_THROW(q.refit_with_target(Eigen::VectorXd::Zero(299)), std::invalid_argument);

  expect_same_state(q, snapshot);
  EXPECT_TRUE(same_ids(q.apply(Xnew), applied));
  EXPECT_TRUE(same_bits(q.to_z(Xnew), z));
  EXPECT_TRUE(same_ids(q.apply(X), snapshot.partition_ids()));
}

TEST(Quarn, NonFiniteRowsAtPredictionFollowTheTree) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(300, 3, 0, 30);
  QUARN q(small_config());
  q.fit(X, std::nullopt);
  Eigen::MatrixXd rows = X.topRows(5);
  // Prediction is more lenient than fitting: fit() refuses infinity in X, whereas apply() has to
  // route such rows to some leaf.
  rows(2, 0) = std::numeric_limits<double>::quiet_NaN();
  rows(3, 1) = std::numeric_limits<double>::infinity();
  const Eigen::VectorXi ids = q.apply(rows);
  // Shows what apply() consists of: whitening with the fitted centre and scale, then walking the
  // tree on the whitened rows.
  EXPECT_TRUE(same_ids(ids, q.tree().apply(q.whitener().transform(rows))));
  for (Eigen::Index i = 0; i < ids.size(); ++i) {
    EXPECT_GE(ids[i], 0);
    EXPECT_LT(ids[i], q.tree().n_leaves);
  }
}

TEST(Quarn, MoveKeepsState) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(200, 3, 0, 31);
  QUARN q(small_config());
  q.fit(X, std::nullopt);
  // Taken before the move, since q is not read again once its state has gone to the new object.
  const Eigen::VectorXi ids = q.partition_ids();
  QUARN moved(std::move(q));
  EXPECT_TRUE(moved.is_fitted());
  EXPECT_TRUE(same_ids(moved.apply(X), ids));
}

TEST(Quarn, ExpanderCacheRetriesAFailedMakeIsSharedByCopiesAndRenewedByARefit) {
  const Eigen::MatrixXd X = quarn_test::random_normal(200, 3, 5);
  QUARN q(small_config());
  int calls = 0;
  // Counts how often it runs and returns an unfitted expander. The cache is judged here by pointer
  // identity and by the count, not by what the expander can do.
  const auto make = [&calls] {
    ++calls;
    return std::make_shared<const Expander>();
  };
  // Returns null without calling make, so the count is still 0 when the first real use comes.
  EXPECT_EQ(q.cached_expander(make), nullptr);  // nothing to make from before a fit
  q.fit(X, std::nullopt);
  EXPECT_THROW(q.cached_expander([]() -> std::shared_ptr<const Expander> { throw std::runtime_error("make"); }),
               std::runtime_error);
  const Expander* first = q.cached_expander(make);  // the failure left the slot empty
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(q.cached_expander(make), first);
  // The copy shares the filled slot, so its call returns the same pointer and the count stays at
  // 1. It also keeps that first expander alive through the refit below, so a new one cannot be
  // allocated at the same address and compare equal by accident.
  const QUARN copy = q;
  EXPECT_EQ(copy.cached_expander(make), first);
  EXPECT_EQ(calls, 1);
  q.refit(std::nullopt);  // a new tree gets a new slot; the copy keeps the old tree's expander
  EXPECT_NE(q.cached_expander(make), first);
  EXPECT_EQ(copy.cached_expander(make), first);
  EXPECT_EQ(calls, 2);
  // Releasing the training data takes the expander away too. The cache then answers null as it did
  // before the fit, and make is not run a third time.
  q.release_training_data();
  EXPECT_EQ(q.cached_expander(make), nullptr);
  EXPECT_EQ(calls, 2);
}

TEST(Quarn, ConcurrentFirstCallsToTheExpanderCacheMakeItOnce) {
  QUARN q(small_config());
  q.fit(quarn_test::random_normal(200, 3, 6), std::nullopt);
  // Atomic because, if the cache let two threads into make together, a plain int would be a data
  // race and the count could not be relied on.
  std::atomic<int> calls{0};
  const auto make = [&calls] {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the other threads arrive
    return std::make_shared<const Expander>();
  };
  std::vector<const Expander*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // The index t is captured by value because the loop variable moves on while threads are
    // starting. Each thread writes its own element of a vector sized beforehand, so the writes
    // need no lock.
    threads.emplace_back([&, t] { seen[t] = q.cached_expander(make); });
  }
  // Joining comes before any read of seen: it guarantees that every write has finished and is
  // visible to this thread.
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls.load(), 1);
  for (const Expander* e : seen) EXPECT_EQ(e, seen[0]);
}
