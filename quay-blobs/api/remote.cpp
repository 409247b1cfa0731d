/*
 * Judges a LocalInfo from its own data, with no call to the store: whether the request is fully
 * held, and how many of its bytes are. Entry 0 of the request's range sequence stands for the root
 * and entry i for child i - 1. Both judgements settle the root first, then walk the entries
 * against the children known by index.
 */
#include "quay-blobs/api/remote.hpp"

#include <stdexcept>

namespace quay_blobs::api {

using protocol::ChunkRanges;
using protocol::ChunkRangesSeqIter;

namespace {

const Bitfield& child_bitfield(const LocalChildren& children, const protocol::Hash& hash) {
  auto it = children.bitfields.find(hash);
  if (it == children.bitfields.end()) throw std::logic_error("a local child has no bitfield");
  return it->second;
}

}  // namespace

bool bitfield_size_validated(const Bitfield& b) {
  // Taken apart because size - 1 would wrap around for 0.
  if (b.size == 0) return b.ranges.is_all();
  const std::uint64_t last_chunk = (b.size - 1) / platform::bao::chunk_size;
  return b.ranges.contains(last_chunk);
}

bool local_info_is_complete(const LocalInfo& info) {
  const auto& seq = info.request->ranges;
  if (seq.is_empty()) return true;
  if (!seq.root_ranges().is_subset_of(info.bitfield.ranges)) return false;
  if (!info.children) return true;
  const LocalChildren& children = *info.children;
  const bool validated = bitfield_size_validated(info.bitfield);
  // One 32-byte hash per child: a 96-byte root has 3, so child 3 is past the end.
  const std::uint64_t child_count = info.bitfield.size / 32;
  ChunkRangesSeqIter walk(seq);
  // An open-ended request does not end this walk; the first index absent from hash_seq does.
  while (auto step = walk.next()) {
    const auto& [index, ranges] = *step;
    if (index == 0) continue;
    const std::uint64_t c = index - 1;
    auto it = children.hash_seq.find(c);
    if (it == children.hash_seq.end()) {
      // Past the sequence's known end nothing more is wanted; otherwise the
      // child is missing, or the length is not known yet.
      return validated && c >= child_count;
    }
    if (!ranges.is_subset_of(child_bitfield(children, it->second).ranges)) return false;
  }
  return true;
}

std::uint64_t local_info_local_bytes(const LocalInfo& info) {
  const auto& seq = info.request->ranges;
  if (seq.is_empty()) return 0;
  std::uint64_t total =
      platform::bao::byte_count_within(info.bitfield.ranges & seq.root_ranges(), info.bitfield.size);
  if (!info.children || info.children->hash_seq.empty()) return total;
  const LocalChildren& children = *info.children;
  const std::uint64_t last_known = children.hash_seq.rbegin()->first;
  ChunkRangesSeqIter walk(seq);
  while (auto step = walk.next()) {
    const auto& [index, ranges] = *step;
    if (index == 0) continue;
    const std::uint64_t c = index - 1;
    // Later children are unknown and add nothing, and stopping here also ends the walk of an
    // open-ended request.
    if (c > last_known) break;
    auto it = children.hash_seq.find(c);
    if (it == children.hash_seq.end()) continue;
    const Bitfield& b = child_bitfield(children, it->second);
    total += platform::bao::byte_count_within(b.ranges & ranges, b.size);
  }
  return total;
}

}  // namespace quay_blobs::api
