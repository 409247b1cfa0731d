// The stored form of a tag's value, as a key-value table of tags keeps it:
// exactly 33 bytes, the hash's 32 bytes first and the format byte last (0 raw,
// 1 hash sequence). The width is fixed, so the value needs no length field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "quay-blobs/protocol/compact.hpp"
#include "quay-blobs/protocol/types.hpp"

namespace quay_blobs::protocol {

inline constexpr std::size_t stored_tag_value_size = 33;

std::array<std::uint8_t, stored_tag_value_size> encode_stored_tag_value(const HashAndFormat& value);

// Refuses (BadValue) a value that is not 33 bytes long or whose format byte is
// neither 0 nor 1; nothing is allocated.
std::expected<HashAndFormat, DecodeFailure> decode_stored_tag_value(std::span<const std::uint8_t> stored);

}  // namespace quay_blobs::protocol
