// The fetch phase of a download round: the version's entries batch by
// batch. Entries that need nothing are counted and reported; content that
// already landed in this round under another name is copied instead of
// fetched; files of at most 4 MiB go through the fetch queue, larger ones
// are fetched alone with progress, relay pacing and the direct-path check;
// fetched blobs go to the placements and landed files are recorded at the
// end of each batch that fetches a large file, before each large file and
// at the phase's end (every 256 rows as well, that write running on beside
// the landing). Small files are fetched into memory, not into the batch's
// store, so a batch of only those lets its fetches and placements run on
// into the next batch. The places of a batch's small files are
// checked in one go before the batch is fetched. Ended batches' folders are removed while a
// later batch is fetched when they would hold more than a batch's worth of
// bytes; the rest go once the phase's files are placed and recorded, in a
// removal the batch slot keeps that runs on after the phase (it starts once
// the round drops its hold on the slot's removals; the next phase waits for
// it first; a failure there is logged and leaves a leftover that the next
// phase clears). After any failure what reached the folder is still
// recorded; the first failure is the phase's result. A large file the owner
// is not ready to send when first asked holds back nothing fetched after it:
// it is asked again, and waited for, once every batch's other files are.
//
// Runs in the receiver's one task; everything it is handed is borrowed for
// the phase.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "lumbrel-core/download/fetch/batches.hpp"
#include "lumbrel-core/download/fetch/landing.hpp"
#include "lumbrel-core/download/folder/folder.hpp"

namespace lumbrel_core::download::fetch {

struct FetchFiles {
  const manifest::Manifest& manifest;
  const folder::FolderPlan& plan;
  std::filesystem::path folder;
  std::filesystem::path partial_folder;
  transport::quay::batches::SharedBatch batch;  // the fetcher's batches
  std::shared_ptr<const blob::BlobCipher> cipher;
  events::DownloadEvents& events;
  std::uint64_t& bytes_received;
  PathTally& tally;
  std::optional<RelayPacer>& pacer;
  LandingState& landing;  // its counts are the phase's
  Placements& placements;
  FetchQueue& queue;  // its io fetches the large files too
};

asio::awaitable<std::expected<void, DownloadError>> fetch_files(FetchFiles& phase);

}  // namespace lumbrel_core::download::fetch
