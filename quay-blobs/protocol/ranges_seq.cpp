/*
 * Builds lists of run-length entries that say which chunk ranges are wanted at which index, and
 * reads them back by lookup or by walking. Both builders, the one from a map and the one from
 * delta pairs, hand their entries to from_entries, which checks that the starts do not decrease.
 * ranges_at and the iterator rely on that order: each moves forward through the entries and stops
 * at the first one that starts too late.
 */
#include "quay-blobs/protocol/ranges_seq.hpp"

#include <limits>

namespace quay_blobs::protocol {

namespace {
// ranges_at returns a reference, so the empty set it falls back on has to outlive the call; the
// local static does that.
const ChunkRanges& no_ranges() {
  static const ChunkRanges none{};
  return none;
}
}  // namespace

std::optional<ChunkRangesSeq> ChunkRangesSeq::from_entries(Entries entries) {
  // Lists of no or one entry pass without a comparison, and equal starts pass too, because only a
  // falling start is refused.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].start < entries[i - 1].start) return std::nullopt;
  }
  return ChunkRangesSeq(std::move(entries));
}

// The reference points into this sequence's own entries or to the shared empty set, so it must not
// be kept after the sequence is gone or reassigned.
const ChunkRanges& ChunkRangesSeq::ranges_at(std::uint64_t index) const {
  const ChunkRanges* in_force = &no_ranges();
  for (const Entry& e : entries_) {
    // Starts do not decrease, so no later entry can be in force either.
    if (e.start > index) break;
    in_force = &e.ranges;
  }
  return *in_force;
}

std::string ChunkRangesSeq::debug() const {
  std::string out = "ChunkRangesSeq[";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += ", ";
    out += '(';
    out += std::to_string(entries_[i].start);
    out += ", ";
    out += entries_[i].ranges.debug();
    out += ')';
  }
  out += ']';
  return out;
}

ChunkRangesSeqIter::ChunkRangesSeqIter(ChunkRangesSeq seq) : seq_(std::move(seq)) {}

std::optional<std::pair<std::uint64_t, ChunkRanges>> ChunkRangesSeqIter::next() {
  // This is a view into seq_, which nothing in the loop changes.
  const auto entries = seq_.entries();
  for (;;) {
    if (exhausted_) return std::nullopt;
    // Entries reached at this position take over, the last of them winning.
    while (next_entry_ < entries.size() && entries[next_entry_].start <= position_) {
      current_ = entries[next_entry_].ranges;
      ++next_entry_;
    }
    if (!current_.is_empty()) {
      const std::uint64_t index = position_;
      // One more step from the largest index would wrap to 0 and start the walk again, so the flag
      // ends it after this index is returned.
      if (position_ == std::numeric_limits<std::uint64_t>::max()) {
        exhausted_ = true;
      } else {
        ++position_;
      }
      return std::pair{index, current_};
    }
    // The ranges in force are empty and nothing can replace them; the flag makes later calls
    // return nullopt at once.
    if (next_entry_ == entries.size()) {
      exhausted_ = true;
      return std::nullopt;
    }
    // Nothing is wanted until the next entry starts.
    position_ = entries[next_entry_].start;
  }
}

ChunkRangesSeq chunk_ranges_seq_from_iter(std::map<std::uint64_t, ChunkRanges> map) {
  // Once empty ranges are erased, an index mapped to nothing and an absent index look alike, and
  // the gap check below handles both.
  std::erase_if(map, [](const auto& kv) { return kv.second.is_empty(); });
  ChunkRangesSeq::Entries entries;
  // The ranges of the last entry so far (none before the first).
  ChunkRanges last{};
  std::optional<std::uint64_t> previous_index;
  for (auto& [index, ranges] : map) {
    // A gap before this index holds empty ranges.
    if (previous_index && index > *previous_index + 1 && !last.is_empty()) {
      // For {0: A, 1: A, 4: B}, index 1 equals the last entry and adds nothing; at 4, which is
      // past 1 + 1, an empty entry is put at 2 before B goes in at 4.
      entries.push_back({*previous_index + 1, ChunkRanges{}});
      last = ChunkRanges{};
    }
    if (!(ranges == last)) {
      // The copy into last must come before the move on the next line, which gives the ranges
      // away.
      last = ranges;
      entries.push_back({index, std::move(ranges)});
    }
    previous_index = index;
  }
  if (previous_index && !last.is_empty()) entries.push_back({*previous_index + 1, ChunkRanges{}});
  map.clear();
  return *ChunkRangesSeq::from_entries(std::move(entries));
}

std::optional<ChunkRangesSeq> chunk_ranges_seq_from_deltas(std::span<const RangesDelta> pairs) {
  ChunkRangesSeq::Entries entries;
  std::uint64_t index = 0;
  for (const RangesDelta& p : pairs) {
    // The test is made before the addition, as the sum itself would wrap: with index at the
    // maximum, a delta of 1 exceeds the 0 that is left.
    if (p.delta > std::numeric_limits<std::uint64_t>::max() - index) return std::nullopt;
    index += p.delta;
    // Pairs map one to one to entries; unlike the map builder, equal neighbours are not merged and
    // no closing empty entry is added.
    entries.push_back({index, ChunkRanges::from_run_lengths({p.runs.begin(), p.runs.size()})});
  }
  return ChunkRangesSeq::from_entries(std::move(entries));
}

}  // namespace quay_blobs::protocol
