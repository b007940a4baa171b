// PartitionIds: choosing the width, narrowing once, widening on every read.
#include "partitioner/partition_ids.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace quarn {

namespace {

/// The ids narrowed to T (every one fits: T was chosen from their largest), in a buffer owned by
/// the returned pointer; `data` is set to its first element.
template <class T>
std::shared_ptr<const void> narrow(const Eigen::Ref<const Eigen::VectorXi>& ids, const void*& data) {
  auto buffer = std::make_shared<std::vector<T>>(static_cast<std::size_t>(ids.size()));
  // Through plain pointers, a loop the compiler vectorises (a fit narrows a vector per round).
  T* out = buffer->data();
  const int* in = ids.data();
  const auto n = static_cast<std::size_t>(ids.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<T>(in[i]);
  data = out;
  return buffer;
}

/// Widens `rows` ids of type T starting at `from` into `out`.
template <class T>
void widen(const void* data, Eigen::Index from, Eigen::Index rows, int* out) {
  const T* in = static_cast<const T*>(data) + from;
  for (Eigen::Index i = 0; i < rows; ++i) out[i] = static_cast<int>(in[i]);
}

}  // namespace

PartitionIds::PartitionIds(const Eigen::Ref<const Eigen::VectorXi>& ids) {
  if (ids.size() == 0) return;
  if (ids.minCoeff() < 0) throw std::invalid_argument("partition ids must be non-negative");
  const int max_id = ids.maxCoeff();
  if (max_id <= std::numeric_limits<std::uint8_t>::max()) {
    storage_ = narrow<std::uint8_t>(ids, data_);
    width_ = 1;
  } else if (max_id <= std::numeric_limits<std::uint16_t>::max()) {
    storage_ = narrow<std::uint16_t>(ids, data_);
    width_ = 2;
  } else {
    storage_ = narrow<std::uint32_t>(ids, data_);
    width_ = 4;
  }
  size_ = ids.size();
  max_ = max_id;
}

int PartitionIds::at(Eigen::Index i) const {
  if (i < 0 || i >= size_) throw std::out_of_range("partition id index out of range");
  return (*this)[i];
}

Eigen::VectorXi PartitionIds::to_vector() const { return segment(0, size_); }

void PartitionIds::copy_block(Eigen::Index begin, Eigen::Ref<Eigen::VectorXi> out) const {
  const Eigen::Index rows = out.size();
  if (begin < 0 || rows > size_ - begin) throw std::out_of_range("partition id block out of range");
  if (rows == 0) return;
  // Eigen::Ref<VectorXi> has unit inner stride, so the block is written through a plain pointer.
  switch (width_) {
    case 1: widen<std::uint8_t>(data_, begin, rows, out.data()); break;
    case 2: widen<std::uint16_t>(data_, begin, rows, out.data()); break;
    default: widen<std::uint32_t>(data_, begin, rows, out.data()); break;
  }
}

Eigen::VectorXi PartitionIds::segment(Eigen::Index begin, Eigen::Index rows) const {
  if (rows < 0) throw std::out_of_range("partition id block out of range");
  Eigen::VectorXi out(rows);
  copy_block(begin, out);
  return out;
}

bool operator==(const PartitionIds& a, const PartitionIds& b) {
  // The width follows from the largest id, so equal ids are stored in equal bytes.
  if (a.size_ != b.size_ || a.max_ != b.max_) return false;
  return a.data_ == b.data_ || a.size_ == 0 || std::memcmp(a.data_, b.data_, a.bytes()) == 0;
}

}  // namespace quarn
