// Bitfield: what a store holds of one blob — its size in bytes as far as known
// and the chunk ranges present — and its compact form, which observers on a
// byte stream receive and the file store keeps for partial blobs:
// a LEB128 count N, then N LEB128 numbers: the size, then the N - 1 boundaries.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "quay-blobs/protocol/compact.hpp"
#include "quay-blobs/protocol/types.hpp"

namespace quay_blobs::protocol {

struct Bitfield {
  std::uint64_t size = 0;
  ChunkRanges ranges;

  // The bitfield of a complete blob: every chunk.
  static Bitfield complete(std::uint64_t size) { return {size, ChunkRanges::all()}; }
  friend bool operator==(const Bitfield&, const Bitfield&) = default;
};

// The bitfield of `size` bytes with `ranges` put in canonical form: a set that
// holds every chunk becomes every chunk from 0 on, and one that holds the last
// chunk is open-ended.
Bitfield bitfield_from_ranges(const ChunkRanges& ranges, std::uint64_t size);

// `Bitfield { size: 3000, ranges: RangeSet{1..2} }`
std::string bitfield_debug(const Bitfield& b);

std::vector<std::uint8_t> encode_bitfield(const Bitfield& b);
// Refuses a zero count, non-increasing boundaries, bad numbers and an input that
// ends early; never reserves room for more numbers than bytes remain.
std::expected<Bitfield, DecodeFailure> decode_bitfield(std::span<const std::uint8_t> input);

}  // namespace quay_blobs::protocol
