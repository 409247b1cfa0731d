// The listing of a version from its owner: the current record, checked
// against the link and against what this device accepted, the manifest blob
// fetched into the fetcher's "manifest" batch (at most 64 MiB), opened with
// the coffer key and checked; the record floor is raised when the version is
// new. Decrypting, decoding and the database run on the blocking pool.
//
// Runs in its caller's task; takes no lock of its own and leaves the
// fetcher's current batch at "manifest".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/errors/download_error.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"

namespace lumbrel_core::download::listing {

struct Listing {
  manifest::Manifest manifest;
  manifest::Hash manifest_hash{};
  std::uint64_t seq = 0;
  std::shared_ptr<const blob::BlobCipher> cipher;
};

asio::awaitable<std::expected<Listing, errors::DownloadError>> fetch_listing(
    std::optional<store::RecordFloor> floor, const transport::quay::fetcher::Fetcher& fetcher,
    const transport::quay::fetcher::FetcherConnection& connection, std::shared_ptr<store::StateStore> state,
    const ticket::Ticket& ticket);

}  // namespace lumbrel_core::download::listing
