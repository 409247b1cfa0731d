// What the local store already holds of a fetch: the root's bitfield and, for
// a hash sequence, the children read from the local copy of the root with their
// bitfields. The remote get fills a LocalInfo; these functions judge it.
//
// Values; thread-compatible. The request is shared read-only with the fetch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "quay-blobs/protocol/bitfield.hpp"
#include "quay-blobs/protocol/ranges_seq.hpp"

namespace quay_blobs::api {

using protocol::Bitfield;
using protocol::GetRequest;

struct LocalChildren {
  // Child index to hash: the children read from the local copy of the root.
  std::map<std::uint64_t, protocol::Hash> hash_seq;
  // The local bitfield of every hash in `hash_seq` (filled together with it;
  // a hash without one is a programming error).
  std::unordered_map<protocol::Hash, Bitfield> bitfields;
};

struct LocalInfo {
  Bitfield bitfield;
  // Present when the request is for a hash sequence.
  std::optional<LocalChildren> children;
  std::shared_ptr<const GetRequest> request;
};

// Whether the local store holds every requested chunk. A child that is not
// known locally counts as missing unless the root's verified size shows the
// sequence ends before it.
bool local_info_is_complete(const LocalInfo& info);

// How many of the requested bytes the local store holds: the root's requested
// ranges within its size, plus each known child's within its size (a partial
// blob's unverified size is taken as it stands).
std::uint64_t local_info_local_bytes(const LocalInfo& info);

// Whether a bitfield's size is verified: it holds the blob's last chunk (for
// size 0, every chunk).
bool bitfield_size_validated(const Bitfield& b);

}  // namespace quay_blobs::api
