// The whole link listing: the record floor read, one connection to the
// owner for the record and the manifest, closed with "bye" at once, then the
// blocking listing step over the receiving folder. Nothing is written to the
// disk or the database.
#pragma once

#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "lumbrel-core/link_listing/link_listing.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"

namespace lumbrel_core::link_listing {

asio::awaitable<std::expected<LinkListing, DownloadError>> fetch_link_listing(
    const transport::quay::fetcher::Fetcher& fetcher, const ticket::Ticket& ticket,
    std::shared_ptr<store::StateStore> store, ListingFolder where);

}  // namespace lumbrel_core::link_listing
