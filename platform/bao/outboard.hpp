// The pre-order outboard of a blob: for every parent node of its tree over
// chunk groups, 64 bytes (left child's value, right child's value), records
// in pre-order, nothing else. A blob of g groups has (g - 1) × 64 bytes; one
// of at most 16 KiB has an empty outboard, its hash alone verifies it.
//
// Computed in one pass over the data in post-order: each record is written
// at its pre-order offset as soon as both children are known, so the data is
// read once, front to back, and only a stack of values is held.
//
// Thread-compatible; the sources and sinks are the caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "platform/bao/io.hpp"
#include "platform/blake3/blake3.hpp"

namespace platform::bao {

using platform::blake3::Hash;

struct Outboard {
  Hash root;                       // the blob's BLAKE3 hash
  std::vector<std::uint8_t> data;  // the records
};

// Called with the byte offset of each chunk group before that group is read;
// an error stops the computation with it.
using OutboardProgress = std::function<std::expected<void, IoError>(std::uint64_t offset)>;

// Hash and outboard of bytes in memory.
Outboard compute_outboard(std::span<const std::uint8_t> data);

// Hash of the `size` bytes of `data` from offset 0, read in pieces of up to
// 1 MiB, with each record written into `out` at its offset. A source shorter
// than `size` fails with kind UnexpectedEof, "failed to fill whole buffer".
std::expected<Hash, IoError> compute_outboard(ReadAt& data, std::uint64_t size, WriteAt& out,
                                              const OutboardProgress& progress = nullptr);

}  // namespace platform::bao
