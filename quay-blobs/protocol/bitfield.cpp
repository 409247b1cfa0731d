/*
 * Converts a bitfield to and from its compact form and to diagnostic text. Decoding reads the
 * numbers, checks the boundaries and then passes them through `bitfield_from_ranges`, so a decoded
 * bitfield is canonical for its size.
 */
#include "quay-blobs/protocol/bitfield.hpp"

#include <algorithm>

#include "platform/error/error.hpp"
#include "quay-blobs/protocol/boundaries.hpp"
#include "quay-blobs/protocol/request.hpp"

namespace quay_blobs::protocol {

Bitfield bitfield_from_ranges(const ChunkRanges& ranges, std::uint64_t size) {
  const auto b = ranges.boundaries();
  // With size 3000, which is 3 chunks, {0, 3} becomes {0} and {2, 3} becomes {2}; with size 0 the
  // boundaries stay as given.
  const auto canonical = boundaries::canonical_chunk_ranges(std::vector<std::uint64_t>(b.begin(), b.end()), size);
  return {size, ranges_from_boundaries(canonical)};
}

std::string bitfield_debug(const Bitfield& b) {
  return platform::error::DebugBuilder("Bitfield")
      .field("size", std::to_string(b.size))
      .field("ranges", range_set_debug(b.ranges.boundaries()))
      .finish();
}

std::vector<std::uint8_t> encode_bitfield(const Bitfield& b) {
  std::vector<std::uint8_t> out;
  VectorAppend va{out};
  AppendSink sink(va);
  CompactWriter w(sink);
  const auto bounds = b.ranges.boundaries();
  // The count includes the size, hence the extra one.
  w.varint(bounds.size() + 1);
  w.varint(b.size);
  for (const std::uint64_t x : bounds) w.varint(x);
  return out;
}

std::expected<Bitfield, DecodeFailure> decode_bitfield(std::span<const std::uint8_t> input) {
  CompactReader r(input);
  const auto n = r.varint();
  if (!n) return std::unexpected(n.error());
  std::vector<std::uint64_t> numbers;
  // Each number takes at least one byte: never reserve past what remains.
  numbers.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, r.remaining())));
  for (std::uint64_t i = 0; i < *n; ++i) {
    const auto v = r.varint();
    if (!v) return std::unexpected(v.error());
    numbers.push_back(*v);
  }
  // The size is a required first number, so `front()` below needs this check.
  if (numbers.empty()) return std::unexpected(DecodeFailure::BadValue);
  const std::uint64_t size = numbers.front();
  std::vector<std::uint64_t> bounds(numbers.begin() + 1, numbers.end());
  auto ranges = ChunkRanges::from_boundaries(bounds);
  if (!ranges) return std::unexpected(DecodeFailure::BadValue);
  // Encoding the result may give other bytes than `input`: 03 B8 17 00 03 comes back as 02 B8 17
  // 00.
  return bitfield_from_ranges(*ranges, size);
}

}  // namespace quay_blobs::protocol
