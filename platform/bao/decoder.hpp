// The verifying decoder of a verified range stream: it says which item comes
// next and checks each one as it is handed in, so a receiver never accepts a
// byte that does not hash up to the blob's hash.
//
// The stream's shape follows from the size and the ranges alone (cut to the
// size with truncate_ranges): in pre-order over the nodes that hold a wanted
// chunk, a parent pair for every node above group level and for every partly
// wanted node inside a group, and one leaf for every node of at most one
// group that is wholly wanted (a whole group, a part of one, or one chunk;
// the blob's last piece may be shorter).
//
// Push-based: the caller reads the bytes of the item that `next` names and
// hands them in, so the decoder suits a stream read asynchronously. After the
// first mismatch the decoder is done. Thread-compatible.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/bao/errors.hpp"
#include "platform/bao/items.hpp"
#include "platform/bao/range_set.hpp"

namespace platform::bao {

class ResponseDecoder {
 public:
  struct ParentDue {
    std::uint64_t node;  // in-order node number in chunk units
  };
  struct LeafDue {
    std::uint64_t offset;  // byte offset of its first byte
    std::size_t len;       // bytes it must have
    std::uint64_t chunk;   // its first chunk
  };
  using Due = std::variant<ParentDue, LeafDue>;

  ResponseDecoder(const Hash& root, std::uint64_t size, const ChunkRanges& ranges);

  // What comes next; nothing when the encoding is complete (or failed).
  std::optional<Due> next() const;
  // Hands in the 64 bytes of the parent that is due.
  std::expected<ParentItem, DecodeError> parent(std::span<const std::uint8_t, 64> pair);
  // Hands in the bytes of the leaf that is due (exactly LeafDue::len).
  std::expected<void, DecodeError> leaf(std::span<const std::uint8_t> data);

  std::uint64_t size() const { return size_; }
  // The wanted chunks cut to the size.
  const ChunkRanges& ranges() const { return selected_; }

 private:
  struct Span {
    std::uint64_t lo, hi;  // chunks [lo, hi)
    Hash expected;
    bool is_root;
  };
  bool is_leaf(const Span& s) const;

  std::uint64_t size_;
  ChunkRanges selected_;
  std::vector<Span> work_;
};

// Decodes a whole encoding held in memory (without its size header), calling
// `on_item` with each verified item. Returns the bytes it used. An input that
// ends exactly where an item is due fails with ParentNotFound or
// LeafNotFound; one that ends inside an item with Read (kind InvalidData).
std::expected<std::size_t, DecodeError> decode_ranges(
    const Hash& root, std::uint64_t size, const ChunkRanges& ranges,
    std::span<const std::uint8_t> encoded, const std::function<void(const DecodedItem&)>& on_item);

}  // namespace platform::bao
