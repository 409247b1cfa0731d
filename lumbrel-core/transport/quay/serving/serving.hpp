// The served-blobs state of one served coffer: which blob hashes the coffer
// serves now (`allowed`), which registered store answers each (`stores`, each
// with its `ready` hashes), and how many requests hold each store, so that a
// replaced store is shut down only after its last request.
//
// Thread-safe: one mutex guards the whole `State`; every operation holds it
// for its own short section only and never awaits under it. `ended` is woken,
// with the mutex released, whenever a request lets go of its store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <asio/awaitable.hpp>

#include "lumbrel-core/manifest/index/entry_index.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/api/client.hpp"
#include "quay-blobs/hash/hash.hpp"

namespace lumbrel_core::transport::quay::serving {

using quay_blobs::api::BlobStoreClient;
using quay_blobs::hash::Hash;
using HashSet = std::unordered_set<Hash>;

// A check a request taken by a store must pass before it is served; it does
// blocking file work, so it runs as a blocking task on `runtime`.
struct Probe {
  platform::runtime::Handle runtime;
  std::function<bool(const Hash&)> check;
};

struct Held {
  BlobStoreClient store;
  HashSet ready;
  bool leaving = false;
  std::uint64_t in_flight = 0;
  std::optional<Probe> probe;
};

// The hashes the coffer serves now: its version's blobs, found through an
// index over the version's manifest rather than a table holding each hash
// again, and a few more (the manifest blob's).
struct Allowed {
  std::shared_ptr<const manifest::EntryIndex> version;
  HashSet others;

  bool empty() const { return others.empty() && (!version || version->empty()); }
  bool contains(const Hash& hash) const {
    return others.contains(hash) || (version && version->contains(hash.as_bytes()));
  }
  std::size_t size() const { return others.size() + (version ? version->size() : 0); }
};

struct State {
  Allowed allowed;
  std::unordered_map<std::uint64_t, Held> stores;
};

struct LockedState {
  std::mutex mutex;
  State state;  // guarded by `mutex`
};

struct Serving {
  std::shared_ptr<LockedState> state;
  std::shared_ptr<platform::runtime::Notify> ended;
};

// An empty state: nothing allowed, no store.
Serving new_serving();

// A request's hold on a store: while it lives, the store's `in_flight`
// counts it. Released once, by `release_serve_guard` or when dropped.
class ServeGuard {
 public:
  ServeGuard(BlobStoreClient store, std::optional<Probe> probe, Serving serving, std::uint64_t key)
      : store_(std::move(store)), probe_(std::move(probe)), serving_(std::move(serving)), key_(key) {}
  ServeGuard(ServeGuard&& o) noexcept
      : store_(std::move(o.store_)), probe_(std::move(o.probe_)), serving_(std::move(o.serving_)), key_(o.key_) {
    o.serving_ = {};
  }
  ServeGuard& operator=(ServeGuard&&) = delete;
  ServeGuard(const ServeGuard&) = delete;
  ~ServeGuard() { release(); }

  const BlobStoreClient& store() const { return store_; }
  const std::optional<Probe>& probe() const { return probe_; }
  std::uint64_t key() const { return key_; }

 private:
  friend void release_serve_guard(ServeGuard guard);
  void release();

  BlobStoreClient store_;
  std::optional<Probe> probe_;
  Serving serving_;
  std::uint64_t key_;
};

struct NotServed {};
struct NotHeld {};
using ServedAnswer = std::variant<NotServed, NotHeld, ServeGuard>;

void replace_allowed(LockedState& state, HashSet allowed);
// Allows the blobs of a version's `index` and `others`, nothing else.
void allow_version(LockedState& state, std::shared_ptr<const manifest::EntryIndex> index, HashSet others);
// A new entry under `key` (replacing one there): no ready hash, not leaving,
// nothing in flight, no probe.
void register_store(LockedState& state, std::uint64_t key, BlobStoreClient store);
// Nothing happens for a key that is not registered.
void add_ready_hash(LockedState& state, std::uint64_t key, const Hash& hash);
void remove_ready_hash(LockedState& state, std::uint64_t key, const Hash& hash);
void replace_ready(LockedState& state, std::uint64_t key, HashSet ready);
void set_store_probe(LockedState& state, std::uint64_t key, Probe probe);

// Whether the coffer serves `hash` now, and if so the first live store ready
// for it (its `in_flight` raised). Requests that are not for one blob alone
// are never served.
ServedAnswer is_blob_served(const Serving& serving, const Hash& hash, bool single_blob);

// Ends a hold: the store's `in_flight` goes down (never below zero) and the
// waiters on `ended` are woken, also when the store is gone.
void release_serve_guard(ServeGuard guard);

// Waits until `ended` is woken after generation `since` (taken before the
// caller looked at the state, so a release in between is not missed).
asio::awaitable<void> wait_ended_since(platform::runtime::Notify& ended, std::uint64_t since);

}  // namespace lumbrel_core::transport::quay::serving
