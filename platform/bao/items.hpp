// The items of a verified range stream: parent pairs and leaves, in the
// tree's pre-order. On the wire a parent is its 64 pair bytes (left value
// first) and a leaf its data bytes; node numbers and offsets are not sent,
// the reader works them out from the size and the ranges.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "platform/blake3/blake3.hpp"

namespace platform::bao {

using platform::blake3::Hash;

struct ParentItem {
  std::uint64_t node;  // in-order number in chunk units (see tree.hpp)
  Hash left;
  Hash right;
  friend bool operator==(const ParentItem&, const ParentItem&) = default;
};

struct LeafItem {
  std::uint64_t offset;  // byte offset of its first byte, a multiple of 1,024
  std::vector<std::uint8_t> data;
  friend bool operator==(const LeafItem&, const LeafItem&) = default;
};

using EncodedItem = std::variant<ParentItem, LeafItem>;

// A leaf whose bytes are borrowed from the caller's buffer.
struct LeafView {
  std::uint64_t offset;
  std::span<const std::uint8_t> data;
};

using DecodedItem = std::variant<ParentItem, LeafView>;

}  // namespace platform::bao
