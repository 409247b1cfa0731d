// Receiving one blob of a response into the local store: its size header,
// then its verified range encoding item by item, each item checked against
// the hash before it is counted, then reported (one value per run of items)
// and handed to the store's import.
//
// Nothing of a blob stays in memory beyond the items of the run in hand (at
// most 32) and the runs queued for the store (at most 4 of up to 32), each
// item at most one 16 KiB chunk group. Only one run is read ahead of the store's queue, so a
// slow store or a slow progress reader holds the provider back through the
// stream's flow control.
//
// Runs inside the task of one get; the store's import runs in its own actor.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>

#include "platform/bao/decoder.hpp"
#include "platform/net/connection.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/watch.hpp"
#include "quay-blobs/api/client.hpp"
#include "quay-blobs/util/stream/reader.hpp"
#include "quay-blobs/error/get_error.hpp"
#include "quay-blobs/protocol/stats.hpp"

namespace quay_blobs::get {

using error::DecodeError;
using error::GetError;
using protocol::ChunkRanges;
using protocol::Hash;
using protocol::RequestCounters;
using protocol::Stats;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view remote_log_target = "quay_blobs::api::remote";
inline constexpr std::string_view fsm_log_target = "quay_blobs::get::fsm";

// What a fetch reports while it runs, then its one outcome.
namespace get_progress {
struct Progress {
  Stats stats;
};
struct Done {
  Stats stats;
};
struct Error {
  GetError error;
};
}  // namespace get_progress
using GetProgressItem = std::variant<get_progress::Progress, get_progress::Done, get_progress::Error>;

// Verified items reach the store in runs of at most this many, each run
// reported by one progress value.
inline constexpr std::size_t max_run_items = 32;
// Room for a value per run of 64 items: a fetch waits when its reader falls
// that far behind.
inline constexpr std::size_t progress_capacity = 64 / max_run_items;
std::pair<platform::runtime::mpsc::Sender<GetProgressItem>, platform::runtime::mpsc::Receiver<GetProgressItem>>
progress_channel();

// Where a get reports its progress: a channel, or nowhere (every value accepted).
class ProgressSink {
 public:
  ProgressSink() = default;
  explicit ProgressSink(platform::runtime::mpsc::Sender<GetProgressItem> tx) : tx_(std::move(tx)) {}
  // Waits for room; false when the reader is gone.
  asio::awaitable<bool> send(Stats stats);
  // The outcome; a reader that is gone is no failure.
  asio::awaitable<void> finish(GetProgressItem outcome);

  // Asked with each blob's announced size before anything of it is read;
  // false stops the get with a local failure, so a receiver that knows what
  // size to expect never takes more.
  using SizeCheck = std::function<bool(std::uint64_t announced)>;
  void set_size_check(SizeCheck check) { size_check_ = std::move(check); }
  bool size_accepted(std::uint64_t announced) const { return !size_check_ || size_check_(announced); }

  // A reader that paces the get: after each value the get waits until the
  // reader has published a count of values taken at least that high (or has
  // gone), so a reader that holds the transfer holds it before anything more
  // is read.
  void set_pace(platform::runtime::watch::Receiver<std::uint64_t> taken) { taken_ = std::move(taken); }

 private:
  std::optional<platform::runtime::mpsc::Sender<GetProgressItem>> tx_;
  SizeCheck size_check_;
  std::optional<platform::runtime::watch::Receiver<std::uint64_t>> taken_;
  std::uint64_t sent_ = 0;
};

// The counters of one get and the instant its stream opened; they carry over
// from blob to blob.
struct GetState {
  RequestCounters counters;
  Clock::time_point start = Clock::now();
  Stats stats() const { return Stats{counters, Clock::now() - start}; }
};

// The get positioned inside one blob's encoding.
struct BlobContentStage {
  platform::bao::ResponseDecoder decoder;
  util::stream::StreamReader& stream;
  GetState& state;
};

// One verified item, or the failure of that item.
using ContentOutcome = std::expected<protocol::BaoImportItem, DecodeError>;

// A failure of the tree's decoder as the get's.
DecodeError decode_error_of(const platform::bao::DecodeError& e);

// Reads and verifies the next item of the encoding and counts its bytes;
// nullopt when no wanted item is left. A parent is read into 64 bytes, a leaf
// into a buffer of exactly its length that becomes the item's data. A stream
// that ends where an item is due gives ParentNotFound / LeafNotFound; one that
// ends inside an item, or fails, gives Read. After a failure the stage is done.
asio::awaitable<std::optional<ContentOutcome>> receive_bao_stream(BlobContentStage& stage);
// As receive_bao_stream when every byte of the next item has already been
// taken from the transport: read and verified at once, without a wait.
// nullopt, having read nothing, when they have not (or no item is due).
std::optional<ContentOutcome> receive_held(BlobContentStage& stage);

// Takes one blob off `stream` into `store`: the size header, then the
// verified items. The store is asked to import only once the first item has
// been verified, and a store that answers its import with an error fails the
// step. The empty blob is checked against the hash of empty content and
// never imported.
asio::awaitable<std::expected<void, GetError>> remote_execute_get(util::stream::StreamReader& stream,
                                                                  GetState& state, Hash hash, ChunkRanges ranges,
                                                                  api::BlobStoreClient store,
                                                                  ProgressSink& progress);

// min(size / 16384 + 2, 64): the store's item queue for a blob of `size` bytes.
std::size_t import_buffer_size(std::uint64_t size);
// That queue in runs, each counted as half of `max_run_items` (most runs are
// handed over short of it): the capacity of an import's channel.
std::size_t import_buffer_runs(std::uint64_t size);

}  // namespace quay_blobs::get
