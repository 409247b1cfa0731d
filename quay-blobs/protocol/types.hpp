// The shared value types the store protocol is written in terms of: the
// hash, format, tag and temporary-tag types, and the chunk and byte range sets,
// under the protocol's names.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <utility>

#include "platform/bao/range_set.hpp"
#include "quay-blobs/hash/format.hpp"
#include "quay-blobs/hash/hash.hpp"
#include "quay-blobs/hash/tag.hpp"
#include "quay-blobs/util/temp_tag.hpp"

namespace quay_blobs::protocol {

using hash::BlobFormat;
using hash::blob_format_debug;
using hash::Hash;
using hash::HashAndFormat;
using hash::Scope;
using hash::scope_debug;
using hash::Tag;
using util::TempTag;

using ChunkRanges = platform::bao::ChunkRanges;
using ByteRanges = platform::bao::ByteRanges;

// A range set from boundaries the caller knows to increase strictly; throws
// std::invalid_argument when they do not.
template <class Set = ChunkRanges>
Set ranges_from_boundaries(std::span<const std::uint64_t> b) {
  auto s = Set::from_boundaries(b);
  if (!s) throw std::invalid_argument("range set boundaries must increase strictly");
  return std::move(*s);
}
template <class Set = ChunkRanges>
Set ranges_from_boundaries(std::initializer_list<std::uint64_t> b) {
  return ranges_from_boundaries<Set>(std::span<const std::uint64_t>(b.begin(), b.size()));
}

}  // namespace quay_blobs::protocol
