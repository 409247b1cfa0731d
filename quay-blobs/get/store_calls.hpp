// The store client calls the transfer code makes beside the store interface:
// reading a whole blob into memory, starting an import of verified items, and
// shutting a store down.
//
// Each call is awaited by the task that makes it and shares the store's
// command channel with every other client call.
#pragma once

#include <cstdint>
#include <expected>

#include <asio/awaitable.hpp>

#include "quay-blobs/api/client.hpp"
#include "quay-blobs/error/serve_error.hpp"

namespace quay_blobs::get {

using api::BlobStoreClient;
using error::ExportBaoError;
using error::StoreRpcError;
using protocol::Bytes;
using protocol::Hash;

// The whole content of `hash` as one buffer, from an export of every chunk.
// The leaves must follow each other from offset 0 and end at the exported
// size; a store that sends anything else fails the call (`ExportBaoInner`,
// invalid data) instead of handing back a blob with holes. One leaf comes back
// without a copy; the empty blob is an empty buffer.
asio::awaitable<std::expected<Bytes, ExportBaoError>> blobs_get_bytes(BlobStoreClient client, Hash hash);

// An import of one blob's verified items under way: the items go into
// `items` in runs (the store reads them at its pace), and the store answers on
// `reply` once it has finished.
struct BaoImport {
  api::ItemSender<protocol::BaoImportRun> items;
  platform::runtime::oneshot::Receiver<protocol::UnitResult> reply;
};

// Sends `ImportBaoRequest {hash, size}` with a channel of `capacity` runs.
asio::awaitable<std::expected<BaoImport, StoreRpcError>> blobs_import_bao(BlobStoreClient client, Hash hash,
                                                                         std::uint64_t size, std::size_t capacity);

// Asks the store to shut down and waits for its answer, however long it takes.
// A store that has already ended fails at once.
asio::awaitable<std::expected<void, StoreRpcError>> store_shutdown(BlobStoreClient client);

}  // namespace quay_blobs::get
