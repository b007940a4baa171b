// The weighted moments of one partition's rows: everything its local linear model is solved from.
//
// A partition's ridge or lasso model depends on its rows only through the weight sum, the weighted
// means of the design columns and of the target, the centred weighted Gram matrix and the centred
// cross products with the target. They are summed here in one pass over the partition's rows, read
// in place from a design whose rows are contiguous (no gathered copy of the partition):
//
// - Each row is shifted by a reference point K inside the partition (the mean of its first 64
//   rows) and scaled by sqrt(w), and the augmented row sqrt(w) [1, x - K, t - K_t] is copied, a
//   block of rows at a time, into a small buffer whose Gram matrix, summed by a register-tiled
//   kernel, holds the weight sum, the shifted first moments and the shifted second moments at once.
// - The centred moments follow as G = S - W d d^T with d = m - K the offset of the weighted mean
//   from the reference. Relative to G this loses about (1 + d_j^2 / var_j) times the rounding of a
//   centred sum in column j: with K the mean of the partition's own first rows, d_j is a small
//   fraction of the column's spread within the partition (about sigma / 8 for rows in no
//   particular order, at most its range when the first rows sit at one end), so the Gram keeps the
//   accuracy of the two-pass sums of squared deviations. (A shift by the column means of the whole
//   training design would not: in a leaf far out in a column's tail, d_j^2 / var_j reaches 10^4
//   and more, and every digit of it is lost from G.)
//
// A partition is cut into chunks of a fixed number of rows, summed by separate tasks and added in
// chunk order, so every thread count gives the same bits.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "partitioner/checks.hpp"

namespace quarn {
class ThreadPool;
}

namespace tessal {

/// The weighted moments of a partition's rows.
struct LocalMoments {
  std::int64_t n_rows = 0;    ///< rows read (rows of positive sample weight)
  double weight = 0.0;        ///< sum of their fit weights w
  Eigen::VectorXd mean;       ///< per design column, the w-weighted mean
  double target_mean = 0.0;   ///< the w-weighted mean of the target
  Eigen::MatrixXd gram;       ///< sum of w (x - mean)(x - mean)^T, both triangles filled
  Eigen::VectorXd cross;      ///< sum of w (x - mean)(t - target_mean)
  Eigen::VectorXd fill;       ///< with missing values: per feature column the value a missing entry reads as
};

/// The weighted moments of each design column alone and with the target: what a partition's
/// columns are ranked by before its local model reads only some of them (one pass over the rows,
/// O(p) a row instead of the Gram's O(p^2)).
struct ColumnMoments {
  std::int64_t n_rows = 0;   ///< rows read (rows of positive sample weight)
  double weight = 0.0;       ///< sum of their fit weights w
  Eigen::VectorXd mean;      ///< per design column, the w-weighted mean
  Eigen::VectorXd ss;        ///< per design column, sum of w (x - mean)^2 (the Gram's diagonal)
  Eigen::VectorXd cross;     ///< per design column, sum of w (x - mean)(t - target_mean)
  double target_ss = 0.0;    ///< sum of w (t - target_mean)^2
};

/// Per partition, the design columns whose moments are summed, ascending; an empty list: every column.
using ColumnLists = std::vector<std::vector<std::int32_t>>;

/// A matrix stored row by row.
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// A design matrix read by rows, each row's values contiguous: row i holds n_cols values from
/// data + i * row_stride.
struct DesignRows {
  const double* data = nullptr;  ///< the first value of row 0
  Eigen::Index n_rows = 0;       ///< rows
  Eigen::Index n_cols = 0;       ///< columns p
  Eigen::Index row_stride = 0;   ///< distance from one row to the next, in values (at least n_cols)

  /// The values of row i.
  const double* row(Eigen::Index i) const { return data + i * row_stride; }
  /// X read in place when its rows are contiguous (a C-ordered array, a row-major matrix), else nothing.
  static std::optional<DesignRows> of(const quarn::MatrixView& X);
  /// The view of a row-major matrix.
  static DesignRows of(const RowMajorMatrix& X);
};

/// What the moments of a stage's partitions are summed from. The vectors hold one entry per design row.
struct MomentInputs {
  DesignRows design;                               ///< the local models' design
  const Eigen::VectorXd* target = nullptr;         ///< t, the local models' target
  const Eigen::VectorXd* weight = nullptr;         ///< fit weights w; null: every weight is 1
  const Eigen::VectorXd* sample_weight = nullptr;  ///< rows whose sample weight is 0 are not read; null: all are
  /// With missing values (NaN) in the design: per feature column (the first centre_fill->size()
  /// columns) the value a missing entry takes where a partition observed none; null: no entry is missing.
  const Eigen::VectorXd* centre_fill = nullptr;
  /// With centre_fill: per group of the row list, the values its missing entries read as, decided
  /// elsewhere (a fit over row shards: from every shard's rows of the partition); null: each
  /// group's own observed means.
  const std::vector<Eigen::VectorXd>* group_fills = nullptr;
};

/// The rows of partition `group` at positions [begin, end) of a grouped row list: a unit of work.
struct RowChunk {
  std::size_t group = 0;  ///< the partition
  Eigen::Index begin = 0; ///< first position in the row list
  Eigen::Index end = 0;   ///< one past the last
};

/// The partitions of a grouped row list (partition g at positions [offsets[g], offsets[g + 1]))
/// cut into chunks of at most `chunk_rows` rows, partition by partition and in row order: the same
/// cut for every thread count.
std::vector<RowChunk> chunk_groups(const std::vector<Eigen::Index>& offsets, Eigen::Index chunk_rows);

/// The rows a stage's chunks hold at most: 4096, or more for large data sets so that there are
/// about 64 chunks beside one per partition (a chunk's partial sums take p^2 values).
Eigen::Index moment_chunk_rows(Eigen::Index n_rows);

/// The moments of the partition of the rows `rows[0 .. n)`, as stage_moments sums them (bit for
/// bit) on the calling thread. A row whose sample weight is 0 is not read. With centre_fill, a
/// missing entry reads as the unweighted mean of its column's observed entries among the rows
/// read, or as centre_fill where none is observed, as the gathered local fits read it.
LocalMoments partition_moments(const MomentInputs& in, const Eigen::Index* rows, Eigen::Index n);

/// The moments of every partition of a grouped row list (partition g: rows[offsets[g] ..
/// offsets[g + 1])), each cut into chunks of moment_chunk_rows(n) rows read (n the rows of
/// positive sample weight) and summed on `pool` (null: the calling thread); the chunks' sums are
/// added in chunk order, so the result does not depend on the thread count. Rows of sample weight
/// 0 change no bit of it. With `columns` (one list per partition), partition g's moments are
/// those of the design columns (*columns)[g] alone, in that order (its mean, Gram and cross
/// products have one entry per listed column, its fills one per listed feature column), at a
/// cost of rows q^2 for q listed columns; an empty list means every column.
std::vector<LocalMoments> stage_moments(const MomentInputs& in, const std::vector<Eigen::Index>& rows,
                                        const std::vector<Eigen::Index>& offsets, quarn::ThreadPool* pool,
                                        const ColumnLists* columns = nullptr);

/// The moments of each design column alone (ColumnMoments) of every partition of a grouped row
/// list, read as stage_moments reads the rows (fills, rows of sample weight 0 left out, the shift
/// by a reference point inside the partition) and summed by chunks in a fixed order: the same bits
/// for every thread count.
std::vector<ColumnMoments> stage_column_moments(const MomentInputs& in, const std::vector<Eigen::Index>& rows,
                                                const std::vector<Eigen::Index>& offsets, quarn::ThreadPool* pool);

}  // namespace tessal

namespace quarn {
class ShardSums;
}

namespace tessal {

/// The values a partition's missing entries read as over row shards: per partition id in
/// [0, n_ids), the mean of each feature column's observed entries over every shard's rows of it
/// read (the column centre in->centre_fill where none is observed). One exchange of the sums and
/// counts; every shard gets the same fills. Partition g of the grouped row list has id ids[g].
std::vector<Eigen::VectorXd> shard_partition_fills(const MomentInputs& in, const std::vector<Eigen::Index>& rows,
                                                   const std::vector<Eigen::Index>& offsets,
                                                   const std::vector<int>& ids, int n_ids, quarn::ShardSums& shards);

/// The fills of the listed design columns (ascending) out of `fill`, one per feature column: one
/// per listed feature column, in list order; empty when `fill` is.
Eigen::VectorXd listed_fill(const Eigen::VectorXd& fill, const std::vector<std::int32_t>& columns);

/// A stage's moments merged over row shards, per partition id.
struct ShardMoments {
  std::vector<LocalMoments> moments;  ///< per id, the moments of every shard's rows of it
  std::vector<double> rows;           ///< per id, every shard's rows of it (0: the partition holds none)
};

/// The moments of every shard's rows of each partition, from this shard's moments `local` of its
/// groups (group g: id ids[g], sizes[g] rows), with the fills `fills` (per id; empty without
/// missing values). Shard s holds weight W_s, weighted means m_s (design) and t_s (target),
/// centred Gram G_s and cross products c_s of its rows of the partition. With W = sum W_s,
/// m = sum W_s m_s / W and t = sum W_s t_s / W, the centred sums of all its rows are
///   G = sum_s (G_s + W_s (m_s - m)(m_s - m)^T),  c = sum_s (c_s + W_s (m_s - m)(t_s - t)),
/// the parallel-axis form (Chan, Golub and LeVeque's pairwise update, summed over shards): each
/// shard's part stays centred on means close to its own, so no digits are lost to an uncentred
/// sum. Two exchanges: the weights and first moments, then the shifted second moments.
ShardMoments merge_shard_moments(const std::vector<LocalMoments>& local, const std::vector<int>& ids,
                                 const std::vector<Eigen::Index>& sizes, int n_ids, Eigen::Index p,
                                 const std::vector<Eigen::VectorXd>& fills, quarn::ShardSums& shards);

}  // namespace tessal
