/*
 * Runs small fetches as tasks of their own and turns their results into one outcome per await.
 * Adding an entry spawns a task that sends its result down a channel. The awaiting loop reads that
 * channel, restarts retries that are due, counts received bytes and answers with a landed file, an
 * empty queue or a failure. Tasks and loop share a stop flag, a byte counter and a pacer behind a
 * mutex. The functions that do the real fetching are built here too, over a connection to the
 * owner.
 */
#include "lumbrel-core/download/fetch/queue.hpp"

#include <algorithm>
#include <limits>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/download/shown.hpp"
#include "platform/runtime/select.hpp"
#include "quay-blobs/api/remote.hpp"
#include "quay-blobs/get/local_info.hpp"

namespace lumbrel_core::download::fetch {

namespace {

namespace qf = transport::quay::fetcher;
namespace ev = events::event;
using namespace std::chrono_literals;
using Results = platform::runtime::mpsc::UnboundedSender<FetchDone>;

// The longest the loop waits for a result before it runs its step, so a stop or a path change is
// noticed about this soon while fetches are silent.
constexpr Nanos step_every = 100ms;
constexpr Nanos stop_grace = 3s;

// The test subtracts, so it cannot wrap: with b = 2 and a = max - 1, a is above max - 2 and the
// sum is held at max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Everything is taken by value because `start` returns while this coroutine still runs, and the
// entry it was read from may be erased meanwhile. The send at the end pairs with the one
// `++in_flight_` in `start`; an error is sent just as a blob is.
asio::awaitable<void> run_fetch(
    std::function<asio::awaitable<SmallFetchResult>(Hash, std::uint64_t, qf::OnProgress)> fetch,
    std::shared_ptr<FetchShared> shared, std::function<std::uint64_t()> relay_total, Hash hash, std::uint64_t blob_size,
    Results results) {
  // Held by shared_ptr because a std::function may be copied: the copies then go on from one
  // received count.
  auto progress = std::make_shared<fetch_decision::FetchProgress>(
      fetch_decision::FetchProgress{0, std::move(shared), std::move(relay_total)});
  qf::OnProgress on_progress = [progress](std::uint64_t received) -> qf::FetchPace {
    const auto pause = fetch_decision::fetch_progress_closure(*progress, received);
    // No value ends the fetch, zero lets it go on, and another duration is how long it pauses.
    if (!pause) return qf::Cancel{};
    if (*pause == Nanos::zero()) return qf::Continue{};
    return qf::Pause{*pause};
  };
  // Assigned apart: g++ 12 destroys an aggregate temporary in a co_await twice.
  FetchDone done;
  done.hash = hash;
  done.result = co_await fetch(hash, blob_size, std::move(on_progress));
  (void)results.send(std::move(done));
}

// The pacer goes into the queue's shared state while the queue is awaited.
class PacerLoan {
 public:
  // Moving out of an optional leaves it engaged, so `exchange` is what makes the slot empty while
  // the pacer is lent.
  PacerLoan(FetchShared& shared, std::optional<RelayPacer>& slot) : shared_(shared), slot_(slot) {
    std::lock_guard lock(shared_.pacer_mutex);
    shared_.pacer = std::exchange(slot_, std::nullopt);
  }
  // Runs however the awaiting coroutine ends, by outcome or by exception, so the caller gets the
  // pacer back as the fetches left it.
  ~PacerLoan() {
    std::lock_guard lock(shared_.pacer_mutex);
    slot_ = std::exchange(shared_.pacer, std::nullopt);
  }
  PacerLoan(const PacerLoan&) = delete;
  PacerLoan& operator=(const PacerLoan&) = delete;

 private:
  FetchShared& shared_;
  std::optional<RelayPacer>& slot_;
};

}  // namespace

DownloadError fetch_failed(std::string_view coffer_path, FetchError error) {
  // Only a protocol error that carries sizes is reworded; one without them passes on unchanged
  // like the other errors.
  if (const auto* protocol = std::get_if<FetchError::Protocol>(&error.variant()); protocol && protocol->size) {
    return DownloadError(
        DownloadError::WrongSize{escape_controls_and_bidi(coffer_path), protocol->size->expected, protocol->size->got});
  }
  return DownloadError(std::move(error));
}

// The functions that need the connection share its ownership, so it lives as long as they do. The
// coroutine lambdas read their captures from the closure, not from their frame, so the function
// object must live until its awaitable ends; `run_fetch` sees to that by keeping `fetch` in its
// own frame.
QueueIo connection_queue_io(std::shared_ptr<const qf::FetcherConnection> connection, std::filesystem::path partial_dir) {
  QueueIo io;
  io.fetch_small = [connection](Hash hash, std::uint64_t blob_size,
                                qf::OnProgress on_progress) -> asio::awaitable<SmallFetchResult> {
    auto r = co_await qf::fetch_blob_bytes(*connection, hash, qf::BlobSize::exactly(blob_size), std::move(on_progress));
    if (!r) co_return std::unexpected(std::move(r.error()));
    SmallBlob blob{TransferFigures(0, r->read), std::move(r->bytes)};
    co_return blob;
  };
  io.fetch = [connection](Hash hash, std::uint64_t blob_size, qf::OnProgress on_progress) -> asio::awaitable<FetchResult> {
    auto r = co_await qf::fetch_blobs(*connection, hash, qf::BlobSize::exactly(blob_size), std::move(on_progress));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return TransferFigures(*r);
  };
  io.export_blob = [connection, partial_dir](Hash hash, std::uint64_t blob_size) {
    return fetched_blob(*connection, hash, blob_size, partial_dir);
  };
  io.path.totals = [connection] {
    const auto t = qf::owner_path_totals(*connection);
    return Totals{t.direct, t.relay, t.other};
  };
  io.path.path_kind = [connection] { return *connection->relay_path.borrow(); };
  io.present = [connection](Hash hash) -> asio::awaitable<std::expected<std::uint64_t, FetchError>> {
    const auto store = co_await qf::batch_current_store(*connection);
    auto info = co_await quay_blobs::get::remote_local_info(store.client(), quay_blobs::hash::HashAndFormat::raw(hash));
    if (!info) co_return std::unexpected(FetchError(FetchError::Storage{info.error().message()}));
    co_return quay_blobs::api::local_info_local_bytes(*info);
  };
  io.sleep = [](Nanos d) { return platform::runtime::sleep(d); };
  io.stream_large = [](streamed::StreamedFile file, std::shared_ptr<const blob::BlobCipher> cipher) {
    return streamed::StreamedLanding::start(std::move(file), std::move(cipher));
  };
  io.fetch_into = [connection](Hash hash, std::uint64_t blob_size, platform::bao::ChunkRanges ranges,
                               qf::BlobWrite write, qf::OnProgress on_progress) -> asio::awaitable<FetchResult> {
    auto r = co_await qf::fetch_blob_into(*connection, hash, qf::BlobSize::exactly(blob_size), std::move(ranges),
                                          std::move(write), std::move(on_progress));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return TransferFigures(0, *r);
  };
  return io;
}

FetchQueue::FetchQueue(QueueIo io, fetch_decision::NowFn now)
    : io_(std::move(io)), shared_(std::make_shared<FetchShared>(std::move(now))) {
  // The queue keeps a sender itself, so the channel stays open while no fetch runs.
  auto [tx, rx] = platform::runtime::mpsc::unbounded_channel<FetchDone>();
  results_tx_ = std::move(tx);
  results_rx_ = std::move(rx);
}

void FetchQueue::add(FetchEntry entry) {
  // An entry handed back by an earlier landing may still carry a backoff, which the loop would
  // take for a retry that is due.
  entry.backoff.reset();
  entry.running = false;
  const Hash hash = entry.hash;
  // The replaced size comes off first, so `bytes_` stays the sum over the entries: 10 bytes
  // replaced by 10 leave it as it was.
  if (const auto old = entries_.find(hash); old != entries_.end()) bytes_ -= old->second.blob_size;
  bytes_ += entry.blob_size;
  FetchEntry& at = entries_.insert_or_assign(hash, std::move(entry)).first->second;
  start(at);
}

// An ended fetch's task stays in the set until its outcome is taken: taken
// here, so the set holds about the fetches running, not every file's.
void FetchQueue::reap_ended() {
  while (auto ended = tasks_.try_join_next()) {
    // An error that is not a failure is ignored; results themselves come through the channel, not
    // from here.
    if (!*ended && ended->error().is_failure()) blocking::detail::raise(ended->error());
  }
}

void FetchQueue::start(FetchEntry& entry) {
  // Also done here, so that entries added in a row without an await still clear ended tasks.
  reap_ended();
  entry.running = true;
  // Counts results still owed, not entries: a replaced entry's earlier fetch stays counted until
  // its result is taken.
  ++in_flight_;
  auto totals = io_.path.totals;
  std::function<std::uint64_t()> relay_total = [totals] { return totals().relay; };
  tasks_.spawn(run_fetch(io_.fetch_small, shared_, std::move(relay_total), entry.hash, entry.blob_size, results_tx_));
}

asio::awaitable<void> stop_fetch_queue(FetchQueue& queue) {
  queue.shared_->stop = true;
  // One deadline for the whole queue, so 32 slow fetches get 3 s together. It is read from the
  // runtime's clock, not `shared.now()`, which the caller can replace.
  const Instant deadline = platform::runtime::Clock::now() + stop_grace;
  while (queue.in_flight_ > 0) {
    auto woke = co_await platform::runtime::select(platform::runtime::on_recv(queue.results_rx_),
                                                   platform::runtime::on_deadline(deadline));
    if (woke.index() == 1 || !std::get<0>(woke)) break;
    // Results that arrive during the stop are thrown away, landed blobs too.
    --queue.in_flight_;
  }
  queue.tasks_.abort_all();
  // Results sent just before the abort would otherwise stay in the channel with their blobs.
  while (queue.results_rx_.try_recv()) {
  }
  queue.in_flight_ = 0;
  queue.entries_.clear();
  queue.bytes_ = 0;
}

asio::awaitable<QueueOutcome> next_fetch_outcome(FetchQueue& queue, PathTally& tally,
                                                 std::optional<RelayPacer>& pacer_slot, std::uint64_t& bytes_received,
                                                 events::DownloadEvents& events) {
  FetchShared& shared = *queue.shared_;
  PacerLoan loan(shared, pacer_slot);
  const auto stop_with = [&](DownloadError error) -> asio::awaitable<QueueOutcome> {
    co_await stop_fetch_queue(queue);
    co_return QueueFailed{std::move(error)};
  };

  while (true) {
    // Due retries, none of an entry whose fetch still runs.
    const Instant now = shared.now();
    for (auto& [hash, entry] : queue.entries_) {
      // Only a NotReady answer gives an entry a backoff, so one just added is not started twice.
      if (entry.backoff && !entry.running && entry.next_attempt <= now) {
        // Holds the place while the retry runs; another NotReady answer overwrites it with the
        // real time.
        entry.next_attempt = now + std::chrono::hours(1);
        queue.start(entry);
      }
    }
    if (queue.entries_.empty()) co_return QueueDone{};

    std::optional<FetchDone> finished;
    // One that has ended already is taken without arming a timer.
    if (queue.in_flight_ > 0) {
      if (auto ready = queue.results_rx_.try_recv()) finished = std::move(*ready);
    }
    if (finished) {
      --queue.in_flight_;
    } else if (queue.in_flight_ > 0) {
      auto woke = co_await platform::runtime::select(platform::runtime::on_recv(queue.results_rx_),
                                                     platform::runtime::on_sleep(step_every));
      if (woke.index() == 0) {
        finished = std::move(std::get<0>(woke));
        if (finished) --queue.in_flight_;
      }
    } else {
      // No fetch runs, so only retries are ahead. One due in 250 ms is reached by waits of 100,
      // 100 and 50 ms, with a step after each.
      Nanos wait = step_every;
      for (const auto& [hash, entry] : queue.entries_) {
        if (entry.backoff) wait = std::min(wait, std::max(Nanos::zero(), std::chrono::duration_cast<Nanos>(entry.next_attempt - now)));
      }
      if (wait > Nanos::zero()) co_await queue.io_.sleep(wait);
    }

    // The step, after every wake-up.
    const std::uint64_t got = shared.bytes_since_step.exchange(0);
    bytes_received = saturating_add(bytes_received, got);
    PathAnswer answer;
    {
      // Running fetches may use the pacer at the same time. The lock ends before the awaits below,
      // which could otherwise suspend while holding it.
      std::lock_guard lock(shared.pacer_mutex);
      answer = count_for_path_check(tally, got, queue.io_.path, shared.pacer ? &*shared.pacer : nullptr, events,
                                    shared.now());
    }
    if (answer == PathAnswer::Reconnect) {
      // A stop by the user wins over a reconnect, and then the path check is not told that
      // patience ran out.
      if (events.stopped()) co_return co_await stop_with(DownloadError(DownloadError::DownloadCancelled{}));
      auto failed = co_await stop_with(DownloadError(DownloadError::Reconnect{}));
      patience_ran_out(tally.check);
      co_return failed;
    }
    bool pacing;
    {
      std::lock_guard lock(shared.pacer_mutex);
      pacing = shared.pacer && shared.pacer->last;
    }
    if (pacing) fetch_decision::decide_relay_pause(shared, queue.io_.path.totals().relay);
    // Checked before `finished` is looked at, so a blob that landed in this same pass is dropped
    // once a stop is asked.
    if (answer == PathAnswer::Stop || events.stopped()) {
      co_return co_await stop_with(DownloadError(DownloadError::DownloadCancelled{}));
    }
    if (!finished) continue;
    queue.reap_ended();

    const Hash& hash = finished->hash;
    SmallFetchResult& result = finished->result;
    const auto found = queue.entries_.find(hash);
    if (found != queue.entries_.end()) found->second.running = false;
    if (result) {
      if (found == queue.entries_.end()) {
        // Made before the await: g++ 12 destroys an aggregate temporary in a co_await twice.
        FetchError no_file(FetchError::Protocol{"a fetch landed for no file"});
        co_return co_await stop_with(DownloadError(std::move(no_file)));
      }
      // Taken out before the event is awaited, so the entry's room is already free; `found` is
      // invalid from here on.
      FetchEntry entry = std::move(found->second);
      queue.entries_.erase(found);
      queue.bytes_ -= entry.blob_size;
      if (co_await events.emit(ev::FileLanded(entry.size, result->figures, entry.path))) {
        co_return co_await stop_with(DownloadError(DownloadError::DownloadCancelled{}));
      }
      co_return LandedFile{std::move(entry), result->figures, std::move(result->bytes)};
    }
    const FetchError& error = result.error();
    if (std::holds_alternative<FetchError::NotReady>(error.variant())) {
      if (found == queue.entries_.end()) continue;
      FetchEntry& entry = found->second;
      const Instant at = shared.now();
      const bool first = !entry.backoff;
      if (first) {
        // The limit runs from the first NotReady answer, not from when the entry was added.
        entry.first_wait = at;
        entry.backoff = first_backoff;
        entry.next_attempt = at;
      }
      if (at - entry.first_wait >= not_ready_limit) {
        co_return co_await stop_with(DownloadError(FetchError(FetchError::NotReady{})));
      }
      // The wait is used before it doubles: the first is 250 ms and 500 ms is stored. After 32 s,
      // 64 s is cut to 60 s.
      entry.next_attempt = at + *entry.backoff;
      entry.backoff = std::min(*entry.backoff * 2, most_backoff);
      if (first && events.emit_now(ev::OwnerPreparing(entry.path))) {
        co_return co_await stop_with(DownloadError(DownloadError::DownloadCancelled{}));
      }
      continue;
    }
    if (std::holds_alternative<FetchError::Cancelled>(error.variant())) {
      co_return co_await stop_with(DownloadError(DownloadError::DownloadCancelled{}));
    }
    // Copied out because stopping clears the entries; a result whose entry is gone has no path to
    // report.
    const std::string coffer_path = found == queue.entries_.end() ? std::string() : found->second.coffer_path;
    co_return co_await stop_with(fetch_failed(coffer_path, error));
  }
}

}  // namespace lumbrel_core::download::fetch
