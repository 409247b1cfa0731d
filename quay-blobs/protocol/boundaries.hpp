// Operations on range sets held as their strictly increasing boundaries
// b0 < b1 < ...: the set covers [b0, b1), [b2, b3), ... and, for an odd count,
// [b_last, infinity). No boundaries is the empty set; {0} is everything.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quay_blobs::protocol::boundaries {

// True when the boundaries increase strictly.
bool strictly_increasing(std::span<const std::uint64_t> b);
// True when the set holds `value`.
bool contains(std::span<const std::uint64_t> b, std::uint64_t value);
// True when the set holds every value of [0, end).
bool contains_prefix(std::span<const std::uint64_t> b, std::uint64_t end);
// The set joined with [from, infinity).
std::vector<std::uint64_t> with_open_tail(std::vector<std::uint64_t> b, std::uint64_t from);
// The chunk ranges of a blob of `size` bytes put into canonical form: a set
// holding every chunk becomes {0}; one holding the last chunk gets every chunk
// after it too; the set of a blob of size 0 is kept as it is.
std::vector<std::uint64_t> canonical_chunk_ranges(std::vector<std::uint64_t> b, std::uint64_t size);

// Chunks of 1024 bytes in a blob of `size` bytes.
constexpr std::uint64_t chunk_count(std::uint64_t size) { return (size >> 10) + ((size & 1023) != 0 ? 1 : 0); }

}  // namespace quay_blobs::protocol::boundaries
