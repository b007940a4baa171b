// Gain histograms: layout, the one-time checks of codes and flags, and the scans of candidates.
#include "partitioner/gain_histogram.hpp"

#include <algorithm>
#include <stdexcept>

#include "partitioner/missing.hpp"

namespace quarn {

GainLayout::GainLayout(std::size_t n_cont_, std::size_t n_binary_, int n_bins_, bool codes_have_missing)
    : n_cont(n_cont_), n_binary(n_binary_), n_bins(std::max(n_bins_, 1)) {
  const auto observed = static_cast<std::size_t>(n_bins) + 1;  // codes 0..n_bins are accepted
  if (observed < kMissingCode) {
    // The missing rows' slot right after the observed ones.
    slots = observed + 1;
    missing_slot = observed;
    clamp = codes_have_missing;
  } else {
    // Every 8-bit code has a slot of its own.
    slots = std::max<std::size_t>(observed, static_cast<std::size_t>(kMissingCode) + 1);
    missing_slot = kMissingCode;
    clamp = false;
  }
}

bool check_gain_codes(const CodeMatrix& codes, int n_bins) {
  // Two byte-wide reductions the compiler vectorises: the largest code other than kMissingCode,
  // and whether kMissingCode occurs.
  const std::uint8_t* p = codes.data();
  const auto size = static_cast<std::size_t>(codes.size());
  std::uint8_t largest = 0;
  std::uint8_t missing = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = p[i];
    const std::uint8_t is_missing = b == kMissingCode ? 0xff : 0;
    const auto observed = static_cast<std::uint8_t>(b & static_cast<std::uint8_t>(~is_missing));
    largest = largest > observed ? largest : observed;
    missing = static_cast<std::uint8_t>(missing | is_missing);
  }
  if (static_cast<int>(largest) > std::max(n_bins, 1)) throw std::invalid_argument("bin code exceeds n_bins");
  return missing != 0;
}

void check_gain_flags(const CodeMatrix& flags) {
  const std::uint8_t* p = flags.data();
  const auto size = static_cast<std::size_t>(flags.size());
  std::uint8_t largest = 0;
  for (std::size_t i = 0; i < size; ++i) largest = largest > p[i] ? largest : p[i];
  if (largest > 2) throw std::invalid_argument("binary flags must be 0, 1 or 2");
}

namespace {

/// S^2 / W of a set of rows: the part of its impurity a split changes.
inline double score(double sum, double weight) { return sum * sum / weight; }

}  // namespace

template <bool kWeighted>
SplitCandidate GainHistogram<kWeighted>::best_continuous(const std::vector<int>& continuous_features,
                                                         const std::vector<Eigen::VectorXd>& split_edges,
                                                         int min_samples_leaf, std::size_t c_begin,
                                                         std::size_t c_end) const {
  SplitCandidate cand;
  const Sums node = totals();
  const double n = node.count;
  const double L = static_cast<double>(min_samples_leaf);
  const double parent = n > 0.0 ? score(node.sum, node.weight) : 0.0;
  // Scores the split with `left` on the left; keeps it when it gains strictly more. A split with an
  // empty side scores 0.
  const auto consider = [&](std::size_t c, const Sums& left, double threshold, std::int64_t b, bool missing_left) {
    const double nl = left.count;
    if (nl < L || n - nl < L) return;
    double gain = 0.0;
    if (nl > 0.0 && nl < n) {
      gain = score(left.sum, left.weight) + score(node.sum - left.sum, node.weight - left.weight) - parent;
    }
    offer(cand,
          continuous_candidate(continuous_features[c], static_cast<std::int32_t>(b), threshold, missing_left, gain));
  };
  const auto plus = [](const Sums& a, const Sums& b) { return Sums{a.sum + b.sum, a.weight + b.weight, a.count + b.count}; };
  for (std::size_t c = c_begin; c < c_end; ++c) {
    const Eigen::VectorXd& edges = split_edges[c];
    const auto e = static_cast<std::int64_t>(edges.size());
    if (e < 3) continue;
    const std::int64_t last = std::min<std::int64_t>(e - 3, layout_.n_bins);
    const double* slot = position(c);
    Sums missing;
    // Below 255 bins the missing slot is always theirs; above, only where the codes mark them.
    if (layout_.missing_slot != kMissingCode || codes_mark_missing(edges)) {
      missing = sums_at(slot + kLanes * layout_.missing_slot);
    }
    const bool has_missing = missing.count > 0.0;
    Sums left;
    for (std::int64_t b = 0; b <= last; ++b) {
      const Sums s = sums_at(slot + kLanes * static_cast<std::size_t>(b));
      left.sum += s.sum;
      left.weight += s.weight;
      left.count += s.count;
      const double threshold = edges[b + 1];
      consider(c, left, threshold, b, false);
      if (has_missing) consider(c, plus(left, missing), threshold, b, true);
    }
    if (has_missing) {
      const Sums observed{node.sum - missing.sum, node.weight - missing.weight, node.count - missing.count};
      consider(c, observed, kObservedLeft, kMissingCode - 1, false);
    }
  }
  return cand;
}

template <bool kWeighted>
SplitCandidate GainHistogram<kWeighted>::best_binary(const std::vector<int>& binary_features) const {
  const Sums node = totals();
  const double n = node.count;
  const double parent = n > 0.0 ? score(node.sum, node.weight) : 0.0;
  // The candidates with flag 1 (and, with `with_missing`, flag 2) on the left, the latter only for
  // the features that met a missing row.
  const auto scan = [&](bool with_missing) {
    SplitCandidate cand;
    for (std::size_t k = 0; k < binary_features.size(); ++k) {
      const double* slot = binary(k);
      const Sums missing = sums_at(slot + 2 * kLanes);
      if (with_missing && missing.count == 0.0) continue;
      Sums left = sums_at(slot + kLanes);
      if (with_missing) left = Sums{left.sum + missing.sum, left.weight + missing.weight, left.count + missing.count};
      double gain = 0.0;
      if (left.count != 0.0 && left.count < n) {
        gain = score(left.sum, left.weight) + score(node.sum - left.sum, node.weight - left.weight) - parent;
      }
      offer(cand, two_valued_candidate(binary_features[k], gain));
    }
    return cand;
  };
  SplitCandidate best = scan(false);
  if (best.valid || !binary_features.empty()) {
    SplitCandidate alt = scan(true);
    alt.missing_left = true;
    offer(best, alt);
  }
  return best;
}

template class GainHistogram<false>;
template class GainHistogram<true>;

}  // namespace quarn
