#include "platform/bao/tree.hpp"

#include <bit>

namespace platform::bao {

unsigned node_level(std::uint64_t node) {
  return static_cast<unsigned>(std::countr_one(node));
}

bool node_is_persisted(std::uint64_t node, std::uint64_t size) {
  if (node_level(node) < group_chunks_log2) return false;
  // The right child starts at chunk node + 1; it must hold at least one byte.
  return node + 1 < chunk_count(size);
}

std::uint64_t pre_order_index(std::uint64_t node, std::uint64_t size) {
  // Work in group units: the node over groups has number n = node >> 4, and
  // the tree over B groups is laid out over 2 ceil(B / 2) - 1 in-order slots.
  const std::uint64_t n = node >> group_chunks_log2;
  const std::uint64_t groups = group_count(size);
  const std::uint64_t t = 2 * ((groups + 1) / 2) - 1;
  const std::uint64_t s = (n + 1) & ~n;  // 2^(trailing ones of n)
  const std::uint64_t left = n + 1 - s;
  std::uint64_t o = n;
  std::uint64_t span = s;
  std::uint64_t count = 0;
  while (true) {
    const std::uint64_t p = 2 * span;
    o = (o & p) != 0 ? o - span : o + span;
    if (o < t) ++count;
    if (p >= t) break;
    span = p;
  }
  return left - static_cast<std::uint64_t>(std::popcount(left)) + count;
}

ChunkRanges truncate_ranges(const ChunkRanges& ranges, std::uint64_t size) {
  const std::uint64_t last = last_chunk(size);
  ChunkRanges out = ranges & ChunkRanges::range(0, last);
  // Anything asked for at or past the last chunk stands for the last chunk;
  // the result is then open from it.
  if (ranges.intersects(last, ~std::uint64_t{0}) || ranges.contains(~std::uint64_t{0}))
    out |= ChunkRanges::from(last);
  return out;
}

}  // namespace platform::bao
