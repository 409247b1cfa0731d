// What the local store already holds of a content to fetch, and the request
// for the rest.
//
// `remote_local_info` asks the local store only (it sends nothing to a peer):
// the root's bitfield and, for a hash sequence, the children that the local
// part of the root names with their bitfields. The remote fetch, the fetch of
// one blob into a batch and the download code use it to learn what is present.
#pragma once

#include <expected>

#include <asio/awaitable.hpp>

#include "quay-blobs/api/client.hpp"
#include "quay-blobs/api/remote.hpp"

namespace quay_blobs::get {

using api::LocalInfo;
using protocol::GetRequest;
using protocol::HashAndFormat;

// The request for a content: a raw blob whole and no child, or a hash
// sequence and every child whole.
GetRequest request_for_content(const HashAndFormat& content);

asio::awaitable<std::expected<LocalInfo, error::StoreRpcError>> remote_local_info(api::BlobStoreClient store,
                                                                                  HashAndFormat content);

// The request for what `info` lacks, for the same root: the root's wanted
// chunks less its present ones; each child known locally, its wanted chunks
// less its present ones; unknown children up to the highest known index, their
// wanted chunks. Past that index: with the root's size proven, the children
// the root can hold keep their wanted chunks and the request ends there;
// otherwise every later child keeps its wanted chunks (an open last entry
// stays open). Never fails.
GetRequest local_info_missing(const LocalInfo& info);

}  // namespace quay_blobs::get
