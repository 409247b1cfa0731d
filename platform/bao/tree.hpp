// The geometry of a blob's verification tree over 16 KiB chunk groups.
//
// A chunk is 1,024 bytes; a chunk group is 16 chunks. The tree is BLAKE3's
// own (a span of n > 1 units splits into a left part of the largest power of
// two below n and the rest), cut off below the chunk groups for what is
// stored: its parent nodes above group level are the outboard's records.
//
// Nodes are numbered in chunk units, in order: a node's number is the first
// chunk of its span plus the chunks of its left child, minus one. The number
// of trailing one bits is the node's level (its left child spans 2^level
// chunks); the parent of groups 0 and 1 is node 15.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>

#include "platform/bao/range_set.hpp"

namespace platform::bao {

inline constexpr std::uint64_t group_chunks = 16;
inline constexpr unsigned group_chunks_log2 = 4;
inline constexpr std::uint64_t group_size = chunk_size * group_chunks;  // 16,384
inline constexpr std::uint64_t pair_size = 64;

// Chunks of a blob of `size` bytes; the empty blob has one empty chunk.
constexpr std::uint64_t chunk_count(std::uint64_t size) {
  return size == 0 ? 1 : (size - 1) / chunk_size + 1;
}
// Chunk groups of a blob; the empty blob counts as one empty group.
constexpr std::uint64_t group_count(std::uint64_t size) {
  return size == 0 ? 1 : (size - 1) / group_size + 1;
}
// The blob's last chunk.
constexpr std::uint64_t last_chunk(std::uint64_t size) { return chunk_count(size) - 1; }
// Bytes of the pre-order outboard: 64 per parent node above group level.
constexpr std::uint64_t outboard_size(std::uint64_t size) {
  return (group_count(size) - 1) * pair_size;
}
// The byte where chunk `end_chunk` begins, cut at the blob's size (without
// overflowing for sizes near 2^64).
constexpr std::uint64_t chunk_end_byte(std::uint64_t end_chunk, std::uint64_t size) {
  return end_chunk > size / chunk_size ? size : end_chunk * chunk_size;
}
// The largest power of two strictly below n (n >= 2).
constexpr std::uint64_t pow2_below(std::uint64_t n) {
  std::uint64_t p = 1;
  while (2 * p < n) p *= 2;
  return p;
}

// The level of a node: its number's trailing one bits.
unsigned node_level(std::uint64_t node);
// Whether a node of a blob of `size` bytes has a record in the outboard:
// level 4 or more, and its right child starts inside the blob.
bool node_is_persisted(std::uint64_t node, std::uint64_t size);
// The record index of a persisted node in the pre-order outboard of a blob
// of `size` bytes (the record lies at 64 × index).
std::uint64_t pre_order_index(std::uint64_t node, std::uint64_t size);

// The selection cut to a blob of `size` bytes: chunks beyond the last are
// dropped, and the last chunk is selected when any chunk at or beyond it was
// (so that a request past the end still proves the size). Within the blob
// the selection is otherwise unchanged. When the last chunk is selected the
// result is open from it.
ChunkRanges truncate_ranges(const ChunkRanges& ranges, std::uint64_t size);

}  // namespace platform::bao
