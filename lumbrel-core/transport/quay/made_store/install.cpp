/*
 * Swaps a whole served version in one call and wires the store that serves it. The first install
 * draws a key, starts a command loop and registers a client and a probe under that key; later
 * installs reuse that store and only exchange what its slot holds. Loop, probe and change callback
 * work on the same store, so a swap needs no new registration.
 */
#include "lumbrel-core/transport/quay/made_store/install.hpp"

#include "lumbrel-core/manifest/hashing/hashing.hpp"

namespace lumbrel_core::transport::quay::made_store {

namespace keeper = share::files_keeper;

ServedChangeCallback forget_made_blob(std::shared_ptr<serving::LockedState> state, std::uint64_t key,
                                      keeper::WeakKeeperNoticeSender notices) {
  return [state = std::move(state), key, notices = std::move(notices)](const Hash& hash, bool changed) {
    // The hash leaves the ready set before the notice goes out, so a keeper acting on the notice
    // finds it already gone.
    serving::remove_ready_hash(*state, key, hash);
    auto sender = notices.upgrade();
    if (!sender) return;
    // Unbounded: never waits; fails only once the keeper's channel closed.
    (void)sender->send(keeper::KeeperNotice(keeper::keeper_notice::BlobForgotten{hash, changed}));
  };
}

namespace {

// Builds, starts and registers the coffer's made store. Requires the
// made-store slot's lock.
publisher::MadeStoreRegistration start_made_store(const publisher::Publisher& publisher,
                                                  const keeper::WeakKeeperNoticeSender& notices,
                                                  std::shared_ptr<const blob::BlobCipher> cipher) {
  // `fetch_add` returns the count before the increment: a counter at 0 gives key 0 and then reads
  // 1.
  const std::uint64_t key = publisher.store_keys->fetch_add(1);
  auto store = std::make_shared<MadeStore>(MadeStore{
      new_served_version_slot(manifest::outboards_dir(publisher.cache_folder), std::move(cipher)), publisher.made_disks});
  {
    std::lock_guard files(store->served->files_mutex);
    store->served->on_changed = forget_made_blob(publisher.serving.state, key, notices);
  }
  auto [tx, rx] = platform::runtime::mpsc::channel<quay_blobs::api::StoreMessage>(request_capacity);
  const platform::runtime::Handle made_blobs = publisher::made_blobs_runtime();
  const platform::runtime::Handle here = platform::runtime::Handle::try_current().value_or(made_blobs);
  here.spawn(made_store_commands(*store, std::move(rx), made_blobs)).detach();

  quay_blobs::api::BlobStoreClient client(tx);
  serving::register_store(*publisher.serving.state, key, client);
  SharedServedVersionSlot slot = store->served;
  // The probe shares ownership of the slot, not of a version, so it checks whatever version is
  // installed when it runs.
  serving::set_store_probe(*publisher.serving.state, key,
                           serving::Probe{made_blobs, [slot](const Hash& hash) { return served_blob_is_ready(*slot, hash); }});
  return publisher::MadeStoreRegistration{std::move(client), key, std::move(store)};
}

}  // namespace

const MadeStore& made_store_of(const publisher::MadeStoreRegistration& registration) {
  // The cast is unchecked: `handle` must hold a `MadeStore`, as `start_made_store` puts there. The
  // reference lives only as long as that object.
  return *static_cast<const MadeStore*>(registration.handle.get());
}

void install_served_version(const publisher::Publisher& publisher, const keeper::WeakKeeperNoticeSender& notices,
                            std::shared_ptr<const blob::BlobCipher> cipher, ServedVersion version) {
  // Held to the end, so two first calls cannot both start a store.
  std::lock_guard made_lock(publisher.made_store->mutex);
  std::optional<publisher::MadeStoreRegistration>& made = publisher.made_store->value;
  if (!made) made = start_made_store(publisher, notices, cipher);
  ServedVersionSlot& slot = *made_store_of(*made).served;
  std::shared_ptr<const blob::BlobCipher> previous;
  {
    std::lock_guard lock(slot.cipher_mutex);
    previous = std::exchange(slot.cipher, std::move(cipher));
  }
  // Filled before the files lock to keep that lock short, and before `version` is moved from.
  serving::HashSet ready;
  ready.reserve(version.blobs.size());
  for (const auto& [hash, blob] : version.blobs) ready.insert(hash);
  std::optional<ServedVersion> replaced;
  {
    std::lock_guard files(slot.files_mutex);
    // Ready set and files change under one files lock, so a withdrawal, which holds it too, cannot
    // fall between them.
    serving::replace_ready(*publisher.serving.state, made->key, std::move(ready));
    replaced = std::exchange(slot.files, std::move(version));
  }
  // The previous version and cipher are released after the files lock.
}

bool was_marked_within(activity::LockedCounters& counters, std::chrono::nanoseconds within) {
  const auto now = activity::Clock::now();
  std::lock_guard lock(counters.mutex);
  const auto& at = counters.counters.not_ready_at;
  if (!at) return false;
  // A mark later than `now` counts as 0 elapsed. With `within` at 60 s, a 30 s old mark passes and
  // one exactly 60 s old does not.
  const auto elapsed = *at > now ? std::chrono::nanoseconds(0) : now - *at;
  return elapsed < within;
}

}  // namespace lumbrel_core::transport::quay::made_store
