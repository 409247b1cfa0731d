// Bitfield rules: when what an entry holds counts as complete, when its size
// counts as validated, and how merging an update reports what changed.
//
// A chunk is 1024 bytes; a blob of S > 0 bytes has n = ceil(S / 1024) chunks
// and its last chunk is n - 1. Canonical form (which `bitfield_from_ranges`
// makes): a complete bitfield holds every chunk from 0 on, a validated one is
// open-ended from its last chunk on.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <variant>

#include "quay-blobs/protocol/bitfield.hpp"

namespace quay_blobs::store::fs::bao_file {

using protocol::Bitfield;
using protocol::bitfield_from_ranges;
using protocol::ChunkRanges;

bool bitfield_is_complete(const Bitfield& b);
bool bitfield_is_validated(const Bitfield& b);

struct BitfieldState {
  bool complete = false;
  std::optional<std::uint64_t> validated_size;
  friend bool operator==(const BitfieldState&, const BitfieldState&) = default;
};
BitfieldState bitfield_state_of(const Bitfield& b);

namespace update_result {
struct NoOp {
  BitfieldState state;
  friend bool operator==(const NoOp&, const NoOp&) = default;
};
struct MinorChange {
  BitfieldState state;
  friend bool operator==(const MinorChange&, const MinorChange&) = default;
};
struct MajorChange {
  BitfieldState old_state;
  BitfieldState new_state;
  friend bool operator==(const MajorChange&, const MajorChange&) = default;
};
}  // namespace update_result
using BitfieldUpdateResult = std::variant<update_result::NoOp, update_result::MinorChange, update_result::MajorChange>;
// The state a result leaves the bitfield in.
const BitfieldState& bitfield_update_new_state(const BitfieldUpdateResult& r);

// The union of both range sets, with the size of the one that reaches
// further, in canonical form.
Bitfield range_set_combine(const Bitfield& a, const Bitfield& b);

// Merges `update` into `bitfield` (left untouched on NoOp).
BitfieldUpdateResult bitfield_state(Bitfield& bitfield, const Bitfield& update);

// Set operations on the protocol's boundary form.
ChunkRanges ranges_union(const ChunkRanges& a, const ChunkRanges& b);
bool ranges_contain(const ChunkRanges& r, std::uint64_t chunk);

}  // namespace quay_blobs::store::fs::bao_file
