/*
 * Both tables spread their keys over eight shards by hash, so one file and index always meet under
 * the same mutex. A piece of work is held while its key is in the shard's set; releasing the
 * ticket erases it and wakes the waiters. A sealed chunk is published before its ticket goes, so
 * the next holder's second lookup can find it.
 */
#include "lumbrel-core/transport/quay/made_store/shared_reads.hpp"

#include <algorithm>
#include <utility>

namespace lumbrel_core::transport::quay::made_store {

Flights::Ticket::Ticket(Ticket&& o) noexcept
    : flights_(std::exchange(o.flights_, nullptr)), key_(std::move(o.key_)) {}

Flights::Ticket& Flights::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    // The piece held so far is given up first; overwriting it would leave its key in the set and
    // its waiters blocked.
    release();
    flights_ = std::exchange(o.flights_, nullptr);
    key_ = std::move(o.key_);
  }
  return *this;
}

void Flights::Ticket::release() {
  // Clearing the pointer first makes a repeated release, such as the destructor's after an
  // explicit one, do nothing.
  if (Flights* f = std::exchange(flights_, nullptr)) f->release(key_);
}

Flights::Ticket Flights::hold(const MadeFileKey& key, std::uint64_t index) {
  MadeWorkKey k{key, index};
  Shard& s = shard_of(k);
  std::unique_lock lock(s.mutex);
  s.freed.wait(lock, [&] { return !s.held.contains(k); });
  s.held.insert(k);
  return Ticket(this, std::move(k));
}

void Flights::release(const MadeWorkKey& key) {
  Shard& s = shard_of(key);
  {
    std::lock_guard lock(s.mutex);
    s.held.erase(key);
  }
  // The condition variable serves every key of the shard, so waking one thread could pick a waiter
  // for another key.
  s.freed.notify_all();
}

SealedChunk SealedShare::find(const MadeFileKey& key, std::uint64_t k) {
  const MadeWorkKey at{key, k};
  Shard& s = shard_of(at);
  std::lock_guard lock(s.mutex);
  const auto it = s.chunks.find(at);
  // An entry whose chunk is gone locks to null, the same miss as no entry.
  return it == s.chunks.end() ? nullptr : it->second.lock();
}

void SealedShare::publish(const MadeFileKey& key, std::uint64_t k, const SealedChunk& chunk) {
  MadeWorkKey at{key, k};
  Shard& s = shard_of(at);
  std::lock_guard lock(s.mutex);
  s.chunks.insert_or_assign(std::move(at), chunk);
  if (s.chunks.size() < s.sweep_at) return;
  // Chunks no export holds any more are forgotten, a sweep each time the
  // entries doubled: a few at a time in all.
  std::erase_if(s.chunks, [](const auto& entry) { return entry.second.expired(); });
  // With 100 entries left the next sweep comes at 200; with 10 it comes at 64.
  s.sweep_at = std::max<std::size_t>(64, 2 * s.chunks.size());
}

SealedShare& sealed_share() {
  static auto* const share = new SealedShare();
  return *share;
}

Flights& group_flights() {
  static auto* const flights = new Flights();
  return *flights;
}

Flights& whole_blob_flights() {
  static auto* const flights = new Flights();
  return *flights;
}

}  // namespace lumbrel_core::transport::quay::made_store
