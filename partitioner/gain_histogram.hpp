// Node histograms of the fast split search under the variance criterion (SplitSearch::Subtraction):
// per continuous position and bin code, and per two-valued feature and side, the sum of w t, the
// sum of w and the number of rows of positive weight. No sums of squares are kept.
//
// Why none are needed. A set of rows of weight W, weighted sum S and weighted sum of squares Q has
// impurity Q - S^2 / W, and a node's Q is the sum of its children's, so the gain of a split,
// impurity(node) - impurity(left) - impurity(right), is S_L^2 / W_L + S_R^2 / W_R - S^2 / W: the
// Q cancel. Computed in that form the gain needs a third fewer sums per update, and it no longer
// subtracts two large numbers (Q and S^2 / W) to find a small one. It equals the reference's gain
// (node_histogram.hpp, which keeps Q) up to rounding: both are within a few units in the last
// place of the node's sum of squares of the exact gain, so the two searches pick the same
// candidate unless two candidates' gains lie that close (a tie the tests count).
//
// Layout. Every slot is a few doubles ("lanes") to which each row adds one term: {t, 1} without
// sample weights (the row count is the weight), {w t, w, [w > 0], 0} with them. A row of weight 0
// adds exact zeros to the sums and nothing to the count, so no row is filtered per update. Counts
// held in doubles are exact (far below 2^53 rows). Each lane is its own sum in row order, so adding
// a slot's lanes as one vector gives the bits of adding them one at a time, on any instruction
// set. The target stays in double: a row's value is read once and added to every position's slot,
// so a float copy would save little memory traffic and cost the sums their precision.
//
// Missing codes. The codes are checked once (check_gain_codes): every code is an observed one (at
// most n_bins) or kMissingCode. Below 255 bins the missing rows' slot follows the observed ones and
// a code goes to slot min(code, missing slot), one conditional move instead of a branch; data
// without missing codes skips even that. With 255 or 256 bins every code has a slot of its own and
// the slot of kMissingCode holds the missing rows of the positions whose codes mark them.
//
// Subtraction. A node's histogram is its parent's minus its sibling's, lane by lane: the counts
// stay exact, the sums differ from row-by-row sums in the last bits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUARN_GAIN_SSE2 1
#elif defined(__aarch64__) || defined(_M_ARM64)
#include <arm_neon.h>
#define QUARN_GAIN_NEON 1
#endif

#include "partitioner/binner.hpp"
#include "partitioner/node_histogram.hpp"
#include "partitioner/split_search.hpp"

namespace quarn {

/// Shape of the gain histograms of one tree.
struct GainLayout {
  std::size_t n_cont = 0;        ///< continuous positions
  std::size_t n_binary = 0;      ///< two-valued features
  int n_bins = 0;                ///< bins per continuous position
  std::size_t slots = 0;         ///< slots per continuous position
  std::size_t missing_slot = 0;  ///< slot of code kMissingCode
  bool clamp = false;            ///< codes go to min(code, missing_slot) (some are kMissingCode, beyond the observed slots)

  /// Layout for n_cont positions of n_bins bins and n_binary two-valued features; `codes_have_missing`
  /// says whether any code is kMissingCode.
  GainLayout(std::size_t n_cont, std::size_t n_binary, int n_bins, bool codes_have_missing);
};

/// Whether any code is kMissingCode; refuses a code that is neither observed (at most n_bins) nor
/// kMissingCode (std::invalid_argument "bin code exceeds n_bins"), as the reference search does.
bool check_gain_codes(const CodeMatrix& codes, int n_bins);

/// Refuses two-valued flags other than 0, 1 and 2 (std::invalid_argument "binary flags must be 0, 1 or 2").
void check_gain_flags(const CodeMatrix& flags);

namespace gain_detail {

#if defined(QUARN_GAIN_SSE2)
using Pair = __m128d;  ///< two lanes added at once
/// The pair (a, b), a in the first lane.
inline Pair pair_of(double a, double b) { return _mm_set_pd(b, a); }
/// p[0] += x[0], p[1] += x[1].
inline void add_to(double* p, Pair x) { _mm_storeu_pd(p, _mm_add_pd(_mm_loadu_pd(p), x)); }
#elif defined(QUARN_GAIN_NEON)
using Pair = float64x2_t;  ///< two lanes added at once
/// The pair (a, b), a in the first lane.
inline Pair pair_of(double a, double b) { return vcombine_f64(vdup_n_f64(a), vdup_n_f64(b)); }
/// p[0] += x[0], p[1] += x[1].
inline void add_to(double* p, Pair x) { vst1q_f64(p, vaddq_f64(vld1q_f64(p), x)); }
#else
/// Two lanes added one after the other (the same bits).
struct Pair {
  double a;  ///< first lane
  double b;  ///< second lane
};
/// The pair (a, b).
inline Pair pair_of(double a, double b) { return Pair{a, b}; }
/// p[0] += x.a, p[1] += x.b.
inline void add_to(double* p, Pair x) {
  p[0] += x.a;
  p[1] += x.b;
}
#endif

/// One row's term: lanes {t, 1} (unweighted) or {w t, w, [w > 0], 0} (weighted).
template <bool kWeighted>
struct Term;

template <>
struct Term<false> {
  Pair first;  ///< {t, 1}
  /// The term of target value t.
  static Term of(double t, double /*w*/) { return Term{pair_of(t, 1.0)}; }
  /// Adds the term to the slot at p.
  void add(double* p) const { add_to(p, first); }
};

template <>
struct Term<true> {
  Pair first;   ///< {w t, w}
  Pair second;  ///< {[w > 0], 0}
  /// The term of target value t with weight w.
  static Term of(double t, double w) { return Term{pair_of(w * t, w), pair_of(w > 0.0 ? 1.0 : 0.0, 0.0)}; }
  /// Adds the term to the slot at p.
  void add(double* p) const {
    add_to(p, first);
    add_to(p + 2, second);
  }
};

/// Adds `term` to slot codes[i] (clamped to `last` when kClamp) of each of n consecutive
/// positions, whose slots start `stride` doubles apart from `h`.
template <class T, std::size_t kLanes, bool kClamp>
inline void add_codes(double* h, std::size_t stride, const std::uint8_t* codes, std::size_t n, std::size_t last,
                      const T& term) {
  const auto offset = [last](std::size_t b) {
    if constexpr (kClamp) b = std::min(b, last);
    return b * kLanes;
  };
  std::size_t i = 0;
  // Four positions at a time, their codes read before any slot is written (a store through a
  // double pointer could otherwise alias the codes and force them to be read again).
  for (; i + 4 <= n; i += 4, h += 4 * stride) {
    const std::size_t b0 = offset(codes[i]);
    const std::size_t b1 = offset(codes[i + 1]);
    const std::size_t b2 = offset(codes[i + 2]);
    const std::size_t b3 = offset(codes[i + 3]);
    term.add(h + b0);
    term.add(h + stride + b1);
    term.add(h + 2 * stride + b2);
    term.add(h + 3 * stride + b3);
  }
  for (; i < n; ++i, h += stride) term.add(h + offset(codes[i]));
}

}  // namespace gain_detail

template <bool kWeighted>
class GainHistogram final : public NodeStatistics {
 public:
  /// Doubles per slot.
  static constexpr std::size_t kLanes = kWeighted ? 4 : 2;
  /// Slots per two-valued feature: flags 0 (right), 1 (left), 2 (missing).
  static constexpr std::size_t kSides = 3;

  /// Empty statistics of `layout` (which must outlive them).
  explicit GainHistogram(const GainLayout& layout)
      : layout_(layout),
        data_(kLanes * (1 + layout.n_cont * layout.slots + layout.n_binary * kSides), 0.0) {}

  /// The node's totals from its rows (`w` null: unit weights).
  template <class Rows>
  void add_totals(const Rows& rows, const double* t, const double* w) {
    double* h = data_.data();
    for (const std::int32_t r : rows) term(t, w, r).add(h);
  }

  /// The slots of positions [c_begin, c_end) from the rows' codes.
  template <class Rows>
  void add_positions(const Rows& rows, const double* t, const double* w, const CodeMatrix& codes, std::size_t c_begin,
                     std::size_t c_end) {
    const CodeColumns from{codes.data(), static_cast<std::size_t>(codes.cols()), c_begin, c_end};
    if (layout_.clamp) {
      add_codes<true>(rows, t, w, from, CodeSlots{position(c_begin), layout_.slots, layout_.missing_slot});
    } else {
      add_codes<false>(rows, t, w, from, CodeSlots{position(c_begin), layout_.slots, 0});
    }
  }

  /// The sides of every two-valued feature from the rows' flags (0, 1 or 2).
  template <class Rows>
  void add_binary(const Rows& rows, const double* t, const double* w, const CodeMatrix& flags) {
    add_codes<false>(rows, t, w, CodeColumns{flags.data(), static_cast<std::size_t>(flags.cols()), 0, layout_.n_binary},
                     CodeSlots{binary(0), kSides, 0});
  }

  /// Empties every slot.
  void clear() { std::fill(data_.begin(), data_.end(), 0.0); }
  /// Empties the slots of continuous positions [c_begin, c_end).
  void clear_positions(std::size_t c_begin, std::size_t c_end) { std::fill(position(c_begin), position(c_end), 0.0); }
  /// Empties the totals and the two-valued slots.
  void clear_totals_and_binary() {
    std::fill(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(kLanes), 0.0);
    std::fill(position(layout_.n_cont), data_.data() + data_.size(), 0.0);
  }

  /// Adds `other`'s slots [begin, end) (counted in doubles) to these, lane by lane.
  void add(const GainHistogram& other, std::size_t begin, std::size_t end) {
    const double* b = other.data_.data();
    double* out = data_.data();
    for (std::size_t k = begin; k < end; ++k) out[k] += b[k];
  }

  /// Doubles held (the range of add).
  std::size_t size() const { return data_.size(); }
  /// The slots, totals first (what shards exchange to add their histograms).
  double* data() { return data_.data(); }

  /// These statistics become parent's minus sibling's, lane by lane.
  void subtract(const GainHistogram& parent, const GainHistogram& sibling) {
    const double* a = parent.data_.data();
    const double* b = sibling.data_.data();
    double* out = data_.data();
    for (std::size_t k = 0; k < data_.size(); ++k) out[k] = a[k] - b[k];
  }

  /// Best continuous split among positions [c_begin, c_end), candidates in the reference's order
  /// (see NodeHistogram::best_continuous): every boundary with the missing rows right and left, then
  /// all observed rows against the missing ones; each side must count min_samples_leaf rows; the
  /// first of equal gains is kept.
  SplitCandidate best_continuous(const std::vector<int>& continuous_features,
                                 const std::vector<Eigen::VectorXd>& split_edges, int min_samples_leaf,
                                 std::size_t c_begin, std::size_t c_end) const;

  /// Best two-valued split, in the reference's order (see NodeHistogram::best_binary): features in
  /// list order with the missing rows right, then those that met a missing row with them left,
  /// which win only on a strictly larger gain.
  SplitCandidate best_binary(const std::vector<int>& binary_features) const;

 private:
  /// Running sums of a set of rows.
  struct Sums {
    double sum = 0.0;     ///< sum of w t
    double weight = 0.0;  ///< sum of w (the count without weights)
    double count = 0.0;   ///< rows of positive weight
  };

  /// Term of row r.
  static gain_detail::Term<kWeighted> term(const double* t, const double* w, std::int32_t r) {
    return gain_detail::Term<kWeighted>::of(t[r], kWeighted ? w[r] : 1.0);
  }
  /// Positions [begin, end) of a code matrix whose rows hold `stride` codes each.
  struct CodeColumns {
    const std::uint8_t* codes = nullptr;  ///< the codes of row 0
    std::size_t stride = 0;               ///< codes per row
    std::size_t begin = 0;                ///< first position read
    std::size_t end = 0;                  ///< one past the last
  };
  /// The slots the codes of consecutive positions go to: from `h` on, `slots` per position, a code
  /// beyond `last` to slot `last` when the accumulation clamps.
  struct CodeSlots {
    double* h = nullptr;     ///< first slot of the first position
    std::size_t slots = 0;   ///< slots per position
    std::size_t last = 0;    ///< the highest slot a code reaches (clamped accumulation)
  };
  /// Row-outer accumulation of the positions `from` of each row into the slots `to`.
  template <bool kClamp, class Rows>
  void add_codes(const Rows& rows, const double* t, const double* w, const CodeColumns& from, const CodeSlots& to) {
    const std::size_t n = from.end - from.begin;
    if (n == 0) return;
    const std::uint8_t* const codes = from.codes + from.begin;
    const std::size_t stride = from.stride;
    double* const h = to.h;
    const std::size_t slot_stride = to.slots * kLanes;
    const std::size_t last = to.last;
    for (const std::int32_t r : rows) {
      gain_detail::add_codes<gain_detail::Term<kWeighted>, kLanes, kClamp>(
          h, slot_stride, codes + static_cast<std::size_t>(r) * stride, n, last, term(t, w, r));
    }
  }
  /// The sums held by the slot at p.
  static Sums sums_at(const double* p) { return Sums{p[0], p[1], kWeighted ? p[2] : p[1]}; }
  /// The node's totals.
  Sums totals() const { return sums_at(data_.data()); }
  /// First slot of continuous position c.
  double* position(std::size_t c) { return data_.data() + kLanes * (1 + c * layout_.slots); }
  /// First slot of continuous position c.
  const double* position(std::size_t c) const { return data_.data() + kLanes * (1 + c * layout_.slots); }
  /// First slot of two-valued feature k.
  double* binary(std::size_t k) { return position(layout_.n_cont) + kLanes * kSides * k; }
  /// First slot of two-valued feature k.
  const double* binary(std::size_t k) const { return position(layout_.n_cont) + kLanes * kSides * k; }

  const GainLayout& layout_;  ///< shape shared by the tree's histograms
  std::vector<double> data_;  ///< totals, continuous slots, two-valued slots
};

extern template class GainHistogram<false>;
extern template class GainHistogram<true>;

}  // namespace quarn
