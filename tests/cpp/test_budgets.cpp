// compute_budgets.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "reduction/budgets.hpp"

namespace {

using quarn::compute_budgets;

/// Ids with the given row count per partition (partition k repeated counts[k] times, interleaved).
Eigen::VectorXi ids_from_counts(const std::vector<int>& counts) {
  std::vector<int> ids;
  std::vector<int> left = counts;
  bool any = true;
  while (any) {
    any = false;
    for (std::size_t k = 0; k < left.size(); ++k) {
      if (left[k] > 0) {
        ids.push_back(static_cast<int>(k));
        --left[k];
        any = true;
      }
    }
  }
  return Eigen::Map<Eigen::VectorXi>(ids.data(), static_cast<Eigen::Index>(ids.size()));
}

std::vector<int> to_vec(const Eigen::VectorXi& v) { return std::vector<int>(v.data(), v.data() + v.size()); }

const Eigen::MatrixXd kNoX;

TEST(Budgets, WorkedExampleOne) {
  // counts (10, 5, 1), n_total 8 -> (5, 2, 1)
  EXPECT_EQ(to_vec(compute_budgets(ids_from_counts({10, 5, 1}), 8, 1, false, kNoX)), (std::vector<int>{5, 2, 1}));
}

TEST(Budgets, WorkedExampleTwo) {
  // counts (3, 3, 3), n_total 4 -> (2, 1, 1): the remainder goes to partition 0
  EXPECT_EQ(to_vec(compute_budgets(ids_from_counts({3, 3, 3}), 4, 1, false, kNoX)), (std::vector<int>{2, 1, 1}));
}

TEST(Budgets, NegativeTotalRejected) {
  try {
    compute_budgets(ids_from_counts({3, 3}), -1, 0, false, kNoX);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "n_total must be non-negative");
  }
}

TEST(Budgets, EmptyIdsGiveEmptyResult) {
  EXPECT_EQ(compute_budgets(Eigen::VectorXi(0), 10, 1, false, kNoX).size(), 0);
  EXPECT_EQ(compute_budgets(Eigen::VectorXi(0), 10, 1, true, kNoX).size(), 0);
}

TEST(Budgets, OnePartition) {
  const Eigen::VectorXi ids = Eigen::VectorXi::Zero(7);
  EXPECT_EQ(compute_budgets(ids, 3, 1, false, kNoX)(0), 3);
  EXPECT_EQ(compute_budgets(ids, 0, 1, false, kNoX)(0), 1);   // min(max(1, 0), 7)
  EXPECT_EQ(compute_budgets(ids, 0, 0, false, kNoX)(0), 0);
  EXPECT_EQ(compute_budgets(ids, 100, 1, false, kNoX)(0), 7);  // capped at N
}

TEST(Budgets, TotalBelowPartitionCountKeepsOnePerPartition) {
  // counts (5, 5, 5), n_total 2: q = 2/3 each, floors 0 -> 1 each, remainder -1; the smallest
  // fraction entry (partition 0) is at the floor, so it is skipped: the sum stays 3 > 2.
  EXPECT_EQ(to_vec(compute_budgets(ids_from_counts({5, 5, 5}), 2, 1, false, kNoX)), (std::vector<int>{1, 1, 1}));
  // counts (20, 20, 1, 1, 1), n_total 5: budgets (2, 2, 1, 1, 1), remainder -2; the two smallest
  // fractions belong to partitions 2 and 3, already at the floor: nothing is taken back.
  EXPECT_EQ(to_vec(compute_budgets(ids_from_counts({20, 20, 1, 1, 1}), 5, 1, false, kNoX)),
            (std::vector<int>{2, 2, 1, 1, 1}));
}

TEST(Budgets, ExcessTakenBackFromSmallestFractionLowerIndexFirst) {
  // counts (10, 10, 1, 1), n_total 11: q = (5, 5, 0.5, 0.5), budgets (5, 5, 1, 1) = 12,
  // remainder -1; ascending fractions: partitions 0 and 1 tie at 0, partition 0 loses one.
  EXPECT_EQ(to_vec(compute_budgets(ids_from_counts({10, 10, 1, 1}), 11, 1, false, kNoX)),
            (std::vector<int>{4, 5, 1, 1}));
}

TEST(Budgets, RemainderSkipsFullPartitions) {
  // counts (1, 1, 2), n_total 3 with min 0: q = (0.75, 0.75, 1.5), floors (0, 0, 1), remainder 2;
  // descending fractions: 0 (0.75), 1 (0.75) -> each gains 1 -> (1, 1, 1).
  EXPECT_EQ(to_vec(compute_budgets(ids_from_counts({1, 1, 2}), 3, 0, false, kNoX)), (std::vector<int>{1, 1, 1}));
  // counts (4, 1), n_total 4, min 1: q = (3.2, 0.8), budgets (3, 1), remainder 0 -> (3, 1).
  EXPECT_EQ(to_vec(compute_budgets(ids_from_counts({4, 1}), 4, 1, false, kNoX)), (std::vector<int>{3, 1}));
  // counts (4, 1), n_total 4, min 0: floors (3, 0), remainder 1; fractions (0.2, 0.8): partition 1
  // gets it -> (3, 1).
  EXPECT_EQ(to_vec(compute_budgets(ids_from_counts({4, 1}), 4, 0, false, kNoX)), (std::vector<int>{3, 1}));
}

TEST(Budgets, LargeTotalIsCappedAtCounts) {
  const Eigen::VectorXi ids = ids_from_counts({7, 3, 12, 1});
  for (int min_per : {0, 1}) {
    for (int total : {23, 24, 50, 1000}) {
      const Eigen::VectorXi b = compute_budgets(ids, total, min_per, false, kNoX);
      EXPECT_EQ(to_vec(b), (std::vector<int>{7, 3, 12, 1})) << total;
    }
  }
}

TEST(Budgets, GapIdGetsZeroProportionalAndShareInEqualSplit) {
  Eigen::VectorXi ids(4);
  ids << 0, 0, 2, 2;
  EXPECT_EQ(to_vec(compute_budgets(ids, 2, 1, false, kNoX)), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(to_vec(compute_budgets(ids, 4, 0, false, kNoX)), (std::vector<int>{2, 0, 2}));
  // equal split (variance weighting with all-zero X): n_total 7 over K = 3 -> (3, 2, 2), not capped
  const Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(4, 2);
  EXPECT_EQ(to_vec(compute_budgets(ids, 7, 0, true, Z)), (std::vector<int>{3, 2, 2}));
  EXPECT_EQ(to_vec(compute_budgets(ids, 1, 1, true, Z)), (std::vector<int>{1, 1, 1}));  // floor of 1
}

TEST(Budgets, VarianceWeightingUsesPerRowAverage) {
  // Partition 0: 4 rows with mean |z| 1; partition 1: 4 rows with mean |z| 3. Weights (1, 3), not
  // (4, 12) and not the count weights (4, 4): n_total 4 -> (1, 3).
  Eigen::MatrixXd X(8, 2);
  Eigen::VectorXi ids(8);
  for (int i = 0; i < 8; ++i) {
    ids(i) = i % 2;
    if (i % 2 == 0) {
      X(i, 0) = (i % 4 == 0) ? 0.5 : -1.5;
      X(i, 1) = (i % 4 == 0) ? -1.5 : 0.5;
    } else {
      X(i, 0) = -3.0;
      X(i, 1) = 3.0;
    }
  }
  EXPECT_EQ(to_vec(compute_budgets(ids, 4, 1, true, X)), (std::vector<int>{1, 3}));
  EXPECT_EQ(to_vec(compute_budgets(ids, 4, 1, false, X)), (std::vector<int>{2, 2}));
  // a small partition with a large spread is still capped at its size
  Eigen::MatrixXd X2(5, 1);
  X2 << 0.1, 0.1, 0.1, 0.1, 50.0;
  Eigen::VectorXi ids2(5);
  ids2 << 0, 0, 0, 0, 1;
  EXPECT_EQ(to_vec(compute_budgets(ids2, 4, 1, true, X2)), (std::vector<int>{1, 1}));
}

TEST(Budgets, EqualSplitWhenAllWeightsZero) {
  Eigen::VectorXi ids(3);
  ids << 0, 1, 1;
  const Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(3, 3);
  // n_total 10 over 2 -> (5, 5), not capped at the counts (1, 2)
  EXPECT_EQ(to_vec(compute_budgets(ids, 10, 1, true, Z)), (std::vector<int>{5, 5}));
  EXPECT_EQ(to_vec(compute_budgets(ids, 0, 0, true, Z)), (std::vector<int>{0, 0}));
}

TEST(Budgets, ProportionalSumProperties) {
  // Sum never exceeds n_total with min 0; never exceeds the row count.
  const Eigen::VectorXi ids = ids_from_counts({13, 1, 7, 2, 30, 5, 5, 1, 9});
  for (int total = 0; total <= 80; ++total) {
    const Eigen::VectorXi b = compute_budgets(ids, total, 0, false, kNoX);
    EXPECT_LE(b.sum(), std::min(total, 73)) << total;
    EXPECT_GE(b.minCoeff(), 0);
    EXPECT_GE(b.sum(), std::min(total, 73) - 9) << total;  // at most one unit per partition is lost
  }
}

}  // namespace
