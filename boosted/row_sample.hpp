// The rows a round of a subsampled fit grows its trees and fits its local models on: a fixed share
// of the training rows, drawn afresh every round without replacement (stochastic gradient
// boosting). The draws come from the fit's own stream, seeded by the configuration's random_state
// and advanced round by round on the calling thread, so a fit draws the same rows on any number of
// threads.
#pragma once

#include <cstdint>
#include <vector>

#include "parallel/random.hpp"

namespace tessal {

/// The rows of one round's sample.
struct RowSample {
  std::vector<std::int32_t> rows;   ///< the drawn rows, ascending
  std::vector<std::uint8_t> drawn;  ///< per training row: 1 when drawn, else 0
};

/// Rows a sample of `fraction` (in (0, 1]) of n_rows rows holds: round(fraction * n_rows), halves
/// away from zero, and at least 1.
std::int64_t sample_size(std::int64_t n_rows, double fraction);

/// Draws the rows of every round of one fit.
class RowSampler {
 public:
  /// A sampler of sample_size(n_rows, fraction) rows out of n_rows (at most 2^31 - 1) from the
  /// stream seeded by `random_state` (sign-extended to 64 bits).
  RowSampler(std::int32_t random_state, std::int64_t n_rows, double fraction);

  /// Draws the next round's sample: every set of sample_size rows is equally likely (Floyd's
  /// algorithm, R. W. Floyd and J. Bentley, "Programming Pearls: A Sample of Brilliance", CACM
  /// 30(9), 1987), the rows of the smaller of the sample and its complement being the ones drawn.
  const RowSample& next();
  /// The sample drawn last (empty before the first draw).
  const RowSample& sample() const { return sample_; }
  /// Rows every sample holds.
  std::int64_t size() const { return size_; }

 private:
  quarn::Pcg64 rng_;    ///< the fit's stream of draws
  std::int64_t n_rows_;  ///< training rows
  std::int64_t size_;    ///< rows per sample
  RowSample sample_;     ///< the last sample
};

}  // namespace tessal
