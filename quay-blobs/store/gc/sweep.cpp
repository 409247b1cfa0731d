/*
 * Deletes listed blobs whose hash is not in the live set. Listing items are pulled one by one,
 * dead hashes collect in a batch that is sent whenever it fills, and the remainder goes out once
 * the listing ends. The first error ends the sweep, without recalling batches already sent.
 */
#include <vector>

#include "quay-blobs/store/gc/gc.hpp"

namespace quay_blobs::store::gc {

namespace {

// Sends one batch (without force) and empties it.
asio::awaitable<std::expected<void, BlobApiError>> delete_batch(const BlobStoreClient& client,
                                                                std::vector<Hash>& batch) {
  // The hashes leave the batch before the request, so a failed delete does not put them back. A
  // moved-from vector has no specified content, hence the explicit clear and the new reservation.
  std::vector<Hash> hashes = std::move(batch);
  batch.clear();
  batch.reserve(delete_batch_size);
  auto deleted = co_await api::blobs_delete(client, std::move(hashes));
  if (!deleted) co_return std::unexpected(deleted.error().into_api_error());
  co_return std::expected<void, BlobApiError>();
}

}  // namespace

asio::awaitable<std::expected<void, BlobApiError>> gc_sweep(BlobStoreClient client, const LiveSet& live,
                                                            Listing listing, GcEventSink events) {
  if (!listing) co_return std::unexpected(listing.error().into_api_error());
  api::ItemReceiver<protocol::ListItem>& items = *listing;
  std::int64_t count = 0;
  std::vector<Hash> batch;
  batch.reserve(delete_batch_size);
  for (;;) {
    std::optional<protocol::ListItem> item = co_await items.recv();
    if (!item) break;
    // What is still batched is not deleted.
    if (!*item) co_return std::unexpected(BlobApiError(std::move(item->error())));
    if (!live.contains(**item)) {
      batch.push_back(**item);
      ++count;
    }
    // Equality is enough, since each pass adds at most one hash and a full batch is emptied at
    // once. With a batch size of 100, 250 dead hashes would go as 100, 100 and 50.
    if (batch.size() == delete_batch_size) {
      // No further item is read while the delete is outstanding.
      auto deleted = co_await delete_batch(client, batch);
      if (!deleted) co_return deleted;
    }
  }
  if (!batch.empty()) {
    auto deleted = co_await delete_batch(client, batch);
    if (!deleted) co_return deleted;
  }
  // Runs even when nothing was deleted, and the closing note is sent only if it succeeds.
  auto synced = co_await api::blobs_sync_db(client);
  if (!synced) co_return std::unexpected(synced.error().into_api_error());
  events(gc_event::Note{"deleted " + std::to_string(count) + " blobs"});
  co_return std::expected<void, BlobApiError>();
}

}  // namespace quay_blobs::store::gc
