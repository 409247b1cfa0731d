/*
 * Brings a coffer's current manifest from its owner over an open connection and returns it opened
 * and checked. The record is verified and judged against the accepted floor first, and its hash
 * then names the blob to fetch. The blob is read back from the batch's store and opened on the
 * blocking pool, and its entries are checked before the floor is touched. A step that fails ends
 * the call, so later steps can rely on the earlier ones.
 */
#include "lumbrel-core/download/listing/fetch.hpp"

#include "lumbrel-core/download/listing/listing.hpp"
#include "lumbrel-core/manifest/format/format.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/get/store_calls.hpp"

namespace lumbrel_core::download::listing {

using errors::DownloadError;
using errors::FetchError;
namespace de = errors::download_error;
namespace qf = transport::quay::fetcher;

namespace {

DownloadError fetch_failed(FetchError e) { return DownloadError(de::Fetch{std::move(e)}); }

// Answers every progress report with `Continue`, so the size limit given to the fetch, not this
// callback, bounds the transfer.
qf::FetchPace ignore_progress(std::uint64_t) { return qf::Continue{}; }

}  // namespace

asio::awaitable<std::expected<Listing, DownloadError>> fetch_listing(std::optional<store::RecordFloor> floor,
                                                                     const qf::Fetcher& fetcher,
                                                                     const qf::FetcherConnection& connection,
                                                                     std::shared_ptr<store::StateStore> state,
                                                                     const ticket::Ticket& ticket) {
  (void)fetcher;  // its batch is the connection's
  // The ticket is read only here, before the first suspension. `connection` is used after later
  // ones, so what it refers to must outlive the whole call.
  const CofferId coffer_id = ticket.coffer_id;
  const manifest::TicketFloor ticket_floor{ticket.seq, ticket.manifest_hash};
  const platform::crypto::SecretKey32 coffer_key = ticket.key;

  // Comes before the fetches so that the manifest blob lands in this batch and not in whichever
  // one was current, such as one for files.
  auto renewed = co_await qf::renew_batch(connection, "manifest");
  if (!renewed) co_return std::unexpected(fetch_failed(std::move(renewed.error())));
  auto fetched = co_await qf::fetch_record(connection, coffer_id);
  if (!fetched) co_return std::unexpected(fetch_failed(std::move(fetched.error())));
  auto record = fetched->verify(ticket_floor);
  if (!record) co_return std::unexpected(DownloadError(de::RecordRejected{std::move(record.error())}));
  // Judged before the blob is fetched, so a refused record costs no download. False is no error:
  // the same version is fetched and returned again, and only the floor write is skipped.
  auto is_new = is_new_against_floor(record->record, floor);
  if (!is_new) co_return std::unexpected(DownloadError(de::RecordRejected{std::move(is_new.error())}));

  const qf::Hash hash(record->record.manifest_hash);
  auto got = co_await qf::fetch_blobs(connection, hash, qf::BlobSize::at_most(manifest::manifest_blob_cap),
                                      ignore_progress);
  if (!got) {
    if (got.error().is<FetchError::Cancelled>()) co_return std::unexpected(DownloadError(de::DownloadCancelled{}));
    // A protocol error that carries a size is taken as the limit being exceeded; the text is
    // replaced and the size kept. Other errors pass through unchanged.
    if (const auto* p = got.error().get_if<FetchError::Protocol>(); p && p->size) {
      co_return std::unexpected(
          fetch_failed(FetchError(FetchError::Protocol{"the manifest is larger than 64 MiB", p->size})));
    }
    co_return std::unexpected(fetch_failed(std::move(got.error())));
  }
  auto store = co_await qf::batch_current_store(connection);
  auto bytes = co_await quay_blobs::get::blobs_get_bytes(store.client(), hash);
  if (!bytes) co_return std::unexpected(fetch_failed(FetchError(FetchError::Storage{bytes.error().message()})));

  // The closure runs on another thread, so it holds the bytes and its own copy of the key instead
  // of referring to this coroutine's variables.
  auto open = [blob = std::move(*bytes), coffer_key] { return open_manifest_blob(blob.span(), coffer_key); };
  auto opened = co_await platform::runtime::run_blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (auto paths = check_listing_paths(opened->manifest); !paths) co_return std::unexpected(std::move(paths.error()));
  if (auto sizes = check_listing_sizes(opened->manifest); !sizes) co_return std::unexpected(std::move(sizes.error()));

  // Last on purpose: a version whose manifest does not open, or has a refused path or size, leaves
  // the floor as it was. If the write itself fails, no listing is returned.
  if (*is_new) {
    auto raise = [state, r = record->record] { return state->raise_record_floor(r); };
    auto raised = co_await platform::runtime::run_blocking(std::move(raise));
    if (!raised) co_return std::unexpected(DownloadError(de::Store{std::move(raised.error())}));
  }
  co_return Listing{std::move(opened->manifest), record->record.manifest_hash, record->record.seq,
                    std::move(opened->cipher)};
}

}  // namespace lumbrel_core::download::listing
