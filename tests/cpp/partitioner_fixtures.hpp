// Shared deterministic test data for the partitioner tests (whitener, binner, targets, split
// search, tree, QUARN, inspection). Uses its own generator and Box-Muller transform so the data do
// not depend on the standard library's distribution implementations.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "parallel/interruption.hpp"
#include "partitioner/feature_layout.hpp"

namespace quarn_test {

/// Columns of one kind with their codes and split values (continuous) or flags (two-valued), as
/// a split search reads them: it converts to a CodedFeatures pointing into it and into the
/// matrices it was made from, so it serves for the length of one call.
class CodedColumns {
 public:
  /// The columns `continuous` and `two_valued` with `codes`, `edges` and `flags` (each may be null).
  CodedColumns(std::vector<int> continuous, std::vector<int> two_valued, const quarn::CodeMatrix* codes,
               const std::vector<Eigen::VectorXd>* edges, const quarn::CodeMatrix* flags)
      : layout_(std::move(continuous), std::move(two_valued)), codes_(codes), edges_(edges), flags_(flags) {}
  /// The view the searches take.
  operator quarn::CodedFeatures() const { return quarn::CodedFeatures{&layout_, codes_, edges_, flags_}; }

 private:
  quarn::FeatureLayout layout_;
  const quarn::CodeMatrix* codes_;
  const std::vector<Eigen::VectorXd>* edges_;
  const quarn::CodeMatrix* flags_;
};

/// The continuous columns `columns`, coded by `codes` (column k for columns[k]) with split values `edges`.
inline CodedColumns continuous_columns(const quarn::CodeMatrix& codes, std::vector<int> columns,
                                       const std::vector<Eigen::VectorXd>& edges) {
  return CodedColumns(std::move(columns), {}, &codes, &edges, nullptr);
}

/// The two-valued columns `columns` with flags `flags` (column k for columns[k]).
inline CodedColumns two_valued_columns(const quarn::CodeMatrix& flags, std::vector<int> columns) {
  return CodedColumns({}, std::move(columns), nullptr, nullptr, &flags);
}

/// SplitMix64: tiny, fully specified generator.
class TestRng {
 public:
  explicit TestRng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  /// Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  /// Uniform integer in [0, n).
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  double normal() {
    double u1 = uniform();
    if (u1 < 1e-300) u1 = 1e-300;
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  std::uint64_t state_;
};

inline Eigen::MatrixXd random_normal(Eigen::Index n, Eigen::Index d, std::uint64_t seed) {
  TestRng rng(seed);
  Eigen::MatrixXd X(n, d);
  for (Eigen::Index j = 0; j < d; ++j)
    for (Eigen::Index i = 0; i < n; ++i) X(i, j) = rng.normal();
  return X;
}

inline Eigen::VectorXd random_vector(Eigen::Index n, std::uint64_t seed) {
  TestRng rng(seed);
  Eigen::VectorXd v(n);
  for (Eigen::Index i = 0; i < n; ++i) v[i] = rng.normal();
  return v;
}

/// A mixed data set: `d_cont` continuous normal columns (with a little structure) followed by
/// `d_bin` 0/1 columns. Scaled and shifted so whitening has real work to do.
inline Eigen::MatrixXd mixed_data(Eigen::Index n, Eigen::Index d_cont, Eigen::Index d_bin, std::uint64_t seed) {
  TestRng rng(seed);
  Eigen::MatrixXd X(n, d_cont + d_bin);
  for (Eigen::Index j = 0; j < d_cont; ++j)
    for (Eigen::Index i = 0; i < n; ++i) X(i, j) = 3.0 * static_cast<double>(j + 1) * rng.normal() + 10.0 * static_cast<double>(j);
  for (Eigen::Index j = 0; j < d_bin; ++j)
    for (Eigen::Index i = 0; i < n; ++i) X(i, d_cont + j) = rng.uniform() < 0.3 ? 1.0 : 0.0;
  return X;
}

/// Outcome with a signal from the first columns plus noise.
inline Eigen::VectorXd outcome_for(const Eigen::MatrixXd& X, std::uint64_t seed) {
  TestRng rng(seed);
  Eigen::VectorXd y(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    double v = 0.0;
    for (Eigen::Index j = 0; j < std::min<Eigen::Index>(X.cols(), 3); ++j) v += (j % 2 == 0 ? 1.0 : -0.5) * X(i, j);
    y[i] = v * v + 0.1 * rng.normal();
  }
  return y;
}

/// Asserts that `fn` throws exactly type E with message `msg`.
template <class E, class F>
void expect_throw_msg(F&& fn, const std::string& msg) {
  try {
    fn();
    ADD_FAILURE() << "expected an exception with message: " << msg;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), msg);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type, message: " << e.what();
  }
}

/// Bitwise equality of two double matrices (NaN-aware via memcmp semantics is not wanted here;
/// the compared values are finite).
inline bool same_bits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() && (a.array() == b.array()).all();
}

inline bool same_ids(const Eigen::VectorXi& a, const Eigen::VectorXi& b) {
  return a.size() == b.size() && (a.array() == b.array()).all();
}

/// How often an interruption's check ran while `call` was made under it, the check throwing
/// std::runtime_error("interrupted") on its second run, which must leave the call. The check runs
/// at most every 50 ms: the scope is installed 60 ms after the interruption is made, so the first
/// interruption point of the call runs it, and the check itself waits 60 ms before returning, so
/// the next point runs it again and throws. A call that stops therefore has a point in its loop
/// (one before or after the loop alone gives a single run), whatever the speed of the machine.
template <class Call>
int checks_until_interrupted(Call&& call) {
  int runs = 0;
  quarn::Interruption interruption([&runs] {
    if (++runs == 2) throw std::runtime_error("interrupted");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const quarn::InterruptionScope scope(&interruption);
  try {
    call();
    ADD_FAILURE() << "the call ran to its end";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "interrupted");
  }
  return runs;
}

}  // namespace quarn_test
