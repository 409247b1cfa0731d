// The bytes of a GET request: the kind byte 0, the root's 32 hash bytes, then
// the range sequence: a varint count of entries, each entry the varint
// distance of its start from the previous entry's (the first: its start), a
// varint count of values and the values, which alternate chunks skipped and
// chunks taken (an odd count takes everything after the last skip).
//
//   chunks [0, 8) and [10, 12) of one blob: 02 | 00 04 00 08 02 02 | 01 00
//   one blob whole:                        02 | 00 01 00 | 01 00
//   a hash sequence and all its children:  01 | 00 01 00
//
// Decoding never reserves room for more than the input holds and keeps no
// entry that changes nothing, so a body costs memory in proportion to its own
// length (at most about 20 times it). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/error/io_error.hpp"
#include "quay-blobs/protocol/ranges_seq.hpp"

namespace quay_blobs::get {

using protocol::ChunkRanges;
using protocol::ChunkRangesSeq;
using protocol::GetRequest;
using protocol::Hash;

// The request for one blob's `ranges`: entries (0, ranges), (1, nothing).
GetRequest single_blob_request(const Hash& hash, ChunkRanges ranges);
// Whether `r` asks for its root alone (two entries, the second starting at 1
// and empty).
bool is_single_blob_request(const GetRequest& r);

// Kind byte, hash and range sequence.
std::vector<std::uint8_t> encode_get_request(const GetRequest& request);

// Reads a get body (hash and range sequence, without the kind byte); bytes
// after the sequence are ignored. Entries that change nothing are left out:
// the sequence means what the body means. Failures are invalid-data I/O errors.
std::expected<GetRequest, platform::error::IoError> decode_get_body(std::span<const std::uint8_t> body);

}  // namespace quay_blobs::get
