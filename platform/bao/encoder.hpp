// The verified range encoder: the items a receiver needs to check the chosen
// chunks of a blob against its hash, read from the blob's data and its
// pre-order outboard and checked against the hash before they are handed out.
//
// The selection is first cut to the size (truncate_ranges: a request past
// the end yields the last chunk). The walk visits, in pre-order, only nodes
// holding a selected chunk:
// - a node above group level gives its parent pair (from the outboard);
// - a wholly selected chunk group gives one leaf of the whole group;
// - a partly selected group is encoded on its own chunk tree: a partly
//   selected span of several chunks gives a parent pair (node number 0, as
//   these pairs are never stored), a wholly selected span one leaf per chunk.
//   All of a group's items are checked before the first one is handed out.
//
// Pull-based, so that an asynchronous caller can send each item before it
// asks for the next; reads happen inside `next` on the caller's thread.
// Thread-compatible.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <vector>

#include "platform/bao/errors.hpp"
#include "platform/bao/io.hpp"
#include "platform/bao/items.hpp"
#include "platform/bao/range_set.hpp"

namespace platform::bao {

class RangeEncoder {
 public:
  RangeEncoder(const Hash& root, std::uint64_t size, const ChunkRanges& ranges);

  // The next item; nothing once the walk is complete. After an error the
  // walk is over and nothing more comes.
  std::optional<std::expected<EncodedItem, EncodeError>> next(ReadAt& data, ReadAt& outboard);

  std::uint64_t size() const { return size_; }
  // The selection cut to the size.
  const ChunkRanges& ranges() const { return selected_; }

 private:
  struct Span {
    std::uint64_t lo, hi;  // chunks [lo, hi)
    Hash expected;
    bool is_root;
    std::uint64_t rank;  // pre-order index of the node, when it is a parent
  };
  Hash encode_in_group(std::uint64_t lo, std::uint64_t hi, std::span<const std::uint8_t> bytes,
                       bool is_root, std::vector<EncodedItem>& out) const;

  std::uint64_t size_;
  ChunkRanges selected_;
  std::vector<Span> work_;
  std::deque<EncodedItem> pending_;
  bool stopped_ = false;
};

// The whole encoding as wire bytes (without the 8-byte size header),
// appended to `out`. On an error `out` holds the bytes of the items before it.
std::expected<void, EncodeError> encode_ranges(const Hash& root, std::uint64_t size,
                                               const ChunkRanges& ranges, ReadAt& data,
                                               ReadAt& outboard, std::vector<std::uint8_t>& out);

// Appends an item's wire bytes.
void append_wire_bytes(const EncodedItem& item, std::vector<std::uint8_t>& out);

}  // namespace platform::bao
