// The lock files that keep the programs of one device out of each other's way:
// one at a time sets the device up ("setup.lock"), shares a given coffer
// ("share-<hex>.lock"), downloads a given coffer ("download-<hex>.lock"), or
// shares the older coffers that use the device's network key ("node-key.lock").
//
// Taking a lock never waits (except the one 50 ms retry of `take_share_lock`);
// a held lock is an ordinary answer. A lock lasts as long as its guard and
// never outlives its process. Lock files are created on first use and are
// never written, truncated or deleted here. A lock taken on the way to an
// error is released before the error is returned.
//
// All of this blocks on file I/O: call it on the blocking pool.
//
// The node-key and share locks read the state database through two of its
// operations only; any store type with them will do (see `OwnedCofferStore`):
//   get_owned_coffer(const CofferId&) -> std::expected<std::optional<Row>, StoreError>
//   list_owned_coffers()              -> std::expected<std::vector<Row>, StoreError>
// where a Row has `coffer_id` (CofferId), `name` (text) and `node_id`
// (optional; set when the coffer has a network key of its own).
#pragma once

#include <chrono>
#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/errors/lock_error.hpp"
#include "lumbrel-core/errors/store_error.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "platform/fs/lock_file.hpp"

namespace lumbrel_core::locks {

// An open lock file holding its exclusive lock; dropping it releases the lock.
using LockFileGuard = platform::fs::LockFile;

// Held (the guard), not taken (nullopt: held through another handle, in this
// process or another), or `Io` with the path.
std::expected<std::optional<LockFileGuard>, errors::LockError> try_lock_file(const std::filesystem::path& path);

// "setup.lock", or `SetupInUse`, or `Io`.
std::expected<LockFileGuard, errors::LockError> take_setup_lock(const std::filesystem::path& data_folder);
// The coffer's download lock, or `DownloadInUse`, or `Io`.
std::expected<LockFileGuard, errors::LockError> take_download_lock(const std::filesystem::path& data_folder,
                                                                   const CofferId& coffer_id);

template <class S>
concept OwnedCofferStore = requires(S& store, const CofferId& id) {
  { store.get_owned_coffer(id)->value() };
  { store.list_owned_coffers()->front() };
} && requires(const std::remove_cvref_t<decltype(std::declval<S&>().list_owned_coffers()->front())>& row) {
  { row.coffer_id } -> std::convertible_to<const CofferId&>;
  { row.name } -> std::convertible_to<const std::string&>;
  { static_cast<bool>(row.node_id) };
};

// The row type a store gives.
template <OwnedCofferStore S>
using OwnedCofferOf = std::remove_cvref_t<decltype(std::declval<S&>().get_owned_coffer(std::declval<const CofferId&>())->value())>;

// What `take_share_lock` gives, in this order: the node-key lock (present
// exactly when the coffer has no network key of its own), the share lock,
// and the coffer as read after the share lock was taken.
template <class Coffer>
struct ShareLocks {
  std::optional<LockFileGuard> node_key_lock;
  LockFileGuard share_lock;
  Coffer coffer;
};

// "node-key.lock" for sharing `coffer`, which uses the device's network key.
// When it is held, names the other such coffer found being shared
// (`NodeKeyInUse`), probing their share locks; `Io` or `Store` on failure.
template <OwnedCofferStore S, class Coffer>
std::expected<LockFileGuard, errors::LockError> take_node_key_lock(const std::filesystem::path& data_folder,
                                                                   S& store, const Coffer& coffer) {
  auto lock = try_lock_file(data_folder / node_key_lock_name);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (*lock) return std::move(**lock);

  auto coffers = store.list_owned_coffers();
  if (!coffers) return std::unexpected(errors::LockError(std::move(coffers.error())));
  for (const auto& other : *coffers) {
    if (other.node_id || other.coffer_id == coffer.coffer_id) continue;
    auto probe = try_lock_file(share_lock_path(data_folder, other.coffer_id));
    if (!probe) return std::unexpected(std::move(probe.error()));
    if (!*probe) return std::unexpected(errors::LockError(errors::LockError::NodeKeyInUse{other.name}));
    // Caught free: the probe is dropped at once and leaves it free.
  }
  return std::unexpected(errors::LockError(errors::LockError::NodeKeyInUse{std::nullopt}));
}

// As `take_share_lock`, with the pause before the one retry given.
template <OwnedCofferStore S>
std::expected<ShareLocks<OwnedCofferOf<S>>, errors::LockError> take_share_lock_pausing(
    const std::filesystem::path& data_folder, S& store, const CofferId& coffer_id,
    const std::function<void()>& pause_before_retry) {
  using errors::LockError;
  using errors::StoreError;
  auto first_read = store.get_owned_coffer(coffer_id);
  if (!first_read) return std::unexpected(LockError(std::move(first_read.error())));
  if (!*first_read) return std::unexpected(LockError(StoreError(StoreError::CofferNotFound{})));

  const std::filesystem::path path = share_lock_path(data_folder, coffer_id);
  auto lock = try_lock_file(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) {
    pause_before_retry();
    lock = try_lock_file(path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!*lock) return std::unexpected(LockError(LockError::CofferInUse{(*first_read)->name}));
  }
  LockFileGuard share_lock = std::move(**lock);

  // Read again under the lock, so the record reflects every change made
  // before it was taken. Returning early drops the share lock.
  auto fresh = store.get_owned_coffer(coffer_id);
  if (!fresh) return std::unexpected(LockError(std::move(fresh.error())));
  if (!*fresh) return std::unexpected(LockError(StoreError(StoreError::CofferNotFound{})));

  std::optional<LockFileGuard> node_key_lock;
  if (!(*fresh)->node_id) {
    auto node_key = take_node_key_lock(data_folder, store, **fresh);
    if (!node_key) return std::unexpected(std::move(node_key.error()));
    node_key_lock.emplace(std::move(*node_key));
  }
  return ShareLocks<OwnedCofferOf<S>>{std::move(node_key_lock), std::move(share_lock), std::move(**fresh)};
}

// The coffer's share lock, then (for a coffer without a network key of its
// own) "node-key.lock", with the coffer read under the share lock. A share
// lock found held is tried once more after 50 ms (blocking the thread):
// `CofferInUse` when still held. `Store` with `CofferNotFound` when this
// device owns no such coffer.
template <OwnedCofferStore S>
std::expected<ShareLocks<OwnedCofferOf<S>>, errors::LockError> take_share_lock(
    const std::filesystem::path& data_folder, S& store, const CofferId& coffer_id) {
  return take_share_lock_pausing(data_folder, store, coffer_id,
                                 [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
}

}  // namespace lumbrel_core::locks
