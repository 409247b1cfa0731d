// The valid-range scan: which chunks of a blob's stored data are proven by
// its hash through its outboard. Used to rebuild what a partial blob holds
// after its progress record was lost.
//
// It walks the tree over chunk groups in pre-order: a parent whose stored
// pair does not hash to the value expected for it rules out its whole
// subtree; a group whose bytes hash to its expected value is valid. Parts of
// a group cannot be proven (the outboard keeps nothing below group level).
//
// Thread-compatible; the sources are the caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>

#include "platform/bao/io.hpp"
#include "platform/bao/range_set.hpp"
#include "platform/blake3/blake3.hpp"

namespace platform::bao {

// Calls `on_range` with each run of valid chunks, in increasing order
// (neighbouring valid groups joined into one run), and with an I/O error for
// each part it cannot read; it goes on after an error.
void scan_valid_ranges(const platform::blake3::Hash& root, std::uint64_t size, ReadAt& data,
                       ReadAt& outboard,
                       const std::function<void(std::expected<ChunkRanges, IoError>)>& on_range);

// Every valid chunk; parts that cannot be read count as invalid.
ChunkRanges valid_ranges(const platform::blake3::Hash& root, std::uint64_t size, ReadAt& data,
                         ReadAt& outboard);

}  // namespace platform::bao
