/*
 * Converts a hash and format to and from a fixed array of bytes, with both decoding checks made
 * before a value is built.
 */
#include "quay-blobs/protocol/stored_tag.hpp"

#include <algorithm>

namespace quay_blobs::protocol {

std::array<std::uint8_t, stored_tag_value_size> encode_stored_tag_value(const HashAndFormat& value) {
  std::array<std::uint8_t, stored_tag_value_size> out{};
  std::ranges::copy(value.hash.as_bytes(), out.begin());
  out[32] = static_cast<std::uint8_t>(value.format);
  return out;
}

std::expected<HashAndFormat, DecodeFailure> decode_stored_tag_value(std::span<const std::uint8_t> stored) {
  // Checked first, because stored[32] and first(32) need that length.
  if (stored.size() != stored_tag_value_size) return std::unexpected(DecodeFailure::BadValue);
  const std::uint8_t format = stored[32];
  // Rejected before the cast, so no BlobFormat outside 0 and 1 is produced.
  if (format > 1) return std::unexpected(DecodeFailure::BadValue);
  return HashAndFormat{Hash::from_bytes(stored.first(32)), static_cast<BlobFormat>(format)};
}

}  // namespace quay_blobs::protocol
