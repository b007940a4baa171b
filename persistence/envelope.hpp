// The model format's envelope and byte codec: how a model's bytes are framed (signature, format
// version, kind, payload length, CRC-32 trailer) and how fixed-width fields are written and read
// (little-endian whatever the host, every read bounds-checked). The envelope is frozen across
// format versions; what the payload holds is the schema's (model_schema.hpp, legacy_reader.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessal::format {

/// Newest version this build writes and reads; readers accept 1 .. kFormatVersion.
inline constexpr std::uint32_t kFormatVersion = 5;
/// The first version: one score track, every partitioner with its whitener and training ids.
inline constexpr std::uint32_t kVersionWithoutMissing = 1;
/// Version 1 with the side a missing value takes at every split and the fills of the local models.
inline constexpr std::uint32_t kVersionWithMissing = 2;
/// Version 3: K score tracks, one whitener and design per model, the fit settings, training ids
/// only when the model keeps them.
inline constexpr std::uint32_t kVersionTracks = 3;
/// Version 4: version 3 with the local feature settings and the design columns each local model
/// reads (a model of every column lists none).
inline constexpr std::uint32_t kVersionFeatures = 4;
/// Version 5: version 4 with the categorical columns, their levels' labels and the level sets of
/// every categorical split. Written only for a model with categorical columns; a numeric model
/// is written as version 4, byte for byte as before.
inline constexpr std::uint32_t kVersionCategorical = 5;
/// Longest text (configuration strings, metadata keys and values) the codec writes or reads.
inline constexpr std::uint32_t kMaxTextBytes = 1u << 24;
/// Bytes of the head: signature, format version u32, kind u32, payload length u64.
inline constexpr std::size_t kHeadBytes = 24;
/// Bytes of the trailer: the CRC-32 of head and payload.
inline constexpr std::size_t kTrailerBytes = 4;

/// Throws std::invalid_argument "invalid tessal model: " + what.
[[noreturn]] void fail(const std::string& what);

/// Appends little-endian fixed-width fields whatever the host byte order.
class ByteWriter {
 public:
  /// One byte.
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  /// A boolean as the byte 0 or 1.
  void boolean(bool v) { u8(v ? 1 : 0); }
  /// Four bytes, least significant first.
  void u32(std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) u8(static_cast<std::uint8_t>((v >> s) & 0xFFu));
  }
  /// Eight bytes, least significant first.
  void u64(std::uint64_t v) {
    for (int s = 0; s < 64; s += 8) u8(static_cast<std::uint8_t>((v >> s) & 0xFFu));
  }
  /// A signed 32-bit value in two's complement.
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  /// A double as its binary64 bit pattern.
  void f64(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);  // IEEE 754 binary64 bit pattern, NaN payloads kept
    u64(bits);
  }
  /// A float as its binary32 bit pattern.
  void f32(float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    u32(bits);
  }
  /// An element count (u32); longer arrays cannot be stored.
  void count(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("model array too long to store");
    u32(static_cast<std::uint32_t>(n));
  }
  /// A length-prefixed byte string of at most kMaxTextBytes.
  void text(const std::string& s) {
    if (s.size() > kMaxTextBytes) throw std::length_error("model text field too long to store");
    count(s.size());
    out_.append(s);
  }
  /// Overwrites the 8 bytes at `at`, written earlier as a placeholder, with v.
  void patch_u64(std::size_t at, std::uint64_t v) {
    for (int s = 0; s < 64; s += 8) out_[at + static_cast<std::size_t>(s / 8)] = static_cast<char>((v >> s) & 0xFFu);
  }
  /// Everything written so far.
  std::string& bytes() { return out_; }

 private:
  std::string out_;  ///< the bytes written
};

/// Bounds-checked cursor over a byte range (the payload, or the header and trailer fields): every
/// read first checks the bytes that remain. `what` names the field in the error.
class ByteReader {
 public:
  /// A cursor at the start of `data`, which must outlive it.
  explicit ByteReader(std::string_view data) : data_(data) {}

  /// Bytes not yet read.
  std::size_t remaining() const { return data_.size() - pos_; }

  /// One byte.
  std::uint8_t u8(const char* what) {
    need(1, what);
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  /// A boolean byte; any value but 0 and 1 is refused.
  bool boolean(const char* what) {
    const std::uint8_t v = u8(what);
    if (v > 1) fail(std::string("boolean byte ") + std::to_string(v) + " in " + what);
    return v == 1;
  }
  /// Four bytes, least significant first.
  std::uint32_t u32(const char* what) {
    need(4, what);
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data_[pos_++])) << (8 * k);
    return v;
  }
  /// Eight bytes, least significant first.
  std::uint64_t u64(const char* what) {
    need(8, what);
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[pos_++])) << (8 * k);
    return v;
  }
  /// A signed 32-bit value in two's complement.
  std::int32_t i32(const char* what) { return static_cast<std::int32_t>(u32(what)); }
  /// A double from its binary64 bit pattern.
  double f64(const char* what) {
    const std::uint64_t bits = u64(what);
    double v = 0.0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  /// A float from its binary32 bit pattern.
  float f32(const char* what) {
    const std::uint32_t bits = u32(what);
    float v = 0.0f;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  /// An element count, rejected unless n elements of at least `min_elem_bytes` each still fit.
  std::size_t count(const char* what, std::size_t min_elem_bytes) {
    const std::uint32_t n = u32(what);
    if (min_elem_bytes > 0 && n > remaining() / min_elem_bytes) {
      fail("truncated payload: " + std::string(what) + " count " + std::to_string(n) + " exceeds the " +
           std::to_string(remaining()) + " bytes that remain");
    }
    return n;
  }
  /// A length-prefixed byte string of at most kMaxTextBytes.
  std::string text(const char* what) {
    const std::size_t n = count(what, 1);
    if (n > kMaxTextBytes) fail(std::string(what) + " longer than the text limit");
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  /// A counted array of doubles.
  std::vector<double> f64_array(const char* what) {
    const std::size_t n = count(what, 8);
    std::vector<double> v(n);
    for (auto& x : v) x = f64(what);
    return v;
  }

 private:
  /// Refuses a read of n bytes past the end.
  void need(std::size_t n, const char* what) const {
    if (n > remaining()) fail(std::string("truncated payload while reading ") + what);
  }
  std::string_view data_;  ///< the bytes read
  std::size_t pos_ = 0;    ///< offset of the next read
};

/// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320, init and final xor 0xFFFFFFFF).
std::uint32_t crc32(std::string_view bytes);

/// The validated envelope: version, kind and a view of the payload.
struct Envelope {
  std::uint32_t version = 0;  ///< format version of the blob, 1 .. kFormatVersion
  std::uint32_t kind = 0;     ///< raw ModelKind value, one the version knows
  std::string_view payload;   ///< bytes between head and trailer
};

/// Checks the signature, the declared length against the bytes present, the checksum, then the
/// version and the kind; returns the payload's view. Throws std::invalid_argument on any defect.
Envelope open_envelope(std::string_view bytes);

/// What a file's head says of the file, read before the rest of it is.
struct FileHead {
  std::uint32_t version = 0;        ///< format version as stored, not yet checked against this build's
  std::uint32_t kind = 0;           ///< raw estimator kind as stored, not yet checked
  std::uint64_t declared_size = 0;  ///< bytes of the whole file as declared: head, payload, trailer (saturated at 2^64 - 1)
};

/// The head of a file from its first kHeadBytes bytes (more are ignored); only the signature is
/// checked. Throws std::invalid_argument, with open_envelope's texts, for a bad signature or a short head.
FileHead read_head(std::string_view bytes);

/// Starts a blob of format `version` holding `kind`: the head, with the payload length left to seal.
ByteWriter begin_blob(std::uint32_t kind, std::uint32_t version);

/// The blob `w` holds once its head declares the payload written after it and the checksum trails it.
std::string seal_blob(ByteWriter& w);

}  // namespace tessal::format
