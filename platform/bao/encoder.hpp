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
// Over a source that lends its bytes (`ViewAt`) the leaves are views of what
// it lent, so a caller that holds the blob's bytes already copies none of
// them. One encoder uses one kind of source throughout. Thread-compatible.
#pragma once

#include <cstdint>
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

  // The same walk with the leaves lent: each leaf views bytes that `data`
  // lent for its group, valid as long as `data` keeps them (at least until
  // it is asked for the next group). A wholly selected group that `data`
  // holds as checked already (`checked_view_at`) is lent without being
  // hashed; every other one it is told of once it matched.
  using LentItem = std::variant<ParentItem, LeafView>;
  std::optional<std::expected<LentItem, EncodeError>> next(ViewAt& data, ReadAt& outboard);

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
  // A leaf as the bytes [offset, offset + len) of the blob, inside the group
  // being handed out.
  struct LeafRange {
    std::uint64_t offset;
    std::size_t len;
  };
  using Step = std::variant<ParentItem, LeafRange>;
  // `fetch(start, len)` reads the group [start, start + len) and gives its bytes.
  // `known(start, len)` gives a whole group already checked against this
  // tree, or nothing; `checked(start)` is told of a whole group that matched.
  template <class Fetch, class Known, class Checked>
  std::optional<std::expected<Step, EncodeError>> step(const Fetch& fetch, const Known& known,
                                                       const Checked& checked, ReadAt& outboard);
  Hash encode_in_group(std::uint64_t lo, std::uint64_t hi, std::span<const std::uint8_t> bytes,
                       bool is_root, std::vector<Step>& out) const;

  std::uint64_t size_;
  ChunkRanges selected_;
  std::vector<Span> work_;
  // The items of a partly selected group still to hand out, from `next_pending_` on.
  std::vector<Step> pending_;
  std::size_t next_pending_ = 0;
  // The group whose leaves are being handed out: read into `held_` (reused
  // group after group, never cleared first) or lent by the source.
  std::vector<std::uint8_t> held_;
  std::span<const std::uint8_t> group_;
  std::uint64_t group_start_ = 0;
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
