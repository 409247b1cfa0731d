// The preview listing: the owner's latest version of a link's coffer, asked
// through a fetcher, laid over the folder it would be received into. It
// tells what receiving would bring (names, sizes, what would be written,
// what would be saved under another name) and writes nothing.
//
// Also the batch folders of previews and waiting links: one fresh folder in
// "previews" of the data folder per use, with its lock file beside it while
// it lives, so that the start-up upkeep leaves it alone.
//
// Threading: `run_blocking_listing` is asynchronous (its disk and database
// work on the blocking pool); the batch folder steps block.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/receiving/holder/holder.hpp"
#include "app/receiving/tree/tree.hpp"
#include "lumbrel-core/link_listing/link_listing.hpp"
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"

namespace lumbrel_app::receiving::preview {

struct PreviewListing {
  std::string name;
  bool partial = false;
  std::shared_ptr<const lumbrel_core::manifest::Manifest> manifest;
  std::vector<tree::TreeEntry> top;
  // A coffer path of one or two components to what receiving would write.
  std::shared_ptr<const holder::FolderTree> tree;
  std::uint64_t total = 0;
  std::uint64_t to_write = 0;
  std::filesystem::path folder;
  std::vector<holder::SavedAsLine> saved_as;
};

asio::awaitable<std::expected<PreviewListing, lumbrel_core::errors::DownloadError>> run_blocking_listing(
    const lumbrel_core::transport::quay::fetcher::Fetcher& fetcher,
    std::shared_ptr<lumbrel_core::store::StateStore> store, const lumbrel_core::ticket::Ticket& ticket,
    lumbrel_core::link_listing::ListingFolder where);

using ListingOutcome = std::expected<PreviewListing, lumbrel_core::errors::DownloadError>;
enum class ListingEnd { came, timed_out, stopped };
struct ListingAttempt {
  ListingEnd end = ListingEnd::came;
  std::optional<ListingOutcome> outcome;  // when it came
};

// `run_blocking_listing` limited to `limit` (a limit too far to represent is
// none) and, when given, raced against `stop`. Whatever ends it, the
// listing's task has ended when this returns, so nothing it uses is in use.
asio::awaitable<ListingAttempt> listing_within(const lumbrel_core::transport::quay::fetcher::Fetcher& fetcher,
                                               std::shared_ptr<lumbrel_core::store::StateStore> store,
                                               const lumbrel_core::ticket::Ticket& ticket,
                                               lumbrel_core::link_listing::ListingFolder where,
                                               std::chrono::nanoseconds limit, holder::ReceiverStop* stop = nullptr);

// The preview figures of a listing.
PreviewListing preview_listing_of(lumbrel_core::link_listing::LinkListing listing);

struct BatchFolder {
  std::filesystem::path path;
  std::filesystem::path lock_path;
  std::optional<holder::LockFileGuard> lock;
};
// A fresh name (16 hex digits from the system's random source) in
// "previews", its lock taken; the folder itself is the fetcher's to make.
std::expected<BatchFolder, platform::error::IoError> new_batch_folder(const std::filesystem::path& data_dir);
// Removes the folder with everything in it, then its lock file; failures
// are dropped.
void remove_batch_folder(BatchFolder batch);

}  // namespace lumbrel_app::receiving::preview
