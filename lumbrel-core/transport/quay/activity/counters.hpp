// The serving counters of one served coffer: which reader connections are
// being served, idle or waiting for a blob that is not ready yet, how many
// bytes of blob data went out, and what the readers' paths and local-network
// marks were. The blob handler, the connection handling, the local-network
// and reader-paths tasks and one counting task per request write them; the
// activity loop reads them twice a second.
//
// Thread-safe: one mutex guards `Counters`; every operation takes the time
// before locking and holds the lock for its own short section only.
// `count_readers` is called with the lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <asio/awaitable.hpp>

#include "lumbrel-core/transport/reader_activity.hpp"
#include "platform/bao/range_set.hpp"
#include "platform/runtime/watch.hpp"
#include "quay-blobs/provider/events/events.hpp"

namespace lumbrel_core::transport::quay::activity {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// A connection stays a reader this long after its last stream ended, and
// this long after it last asked for a blob that was not ready.
inline constexpr std::chrono::seconds idle_reader_for{30};
inline constexpr std::chrono::seconds waiting_reader_for{70};

struct Counters {
  std::unordered_map<std::uint64_t, std::uint64_t> active;
  std::unordered_map<std::uint64_t, Instant> idle_since;
  std::unordered_map<std::uint64_t, Instant> waiting_since;
  std::uint64_t sent = 0;
  bool direct = false;
  bool relay_only = false;
  std::unordered_set<std::uint64_t> declined;
  std::optional<Instant> sent_at;
  std::optional<Instant> not_ready_at;
};

struct LockedCounters {
  std::mutex mutex;
  Counters counters;  // guarded by `mutex`
};
using SharedCounters = std::shared_ptr<LockedCounters>;
using ActivitySender = std::shared_ptr<platform::runtime::watch::Sender<ReaderActivity>>;

struct Activity {
  SharedCounters counters;
  ActivitySender sender;
};

// Empty counters and a watch holding the all-zero activity (its first
// receiver dropped at once: subscribe through the sender).
Activity new_serving_state();

void note_stream_started(LockedCounters& c, std::uint64_t key);
void note_stream_ended(LockedCounters& c, std::uint64_t key);
void note_not_ready(LockedCounters& c, std::uint64_t key);
void set_declined(LockedCounters& c, std::uint64_t key, bool declined);
void forget_connection_counters(LockedCounters& c, std::uint64_t key);

// The readers at `now` (active + idle + waiting in neither), after pruning
// idle marks 30 s old and waiting marks 70 s old. Call under the lock.
std::uint64_t count_readers(Counters& c, Instant now);

// Counts one request's bytes into `sent`: only the bytes of the blob that lie
// inside `wanted` (a request for part of a blob, or for the missing ranges
// of a half-held one, counts neither what lies before its first wanted chunk
// nor the gaps). A range that starts past the blob's end stands for its last
// chunk, which is what the encoder sends for it.
class RequestByteCount {
 public:
  explicit RequestByteCount(platform::bao::ChunkRanges wanted) : wanted_(std::move(wanted)) {}
  // A blob of `size` bytes begins.
  void started(std::uint64_t size);
  // Data is sent up to `sent_up_to`; answers the newly counted bytes.
  std::uint64_t progress(std::uint64_t sent_up_to);

 private:
  platform::bao::ChunkRanges wanted_;
  std::uint64_t size_ = 0;
  std::uint64_t last_ = 0;
};

// The counting task of one request: reads its updates to their end.
asio::awaitable<void> count_request_bytes(SharedCounters counters, ActivitySender sender,
                                          quay_blobs::provider::events::UpdateReceiver updates,
                                          platform::bao::ChunkRanges wanted);

}  // namespace lumbrel_core::transport::quay::activity
