/*
 * Runs the link listing as a coroutine that alternates between blocking work and the network. The
 * record floor comes from the database first, since fetching the listing takes it as input; the
 * manifest and cipher fetched then feed the folder step. Each stage ends the listing with its own
 * error.
 */
#include "lumbrel-core/link_listing/fetch.hpp"

#include "lumbrel-core/download/listing/fetch.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::link_listing {

namespace de = errors::download_error;
namespace qf = transport::quay::fetcher;

asio::awaitable<std::expected<LinkListing, DownloadError>> fetch_link_listing(const qf::Fetcher& fetcher,
                                                                             const ticket::Ticket& ticket,
                                                                             std::shared_ptr<store::StateStore> store,
                                                                             ListingFolder where) {
  const CofferId coffer_id = ticket.coffer_id;
  // Captures the shared pointer and a copy of the id, so the blocking task holds its own
  // references to what it uses.
  auto read_floor = [store, coffer_id] { return store->get_record_floor(coffer_id); };
  auto floor = co_await platform::runtime::run_blocking(std::move(read_floor));
  if (!floor) co_return std::unexpected(DownloadError(de::Store{std::move(floor.error())}));
  auto connection = co_await qf::fetcher_connect(fetcher, ticket);
  if (!connection) co_return std::unexpected(DownloadError(de::Fetch{std::move(connection.error())}));
  auto listing = co_await download::listing::fetch_listing(*floor, fetcher, *connection, store, ticket);
  // Closed before the result is looked at, so a failed fetch closes the connection too, and it is
  // not held open during the folder work.
  qf::close_owner_connection(*connection);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  // Mutable because the manifest and cipher are moved on out of the captures; the step can
  // therefore run only once.
  auto step = [store, coffer_id, where = std::move(where), manifest = std::move(listing->manifest),
               cipher = std::move(listing->cipher)]() mutable {
    return list_link_for_folder(*store, coffer_id, where, std::move(manifest), std::move(cipher));
  };
  co_return co_await platform::runtime::run_blocking(std::move(step));
}

}  // namespace lumbrel_core::link_listing
