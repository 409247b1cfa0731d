/*
 * Carries a manifest blob from the caller into a memory store of its own and moves the shared
 * serving state over to it. A switch first checks and imports, which changes nothing visible, then
 * registers the store, allows the hashes, replaces the record and the current store, and wakes the
 * watchers of the manifest last. The store it displaces goes to a spawned `publisher_task`, which
 * waits on the in-flight count kept in the serving state. Stopping empties the same slots and
 * shuts down what it finds there.
 */
#include "lumbrel-core/transport/quay/publisher/publisher.hpp"

#include <system_error>

#include "platform/blake3/blake3.hpp"
#include "platform/error/io_error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/api/tags.hpp"
#include "quay-blobs/get/store_calls.hpp"
#include "quay-blobs/store/mem/mem.hpp"

namespace lumbrel_core::transport::quay::publisher {

using quay_blobs::hash::Hash;

Publisher new_publisher(std::filesystem::path cache_folder, platform::net::Router router, serving::Serving serving,
                        MadeDisks made_disks, platform::runtime::AbortHandle activity_task) {
  // The first receiver is dropped because watchers subscribe through the sender that the publisher
  // keeps.
  auto [tx, rx] = platform::runtime::watch::channel(std::optional<CurrentManifest>{});
  (void)rx;
  // The initialisers are positional and must follow the field order of `Publisher`. State that
  // changes sits behind shared pointers, so that a copy passed by value to a coroutine sees the
  // same slots.
  return Publisher{std::move(cache_folder),
                   std::move(router),
                   std::make_shared<RecordSlot>(),
                   std::move(serving),
                   std::make_shared<std::atomic<std::uint64_t>>(0),
                   std::move(made_disks),
                   std::make_shared<Locked<std::optional<std::pair<std::uint64_t, quay_blobs::api::BlobStoreClient>>>>(),
                   std::make_shared<Locked<std::optional<MadeStoreRegistration>>>(),
                   std::make_shared<ManifestWatch>(std::move(tx)),
                   std::move(activity_task),
                   std::make_shared<platform::runtime::Mutex<std::optional<std::uint64_t>>>(std::nullopt)};
}

namespace {

FetchError storage(std::string reason) { return FetchError(FetchError::Storage{std::move(reason)}); }

// Null until a first version is published. The pointer is copied out, so the manifest stays alive
// after the borrow ends.
std::shared_ptr<const Manifest> manifest_now(const Publisher& p) {
  auto now = p.current_manifest->borrow();
  return *now ? (*now)->manifest : nullptr;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<const Manifest>, FetchError>> publisher_serve_version(
    Publisher publisher, std::vector<std::uint8_t> blob, std::shared_ptr<const Manifest> manifest,
    SignedManifestRecord record) {
  // Hashed before the blob is moved into the import below, and checked before any lock or store,
  // so a refusal leaves the serving as it was.
  const auto digest = platform::blake3::hash(blob);
  if (digest != record.record.manifest_hash) co_return std::unexpected(storage("the manifest blob is not the record's"));

  // Held until the coroutine returns, across its awaits, which is why this is the runtime's mutex
  // and not a `std::mutex`. The number inside is written at the very end, so a switch that fails
  // on the way leaves the old number standing.
  auto switching = co_await publisher.switching->lock();
  // With 5 served, a record numbered 4 is turned away, while 5 and 6 go on. An equal number
  // therefore runs the whole switch again with a new store.
  if (*switching && record.record.seq < **switching) {
    // An older record than the one served: the served version stays.
    if (auto now = manifest_now(publisher)) co_return now;
  }

  quay_blobs::store::mem::MemStore store = quay_blobs::store::mem::mem_store_create({});
  quay_blobs::protocol::ImportBytes import{quay_blobs::protocol::Bytes(std::move(blob)),
                                           quay_blobs::protocol::BlobFormat::Raw, 0};
  auto add = quay_blobs::api::blobs_import_bytes(store.client(), std::move(import));
  auto tagged = co_await quay_blobs::api::add_progress_with_tag(std::move(add));
  // Nothing is registered yet, so shutting the new store down is all the undoing a failed import
  // needs.
  if (!tagged) {
    (void)co_await quay_blobs::get::store_shutdown(store.client());
    co_return std::unexpected(storage(tagged.error().message()));
  }

  // `fetch_add` returns the value before the addition, so successive switches get different keys,
  // and the old and new stores can be registered side by side.
  const std::uint64_t key = publisher.store_keys->fetch_add(1);
  const Hash manifest_hash(record.record.manifest_hash);
  // The store and its ready hash go in before the version is allowed, so the manifest hash is not
  // opened to requests before a store can answer for it.
  serving::register_store(*publisher.serving.state, key, store.client());
  serving::add_ready_hash(*publisher.serving.state, key, manifest_hash);

  serving::allow_version(*publisher.serving.state, std::make_shared<const manifest::EntryIndex>(manifest),
                         serving::HashSet{manifest_hash});

  {
    // The record is replaced after its manifest became servable: a reader that learns of the new
    // version from the record can fetch the manifest at once.
    std::unique_lock lock(publisher.record->mutex);
    publisher.record->record = record;
  }
  std::optional<std::pair<std::uint64_t, quay_blobs::api::BlobStoreClient>> previous;
  {
    std::lock_guard lock(publisher.current_store->mutex);
    // The exchange hands the old client and key to this switch alone, so no second task is started
    // for the same store. The lock ends before anything is spawned.
    previous = std::exchange(publisher.current_store->value, std::make_pair(key, store.client()));
  }
  if (previous) {
    // Spawned rather than awaited, so that a slow request on the old store does not hold up this
    // switch or the next one.
    platform::runtime::spawn(publisher_task(std::move(previous->second), publisher.serving, previous->first));
  }

  std::shared_ptr<const Manifest> published = manifest;
  // When the hash is unchanged, the manifest object published earlier is kept, returned through
  // `published`, and `false` leaves the watchers asleep. Otherwise the pointer and hash are
  // replaced together.
  publisher.current_manifest->send_if_modified([&](std::optional<CurrentManifest>& now) {
    if (now && now->hash == record.record.manifest_hash) {
      published = now->manifest;
      return false;
    }
    now = CurrentManifest{manifest, record.record.manifest_hash};
    return true;
  });
  *switching = record.record.seq;
  co_return published;
}

asio::awaitable<void> publisher_task(quay_blobs::api::BlobStoreClient old_store, serving::Serving serving,
                                     std::uint64_t key) {
  // Stays false when the key is not registered; the wait is then skipped and the store is shut
  // down directly.
  bool registered = false;
  {
    std::lock_guard lock(serving.state->mutex);
    if (auto it = serving.state->state.stores.find(key); it != serving.state->state.stores.end()) {
      it->second.leaving = true;
      registered = true;
    }
  }
  while (registered) {
    // Interest is taken before the look, so a release in between still wakes us.
    const std::uint64_t since = serving.ended->generation();
    {
      std::lock_guard lock(serving.state->mutex);
      auto it = serving.state->state.stores.find(key);
      if (it == serving.state->state.stores.end()) break;
      // The count is read and the entry erased under one lock, so no request can take hold of the
      // store between the two steps.
      if (it->second.in_flight == 0) {
        serving.state->state.stores.erase(it);
        break;
      }
    }
    // The mutex is released before this await: a `std::mutex` must be unlocked by the thread that
    // locked it, and a coroutine may resume on another.
    co_await serving::wait_ended_since(*serving.ended, since);
  }
  (void)co_await quay_blobs::get::store_shutdown(std::move(old_store));
}

asio::awaitable<void> publisher_stop(Publisher publisher) {
  // The activity loop and the disks are stopped ahead of the router, and the stores go last, after
  // the router has stopped taking part.
  publisher.activity_task.abort();
  publisher.made_disks.close();
  if (!publisher.router.is_shut_down()) {
    try {
      co_await publisher.router.shutdown();
    } catch (const std::exception& e) {
      // A router failure is logged and not passed on, so that the stores below are still shut
      // down.
      LOG_WARN(log_target, "router did not shut down cleanly", {{"error", std::string(e.what())}});
    }
  }
  std::optional<std::pair<std::uint64_t, quay_blobs::api::BlobStoreClient>> current;
  {
    std::lock_guard lock(publisher.current_store->mutex);
    // Taking the client out leaves an empty slot, so a repeated stop finds no store to shut down
    // twice. The await happens outside the lock.
    current = std::exchange(publisher.current_store->value, std::nullopt);
  }
  if (current) (void)co_await quay_blobs::get::store_shutdown(std::move(current->second));
  std::optional<MadeStoreRegistration> made;
  {
    std::lock_guard lock(publisher.made_store->mutex);
    made = std::exchange(publisher.made_store->value, std::nullopt);
  }
  if (made) {
    (void)co_await quay_blobs::get::store_shutdown(made->client);
    // The rest of the made store's handle is let go after its client was shut down, not before.
    made.reset();
  }
}

namespace {

// The path is taken by value because the detached task outlives the call that started it.
asio::awaitable<void> remove_suitcases(std::filesystem::path folder) {
  // Deleting a tree can block for long, so it runs off the async workers. The `error_code`
  // overload reports failures of the file system as a value instead of throwing them.
  auto work = [folder = std::move(folder)]() -> std::error_code {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return ec;
  };
  const std::error_code ec = co_await platform::runtime::run_blocking(std::move(work));
  if (ec && ec != std::errc::no_such_file_or_directory) {
    LOG_WARN(log_target, "the old suitcases could not be removed",
             {{"error", platform::error::IoError::from_errno(ec.value()).message()}});
  }
}

}  // namespace

void remove_old_suitcases(std::filesystem::path folder) { platform::runtime::spawn(remove_suitcases(std::move(folder))); }

}  // namespace lumbrel_core::transport::quay::publisher
