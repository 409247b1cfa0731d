/*
 * Decides whether a blob request may be served and by which store, and counts the requests that
 * hold each store. A lookup checks the allowed hashes, picks a ready store and raises its count
 * under one lock, then hands out a guard. When the guard is released or dropped, the count goes
 * down and the waiters on `ended` wake. Whoever retires a store takes the generation of `ended`,
 * looks at the count, and waits for a later wake if requests remain.
 */
#include "lumbrel-core/transport/quay/serving/serving.hpp"

#include "lumbrel-core/shared_ops/shared_ops.hpp"
#include "platform/runtime/waiter.hpp"

namespace lumbrel_core::transport::quay::serving {

namespace {

// `State` as the stream-slot release sees it: its stores by key, each with
// its count of requests in flight.
struct ReleaseView {
  struct Slot {
    // Refers to the store's own `in_flight`, so a change made through the slot lands in the map;
    // use it only under the mutex.
    std::uint64_t& streams;
  };
  struct Versions {
    struct Iter {
      std::optional<std::pair<std::uint64_t, Slot>> at;
      std::pair<std::uint64_t, Slot>* operator->() { return &*at; }
      // Compares only whether an entry was found, which is enough for testing a lookup against
      // `end()`; two found entries are equal whatever their keys.
      friend bool operator==(const Iter& a, const Iter& b) { return a.at.has_value() == b.at.has_value(); }
    };
    std::unordered_map<std::uint64_t, Held>& stores;
    Iter find(std::uint64_t key) {
      Iter it;
      if (auto found = stores.find(key); found != stores.end()) it.at.emplace(key, Slot{found->second.in_flight});
      return it;
    }
    Iter end() { return {}; }
  };

  std::mutex& mutex;
  Versions versions;
  platform::runtime::Notify& ended;
  void wake_all() { ended.notify_waiters(); }
};

// `f` runs with the mutex held, so it must not call a function that locks the state again.
template <class F>
void with_entry(LockedState& state, std::uint64_t key, F&& f) {
  std::lock_guard lock(state.mutex);
  if (auto it = state.state.stores.find(key); it != state.state.stores.end()) f(it->second);
}

}  // namespace

Serving new_serving() {
  return Serving{std::make_shared<LockedState>(), std::make_shared<platform::runtime::Notify>()};
}

void ServeGuard::release() {
  // Empty after a move or an earlier release, so the destructor that follows `release_serve_guard`
  // does not lower the count twice.
  if (!serving_.state) return;
  // The local copy keeps the mutex, the stores and the notifier alive while `view` refers to them.
  Serving serving = std::move(serving_);
  serving_ = {};
  ReleaseView view{serving.state->mutex, {serving.state->state.stores}, *serving.ended};
  shared_ops::release_stream_slot(view, key_);
}

void release_serve_guard(ServeGuard guard) { guard.release(); }

namespace {

void replace_allowed_with(LockedState& state, Allowed allowed) {
  Allowed old;  // let go outside the lock
  std::lock_guard lock(state.mutex);
  old = std::exchange(state.state.allowed, std::move(allowed));
}

}  // namespace

void replace_allowed(LockedState& state, HashSet allowed) {
  replace_allowed_with(state, Allowed{nullptr, std::move(allowed)});
}

void allow_version(LockedState& state, std::shared_ptr<const manifest::EntryIndex> index, HashSet others) {
  replace_allowed_with(state, Allowed{std::move(index), std::move(others)});
}

void register_store(LockedState& state, std::uint64_t key, BlobStoreClient store) {
  Held entry{std::move(store), {}, false, 0, std::nullopt};
  std::lock_guard lock(state.mutex);
  state.state.stores.insert_or_assign(key, std::move(entry));
}

void add_ready_hash(LockedState& state, std::uint64_t key, const Hash& hash) {
  with_entry(state, key, [&](Held& h) { h.ready.insert(hash); });
}

void remove_ready_hash(LockedState& state, std::uint64_t key, const Hash& hash) {
  with_entry(state, key, [&](Held& h) { h.ready.erase(hash); });
}

void replace_ready(LockedState& state, std::uint64_t key, HashSet ready) {
  // After the swap the old set sits in the parameter and is freed when this function returns,
  // after the lock is gone.
  with_entry(state, key, [&](Held& h) { h.ready.swap(ready); });
}

void set_store_probe(LockedState& state, std::uint64_t key, Probe probe) {
  with_entry(state, key, [&](Held& h) { h.probe = std::move(probe); });
}

ServedAnswer is_blob_served(const Serving& serving, const Hash& hash, bool single_blob) {
  std::lock_guard lock(serving.state->mutex);
  State& s = serving.state->state;
  if (!single_blob || s.allowed.empty() || !s.allowed.contains(hash)) return NotServed{};
  // The map has no fixed order, so with several ready stores any of them may answer.
  for (auto& [key, held] : s.stores) {
    if (held.leaving || held.ready.empty() || !held.ready.contains(hash)) continue;
    // Raised under the same lock that saw `leaving` unset, so no store can be marked as leaving
    // between the check and the count.
    ++held.in_flight;
    return ServedAnswer(std::in_place_type<ServeGuard>, held.store, held.probe, serving, key);
  }
  return NotHeld{};
}

asio::awaitable<void> wait_ended_since(platform::runtime::Notify& ended, std::uint64_t since) {
  for (;;) {
    // Checked before parking, so a wake that came after `since` but before this call ends the wait
    // at once. The loop checks again after each park.
    if (ended.try_take(since)) co_return;
    co_await platform::runtime::detail::park(
        [&](const platform::runtime::detail::WaiterPtr& w) { return ended.park_on(since, w); });
  }
}

}  // namespace lumbrel_core::transport::quay::serving
