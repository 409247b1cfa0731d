/*
 * Decides from a size and a set of chunk ranges whether an entry is complete or its size
 * validated, and merges updates into it. A merge unites the ranges, picks one of the two sizes,
 * and compares the state before and after to grade the change. The batch writer completes an entry
 * or updates its record by that grade.
 */
#include "quay-blobs/store/fs/bao_file/bitfield.hpp"

#include "platform/bao/range_set.hpp"
#include "platform/bao/tree.hpp"

namespace quay_blobs::store::fs::bao_file {

namespace {
const ChunkRanges& to_bao(const ChunkRanges& r) { return r; }
ChunkRanges from_bao(ChunkRanges r) { return r; }
// One boundary at 0 means open-ended from chunk 0.
bool is_all(const ChunkRanges& r) { return r.boundaries().size() == 1 && r.boundaries()[0] == 0; }
}  // namespace

ChunkRanges ranges_union(const ChunkRanges& a, const ChunkRanges& b) { return from_bao(to_bao(a) | to_bao(b)); }
bool ranges_contain(const ChunkRanges& r, std::uint64_t chunk) { return to_bao(r).contains(chunk); }

bool bitfield_is_complete(const Bitfield& b) {
  // An empty blob has no last chunk to look for, so only the full range counts. A fresh bitfield
  // of size 0 with no ranges is thus neither complete nor validated.
  if (b.size == 0) return is_all(b.ranges);
  return to_bao(b.ranges).contains_range(0, platform::bao::chunk_count(b.size));
}

bool bitfield_is_validated(const Bitfield& b) {
  if (b.size == 0) return is_all(b.ranges);
  return to_bao(b.ranges).contains(platform::bao::last_chunk(b.size));
}

BitfieldState bitfield_state_of(const Bitfield& b) {
  return BitfieldState{bitfield_is_complete(b),
                       bitfield_is_validated(b) ? std::optional<std::uint64_t>(b.size) : std::nullopt};
}

const BitfieldState& bitfield_update_new_state(const BitfieldUpdateResult& r) {
  if (const auto* n = std::get_if<update_result::NoOp>(&r)) return n->state;
  if (const auto* m = std::get_if<update_result::MinorChange>(&r)) return m->state;
  return std::get<update_result::MajorChange>(r).new_state;
}

Bitfield range_set_combine(const Bitfield& a, const Bitfield& b) {
  const auto ab = a.ranges.boundaries();
  const auto bb = b.ranges.boundaries();
  // An odd number of boundaries means the last range never closes.
  const bool a_open = ab.size() % 2 == 1;
  const bool b_open = bb.size() % 2 == 1;
  std::uint64_t size;
  if (!a_open && !b_open) {
    const std::uint64_t a_end = ab.empty() ? 0 : ab.back();
    const std::uint64_t b_end = bb.empty() ? 0 : bb.back();
    size = a_end > b_end ? a.size : b_end > a_end ? b.size : std::max(a.size, b.size);
  } else if (a_open != b_open) {
    // An open end stands for a held last chunk, so that size wins even when smaller: {4} at 5000
    // with {0, 2} at 9000 gives 5000.
    size = a_open ? a.size : b.size;
  } else {
    size = std::max(a.size, b.size);
  }
  return bitfield_from_ranges(ranges_union(a.ranges, b.ranges), size);
}

BitfieldUpdateResult bitfield_state(Bitfield& bitfield, const Bitfield& update) {
  const BitfieldState old_state = bitfield_state_of(bitfield);
  Bitfield next = range_set_combine(bitfield, update);
  // Compares size as well as ranges, so a new size alone is still a change.
  if (next == bitfield) return update_result::NoOp{old_state};
  bitfield = std::move(next);
  const BitfieldState new_state = bitfield_state_of(bitfield);
  if (new_state == old_state) return update_result::MinorChange{new_state};
  return update_result::MajorChange{old_state, new_state};
}

}  // namespace quay_blobs::store::fs::bao_file
