/*
 * Set algebra and queries on sorted boundary lists, plus the conversions between byte ranges and
 * chunk ranges. The functions rest on one rule: a value is in the set when an odd number of
 * boundaries is at or below it. combine sweeps two lists at once, while the queries find their
 * place by binary search, so inputs must be strictly increasing. The conversions go run by run and
 * join the results with |=, which keeps them canonical.
 */
#include "platform/bao/range_set.hpp"

#include <algorithm>
#include <limits>

namespace platform::bao {
namespace detail {

Boundaries combine(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                   SetOp op) {
  // Sweep both boundary lists in order; membership flips at each boundary,
  // and the result gets a boundary wherever its own membership flips.
  Boundaries out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  bool in_a = false, in_b = false, in_out = false;
  while (i < a.size() || j < b.size()) {
    // Takes the smaller next boundary. When both lists have the same one, both ifs below consume
    // it in one step: for [0, 4) ∪ [4, 8) membership stays true across 4, so the result is {0, 8}.
    const std::uint64_t x = j == b.size() || (i < a.size() && a[i] <= b[j]) ? a[i] : b[j];
    if (i < a.size() && a[i] == x) {
      in_a = !in_a;
      ++i;
    }
    if (j < b.size() && b[j] == x) {
      in_b = !in_b;
      ++j;
    }
    bool now = false;
    switch (op) {
      case SetOp::union_:
        now = in_a || in_b;
        break;
      case SetOp::intersection:
        now = in_a && in_b;
        break;
      case SetOp::difference:
        now = in_a && !in_b;
        break;
      case SetOp::symmetric_difference:
        now = in_a != in_b;
        break;
    }
    if (now != in_out) {
      out.push_back(x);
      in_out = now;
    }
  }
  return out;
}

namespace {
// Number of boundaries <= value.
std::size_t count_at_or_below(std::span<const std::uint64_t> b, std::uint64_t value) {
  return static_cast<std::size_t>(std::upper_bound(b.begin(), b.end(), value) - b.begin());
}
}  // namespace

bool contains(std::span<const std::uint64_t> b, std::uint64_t value) {
  // With {0, 4, 6}, value 5 has two boundaries at or below it and is outside; 6 has three and is
  // inside. Starts are included, ends are not.
  return count_at_or_below(b, value) % 2 == 1;
}

bool contains_range(std::span<const std::uint64_t> b, std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return true;
  const std::size_t k = count_at_or_below(b, lo);
  if (k % 2 == 0) return false;
  // lo lies in the run that ends at b[k], or in an open one. Canonical runs never touch, so this
  // single run must reach hi.
  return k == b.size() || b[k] >= hi;
}

bool intersects(std::span<const std::uint64_t> b, std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return false;
  const std::size_t k = count_at_or_below(b, lo);
  if (k % 2 == 1) return true;
  // lo is outside, so b[k] is the next start. A run starting exactly at hi does not count, as hi
  // is excluded.
  return k < b.size() && b[k] < hi;
}

Boundaries from_run_lengths(std::span<const std::uint64_t> lengths) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  Boundaries out;
  std::uint64_t pos = 0;
  // Compares with the room left before adding, so pos stops at the maximum instead of wrapping.
  auto advance = [&](std::uint64_t by) { pos = by > max - pos ? max : pos + by; };
  for (std::size_t i = 0; i < lengths.size(); i += 2) {
    advance(lengths[i]);
    const std::uint64_t start = pos;
    if (i + 1 == lengths.size()) {
      // An odd count: everything from here on.
      if (!out.empty() && out.back() == start) {
        // The open range begins where the previous one ends, so dropping that end opens it: {0, 4,
        // 0} gives {0}, which is everything.
        out.pop_back();
      } else {
        out.push_back(start);
      }
      break;
    }
    advance(lengths[i + 1]);
    if (pos == start) continue;  // an empty take
    if (!out.empty() && out.back() == start) {
      out.back() = pos;  // touches the previous range: extend it
    } else {
      out.push_back(start);
      out.push_back(pos);
    }
  }
  return out;
}

std::string debug_text(std::span<const std::uint64_t> b) {
  std::string out = "RangeSet{";
  for (std::size_t i = 0; i < b.size(); i += 2) {
    if (i > 0) out += ", ";
    out += std::to_string(b[i]);
    out += "..";
    if (i + 1 < b.size()) out += std::to_string(b[i + 1]);
  }
  out += "}";
  return out;
}

bool strictly_increasing(std::span<const std::uint64_t> b) {
  for (std::size_t i = 1; i < b.size(); ++i)
    if (b[i] <= b[i - 1]) return false;
  return true;
}

}  // namespace detail

ChunkRanges chunks_touched(const ByteRanges& bytes) {
  ChunkRanges out;
  for (std::size_t i = 0; i < bytes.run_count(); ++i) {
    const Run r = bytes.run(i);
    const std::uint64_t first = r.start / chunk_size;
    if (!r.end) {
      out |= ChunkRanges::from(first);
    } else {
      // Rounds the end up without adding to it first, which could wrap near 2^64. For [1000, 2500)
      // the end is 2 + 1 = 3, giving chunks [0, 3).
      out |= ChunkRanges::range(first, *r.end / chunk_size + (*r.end % chunk_size != 0));
    }
  }
  return out;
}

ByteRanges bytes_of_chunks(const ChunkRanges& chunks, std::uint64_t size) {
  ByteRanges out;
  for (std::size_t i = 0; i < chunks.run_count(); ++i) {
    const Run r = chunks.run(i);
    // Compares in chunks before multiplying, so the product cannot overflow. With size 2,500,
    // chunk 2 starts at 2,048, while chunk 3 and later give 2,500 and thus an empty range.
    const std::uint64_t a = r.start >= size / chunk_size + 1 ? size : r.start * chunk_size;
    std::uint64_t b = size;
    if (r.end && *r.end <= size / chunk_size) b = std::min(size, *r.end * chunk_size);
    out |= ByteRanges::range(std::min(a, size), b);
  }
  return out;
}

std::uint64_t byte_count_within(const ChunkRanges& chunks, std::uint64_t size) {
  const ByteRanges bytes = bytes_of_chunks(chunks, size);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < bytes.run_count(); ++i) {
    const Run r = bytes.run(i);
    // The runs are disjoint and cut at size, so the sum cannot exceed size.
    total += r.end.value_or(size) - r.start;
  }
  return total;
}

}  // namespace platform::bao
