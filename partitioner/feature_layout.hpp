// The kinds of the training columns: one descriptor per column that the preparation writes and the
// split search, the routing of rows and the tree read, instead of a list per kind handed along
// beside the others.
//
// A column's kind decides how its values are coded and split. A continuous column is binned into
// 8-bit codes and split at a bin boundary (codes 0..b left); a two-valued column is kept as one
// flag per row (whitened value <= 0, above, or missing) and split at whitened value 0. Each kind
// keeps its columns in one order: column k of that kind's code matrix is the k-th column of its
// list, and the searches visit the columns of a kind in that order (the first of equal gains is
// kept), so the order is part of every tie-break. A categorical column holds level codes (whole
// numbers, NaN where missing); it is coded to at most 256 internal codes (categorical.hpp) and
// split by a set of them, searched after the other kinds.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "partitioner/binner.hpp"

namespace quarn {

struct LevelCoding;

/// How a column's values are coded and split.
enum class FeatureKind : std::uint8_t {
  Continuous = 0,  ///< bin codes, split at a bin boundary
  TwoValued = 1,   ///< flags, split at whitened value 0
  Categorical = 2, ///< level codes, split by a set of levels
};

/// Number of feature kinds.
inline constexpr std::size_t kFeatureKinds = 3;

/// The kind of every column a tree may split and its position among the columns of its kind.
/// Columns named by no kind are never split.
class FeatureLayout {
 public:
  /// No column to split.
  FeatureLayout() = default;
  /// The columns of each kind, each list in the order of its codes' (or flags') columns. Throws
  /// std::invalid_argument "feature index out of range" for a negative index and "a column can
  /// have only one kind" for a column listed twice.
  FeatureLayout(std::vector<std::int32_t> continuous, std::vector<std::int32_t> two_valued,
                std::vector<std::int32_t> categorical = {});
  /// The layout of columns 0 .. two_valued.size() - 1: the columns of `categorical` (ascending)
  /// are categorical; any other column j is two-valued where two_valued[j] holds, else continuous;
  /// each kind's columns ascending.
  static FeatureLayout from_two_valued(const std::vector<bool>& two_valued,
                                       const std::vector<std::int32_t>& categorical = {});

  /// The columns of `kind`, in the order of its codes' columns.
  const std::vector<std::int32_t>& columns(FeatureKind kind) const { return columns_[static_cast<std::size_t>(kind)]; }
  /// The continuous columns.
  const std::vector<std::int32_t>& continuous() const { return columns(FeatureKind::Continuous); }
  /// The two-valued columns.
  const std::vector<std::int32_t>& two_valued() const { return columns(FeatureKind::TwoValued); }
  /// The categorical columns.
  const std::vector<std::int32_t>& categorical() const { return columns(FeatureKind::Categorical); }
  /// True when column f has a kind (the tree may split it).
  bool has(std::int32_t f) const {
    return f >= 0 && static_cast<std::size_t>(f) < position_.size() && position_[static_cast<std::size_t>(f)] >= 0;
  }
  /// The kind of column f (one that has a kind).
  FeatureKind kind(std::int32_t f) const { return kind_[static_cast<std::size_t>(f)]; }
  /// The position of column f among the columns of its kind (one that has a kind).
  std::int32_t position(std::int32_t f) const { return position_[static_cast<std::size_t>(f)]; }
  /// One past the largest column that has a kind (0 for none).
  std::int32_t width() const { return static_cast<std::int32_t>(position_.size()); }

  /// True when both give every column the same kind and position.
  bool operator==(const FeatureLayout& other) const { return columns_ == other.columns_; }
  /// Not operator==.
  bool operator!=(const FeatureLayout& other) const { return !(*this == other); }

 private:
  std::array<std::vector<std::int32_t>, kFeatureKinds> columns_;  ///< per kind, its columns in code order
  std::vector<FeatureKind> kind_;          ///< per column below width(), its kind (where it has one)
  std::vector<std::int32_t> position_;     ///< per column below width(), its position in its kind, or -1
};

inline FeatureLayout::FeatureLayout(std::vector<std::int32_t> continuous, std::vector<std::int32_t> two_valued,
                                    std::vector<std::int32_t> categorical)
    : columns_{std::move(continuous), std::move(two_valued), std::move(categorical)} {
  std::int32_t width = 0;
  for (const auto& list : columns_) {
    for (const std::int32_t f : list) {
      if (f < 0) throw std::invalid_argument("feature index out of range");
      width = std::max(width, f + 1);
    }
  }
  kind_.assign(static_cast<std::size_t>(width), FeatureKind::Continuous);
  position_.assign(static_cast<std::size_t>(width), -1);
  for (std::size_t k = 0; k < kFeatureKinds; ++k) {
    const auto& list = columns_[k];
    for (std::size_t p = 0; p < list.size(); ++p) {
      const auto f = static_cast<std::size_t>(list[p]);
      if (position_[f] >= 0) throw std::invalid_argument("a column can have only one kind");
      kind_[f] = static_cast<FeatureKind>(k);
      position_[f] = static_cast<std::int32_t>(p);
    }
  }
}

inline FeatureLayout FeatureLayout::from_two_valued(const std::vector<bool>& two_valued,
                                                    const std::vector<std::int32_t>& categorical) {
  std::vector<std::int32_t> continuous, binary;
  auto next_categorical = categorical.begin();
  for (std::size_t j = 0; j < two_valued.size(); ++j) {
    const auto f = static_cast<std::int32_t>(j);
    if (next_categorical != categorical.end() && *next_categorical == f) {
      ++next_categorical;
      continue;
    }
    (two_valued[j] ? binary : continuous).push_back(f);
  }
  return FeatureLayout(std::move(continuous), std::move(binary), categorical);
}

/// The training columns as a split search and the routing of rows read them, kind by kind. The
/// pointees must outlive the view.
struct CodedFeatures {
  const FeatureLayout* layout = nullptr;                      ///< kind and position of every column
  const CodeMatrix* codes = nullptr;                          ///< n x c bin codes of the continuous columns
  const std::vector<Eigen::VectorXd>* split_edges = nullptr;  ///< per continuous position, its split values
  /// n x b flags of the two-valued columns (whitened_at_most_zero: 1 at whitened value <= 0, 2
  /// where missing, else 0), or null where the whitened rows are read instead.
  const CodeMatrix* flags = nullptr;
  /// n x k internal codes of the categorical columns (categorical.hpp), or null without any.
  const CodeMatrix* category_codes = nullptr;
  /// Per categorical position, the internal code of each level (null without categorical columns).
  const std::vector<LevelCoding>* level_coding = nullptr;
};

}  // namespace quarn
