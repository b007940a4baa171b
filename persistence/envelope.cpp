// The envelope's reader and writer and the CRC-32. The checksum is verified before the version is
// interpreted, so a corrupted version field reports corruption rather than an imaginary future
// version.
#include "persistence/envelope.hpp"

#include <array>

namespace tessal::format {
namespace {

// PNG-style signature: the high first byte catches 7-bit transports, CR LF catches line-ending
// translation, 0x1A stops a DOS `type`, the final LF catches LF -> CR LF conversion.
constexpr std::array<unsigned char, 8> kSignature = {0x89, 'T', 'S', 'L', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kPayloadLengthAt = 16;  // offset of the payload length in the head

/// CRC-32 remainders of every byte value under the reflected polynomial, for a byte per step.
std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    table[i] = c;
  }
  return table;
}

/// The head's fields after the signature.
struct HeadFields {
  std::uint32_t version = 0;      ///< format version as stored
  std::uint32_t kind = 0;         ///< raw ModelKind value as stored
  std::uint64_t payload_len = 0;  ///< declared payload length
};

/// Refuses bytes that do not start with the signature or hold fewer than `at_least` (>= kHeadBytes)
/// bytes, then reads the head's fields with the payload's reader.
HeadFields read_head_fields(std::string_view bytes, std::size_t at_least) {
  if (bytes.size() < kSignature.size() ||
      std::memcmp(bytes.data(), kSignature.data(), kSignature.size()) != 0) {
    fail("not a tessal model (bad signature)");
  }
  if (bytes.size() < at_least) fail("truncated header");
  ByteReader head(bytes.substr(kSignature.size(), kHeadBytes - kSignature.size()));
  HeadFields h;
  h.version = head.u32("format version");
  h.kind = head.u32("estimator kind");
  h.payload_len = head.u64("payload length");
  return h;
}

}  // namespace

void fail(const std::string& what) { throw std::invalid_argument("invalid tessal model: " + what); }

std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = make_crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Envelope open_envelope(std::string_view bytes) {
  // The trailing checksum is read with the payload's reader too; the size check guarantees its bytes.
  const auto [version, kind, payload_len] = read_head_fields(bytes, kHeadBytes + kTrailerBytes);
  const std::uint64_t available = bytes.size() - kHeadBytes - kTrailerBytes;
  if (payload_len > available) {
    fail("truncated: header declares " + std::to_string(payload_len) + " payload bytes but only " +
         std::to_string(available) + " are present");
  }
  if (payload_len < available) fail("unexpected trailing bytes after the model");
  const std::size_t body = kHeadBytes + static_cast<std::size_t>(payload_len);
  const std::uint32_t stored_crc = ByteReader(bytes.substr(body, kTrailerBytes)).u32("checksum");
  if (crc32(bytes.substr(0, body)) != stored_crc) fail("checksum mismatch (corrupted data)");
  Envelope env;
  env.version = version;
  env.kind = kind;
  if (env.version == 0) fail("format version 0");
  if (env.version > kFormatVersion) {
    throw std::invalid_argument("tessal model format version " + std::to_string(env.version) +
                                " is newer than this reader supports (up to " + std::to_string(kFormatVersion) +
                                "); upgrade tessal to load it");
  }
  // Versions before 3 hold one score track: a regressor or a binary classifier.
  const std::uint32_t last_kind = env.version >= kVersionTracks ? 3u : 2u;
  if (env.kind < 1 || env.kind > last_kind) fail("unknown estimator kind " + std::to_string(env.kind));
  env.payload = bytes.substr(kHeadBytes, static_cast<std::size_t>(payload_len));
  return env;
}

FileHead read_head(std::string_view bytes) {
  const HeadFields fields = read_head_fields(bytes, kHeadBytes);
  constexpr std::uint64_t kFrame = kHeadBytes + kTrailerBytes;
  FileHead head;
  head.version = fields.version;
  head.kind = fields.kind;
  head.declared_size = fields.payload_len > std::numeric_limits<std::uint64_t>::max() - kFrame
                           ? std::numeric_limits<std::uint64_t>::max()
                           : fields.payload_len + kFrame;
  return head;
}

ByteWriter begin_blob(std::uint32_t kind, std::uint32_t version) {
  ByteWriter w;
  for (const unsigned char b : kSignature) w.u8(b);
  w.u32(version);
  w.u32(kind);
  w.u64(0);  // payload length, patched by seal_blob
  return w;
}

std::string seal_blob(ByteWriter& w) {
  w.patch_u64(kPayloadLengthAt, w.bytes().size() - kHeadBytes);
  const std::uint32_t crc = crc32(w.bytes());
  w.u32(crc);
  return std::move(w.bytes());
}

}  // namespace tessal::format
