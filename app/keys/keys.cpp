/*
 * Picks the device's secret store, opens it and sets the device up with it. The stored device
 * record decides the backend, or the Secret Service when there is no record; while old keys are
 * left, a second store is joined to the opened one. Set-up then runs under the lock. Failures
 * travel back as `AppError`, except in `finish_key_move` and in the delete of an old copy, where
 * they are logged.
 */
#include "app/keys/keys.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/state/app_state.hpp"
#include "lumbrel-core/keys/credential_key_store.hpp"
#include "lumbrel-core/keys/device_setup.hpp"
#include "lumbrel-core/keys/key_move.hpp"
#include "lumbrel-core/keys/self_test.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::keys {

namespace {

constexpr std::string_view log_target = "lumbrel_app::keys";
using Kind = SecretBackend::Kind;

// The backend of a device not set up yet: on this system always the
// Secret Service, after the reads that a port elsewhere decides from.
std::expected<SecretBackend, AppError> new_device_backend(StateStore& store) {
  // Only the errors of these three reads matter: a database that cannot be read ends the call here
  // instead of yielding a backend.
  if (auto r = store.get_device(); !r) return std::unexpected(AppError(r.error()));
  if (auto r = store.list_joined_coffers(); !r) return std::unexpected(AppError(r.error()));
  if (auto r = store.list_waiting_links(); !r) return std::unexpected(AppError(r.error()));
  return SecretBackend{Kind::SecretService, {}};
}

std::expected<std::unique_ptr<KeyStore>, AppError> open_store(const SecretBackend& backend) {
  auto opened = lumbrel_core::keys::open_key_store(backend);
  if (!opened) return std::unexpected(AppError(opened.error()));
  return std::move(*opened);
}

}  // namespace

// Looks for a regular file one folder above the program's own: for /a/b/prog it checks
// /a/embedded.provisionprofile. A link that cannot be read gives false.
bool has_provision_profile() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.has_parent_path()) return false;
  auto folder = program.parent_path();
  // The root folder is its own parent path, so a program directly under it stops here.
  if (!folder.has_parent_path() || folder.parent_path() == folder) return false;
  struct stat st {};
  auto marker = folder.parent_path() / "embedded.provisionprofile";
  return ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<SecretBackend, AppError> read_device_record(StateStore& store) {
  auto device = store.get_device();
  if (!device) return std::unexpected(AppError(device.error()));
  if (*device) {
    const auto& backend = (*device)->secret_backend;
    // Decided from the record before any store is opened, so the caller gets this message and not
    // an error from the keychain.
    if (backend.kind == Kind::ProtectedKeychain && !has_provision_profile()) {
      return std::unexpected(AppError::msg(std::string(protected_without_profile)));
    }
    return backend;
  }
  return new_device_backend(store);
}

std::expected<std::unique_ptr<KeyStore>, AppError> open_device_secrets(StateStore& store) {
  auto backend = read_device_record(store);
  if (!backend) return std::unexpected(backend.error());
  auto opened = open_store(*backend);
  if (!opened) return std::unexpected(opened.error());
  if (backend->kind != Kind::ProtectedKeychain) return opened;
  auto left = store.get_old_keys_left();
  if (!left) return std::unexpected(AppError(left.error()));
  // With no old keys left, the opened store is enough. Until then deletes must reach the older
  // keychain as well, so failing to open that one fails the whole call.
  if (!*left) return opened;
  auto old = open_store(SecretBackend{Kind::Keychain, {}});
  if (!old) return std::unexpected(old.error());
  return std::unique_ptr<KeyStore>(std::make_unique<MovedKeysStore>(std::move(*opened), std::move(*old)));
}

std::expected<void, lumbrel_core::errors::KeyStoreError> MovedKeysStore::delete_(
    const lumbrel_core::keys::SecretName& name) const {
  // The primary goes first, and its failure returns with the old copy untouched. Once the primary
  // has deleted the key, the call succeeds whatever the old store answers.
  if (auto r = primary_->delete_(name); !r) return r;
  if (auto r = old_->delete_(name); !r) {
    LOG_WARN(log_target, "an old copy of a deleted key stays in the login keychain", {{"error", r.error()}});
  }
  return {};
}

namespace {

// "setup.lock", waited for as `wait` says.
std::expected<lumbrel_core::locks::LockFileGuard, AppError> take_setup_lock_waiting(
    const std::filesystem::path& data_dir, SetupLockWait wait) {
  for (int attempt = 1;; ++attempt) {
    auto taken = lumbrel_core::locks::take_setup_lock(data_dir);
    if (taken) return std::move(*taken);
    // Only a lock in use is waited for; other errors return at once. The default 31 attempts have
    // 30 pauses of 100 ms between them, about 3 s in all, and `attempts` of 1 or less still makes
    // one try.
    if (!taken.error().is<lumbrel_core::errors::LockError::SetupInUse>() || attempt >= wait.attempts) {
      return std::unexpected(AppError(lumbrel_core::errors::SetupError(taken.error())));
    }
    std::this_thread::sleep_for(wait.pause);
  }
}

// Sets the device up with `secrets` under "setup.lock".
std::expected<void, AppError> set_up_under_lock(StateStore& store, const std::filesystem::path& data_dir,
                                                const KeyStore& secrets, SetupLockWait wait) {
  auto backend = read_device_record(store);
  if (!backend) return std::unexpected(backend.error());
  auto guard = take_setup_lock_waiting(data_dir, wait);
  if (!guard) return std::unexpected(guard.error());
  // `guard` stays in scope until the function returns, so the lock covers the whole set-up.
  auto done = lumbrel_core::keys::set_up_device(store, data_dir, secrets, *backend);
  if (!done) return std::unexpected(AppError(done.error()));
  return {};
}

}  // namespace

std::expected<void, AppError> ensure_device_set_up(StateStore& store, const std::filesystem::path& data_dir,
                                                   SetupLockWait wait) {
  auto device = store.get_device();
  if (!device) return std::unexpected(AppError(device.error()));
  // A device with a record returns before the secret store is opened or the lock is tried.
  if (*device) return {};
  auto secrets = open_device_secrets(store);
  if (!secrets) return std::unexpected(secrets.error());
  return set_up_under_lock(store, data_dir, **secrets, wait);
}

std::expected<void, AppError> check_key_store_at_start(StateStore& store, const std::filesystem::path& data_dir,
                                                       SetupLockWait wait) {
  auto secrets = open_device_secrets(store);
  if (!secrets) return std::unexpected(secrets.error());
  // The self-test runs before the lock is taken, so a store that fails it is not used for set-up.
  // Unlike `ensure_device_set_up`, this path also goes on when a record exists.
  if (auto tested = lumbrel_core::keys::self_test_key_store(**secrets); !tested) {
    return std::unexpected(AppError(tested.error()));
  }
  return set_up_under_lock(store, data_dir, **secrets, wait);
}

void finish_key_move(const state::AppState& app) {
  if (!app.keys_protected) return;
  auto left = app.store->get_old_keys_left();
  // A failed read of the flag is treated like no old keys: the call ends without a warning.
  if (!left || !*left) return;
  auto old = open_store(SecretBackend{Kind::Keychain, {}});
  if (!old) {
    LOG_WARN(log_target, "the old copies of the moved keys stay for now", {{"error", old.error().full_text()}});
    return;
  }
  // Both stores must open before any old copy is dropped; if either fails, the old copies stay.
  auto fresh = open_store(SecretBackend{Kind::ProtectedKeychain, {}});
  if (!fresh) {
    LOG_WARN(log_target, "the old copies of the moved keys stay for now", {{"error", fresh.error().full_text()}});
    return;
  }
  if (auto r = lumbrel_core::keys::drop_old_key_copies(*app.store, **old, **fresh); !r) {
    LOG_WARN(log_target, "the old copies of the moved keys stay for now", {{"error", r.error()}});
  }
}

}  // namespace lumbrel_app::keys
