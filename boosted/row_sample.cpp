// Floyd's sampling of k distinct rows of n over a byte map of the rows, then one pass over the map
// for the rows in ascending order.
#include "boosted/row_sample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tessal {

std::int64_t sample_size(std::int64_t n_rows, double fraction) {
  return std::max<std::int64_t>(1, std::llround(fraction * static_cast<double>(n_rows)));
}

RowSampler::RowSampler(std::int32_t random_state, std::int64_t n_rows, double fraction)
    : rng_(static_cast<std::uint64_t>(static_cast<std::int64_t>(random_state))),
      n_rows_(n_rows),
      size_(sample_size(n_rows, fraction)) {
  if (n_rows < 1 || n_rows > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("a row sample needs between 1 and 2147483647 rows");
  }
  if (!(fraction > 0.0 && fraction <= 1.0)) throw std::invalid_argument("subsample must be in (0, 1]");
}

const RowSample& RowSampler::next() {
  // Floyd: for j = n - k .. n - 1, draw t uniform in [0, j]; take t unless it is taken, then j.
  // Each k-set comes out with probability 1 / C(n, k). Above half the rows the rows left out are
  // drawn instead (a uniform set's complement is uniform), so a round costs at most n / 2 draws.
  const bool draw_kept = 2 * size_ <= n_rows_;
  const std::int64_t k = draw_kept ? size_ : n_rows_ - size_;
  const std::uint8_t mark = draw_kept ? 1 : 0;
  sample_.drawn.assign(static_cast<std::size_t>(n_rows_), draw_kept ? 0 : 1);
  std::uint8_t* drawn = sample_.drawn.data();
  // The choice between t and j, and the list below, are made without a branch on the draw: a
  // random draw would mispredict such a branch about every other time.
  for (std::int64_t j = n_rows_ - k; j < n_rows_; ++j) {
    const auto t = static_cast<std::size_t>(quarn::uniform_int(rng_, 0, static_cast<std::int32_t>(j)));
    const std::size_t taken = drawn[t] == mark ? 1 : 0;
    drawn[t + taken * (static_cast<std::size_t>(j) - t)] = mark;
  }
  sample_.rows.resize(static_cast<std::size_t>(size_) + 1);
  std::size_t n_drawn = 0;
  for (std::int64_t r = 0; r < n_rows_; ++r) {
    sample_.rows[n_drawn] = static_cast<std::int32_t>(r);
    n_drawn += drawn[r];
  }
  sample_.rows.resize(n_drawn);
  return sample_;
}

}  // namespace tessal
