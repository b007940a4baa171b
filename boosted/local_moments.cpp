// One pass over a partition's rows: shifted, sqrt(w)-scaled rows copied a block at a time into a
// buffer of row pairs, whose augmented Gram matrix a register-tiled kernel sums (gram_kernel.hpp).
#include "boosted/local_moments.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "boosted/gram_kernel.hpp"
#include "parallel/shard_sums.hpp"
#include "parallel/thread_pool.hpp"

namespace tessal {
namespace {

// Rows per block: the block (256 x q values) stays in L2 and the 8 columns a tile reads (16 KB) in
// L1, while the 12 sums a tile adds back into the Gram are few against the 128 row pairs it reads.
constexpr Eigen::Index kBlockRows = 256;
// Rows whose mean is the reference point of a partition (all of them in smaller partitions): the
// mean of 64 rows in no particular order lies within about sigma / 8 of the partition's mean.
constexpr Eigen::Index kReferenceRows = 64;
// The smallest chunk, and the number of chunks a large data set is cut into beside one per partition.
constexpr Eigen::Index kMinChunkRows = 4096;
constexpr Eigen::Index kChunksPerStage = 64;

/// The block of rows a chunk is summed from: row pairs one after the other, and within a pair the
/// augmented values [1, x - K, t - K_t] (times sqrt(w)) column by column, each column's two values
/// side by side. So one load gives a column's two lanes, and the columns a Gram tile reads lie
/// together in memory.
struct PairBlock {
  Eigen::Index q_pad = 0;     ///< columns: p + 2 rounded up to an even count (the padding stays 0)
  std::vector<double> data;   ///< kBlockRows / 2 pairs of q_pad x 2 values

  explicit PairBlock(Eigen::Index q) : q_pad(q), data(static_cast<std::size_t>(kBlockRows * q), 0.0) {}
  /// Column c of row pair `pair`: two values.
  double* at(Eigen::Index pair, Eigen::Index c) { return data.data() + (pair * q_pad + c) * 2; }
};

/// What every chunk of one partition shares: the columns summed, the fills and the reference point K.
struct Reference {
  std::vector<std::int32_t> columns;  ///< the design columns summed, ascending; empty: every column
  Eigen::VectorXd fill;     ///< with missing values: per feature column the value a missing entry reads as
  Eigen::VectorXd shift;    ///< K: per column summed, the mean of the partition's first rows
  double target_shift = 0;  ///< K_t: the mean of their targets

  /// The number of columns summed.
  Eigen::Index width() const { return shift.size(); }
  /// The design column of summed column c.
  Eigen::Index column(Eigen::Index c) const { return columns.empty() ? c : columns[static_cast<std::size_t>(c)]; }
};

/// The partial sums of one chunk for the columns' own moments: per column sum of w dx, w dx^2 and
/// w dx dt (dx = x - K, dt = t - K_t), and the target's.
struct ColumnSums {
  std::int64_t n_rows = 0;  ///< rows read
  double weight = 0.0;      ///< sum of their w
  Eigen::VectorXd s1;       ///< sum of w dx
  Eigen::VectorXd s2;       ///< sum of w dx^2
  Eigen::VectorXd s12;      ///< sum of w dx dt
  double st = 0.0;          ///< sum of w dt
  double stt = 0.0;         ///< sum of w dt^2
};

/// The partial sums of one chunk.
struct ChunkSums {
  std::int64_t n_rows = 0;  ///< rows read
  double weight = 0.0;      ///< sum of their w
  Eigen::MatrixXd S;        ///< q_pad x q_pad; upper triangle: sum of the augmented rows' outer products
};

/// The design and target of one stage, read through the partition's reference.
class RowReader {
 public:
  explicit RowReader(const MomentInputs& in) : in_(in), p_(in.design.n_cols) {
    n_fill_ = in.centre_fill != nullptr ? in.centre_fill->size() : 0;
  }

  /// True when row `row` is read (its sample weight is positive).
  bool reads(Eigen::Index row) const { return in_.sample_weight == nullptr || (*in_.sample_weight)[row] > 0.0; }
  /// True when missing entries are filled.
  bool fills() const { return n_fill_ > 0; }

  /// The reference of the partition rows[0 .. n) for the design columns `columns` (null or empty:
  /// every column): fills over all its rows read (or `given`, the fills over every shard's rows),
  /// the shift over the first kReferenceRows of them.
  Reference reference(const Eigen::Index* rows, Eigen::Index n, const std::vector<std::int32_t>* columns = nullptr,
                      const Eigen::VectorXd* given = nullptr) const {
    Reference ref;
    if (columns != nullptr) ref.columns = *columns;
    if (n_fill_ > 0 && given != nullptr) {
      ref.fill = *given;
    } else if (n_fill_ > 0) {
      // The mean of each feature column's observed entries, added in row order as the gathered
      // fit adds them, so both fill with the same bits.
      Eigen::VectorXd sum = Eigen::VectorXd::Zero(n_fill_);
      std::vector<Eigen::Index> seen(static_cast<std::size_t>(n_fill_), 0);
      for (Eigen::Index k = 0; k < n; ++k) {
        if (!reads(rows[k])) continue;
        const double* x = in_.design.row(rows[k]);
        for (Eigen::Index c = 0; c < n_fill_; ++c) {
          if (std::isnan(x[c])) continue;
          sum[c] += x[c];
          ++seen[static_cast<std::size_t>(c)];
        }
      }
      ref.fill = *in_.centre_fill;
      for (Eigen::Index c = 0; c < n_fill_; ++c) {
        const auto count = seen[static_cast<std::size_t>(c)];
        if (count > 0) ref.fill[c] = sum[c] / static_cast<double>(count);
      }
    }
    const Eigen::Index q = ref.columns.empty() ? p_ : static_cast<Eigen::Index>(ref.columns.size());
    ref.shift = Eigen::VectorXd::Zero(q);
    Eigen::Index used = 0;
    for (Eigen::Index k = 0; k < n && used < kReferenceRows; ++k) {
      const Eigen::Index row = rows[k];
      if (!reads(row)) continue;
      const double* x = in_.design.row(row);
      for (Eigen::Index c = 0; c < q; ++c) ref.shift[c] += value(x, ref.column(c), ref.fill);
      ref.target_shift += (*in_.target)[row];
      ++used;
    }
    if (used > 0) {
      ref.shift /= static_cast<double>(used);
      ref.target_shift /= static_cast<double>(used);
    }
    return ref;
  }

  /// The sums of the rows rows[begin .. end) about the reference.
  ChunkSums sums(const Eigen::Index* rows, Eigen::Index begin, Eigen::Index end, const Reference& ref) const {
    const bool weighted = in_.weight != nullptr;
    if (!ref.columns.empty()) {
      if (n_fill_ > 0) {
        return weighted ? sums_of<true, true, true>(rows, begin, end, ref)
                        : sums_of<true, false, true>(rows, begin, end, ref);
      }
      return weighted ? sums_of<false, true, true>(rows, begin, end, ref)
                      : sums_of<false, false, true>(rows, begin, end, ref);
    }
    if (n_fill_ > 0) {
      return weighted ? sums_of<true, true>(rows, begin, end, ref) : sums_of<true, false>(rows, begin, end, ref);
    }
    return weighted ? sums_of<false, true>(rows, begin, end, ref) : sums_of<false, false>(rows, begin, end, ref);
  }

  /// The columns' own sums (ColumnSums) of the rows rows[begin .. end) about the reference, which
  /// must be of every column.
  ColumnSums column_sums(const Eigen::Index* rows, Eigen::Index begin, Eigen::Index end, const Reference& ref) const {
    const bool weighted = in_.weight != nullptr;
    if (n_fill_ > 0) {
      return weighted ? column_sums_of<true, true>(rows, begin, end, ref)
                      : column_sums_of<true, false>(rows, begin, end, ref);
    }
    return weighted ? column_sums_of<false, true>(rows, begin, end, ref)
                    : column_sums_of<false, false>(rows, begin, end, ref);
  }

  /// Padded width of the augmented rows [1, x, t] of a reference's columns: their count + 2
  /// rounded up to an even count.
  static Eigen::Index q_pad(const Reference& ref) { return (ref.width() + 3) / 2 * 2; }

 private:
  /// Entry c of design row x, a missing one (when Missing) read as its fill.
  template <bool Missing = true>
  double value(const double* x, Eigen::Index c, const Eigen::VectorXd& fill) const {
    if constexpr (Missing) return c < n_fill_ && std::isnan(x[c]) ? fill[c] : x[c];
    return x[c];
  }

  /// sums with (Missing) or without a test of every entry for a missing value, with (Weighted)
  /// or without fit weights, of the reference's listed columns (Listed) or of every column.
  template <bool Missing, bool Weighted, bool Listed = false>
  ChunkSums sums_of(const Eigen::Index* rows, Eigen::Index begin, Eigen::Index end, const Reference& ref) const {
    PairBlock block(q_pad(ref));
    ChunkSums out;
    out.S = Eigen::MatrixXd::Zero(block.q_pad, block.q_pad);
    // The rows of a block: where they are and their sqrt(w) (a unit weight leaves the bits).
    std::vector<const double*> x(static_cast<std::size_t>(kBlockRows));
    std::vector<double> scale(static_cast<std::size_t>(kBlockRows));
    std::vector<double> target(static_cast<std::size_t>(kBlockRows));
    Eigen::Index k = begin;
    while (k < end) {
      Eigen::Index filled = 0;
      for (; k < end && filled < kBlockRows; ++k) {
        const Eigen::Index row = rows[k];
        if (!reads(row)) continue;
        const auto slot = static_cast<std::size_t>(filled++);
        x[slot] = in_.design.row(row);
        target[slot] = (*in_.target)[row];
        if constexpr (Weighted) {
          const double w = (*in_.weight)[row];
          out.weight += w;
          scale[slot] = std::sqrt(w);
        } else {
          scale[slot] = 1.0;
        }
      }
      out.n_rows += filled;
      if (filled == 0) break;
      if (filled % 2 != 0) {
        // The kernel reads rows in pairs: a row scaled by 0 completes the last pair and adds nothing.
        const auto slot = static_cast<std::size_t>(filled++);
        x[slot] = x[slot - 1];
        scale[slot] = 0.0;
        target[slot] = target[slot - 1];
      }
      for (Eigen::Index pair = 0; pair < filled / 2; ++pair) {
        const auto r0 = static_cast<std::size_t>(2 * pair);
        fill_pair<Missing, Listed>(block, pair, x[r0], x[r0 + 1], scale[r0], scale[r0 + 1], target[r0], target[r0 + 1],
                                   ref);
      }
      add_block_gram(block.data.data(), block.q_pad, filled / 2, out.S.data(), out.S.outerStride());
    }
    if constexpr (!Weighted) out.weight = static_cast<double>(out.n_rows);  // a sum of ones, exact
    return out;
  }

  /// Writes rows x0 and x1 (scaled by s0 and s1, targets t0 and t1) into row pair `pair` of the
  /// block: every design column, or the reference's listed columns (Listed).
  template <bool Missing, bool Listed>
  void fill_pair(PairBlock& block, Eigen::Index pair, const double* x0, const double* x1, double s0, double s1,
                 double t0, double t1, const Reference& ref) const {
    // Restricted: the block is written through a, which aliases neither the rows nor K, so K
    // and the column count need not be read again after every store.
    double* __restrict a = block.at(pair, 0);
    const double* __restrict K = ref.shift.data();
    const Eigen::Index p = ref.width();
    a[0] = s0;
    a[1] = s1;
    a += 2;
    Eigen::Index c = 0;
    if constexpr (Listed) {
      const std::int32_t* __restrict columns = ref.columns.data();
      for (; c < p; ++c, a += 2) {
        a[0] = s0 * (value<Missing>(x0, columns[c], ref.fill) - K[c]);
        a[1] = s1 * (value<Missing>(x1, columns[c], ref.fill) - K[c]);
      }
    } else if constexpr (!Missing) {
      // Two columns of two rows at a time: shift, scale, and swap lanes so that each column's two
      // values lie side by side.
      const Lanes sv0 = {s0, s0};
      const Lanes sv1 = {s1, s1};
      for (; c + 2 <= p; c += 2, a += 4) {
        const Lanes kv = load_lanes(K + c);
        const Lanes v0 = (load_lanes(x0 + c) - kv) * sv0;
        const Lanes v1 = (load_lanes(x1 + c) - kv) * sv1;
        const Lanes lo = {v0[0], v1[0]};
        const Lanes hi = {v0[1], v1[1]};
        std::memcpy(a, &lo, sizeof lo);
        std::memcpy(a + 2, &hi, sizeof hi);
      }
    }
    for (; c < p; ++c, a += 2) {
      a[0] = s0 * (value<Missing>(x0, c, ref.fill) - K[c]);
      a[1] = s1 * (value<Missing>(x1, c, ref.fill) - K[c]);
    }
    a[0] = s0 * (t0 - ref.target_shift);
    a[1] = s1 * (t1 - ref.target_shift);
  }

  /// column_sums with (Missing) or without a test of every entry for a missing value, with
  /// (Weighted) or without fit weights. Rows go in groups of four (the rows read, in row order;
  /// the last group completed by rows equal to the reference point, which add exact zeros), and
  /// each column's three sums take a group's four terms at once, added in a fixed order: a quarter
  /// of the loads and stores of the sums, and a loop over contiguous columns that the compiler
  /// vectorises.
  template <bool Missing, bool Weighted>
  ColumnSums column_sums_of(const Eigen::Index* rows, Eigen::Index begin, Eigen::Index end,
                            const Reference& ref) const {
    constexpr int kGroup = 4;
    const Eigen::Index p = p_;
    ColumnSums out;
    out.s1 = Eigen::VectorXd::Zero(p);
    out.s2 = Eigen::VectorXd::Zero(p);
    out.s12 = Eigen::VectorXd::Zero(p);
    double* __restrict s1 = out.s1.data();
    double* __restrict s2 = out.s2.data();
    double* __restrict s12 = out.s12.data();
    const double* __restrict K = ref.shift.data();
    const double* x[kGroup];
    double w[kGroup];
    double dt[kGroup];
    Eigen::Index k = begin;
    while (k < end) {
      int filled = 0;
      for (; k < end && filled < kGroup; ++k) {
        const Eigen::Index row = rows[k];
        if (!reads(row)) continue;
        x[filled] = in_.design.row(row);
        dt[filled] = (*in_.target)[row] - ref.target_shift;
        w[filled] = Weighted ? (*in_.weight)[row] : 1.0;
        if constexpr (Weighted) out.weight += w[filled];
        out.st += w[filled] * dt[filled];
        out.stt += w[filled] * dt[filled] * dt[filled];
        ++filled;
      }
      if (filled == 0) break;
      out.n_rows += filled;
      for (int slot = filled; slot < kGroup; ++slot) {
        x[slot] = K;  // the reference point: every deviation is exactly 0
        dt[slot] = 0.0;
        w[slot] = 0.0;
      }
      const double* __restrict x0 = x[0];
      const double* __restrict x1 = x[1];
      const double* __restrict x2 = x[2];
      const double* __restrict x3 = x[3];
      const double wdt0 = w[0] * dt[0], wdt1 = w[1] * dt[1], wdt2 = w[2] * dt[2], wdt3 = w[3] * dt[3];
      Eigen::Index c = 0;
      if constexpr (!Missing) {
        // Two columns at a time in the two lanes of a register, each lane the scalar arithmetic
        // below: the same bits as the loop that finishes the last column.
        const Lanes w0 = {w[0], w[0]}, w1 = {w[1], w[1]}, w2 = {w[2], w[2]}, w3 = {w[3], w[3]};
        const Lanes t0 = {wdt0, wdt0}, t1 = {wdt1, wdt1}, t2 = {wdt2, wdt2}, t3 = {wdt3, wdt3};
        for (; c + 2 <= p; c += 2) {
          const Lanes kv = load_lanes(K + c);
          const Lanes d0 = load_lanes(x0 + c) - kv;
          const Lanes d1 = load_lanes(x1 + c) - kv;
          const Lanes d2 = load_lanes(x2 + c) - kv;
          const Lanes d3 = load_lanes(x3 + c) - kv;
          const Lanes e0 = Weighted ? w0 * d0 : d0;
          const Lanes e1 = Weighted ? w1 * d1 : d1;
          const Lanes e2 = Weighted ? w2 * d2 : d2;
          const Lanes e3 = Weighted ? w3 * d3 : d3;
          const Lanes a1 = load_lanes(s1 + c) + ((e0 + e1) + (e2 + e3));
          const Lanes a2 = load_lanes(s2 + c) + ((e0 * d0 + e1 * d1) + (e2 * d2 + e3 * d3));
          const Lanes a12 = load_lanes(s12 + c) + ((d0 * t0 + d1 * t1) + (d2 * t2 + d3 * t3));
          std::memcpy(s1 + c, &a1, sizeof a1);
          std::memcpy(s2 + c, &a2, sizeof a2);
          std::memcpy(s12 + c, &a12, sizeof a12);
        }
      }
      for (; c < p; ++c) {
        const double d0 = value<Missing>(x0, c, ref.fill) - K[c];
        const double d1 = value<Missing>(x1, c, ref.fill) - K[c];
        const double d2 = value<Missing>(x2, c, ref.fill) - K[c];
        const double d3 = value<Missing>(x3, c, ref.fill) - K[c];
        const double e0 = Weighted ? w[0] * d0 : d0;
        const double e1 = Weighted ? w[1] * d1 : d1;
        const double e2 = Weighted ? w[2] * d2 : d2;
        const double e3 = Weighted ? w[3] * d3 : d3;
        s1[c] += (e0 + e1) + (e2 + e3);
        s2[c] += (e0 * d0 + e1 * d1) + (e2 * d2 + e3 * d3);
        s12[c] += (d0 * wdt0 + d1 * wdt1) + (d2 * wdt2 + d3 * wdt3);
      }
    }
    if constexpr (!Weighted) out.weight = static_cast<double>(out.n_rows);
    return out;
  }

  const MomentInputs& in_;
  Eigen::Index p_;           ///< design columns
  Eigen::Index n_fill_ = 0;  ///< feature columns that may hold missing entries
};

/// The moments from a partition's reference and the sum of its chunks' sums. With W = sum s^2 (s =
/// sqrt(w) as rounded) and S the shifted sums, the weighted mean is K + d with d = S_{0x} / W, and
/// the centred products S_xx - W d d^T (see the file head for what the shift costs in accuracy).
LocalMoments finish(const Reference& ref, const ChunkSums& total) {
  const Eigen::Index p = ref.width();
  LocalMoments m;
  m.n_rows = total.n_rows;
  m.weight = total.weight;
  m.fill = ref.columns.empty() ? ref.fill : listed_fill(ref.fill, ref.columns);
  m.mean = Eigen::VectorXd::Zero(p);
  m.gram = Eigen::MatrixXd::Zero(p, p);
  m.cross = Eigen::VectorXd::Zero(p);
  const Eigen::MatrixXd& S = total.S;
  const double W = S(0, 0);
  if (!(W > 0.0)) return m;  // no usable fit: the solver falls back
  const Eigen::Index t_col = p + 1;
  const double d_t = S(0, t_col) / W;
  m.target_mean = ref.target_shift + d_t;
  Eigen::VectorXd d(p);
  for (Eigen::Index j = 0; j < p; ++j) {
    d[j] = S(0, j + 1) / W;
    m.mean[j] = ref.shift[j] + d[j];
  }
  for (Eigen::Index k = 0; k < p; ++k) {
    for (Eigen::Index j = 0; j <= k; ++j) {
      const double g = S(j + 1, k + 1) - d[j] * S(0, k + 1);
      m.gram(j, k) = g;
      m.gram(k, j) = g;
    }
    m.cross[k] = S(k + 1, t_col) - d[k] * S(0, t_col);
  }
  return m;
}

/// The chunks of the partitions' rows for their moments: chunk_groups with the rows of sample
/// weight 0 left out of the count, so such rows change neither where a chunk ends nor the chunk
/// size, and with them nothing the moments sum.
std::vector<RowChunk> chunk_read_rows(const MomentInputs& in, const std::vector<Eigen::Index>& rows,
                                      const std::vector<Eigen::Index>& offsets) {
  if (in.sample_weight == nullptr) return chunk_groups(offsets, moment_chunk_rows(in.design.n_rows));
  const Eigen::VectorXd& sw = *in.sample_weight;
  const Eigen::Index chunk_rows = moment_chunk_rows((sw.array() > 0.0).count());
  std::vector<RowChunk> chunks;
  for (std::size_t g = 0; g + 1 < offsets.size(); ++g) {
    Eigen::Index begin = offsets[g];
    Eigen::Index read = 0;
    for (Eigen::Index k = offsets[g]; k < offsets[g + 1]; ++k) {
      if (!(sw[rows[static_cast<std::size_t>(k)]] > 0.0)) continue;
      if (read == chunk_rows) {
        chunks.push_back({g, begin, k});
        begin = k;
        read = 0;
      }
      ++read;
    }
    chunks.push_back({g, begin, offsets[g + 1]});
  }
  return chunks;
}

/// Adds b's sums to a's.
void add_sums(ChunkSums& a, const ChunkSums& b) {
  a.n_rows += b.n_rows;
  a.weight += b.weight;
  a.S += b.S;
}

/// Adds b's column sums to a's.
void add_sums(ColumnSums& a, const ColumnSums& b) {
  a.n_rows += b.n_rows;
  a.weight += b.weight;
  a.s1 += b.s1;
  a.s2 += b.s2;
  a.s12 += b.s12;
  a.st += b.st;
  a.stt += b.stt;
}

/// The columns' moments from the sum of a partition's chunk sums: with W the weight sum and d =
/// s1 / W the offset of the weighted mean from the reference, the centred sums are s2 - d s1 and
/// s12 - d st (as the Gram's, see the file head).
ColumnMoments finish_columns(const Reference& ref, const ColumnSums& total) {
  ColumnMoments m;
  m.n_rows = total.n_rows;
  m.weight = total.weight;
  const Eigen::Index p = total.s1.size();
  m.mean = ref.shift;
  m.ss = Eigen::VectorXd::Zero(p);
  m.cross = Eigen::VectorXd::Zero(p);
  const double W = total.weight;
  if (!(W > 0.0)) return m;
  const double d_t = total.st / W;
  m.target_ss = total.stt - d_t * total.st;
  for (Eigen::Index j = 0; j < p; ++j) {
    const double d = total.s1[j] / W;
    m.mean[j] += d;
    m.ss[j] = total.s2[j] - d * total.s1[j];
    m.cross[j] = total.s12[j] - d * total.st;
  }
  return m;
}

/// Runs body(g) for every partition g of n_groups on `pool`, in runs of partitions, a few per worker.
template <class Body>
void for_each_group(quarn::ThreadPool* pool, std::size_t n_groups, Body&& body) {
  const int n_workers = pool == nullptr ? 1 : pool->size();
  const auto runs = quarn::split_range(static_cast<std::ptrdiff_t>(n_groups), 4 * n_workers, 1);
  quarn::run_tasks(pool, static_cast<int>(runs.size()), [&](int t) {
    const auto& run = runs[static_cast<std::size_t>(t)];
    for (auto g = static_cast<std::size_t>(run.first); g < static_cast<std::size_t>(run.second); ++g) body(g);
  });
}

/// The references of every partition: with fills on the pool (a pass over every row), else on the
/// calling thread (the first rows only: too little to share). `fills`, when given, holds each
/// partition's fills already (summed over every shard's rows).
std::vector<Reference> stage_references(const RowReader& reader, const std::vector<Eigen::Index>& rows,
                                        const std::vector<Eigen::Index>& offsets, quarn::ThreadPool* pool,
                                        const ColumnLists* columns, const std::vector<Eigen::VectorXd>* fills) {
  const std::size_t n_groups = offsets.size() - 1;
  std::vector<Reference> refs(n_groups);
  const auto reference = [&](std::size_t g) {
    const std::vector<std::int32_t>* listed = columns != nullptr && !(*columns)[g].empty() ? &(*columns)[g] : nullptr;
    refs[g] = reader.reference(rows.data() + offsets[g], offsets[g + 1] - offsets[g], listed,
                               fills != nullptr ? &(*fills)[g] : nullptr);
  };
  if (reader.fills()) {
    for_each_group(pool, n_groups, reference);
  } else {
    for (std::size_t g = 0; g < n_groups; ++g) reference(g);
  }
  return refs;
}

}  // namespace

std::optional<DesignRows> DesignRows::of(const quarn::MatrixView& X) {
  // A view's inner stride steps down a column, its outer stride across the columns: rows are
  // contiguous when the outer stride is 1.
  if (X.cols() > 1 && X.outerStride() != 1) return std::nullopt;
  DesignRows d;
  d.data = X.data();
  d.n_rows = X.rows();
  d.n_cols = X.cols();
  d.row_stride = X.innerStride();
  return d;
}

DesignRows DesignRows::of(const RowMajorMatrix& X) {
  DesignRows d;
  d.data = X.data();
  d.n_rows = X.rows();
  d.n_cols = X.cols();
  d.row_stride = X.cols();
  return d;
}

std::vector<RowChunk> chunk_groups(const std::vector<Eigen::Index>& offsets, Eigen::Index chunk_rows) {
  std::vector<RowChunk> chunks;
  for (std::size_t g = 0; g + 1 < offsets.size(); ++g) {
    for (Eigen::Index b = offsets[g]; b < offsets[g + 1]; b += chunk_rows) {
      chunks.push_back({g, b, std::min(b + chunk_rows, offsets[g + 1])});
    }
    if (offsets[g] == offsets[g + 1]) chunks.push_back({g, offsets[g], offsets[g]});
  }
  return chunks;
}

Eigen::Index moment_chunk_rows(Eigen::Index n_rows) {
  return std::max(kMinChunkRows, (n_rows + kChunksPerStage - 1) / kChunksPerStage);
}

LocalMoments partition_moments(const MomentInputs& in, const Eigen::Index* rows, Eigen::Index n) {
  const std::vector<Eigen::Index> offsets = {0, n};
  std::vector<Eigen::Index> list(rows, rows + n);
  return stage_moments(in, list, offsets, nullptr).front();
}

std::vector<LocalMoments> stage_moments(const MomentInputs& in, const std::vector<Eigen::Index>& rows,
                                        const std::vector<Eigen::Index>& offsets, quarn::ThreadPool* pool,
                                        const ColumnLists* columns) {
  const RowReader reader(in);
  const std::size_t n_groups = offsets.size() - 1;

  // The references first (a pass over every row only when missing entries are filled), then the
  // chunks' sums, then per partition their total in chunk order.
  const std::vector<Reference> refs = stage_references(reader, rows, offsets, pool, columns, in.group_fills);
  const std::vector<RowChunk> chunks = chunk_read_rows(in, rows, offsets);
  std::vector<ChunkSums> sums(chunks.size());
  quarn::run_tasks(pool, static_cast<int>(chunks.size()), [&](int c) {
    const RowChunk& chunk = chunks[static_cast<std::size_t>(c)];
    sums[static_cast<std::size_t>(c)] = reader.sums(rows.data(), chunk.begin, chunk.end, refs[chunk.group]);
  });
  // Partition g's chunks are chunks[first[g] .. first[g + 1]).
  std::vector<std::size_t> first(n_groups + 1, chunks.size());
  for (std::size_t c = chunks.size(); c-- > 0;) first[chunks[c].group] = c;
  std::vector<LocalMoments> out(n_groups);
  for_each_group(pool, n_groups, [&](std::size_t g) {
    ChunkSums& total = sums[first[g]];
    for (std::size_t c = first[g] + 1; c < first[g + 1]; ++c) add_sums(total, sums[c]);
    out[g] = finish(refs[g], total);
  });
  return out;
}

std::vector<ColumnMoments> stage_column_moments(const MomentInputs& in, const std::vector<Eigen::Index>& rows,
                                                const std::vector<Eigen::Index>& offsets, quarn::ThreadPool* pool) {
  const RowReader reader(in);
  const std::size_t n_groups = offsets.size() - 1;
  const std::vector<Reference> refs = stage_references(reader, rows, offsets, pool, nullptr, in.group_fills);
  const std::vector<RowChunk> chunks = chunk_read_rows(in, rows, offsets);
  std::vector<ColumnSums> sums(chunks.size());
  quarn::run_tasks(pool, static_cast<int>(chunks.size()), [&](int c) {
    const RowChunk& chunk = chunks[static_cast<std::size_t>(c)];
    sums[static_cast<std::size_t>(c)] = reader.column_sums(rows.data(), chunk.begin, chunk.end, refs[chunk.group]);
  });
  std::vector<std::size_t> first(n_groups + 1, chunks.size());
  for (std::size_t c = chunks.size(); c-- > 0;) first[chunks[c].group] = c;
  std::vector<ColumnMoments> out(n_groups);
  for_each_group(pool, n_groups, [&](std::size_t g) {
    ColumnSums& total = sums[first[g]];
    for (std::size_t c = first[g] + 1; c < first[g + 1]; ++c) add_sums(total, sums[c]);
    out[g] = finish_columns(refs[g], total);
  });
  return out;
}

}  // namespace tessal

namespace tessal {

std::vector<Eigen::VectorXd> shard_partition_fills(const MomentInputs& in, const std::vector<Eigen::Index>& rows,
                                                   const std::vector<Eigen::Index>& offsets,
                                                   const std::vector<int>& ids, int n_ids, quarn::ShardSums& shards) {
  const Eigen::VectorXd& centre = *in.centre_fill;
  const auto n_fill = static_cast<std::size_t>(centre.size());
  const auto n_slots = static_cast<std::size_t>(n_ids);
  std::vector<double> observed(n_slots * 2 * n_fill, 0.0);  // per id: sums, then counts
  for (std::size_t g = 0; g < ids.size(); ++g) {
    double* slot = observed.data() + static_cast<std::size_t>(ids[g]) * 2 * n_fill;
    for (Eigen::Index k = offsets[g]; k < offsets[g + 1]; ++k) {
      const Eigen::Index row = rows[static_cast<std::size_t>(k)];
      if (in.sample_weight != nullptr && !((*in.sample_weight)[row] > 0.0)) continue;
      const double* x = in.design.row(row);
      for (std::size_t c = 0; c < n_fill; ++c) {
        if (std::isnan(x[c])) continue;
        slot[c] += x[c];
        slot[n_fill + c] += 1.0;
      }
    }
  }
  shards.sum(observed.data(), observed.size());
  std::vector<Eigen::VectorXd> fills(n_slots, centre);
  for (std::size_t u = 0; u < n_slots; ++u) {
    const double* slot = observed.data() + u * 2 * n_fill;
    for (std::size_t c = 0; c < n_fill; ++c) {
      if (slot[n_fill + c] > 0.0) fills[u][static_cast<Eigen::Index>(c)] = slot[c] / slot[n_fill + c];
    }
  }
  return fills;
}

Eigen::VectorXd listed_fill(const Eigen::VectorXd& fill, const std::vector<std::int32_t>& columns) {
  if (fill.size() == 0) return fill;
  // The listed feature columns come first (the t column is the design's last).
  Eigen::Index n_fill = 0;
  const auto q = static_cast<Eigen::Index>(columns.size());
  while (n_fill < q && columns[static_cast<std::size_t>(n_fill)] < fill.size()) ++n_fill;
  Eigen::VectorXd out(n_fill);
  for (Eigen::Index c = 0; c < n_fill; ++c) out[c] = fill[columns[static_cast<std::size_t>(c)]];
  return out;
}

namespace {

/// The first exchange of merge_shard_moments: per id its rows, rows read, weight, weight times
/// the means (p) and weight times the target mean, summed over every shard; `moments` gets the
/// merged counts, weights and means (and the fills).
std::vector<double> merge_first_moments(const std::vector<LocalMoments>& local, const std::vector<int>& ids,
                                        const std::vector<Eigen::Index>& sizes, std::size_t p,
                                        const std::vector<Eigen::VectorXd>& fills, quarn::ShardSums& shards,
                                        std::vector<LocalMoments>& moments) {
  const std::size_t first = 4 + p;
  const std::size_t n_slots = moments.size();
  std::vector<double> sums(n_slots * first, 0.0);
  for (std::size_t g = 0; g < local.size(); ++g) {
    double* slot = sums.data() + static_cast<std::size_t>(ids[g]) * first;
    const LocalMoments& m = local[g];
    slot[0] = static_cast<double>(sizes[g]);
    slot[1] = static_cast<double>(m.n_rows);
    if (!(m.weight > 0.0)) continue;
    slot[2] = m.weight;
    for (std::size_t j = 0; j < p; ++j) slot[3 + j] = m.weight * m.mean[static_cast<Eigen::Index>(j)];
    slot[3 + p] = m.weight * m.target_mean;
  }
  shards.sum(sums.data(), sums.size());
  std::vector<double> rows(n_slots);
  for (std::size_t u = 0; u < n_slots; ++u) {
    const double* slot = sums.data() + u * first;
    LocalMoments& m = moments[u];
    rows[u] = slot[0];
    m.n_rows = static_cast<std::int64_t>(slot[1]);
    m.weight = slot[2];
    if (!fills.empty()) m.fill = fills[u];
    m.mean = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(p));
    if (m.weight > 0.0) {
      for (std::size_t j = 0; j < p; ++j) m.mean[static_cast<Eigen::Index>(j)] = slot[3 + j] / m.weight;
      m.target_mean = slot[3 + p] / m.weight;
    }
  }
  return rows;
}

}  // namespace

ShardMoments merge_shard_moments(const std::vector<LocalMoments>& local, const std::vector<int>& ids,
                                 const std::vector<Eigen::Index>& sizes, int n_ids, Eigen::Index p,
                                 const std::vector<Eigen::VectorXd>& fills, quarn::ShardSums& shards) {
  const auto q = static_cast<std::size_t>(p);
  ShardMoments merged;
  merged.moments.resize(static_cast<std::size_t>(n_ids));
  merged.rows = merge_first_moments(local, ids, sizes, q, fills, shards, merged.moments);
  std::vector<LocalMoments>& total = merged.moments;

  // Second exchange, per id: the shifted Gram (p x p) and cross products (p).
  const std::size_t second = q * q + q;
  std::vector<double> spread(total.size() * second, 0.0);
  for (std::size_t g = 0; g < local.size(); ++g) {
    const LocalMoments& m = local[g];
    if (!(m.weight > 0.0)) continue;
    const auto u = static_cast<std::size_t>(ids[g]);
    const Eigen::VectorXd d = m.mean - total[u].mean;
    const double dt = m.target_mean - total[u].target_mean;
    Eigen::Map<Eigen::MatrixXd> gram(spread.data() + u * second, p, p);
    Eigen::Map<Eigen::VectorXd> cross(spread.data() + u * second + q * q, p);
    gram = m.gram + m.weight * d * d.transpose();
    cross = m.cross + m.weight * dt * d;
  }
  shards.sum(spread.data(), spread.size());
  for (std::size_t u = 0; u < total.size(); ++u) {
    if (!(merged.rows[u] > 0.0)) continue;
    total[u].gram = Eigen::Map<const Eigen::MatrixXd>(spread.data() + u * second, p, p);
    total[u].cross = Eigen::Map<const Eigen::VectorXd>(spread.data() + u * second + q * q, p);
  }
  return merged;
}

}  // namespace tessal
