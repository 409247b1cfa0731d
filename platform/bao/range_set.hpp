// RangeSet: a set of unsigned 64-bit values held as its strictly increasing
// boundaries b0 < b1 < b2 < ...: the set is [b0, b1) ∪ [b2, b3) ∪ ...; with
// an odd count the last range is open, [b_last, ∞). No boundaries is the
// empty set; the single boundary 0 is everything. Up to two boundaries are
// kept in place without allocation.
//
// `ChunkRanges` counts 1,024-byte chunks, `ByteRanges` counts bytes; the two
// are distinct types so that one is never passed for the other.
//
// Values; thread-compatible. Every operation keeps the boundaries canonical
// (strictly increasing, no empty ranges), so equal sets compare equal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/bao/small_vec.hpp"

namespace platform::bao {

using Boundaries = SmallVec<std::uint64_t, 2>;

namespace detail {
enum class SetOp { union_, intersection, difference, symmetric_difference };
Boundaries combine(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b, SetOp op);
bool contains(std::span<const std::uint64_t> b, std::uint64_t value);
bool contains_range(std::span<const std::uint64_t> b, std::uint64_t lo, std::uint64_t hi);
bool intersects(std::span<const std::uint64_t> b, std::uint64_t lo, std::uint64_t hi);
Boundaries from_run_lengths(std::span<const std::uint64_t> lengths);
std::string debug_text(std::span<const std::uint64_t> b);
bool strictly_increasing(std::span<const std::uint64_t> b);
}  // namespace detail

// One range of a set: [start, end), or [start, ∞) when `end` is empty.
struct Run {
  std::uint64_t start;
  std::optional<std::uint64_t> end;
  friend bool operator==(const Run&, const Run&) = default;
};

template <class Unit>
class RangeSet {
 public:
  // The empty set.
  RangeSet() = default;

  static RangeSet all() { return from(0); }
  // [start, ∞).
  static RangeSet from(std::uint64_t start) {
    RangeSet s;
    s.b_.push_back(start);
    return s;
  }
  // [start, end); empty when end <= start.
  static RangeSet range(std::uint64_t start, std::uint64_t end) {
    RangeSet s;
    if (start < end) {
      s.b_.push_back(start);
      s.b_.push_back(end);
    }
    return s;
  }
  // From boundaries; nothing when they do not increase strictly.
  static std::optional<RangeSet> from_boundaries(std::span<const std::uint64_t> b) {
    if (!detail::strictly_increasing(b)) return std::nullopt;
    RangeSet s;
    s.b_ = Boundaries(b);
    return s;
  }
  // From run lengths that alternate skip, take, skip, take, ... from 0; an
  // odd count ends with a skip after which everything is taken. Takes of
  // length 0 add nothing. Positions past 2^64 - 1 are cut there.
  static RangeSet from_run_lengths(std::span<const std::uint64_t> lengths) {
    RangeSet s;
    s.b_ = detail::from_run_lengths(lengths);
    return s;
  }

  std::span<const std::uint64_t> boundaries() const { return b_; }
  // The boundaries as run lengths: the first boundary, then each one's
  // distance from the one before.
  Boundaries run_lengths() const {
    Boundaries out;
    std::uint64_t prev = 0;
    for (std::uint64_t x : b_) {
      out.push_back(x - prev);
      prev = x;
    }
    return out;
  }

  bool is_empty() const { return b_.empty(); }
  bool is_all() const { return b_.size() == 1 && b_[0] == 0; }
  // True when the last range is open.
  bool is_open() const { return b_.size() % 2 == 1; }

  bool contains(std::uint64_t value) const { return detail::contains(b_, value); }
  // True when every value of [lo, hi) is in the set (true for lo >= hi).
  bool contains_range(std::uint64_t lo, std::uint64_t hi) const {
    return detail::contains_range(b_, lo, hi);
  }
  // True when some value of [lo, hi) is in the set.
  bool intersects(std::uint64_t lo, std::uint64_t hi) const {
    return detail::intersects(b_, lo, hi);
  }
  bool is_subset_of(const RangeSet& other) const { return (*this - other).is_empty(); }

  std::size_t run_count() const { return (b_.size() + 1) / 2; }
  Run run(std::size_t i) const {
    const std::size_t k = 2 * i;
    return Run{b_[k], k + 1 < b_.size() ? std::optional(b_[k + 1]) : std::nullopt};
  }

  friend RangeSet operator|(const RangeSet& a, const RangeSet& b) {
    return make(detail::combine(a.b_, b.b_, detail::SetOp::union_));
  }
  friend RangeSet operator&(const RangeSet& a, const RangeSet& b) {
    return make(detail::combine(a.b_, b.b_, detail::SetOp::intersection));
  }
  friend RangeSet operator-(const RangeSet& a, const RangeSet& b) {
    return make(detail::combine(a.b_, b.b_, detail::SetOp::difference));
  }
  friend RangeSet operator^(const RangeSet& a, const RangeSet& b) {
    return make(detail::combine(a.b_, b.b_, detail::SetOp::symmetric_difference));
  }
  RangeSet& operator|=(const RangeSet& o) { return *this = *this | o; }
  RangeSet& operator&=(const RangeSet& o) { return *this = *this & o; }
  RangeSet& operator-=(const RangeSet& o) { return *this = *this - o; }
  friend bool operator==(const RangeSet& a, const RangeSet& b) { return a.b_ == b.b_; }

  // "RangeSet{0..4, 6..}": each range start..end, an open one start.., in
  // braces; the empty set is "RangeSet{}".
  std::string debug() const { return detail::debug_text(b_); }

 private:
  static RangeSet make(Boundaries b) {
    RangeSet s;
    s.b_ = std::move(b);
    return s;
  }
  Boundaries b_;
};

struct ChunkUnit {};
struct ByteUnit {};
using ChunkRanges = RangeSet<ChunkUnit>;
using ByteRanges = RangeSet<ByteUnit>;

inline constexpr std::uint64_t chunk_size = 1024;

// The chunks that the bytes of `bytes` touch: [floor(a/1024), ceil(b/1024))
// for each range [a, b); an open range stays open.
ChunkRanges chunks_touched(const ByteRanges& bytes);
// The bytes of the chunks, cut at `size`.
ByteRanges bytes_of_chunks(const ChunkRanges& chunks, std::uint64_t size);
// How many bytes of a blob of `size` bytes the chunks cover.
std::uint64_t byte_count_within(const ChunkRanges& chunks, std::uint64_t size);

}  // namespace platform::bao
