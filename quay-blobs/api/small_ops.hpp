// Small helpers of the store interface that the stores and the debug forms use.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/error/io_error.hpp"

namespace quay_blobs::api {

// Three emoji picked by the BLAKE3 digest of `bytes` (9 to 12 bytes of UTF-8):
// tells in-memory buffers apart in a log without printing their contents.
std::string path_emoji_fingerprint(std::span<const std::uint8_t> bytes);

// The blob size a partial blob's sizes file records last: the little-endian
// u64 of the last whole 8-byte slot (0 for a file under 8 bytes). `fd` is an
// open, readable file; it is read with positioned reads only.
std::expected<std::uint64_t, platform::error::IoError> file_read_exact_at(int fd);

}  // namespace quay_blobs::api
