// PartitionIds: the width chosen at each boundary of 8, 16 and 32 bits, every way of reading the
// ids back (per row, checked, by block, widened whole) against the ints they were made from, the
// refusals, and a partitioner that keeps its training ids in that form.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "partitioner/partition_ids.hpp"
#include "partitioner/quarn.hpp"
#include "partitioner_fixtures.hpp"

namespace {

using quarn::PartitionIds;
using quarn_test::expect_throw_msg;
using quarn_test::same_ids;

Eigen::VectorXi ints(const std::vector<int>& v) {
  return Eigen::Map<const Eigen::VectorXi>(v.data(), static_cast<Eigen::Index>(v.size()));
}

/// `n` ids cycling through 0 .. top with a stride, so every block holds small and large ids.
std::vector<int> spread(int n, int top) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    v[static_cast<std::size_t>(i)] = static_cast<int>((std::int64_t{i} * 7919) % (std::int64_t{top} + 1));
  }
  v.back() = top;
  return v;
}

struct WidthCase {
  std::string name;
  std::vector<int> ids;
  int width;   ///< bytes per stored id expected
  int max_id;  ///< largest id expected
};

constexpr int kIntMax = std::numeric_limits<std::int32_t>::max();

const std::vector<WidthCase> kWidthCases = {
    {"empty", {}, 1, -1},
    {"single_zero", {0}, 1, 0},
    {"largest_8_bit", {0, 255, 7, 255}, 1, 255},
    {"smallest_16_bit", {256, 0, 255}, 2, 256},
    {"largest_16_bit", {65535, 3, 0}, 2, 65535},
    {"smallest_32_bit", {1, 65536, 65535}, 4, 65536},
    {"int_max", {kIntMax, 0, 65536, kIntMax - 1}, 4, kIntMax},
    {"many_8_bit", spread(5000, 200), 1, 200},
    {"many_16_bit", spread(5000, 40000), 2, 40000},
    {"many_32_bit", spread(5000, 3000000), 4, 3000000},
};

class PartitionIdsWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(PartitionIdsWidth, NarrowestWidthAndEveryReadGivesTheIdsBack) {
  const WidthCase& c = GetParam();
  const Eigen::VectorXi v = ints(c.ids);
  const PartitionIds ids(v);
  const Eigen::Index n = v.size();
  EXPECT_EQ(ids.size(), n);
  EXPECT_EQ(ids.empty(), n == 0);
  EXPECT_EQ(ids.max(), c.max_id);
  EXPECT_EQ(ids.width_bytes(), c.width);
  EXPECT_EQ(ids.bytes(), static_cast<std::size_t>(n) * static_cast<std::size_t>(c.width));
  for (Eigen::Index i = 0; i < n; ++i) {
    ASSERT_EQ(ids[i], v[i]) << "row " << i;
    ASSERT_EQ(ids.at(i), v[i]) << "row " << i;
  }
  // Widening round trip, and a second compaction of the widened ids stores the same bytes.
  EXPECT_TRUE(same_ids(ids.to_vector(), v));
  EXPECT_TRUE(PartitionIds(ids.to_vector()) == ids);
  // Blocks that start and end anywhere, including empty blocks at both ends.
  for (const Eigen::Index begin : {Eigen::Index{0}, n / 3, n - n / 2, n}) {
    for (const Eigen::Index rows : {Eigen::Index{0}, Eigen::Index{1}, n / 2, n - begin}) {
      if (begin + rows > n) continue;
      EXPECT_TRUE(same_ids(ids.segment(begin, rows), v.segment(begin, rows))) << begin << "+" << rows;
      // Into a caller's buffer: exactly the block is written, nothing around it.
      Eigen::VectorXi buffer = Eigen::VectorXi::Constant(rows + 2, -7);
      ids.copy_block(begin, buffer.segment(1, rows));
      EXPECT_EQ(buffer[0], -7);
      EXPECT_EQ(buffer[rows + 1], -7);
      EXPECT_TRUE(same_ids(buffer.segment(1, rows), v.segment(begin, rows))) << begin << "+" << rows;
    }
  }
  // Copies (and moves, which copy) read the same ids.
  PartitionIds copy = ids;
  EXPECT_TRUE(copy == ids);
  const PartitionIds moved(std::move(copy));
  EXPECT_TRUE(moved == ids);
  EXPECT_TRUE(same_ids(moved.to_vector(), v));
}

INSTANTIATE_TEST_SUITE_P(PartitionIds, PartitionIdsWidth, ::testing::ValuesIn(kWidthCases),
                         [](const ::testing::TestParamInfo<WidthCase>& info) { return info.param.name; });

TEST(PartitionIds, DefaultIsEmpty) {
  const PartitionIds ids;
  EXPECT_EQ(ids.size(), 0);
  EXPECT_EQ(ids.max(), -1);
  EXPECT_EQ(ids.to_vector().size(), 0);
  EXPECT_TRUE(ids == PartitionIds(Eigen::VectorXi(0)));
}

TEST(PartitionIds, RefusesNegativeIdsAndReadsOutsideTheRows) {
  expect_throw_msg<std::invalid_argument>([] { PartitionIds(ints({0, 3, -1})); }, "partition ids must be non-negative");
  const PartitionIds ids(ints({4, 0, 9}));
  expect_throw_msg<std::out_of_range>([&] { ids.at(-1); }, "partition id index out of range");
  expect_throw_msg<std::out_of_range>([&] { ids.at(3); }, "partition id index out of range");
  Eigen::VectorXi two(2);
  expect_throw_msg<std::out_of_range>([&] { ids.copy_block(2, two); }, "partition id block out of range");
  expect_throw_msg<std::out_of_range>([&] { ids.copy_block(-1, two); }, "partition id block out of range");
  expect_throw_msg<std::out_of_range>([&] { ids.segment(4, 0); }, "partition id block out of range");
  expect_throw_msg<std::out_of_range>([&] { ids.segment(0, -1); }, "partition id block out of range");
}

TEST(PartitionIds, EqualityComparesTheIdsNotTheWayTheyWereMade) {
  const PartitionIds a(ints({1, 2, 300}));
  EXPECT_TRUE(a == PartitionIds(ints({1, 2, 300})));
  EXPECT_TRUE(a != PartitionIds(ints({1, 3, 300})));   // same size and width, one id differs
  EXPECT_TRUE(a != PartitionIds(ints({1, 2, 300, 0})));  // one more row
  EXPECT_TRUE(a != PartitionIds(ints({1, 2, 255})));   // another largest id, another width
}

/// A partitioner fitted on X with a leaf budget of `n_partitions` and leaves of 2 rows or more.
quarn::QUARN fitted_partitioner(const Eigen::MatrixXd& X, int n_partitions) {
  quarn::QUARNConfig c;
  c.auto_tune = false;
  c.n_partitions = n_partitions;
  c.min_samples_leaf = 2;
  quarn::QUARN q(c);
  q.fit(X, std::nullopt);
  return q;
}

TEST(PartitionIds, PartitionerKeepsItsTrainingIdsCompact) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(4000, 6, 0, 5);
  // Few leaves: one byte per row. More than 256 leaves: two.
  for (const auto& [n_partitions, width] : {std::pair{12, 1}, std::pair{600, 2}}) {
    quarn::QUARN q = fitted_partitioner(X, n_partitions);
    ASSERT_EQ(q.tree().n_leaves > 256, width == 2) << q.tree().n_leaves << " leaves";
    const PartitionIds& ids = q.compact_partition_ids();
    EXPECT_EQ(ids.width_bytes(), width);
    EXPECT_EQ(ids.max(), q.tree().n_leaves - 1);
    // The widened ids are the routing of the training rows, before and after the training data goes.
    EXPECT_TRUE(same_ids(q.partition_ids(), q.apply(X)));
    q.release_training_data();
    EXPECT_TRUE(same_ids(q.partition_ids(), q.apply(X)));
    EXPECT_EQ(q.compact_partition_ids().width_bytes(), width);
  }
}

}  // namespace
