// Fetching from a peer: find what the local store already holds of a
// content, ask the peer over one new stream for the rest, and write what
// arrives into the store with every byte verified.
//
// A fetch owns its stream. Nothing is retried and no time limit is set here:
// a silent peer holds the fetch until the connection fails or the caller
// drops it. Data verified and imported before a failure stays in the store,
// so the next fetch of the same content asks only for the rest.
#pragma once

#include <expected>

#include <asio/awaitable.hpp>

#include "platform/net/connection.hpp"
#include "quay-blobs/get/local_info.hpp"
#include "quay-blobs/get/receive.hpp"

namespace quay_blobs::get {

// One GET exchange for `request` on a new stream of `connection`, into
// `store`. A byte after the last wanted blob is logged and tolerated.
asio::awaitable<std::expected<Stats, GetError>> remote_fetch(api::BlobStoreClient store,
                                                             platform::net::Connection connection,
                                                             GetRequest request, ProgressSink& progress);

// The whole fetch of `content`: local information, nothing more when the
// store is complete (all-zero statistics, no stream opened), else a fetch of
// what is missing. Its outcome goes to `progress` after the progress values
// (a reader that is gone is no failure) and is also returned.
asio::awaitable<std::expected<Stats, GetError>> remote_fetch_task(api::BlobStoreClient store,
                                                                  platform::net::Connection connection,
                                                                  HashAndFormat content, ProgressSink progress);

// As remote_fetch_task for a caller that already asked the store: a fetch of
// `missing`, its outcome sent to `progress` after the progress values.
asio::awaitable<std::expected<Stats, GetError>> remote_fetch_missing_task(api::BlobStoreClient store,
                                                                          platform::net::Connection connection,
                                                                          GetRequest missing, ProgressSink progress);

}  // namespace quay_blobs::get
