// ChunkRangesSeq: the chunk ranges a fetch wants of each blob — index 0 the
// root, index i >= 1 child i - 1 of the root hash sequence — and GetRequest, a
// root hash with such a sequence.
//
// The sequence is a list of entries (start index, ranges) with non-decreasing
// start indexes. The ranges in force at index j are those of the last entry
// whose start is <= j (so of two entries with one start, the later wins);
// before the first entry nothing is wanted; the last entry stays in force for
// every later index, so a sequence whose last entry is not empty asks for every
// later child too. Up to two entries are kept in place.
//
// Values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "platform/bao/small_vec.hpp"
#include "quay-blobs/protocol/types.hpp"

namespace quay_blobs::protocol {

class ChunkRangesSeq {
 public:
  struct Entry {
    std::uint64_t start = 0;
    ChunkRanges ranges;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using Entries = platform::bao::SmallVec<Entry, 2>;

  // No entries: nothing is wanted.
  ChunkRangesSeq() = default;
  // From entries whose starts do not decrease; nullopt when they do.
  static std::optional<ChunkRangesSeq> from_entries(Entries entries);

  std::span<const Entry> entries() const { return {entries_.begin(), entries_.size()}; }
  bool is_empty() const { return entries_.empty(); }
  // The ranges in force at `index`.
  const ChunkRanges& ranges_at(std::uint64_t index) const;
  // The ranges wanted of the root: those in force at index 0.
  const ChunkRanges& root_ranges() const { return ranges_at(0); }

  friend bool operator==(const ChunkRangesSeq& a, const ChunkRangesSeq& b) { return a.entries_ == b.entries_; }
  // "ChunkRangesSeq[(0, RangeSet{0..}), (2, RangeSet{})]".
  std::string debug() const;

 private:
  explicit ChunkRangesSeq(Entries e) : entries_(std::move(e)) {}
  Entries entries_;
};

// Walks a sequence: each index whose ranges in force are not empty, in
// increasing order, with a copy of those ranges. Owns its sequence. Ends once
// the ranges in force are empty and no entry is left; never ends while the
// last entry is not empty (the consumer stops, for example at the end of a
// hash sequence). Runs of indexes with nothing wanted are skipped in one step.
class ChunkRangesSeqIter {
 public:
  explicit ChunkRangesSeqIter(ChunkRangesSeq seq);
  std::optional<std::pair<std::uint64_t, ChunkRanges>> next();

 private:
  ChunkRangesSeq seq_;
  std::uint64_t position_ = 0;
  ChunkRanges current_{};
  std::size_t next_entry_ = 0;
  bool exhausted_ = false;
};

// The sequence of the per-index ranges of `map` (consumed): empty ranges are
// dropped, equal neighbours make one entry, a gap is an empty entry, and the
// sequence ends with an empty entry past the last index. An empty map gives
// no entries.
ChunkRangesSeq chunk_ranges_seq_from_iter(std::map<std::uint64_t, ChunkRanges> map);

// One pair of the wire form of a GET request's ranges: the distance of its
// start index from the previous pair's (the first pair's is absolute), and the
// run lengths of its ranges (skip, take, skip, ...; an odd count takes
// everything after the last skip).
struct RangesDelta {
  std::uint64_t delta = 0;
  platform::bao::SmallVec<std::uint64_t, 2> runs;
};
// The sequence of a GET request's decoded pairs; nullopt when the start
// indexes run past the largest 64-bit number.
std::optional<ChunkRangesSeq> chunk_ranges_seq_from_deltas(std::span<const RangesDelta> pairs);

// What a fetch asks for: a root blob and the ranges of it and its children.
struct GetRequest {
  Hash hash;
  ChunkRangesSeq ranges;
};

}  // namespace quay_blobs::protocol
