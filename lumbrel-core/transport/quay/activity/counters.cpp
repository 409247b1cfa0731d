/*
 * Keeps the per-connection marks from which readers are counted, and turns the transfer updates of
 * a request into bytes sent. A connection's key moves from active to idle when its last stream
 * ends and back when a new one starts, while a waiting mark can exist beside either. The counting
 * task feeds each update through its own RequestByteCount and takes the shared lock only to add
 * the result.
 */
#include "lumbrel-core/transport/quay/activity/counters.hpp"

#include <algorithm>
#include <variant>

namespace lumbrel_core::transport::quay::activity {

namespace tu = quay_blobs::provider::events::transfer_update;

Activity new_serving_state() {
  auto [tx, rx] = platform::runtime::watch::channel(ReaderActivity{});
  (void)rx;
  return Activity{std::make_shared<LockedCounters>(),
                  std::make_shared<platform::runtime::watch::Sender<ReaderActivity>>(std::move(tx))};
}

void note_stream_started(LockedCounters& c, std::uint64_t key) {
  std::lock_guard lock(c.mutex);
  c.counters.idle_since.erase(key);
  c.counters.waiting_since.erase(key);
  ++c.counters.active[key];
}

void note_stream_ended(LockedCounters& c, std::uint64_t key) {
  const Instant now = Clock::now();
  std::lock_guard lock(c.mutex);
  auto it = c.counters.active.find(key);
  // A key may be gone already, for instance after forget_connection_counters; returning here keeps
  // a late stream end from leaving an idle mark for it.
  if (it == c.counters.active.end()) return;
  if (it->second > 1) {
    --it->second;
    return;
  }
  c.counters.active.erase(it);
  c.counters.idle_since.insert_or_assign(key, now);
}

void note_not_ready(LockedCounters& c, std::uint64_t key) {
  const Instant now = Clock::now();
  std::lock_guard lock(c.mutex);
  // The single instant feeds the preparing state, the mark per key feeds the reader count.
  c.counters.not_ready_at = now;
  c.counters.waiting_since.insert_or_assign(key, now);
}

void set_declined(LockedCounters& c, std::uint64_t key, bool declined) {
  std::lock_guard lock(c.mutex);
  if (declined) {
    c.counters.declined.insert(key);
  } else {
    c.counters.declined.erase(key);
  }
}

void forget_connection_counters(LockedCounters& c, std::uint64_t key) {
  std::lock_guard lock(c.mutex);
  c.counters.active.erase(key);
  c.counters.idle_since.erase(key);
  c.counters.waiting_since.erase(key);
  c.counters.declined.erase(key);
}

namespace {

// A mark whose instant lies after `now` has no age and stays.
void prune(std::unordered_map<std::uint64_t, Instant>& marks, Instant now, Clock::duration max_age) {
  std::erase_if(marks, [&](const auto& m) { return m.second <= now && now - m.second >= max_age; });
}

}  // namespace

std::uint64_t count_readers(Counters& c, Instant now) {
  prune(c.idle_since, now, idle_reader_for);
  prune(c.waiting_since, now, waiting_reader_for);
  // Starting a stream erases the idle mark and an idle mark is set only once the active entry is
  // gone, so no key is in both and the sizes can be added. Waiting keys can overlap and are
  // checked one by one.
  std::uint64_t n = c.active.size() + c.idle_since.size();
  for (const auto& [key, at] : c.waiting_since) {
    if (!c.active.contains(key) && !c.idle_since.contains(key)) ++n;
  }
  return n;
}

void RequestByteCount::started(std::uint64_t size) {
  size_ = size;
  last_ = 0;
}

// Counts the overlap of the newly sent stretch with the wanted ranges. With size 2500 and only
// chunk 1 wanted (bytes 1024 to 2048), progress(1500) answers 476 and progress(2500) then 548,
// together 1024.
std::uint64_t RequestByteCount::progress(std::uint64_t sent_up_to) {
  if (sent_up_to <= last_) return 0;
  const std::uint64_t lo = last_, hi = std::min(sent_up_to, size_);
  last_ = sent_up_to;
  constexpr std::uint64_t chunk = 1024;
  // Chunk numbers come from the reader and may be anything up to 2^64 - 1:
  // each is clamped to the blob before it becomes a byte offset.
  const std::uint64_t chunks = size_ / chunk + (size_ % chunk != 0);
  // Comparing before multiplying also keeps c * chunk from overflowing.
  auto offset_of = [&](std::uint64_t c) { return c >= chunks ? size_ : c * chunk; };
  const auto b = wanted_.boundaries();
  std::uint64_t counted = 0;
  bool past_end = false;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    if (b[i] >= chunks) {
      past_end = true;
      break;
    }
    // Boundaries come in pairs of start and end; a last start without an end runs to the end of
    // the blob.
    const std::uint64_t from = offset_of(b[i]), to = i + 1 < b.size() ? offset_of(b[i + 1]) : size_;
    if (to > lo && from < hi) counted += std::min(to, hi) - std::max(from, lo);
  }
  // For size 2500 and a range from chunk 9 this counts bytes 2048 to 2500, 452 in all. An empty
  // blob has no last chunk, and chunks - 1 would wrap around.
  if (past_end && size_ > 0) {
    // The last chunk, unless a range above already held it.
    const std::uint64_t from = (chunks - 1) * chunk;
    if (!wanted_.contains(chunks - 1) && size_ > lo && from < hi) counted += std::min(size_, hi) - std::max(from, lo);
  }
  return counted;
}

asio::awaitable<void> count_request_bytes(SharedCounters counters, ActivitySender sender,
                                          quay_blobs::provider::events::UpdateReceiver updates,
                                          platform::bao::ChunkRanges wanted) {
  RequestByteCount count(std::move(wanted));
  while (auto update = co_await updates.recv()) {
    if (auto* s = std::get_if<tu::Started>(&*update)) {
      count.started(s->size);
    } else if (auto* p = std::get_if<tu::Progress>(&*update)) {
      const std::uint64_t delta = count.progress(p->sent_up_to);
      const Instant now = Clock::now();
      // The lock is taken after the await and released before the next one, so it is never held
      // while the task is suspended.
      std::lock_guard lock(counters->mutex);
      counters->counters.sent += delta;
      counters->counters.sent_at = now;
    }
  }
  // `sender` is held to the end and sends nothing.
  (void)sender;
}

}  // namespace lumbrel_core::transport::quay::activity
