// The fetch queue: the small files of a batch (at most 4 MiB each) fetched
// side by side. The fetch phase adds an entry per content hash and awaits
// the queue when it needs room or a hash it is about to add is queued;
// awaiting it paces the fetches, asks again for content the owner is still
// preparing (250 ms doubling to 60 s, giving up after 300 s), exports each
// fetched blob into the partial folder and hands landed files back one at a
// time.
//
// Each fetch task exports its own blob once it has arrived, so exports run
// side by side with the other fetches instead of one after another in the
// task that awaits the queue. At most one fetch per entry runs: a retry
// starts only once its earlier fetch has ended. Every failure stops the
// queue first: running fetches get 3 s to end, then are dropped with all
// entries; a stopped queue is not used again. One task owns and awaits the queue; its fetches run as tasks
// of their own and share only `FetchShared`.
#pragma once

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
using ExportResult = std::expected<FetchedPaths, DownloadError>;

// What one fetch task hands back: the fetch's result and, after a fetch
// that succeeded, the export's.
struct FetchDone {
  Hash hash;
  FetchResult result;
  std::optional<ExportResult> exported;
};

// What the queue does with the world, so tests can stand in for the owner.
struct QueueIo {
  // Fetches the blob `hash` of exactly `blob_size` bytes into the current batch.
  std::function<asio::awaitable<FetchResult>(Hash, std::uint64_t, transport::quay::fetcher::OnProgress)> fetch;
  // Where the landing takes a fetched blob of the given size from.
  std::function<asio::awaitable<std::expected<FetchedPaths, DownloadError>>(Hash, std::uint64_t)> export_blob;
  // How many bytes of the blob the current batch already holds.
  std::function<asio::awaitable<std::expected<std::uint64_t, FetchError>>(Hash)> present;
  PathSource path;
  std::function<asio::awaitable<void>(Nanos)> sleep;
  // Starts landing a large file from the current batch while it is fetched;
  // when unset, a large file's blob is exported whole once fetched.
  std::function<asio::awaitable<std::expected<streamed::StreamedLanding, DownloadError>>(
      streamed::StreamedFile, std::shared_ptr<const blob::BlobCipher>)>
      stream_large;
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
  FetchedPaths paths;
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
  bool holds(const Hash& hash) const { return entries_.contains(hash); }

  // Queues `entry` under its hash (replacing one of that hash) and starts its fetch.
  void add(FetchEntry entry);

  const std::shared_ptr<FetchShared>& shared() const { return shared_; }
  const QueueIo& io() const { return io_; }

 private:
  friend asio::awaitable<QueueOutcome> next_fetch_outcome(FetchQueue&, PathTally&, std::optional<RelayPacer>&,
                                                          std::uint64_t&, events::DownloadEvents&);
  friend asio::awaitable<void> stop_fetch_queue(FetchQueue&);

  void start(FetchEntry& entry);

  QueueIo io_;
  std::shared_ptr<FetchShared> shared_;
  std::map<Hash, FetchEntry> entries_;
  platform::runtime::JoinSet<void> tasks_;
  platform::runtime::mpsc::UnboundedSender<FetchDone> results_tx_;
  platform::runtime::mpsc::Receiver<FetchDone> results_rx_;
  std::size_t in_flight_ = 0;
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
