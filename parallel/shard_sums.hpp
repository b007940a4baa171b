// Statistics of a table split by rows over several processes (shards), each of which runs the same
// fit on its own rows.
//
// Every quantity a boosted round decides from is a sum over rows (histograms, moments, counts) or a
// maximum (the largest value below a bin boundary): a shard computes its part and hands it to
// ShardSums, which replaces it by the total over all shards. Every shard receives the same bits (the
// parts are added in shard order by whoever implements the exchange), so every shard then makes
// the same decision (split, local model, stop) and grows the same trees as the others. A fit
// without shards passes no ShardSums and reads its own sums unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

/// The exchange of a sharded fit: collective sums and maxima over all shards, in the same order on
/// every shard (each shard calls them in the same sequence).
class ShardSums {
 public:
  virtual ~ShardSums() = default;
  /// Replaces values[0, n) by their sums over every shard (the same bits on every shard).
  virtual void sum(double* values, std::size_t n) = 0;
  /// Replaces values[0, n) by their maxima over every shard.
  virtual void max(double* values, std::size_t n) = 0;
};

/// The total of `count` over every shard (`count` itself without shards). Counts travel as doubles,
/// which are exact below 2^53.
inline std::int64_t total_over_shards(ShardSums* shards, std::int64_t count) {
  if (shards == nullptr) return count;
  double v = static_cast<double>(count);
  shards->sum(&v, 1);
  return static_cast<std::int64_t>(v);
}

}  // namespace quarn
