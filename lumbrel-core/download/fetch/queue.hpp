// The fetch queue: the small files of a batch (at most 4 MiB each) fetched
// side by side, each whole into memory. The fetch phase adds an entry per
// content hash and awaits the queue when it needs room or a hash it is about
// to add is queued; awaiting it paces the fetches, asks again for content the
// owner is still preparing (250 ms doubling to 60 s, giving up after 300 s)
// and hands landed files back one at a time, each with its verified blob.
//
// Memory: at most 32 entries and, beyond the first, 32 MiB of blobs are
// queued (`room_for`); a blob is held from its fetch until the landing takes
// it. At most one fetch per entry runs: a retry starts only once its earlier
// fetch has ended. Every failure stops the queue first: running fetches get
// 3 s to end, then are dropped with all entries; a stopped queue is not used
// again. One task owns and awaits the queue; its fetches run as tasks of
// their own and share only `FetchShared`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumbrel-core/download/events/sink.hpp"
#include "lumbrel-core/download/fetch/fetch_one.hpp"
#include "lumbrel-core/download/fetch/path.hpp"
#include "lumbrel-core/download/fetch_decision/fetch_decision.hpp"
#include "lumbrel-core/download/files/files.hpp"
#include "lumbrel-core/download/streamed/streamed.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/mpsc.hpp"

namespace lumbrel_core::download::fetch {

using events::TransferFigures;
using errors::FetchError;
using fetch_decision::FetchShared;
using fetch_decision::RelayPacer;

inline constexpr std::size_t most_queued = 32;
inline constexpr std::uint64_t most_queued_bytes = 33'554'432;
inline constexpr Nanos first_backoff = std::chrono::milliseconds(250);
inline constexpr Nanos most_backoff = std::chrono::seconds(60);
inline constexpr Nanos not_ready_limit = std::chrono::seconds(300);

// One queued content. The first group is the fetch phase's, handed back
// when the file lands; the rest is the queue's.
struct FetchEntry {
  std::optional<files::FileStamp> expected;
  std::string path;  // saved path
  std::uint64_t size = 0;
  std::uint64_t time = 0;
  Hash hash;
  std::string coffer_path;
  std::uint64_t blob_size = 0;  // the made blob's exact size

  Instant first_wait{};
  std::optional<Nanos> backoff;
  Instant next_attempt{};
  bool running = false;
};

using FetchResult = std::expected<TransferFigures, FetchError>;

// A small file's blob fetched into memory, every byte of it verified.
struct SmallBlob {
  TransferFigures figures;
  std::vector<std::uint8_t> bytes;
};
using SmallFetchResult = std::expected<SmallBlob, FetchError>;

// What one fetch task hands back.
struct FetchDone {
  Hash hash;
  SmallFetchResult result;
};

// What the queue does with the world, so tests can stand in for the owner.
struct QueueIo {
  // Fetches the blob `hash` of exactly `blob_size` bytes whole into memory.
  std::function<asio::awaitable<SmallFetchResult>(Hash, std::uint64_t, transport::quay::fetcher::OnProgress)>
      fetch_small;
  // Fetches the blob `hash` of exactly `blob_size` bytes into the current
  // batch (a large file).
  std::function<asio::awaitable<FetchResult>(Hash, std::uint64_t, transport::quay::fetcher::OnProgress)> fetch;
  // Where the landing takes a large file's fetched blob from when it was not
  // landed while it was fetched.
  std::function<asio::awaitable<std::expected<FetchedPaths, DownloadError>>(Hash, std::uint64_t)> export_blob;
  // How many bytes of the blob the current batch already holds.
  std::function<asio::awaitable<std::expected<std::uint64_t, FetchError>>(Hash)> present;
  PathSource path;
  std::function<asio::awaitable<void>(Nanos)> sleep;
  // Starts landing a large file straight into its partial copy while it is
  // fetched (with `fetch_into`); when unset, a large file's blob is fetched
  // into the current batch and exported whole once fetched.
  std::function<asio::awaitable<std::expected<streamed::StreamedLanding, DownloadError>>(
      streamed::StreamedFile, std::shared_ptr<const blob::BlobCipher>)>
      stream_large;
  // Fetches the chunks `ranges` of the blob `hash` of exactly `blob_size`
  // bytes into `write`; the figures' bytes held are left to the caller.
  std::function<asio::awaitable<FetchResult>(Hash, std::uint64_t, platform::bao::ChunkRanges,
                                             transport::quay::fetcher::BlobWrite, transport::quay::fetcher::OnProgress)>
      fetch_into;
};

// A fetch's failure as the download's: a blob of another size than its
// entry's is `WrongSize` {escaped coffer path, expected, got}.
DownloadError fetch_failed(std::string_view coffer_path, FetchError error);

// The queue's world over a connection to the owner, exporting into `partial_dir`.
QueueIo connection_queue_io(std::shared_ptr<const transport::quay::fetcher::FetcherConnection> connection,
                            std::filesystem::path partial_dir);

struct LandedFile {
  FetchEntry entry;
  TransferFigures figures;
  std::vector<std::uint8_t> blob;  // verified, still encrypted
};
struct QueueDone {};
struct QueueFailed {
  DownloadError error;
};
using QueueOutcome = std::variant<LandedFile, QueueDone, QueueFailed>;

class FetchQueue {
 public:
  explicit FetchQueue(QueueIo io, fetch_decision::NowFn now = [] { return platform::runtime::Clock::now(); });
  FetchQueue(const FetchQueue&) = delete;
  FetchQueue& operator=(const FetchQueue&) = delete;

  std::size_t len() const { return entries_.size(); }
  // Whether an entry of `blob_size` bytes may be added now (see above).
  bool room_for(std::uint64_t blob_size) const {
    return entries_.empty() || (entries_.size() < most_queued && blob_size <= most_queued_bytes - std::min(bytes_, most_queued_bytes));
  }
  bool holds(const Hash& hash) const { return entries_.contains(hash); }
  // The fetch tasks the queue holds, running or ended and not yet reaped.
  std::size_t fetch_tasks() const { return tasks_.len(); }

  // Queues `entry` under its hash (replacing one of that hash) and starts its fetch.
  void add(FetchEntry entry);

  const std::shared_ptr<FetchShared>& shared() const { return shared_; }
  const QueueIo& io() const { return io_; }

 private:
  friend asio::awaitable<QueueOutcome> next_fetch_outcome(FetchQueue&, PathTally&, std::optional<RelayPacer>&,
                                                          std::uint64_t&, events::DownloadEvents&);
  friend asio::awaitable<void> stop_fetch_queue(FetchQueue&);

  void start(FetchEntry& entry);
  void reap_ended();

  QueueIo io_;
  std::shared_ptr<FetchShared> shared_;
  std::map<Hash, FetchEntry> entries_;
  platform::runtime::JoinSet<void> tasks_;
  platform::runtime::mpsc::UnboundedSender<FetchDone> results_tx_;
  platform::runtime::mpsc::Receiver<FetchDone> results_rx_;
  std::size_t in_flight_ = 0;
  std::uint64_t bytes_ = 0;  // the entries' blob sizes
};

// Drives the queue to its next outcome: a landed file, `QueueDone` when no
// entry is left, or `QueueFailed` once the queue has stopped. The pacer
// lives in the queue while it is awaited and goes back to `pacer_slot`.
asio::awaitable<QueueOutcome> next_fetch_outcome(FetchQueue& queue, PathTally& tally,
                                                 std::optional<RelayPacer>& pacer_slot, std::uint64_t& bytes_received,
                                                 events::DownloadEvents& events);

// Stops the queue: running fetches are told to stop and get 3 s to end,
// then everything left is dropped.
asio::awaitable<void> stop_fetch_queue(FetchQueue& queue);

}  // namespace lumbrel_core::download::fetch
