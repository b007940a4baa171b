// The partition ids of a partitioner's training rows, stored compactly.
//
// A fitted partitioner keeps one id per training row for as long as the model lives (inspection,
// the training ids of a stage and the model file read them), and a boosted model keeps one
// partitioner per round and inner round, so these ids are most of what a fitted model holds.
// Ids are small: a tree has at most a few hundred leaves in practice, and never 2^31. Each vector
// is therefore stored in the narrowest unsigned width that holds its largest id, 8, 16 or 32
// bits, a quarter of the int storage for the usual < 256 leaves; readers get ints back, one by
// one, block by block or as a whole vector.
//
// The type is an immutable value: nothing changes the ids after construction, so copies share
// one buffer (copying a partitioner or a stage copies no ids) and any number of threads may read
// them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <Eigen/Dense>

namespace quarn {

class PartitionIds {
 public:
  /// No ids (size 0, max -1).
  PartitionIds() = default;
  /// The ids of `ids`, every one of them >= 0 (std::invalid_argument otherwise), stored in the
  /// narrowest of 1, 2 or 4 bytes that holds the largest.
  explicit PartitionIds(const Eigen::Ref<const Eigen::VectorXi>& ids);

  /// Copies share the stored ids. There is no move of its own: a move is the same cheap copy, so
  /// a moved-from value still holds its ids.
  PartitionIds(const PartitionIds&) = default;
  /// Shares the ids of `other`.
  PartitionIds& operator=(const PartitionIds&) = default;

  /// Number of ids (training rows).
  Eigen::Index size() const { return size_; }
  /// True when there are no ids.
  bool empty() const { return size_ == 0; }
  /// Largest id, -1 when there are none (so max() + 1 counts the partitions the ids use).
  int max() const { return max_; }
  /// Bytes per stored id: 1, 2 or 4.
  int width_bytes() const { return width_; }
  /// Bytes of the stored ids (size() * width_bytes()).
  std::size_t bytes() const { return static_cast<std::size_t>(size_) * width_; }

  /// Id of row i; i must be in [0, size()) (not checked: the per-row read of hot loops).
  int operator[](Eigen::Index i) const {
    switch (width_) {
      case 1: return static_cast<const std::uint8_t*>(data_)[i];
      case 2: return static_cast<const std::uint16_t*>(data_)[i];
      default: return static_cast<int>(static_cast<const std::uint32_t*>(data_)[i]);
    }
  }
  /// Id of row i; std::out_of_range "partition id index out of range" unless 0 <= i < size().
  int at(Eigen::Index i) const;

  /// Every id widened to int, a new vector of size() entries.
  Eigen::VectorXi to_vector() const;
  /// Ids of rows [begin, begin + out.size()) widened into `out`; std::out_of_range "partition id
  /// block out of range" unless the rows lie within [0, size()).
  void copy_block(Eigen::Index begin, Eigen::Ref<Eigen::VectorXi> out) const;
  /// Ids of rows [begin, begin + rows) as a new int vector (copy_block into a fresh vector).
  Eigen::VectorXi segment(Eigen::Index begin, Eigen::Index rows) const;

  /// True when both hold the same ids in the same order (whatever shares storage with what).
  friend bool operator==(const PartitionIds& a, const PartitionIds& b);
  /// Negation of ==.
  friend bool operator!=(const PartitionIds& a, const PartitionIds& b) { return !(a == b); }

 private:
  std::shared_ptr<const void> storage_;  ///< owns the buffer (a vector of the stored integer type)
  const void* data_ = nullptr;           ///< first stored id, of type uint8_t, uint16_t or uint32_t by width_
  Eigen::Index size_ = 0;                ///< number of ids
  std::int32_t max_ = -1;                ///< largest id, -1 when empty
  std::uint8_t width_ = 1;               ///< bytes per stored id: 1, 2 or 4
};

}  // namespace quarn
