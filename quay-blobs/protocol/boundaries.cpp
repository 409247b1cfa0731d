#include "quay-blobs/protocol/boundaries.hpp"

#include <algorithm>

namespace quay_blobs::protocol::boundaries {

bool strictly_increasing(std::span<const std::uint64_t> b) {
  for (std::size_t i = 1; i < b.size(); ++i) {
    if (b[i] <= b[i - 1]) return false;
  }
  return true;
}

bool contains(std::span<const std::uint64_t> b, std::uint64_t value) {
  // The number of boundaries at or below `value`: odd means inside a range.
  const auto n = std::upper_bound(b.begin(), b.end(), value) - b.begin();
  return (n % 2) == 1;
}

bool contains_prefix(std::span<const std::uint64_t> b, std::uint64_t end) {
  if (end == 0) return true;
  if (b.empty() || b[0] != 0) return false;
  return b.size() == 1 || b[1] >= end;
}

std::vector<std::uint64_t> with_open_tail(std::vector<std::uint64_t> b, std::uint64_t from) {
  const auto keep = std::lower_bound(b.begin(), b.end(), from) - b.begin();
  b.resize(static_cast<std::size_t>(keep));
  // An even count ends outside a range: the tail starts a new one. An odd count
  // means the last range reaches `from` and simply stays open.
  if (b.size() % 2 == 0) b.push_back(from);
  return b;
}

std::vector<std::uint64_t> canonical_chunk_ranges(std::vector<std::uint64_t> b, std::uint64_t size) {
  if (size == 0) return b;
  const std::uint64_t n = chunk_count(size);
  if (contains_prefix(b, n)) return {0};
  if (contains(b, n - 1)) return with_open_tail(std::move(b), n);
  return b;
}

}  // namespace quay_blobs::protocol::boundaries
