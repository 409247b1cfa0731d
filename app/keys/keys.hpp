// The device's secret store: which one this device uses, opening it, setting
// the device up under "setup.lock", and finishing a move of the keys from an
// older store. Every operation blocks: run it on the pool for blocking work.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include "app/error/app_error.hpp"
#include "lumbrel-core/keys/key_store.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_app::state {
struct AppState;
}

namespace lumbrel_app::keys {

using error::AppError;
using lumbrel_core::keys::KeyStore;
using lumbrel_core::store::SecretBackend;
using lumbrel_core::store::StateStore;

inline constexpr std::string_view protected_without_profile =
    "this Mac's keys are in the data protection keychain, which only the signed Lumbrel app reads; this build "
    "cannot (run it with its own LUMBREL_DATA_DIR)";

bool has_provision_profile();
std::expected<SecretBackend, AppError> read_device_record(StateStore& store);
std::expected<std::unique_ptr<KeyStore>, AppError> open_device_secrets(StateStore& store);

// The store used while keys move: writes and reads go to `primary`; a delete
// goes to both, a failure in `old` only logged.
class MovedKeysStore final : public KeyStore {
 public:
  MovedKeysStore(std::unique_ptr<KeyStore> primary, std::unique_ptr<KeyStore> old)
      : primary_(std::move(primary)), old_(std::move(old)) {}
  std::string describe() const override { return primary_->describe(); }
  bool loses_secrets() const override { return primary_->loses_secrets(); }
  std::expected<void, lumbrel_core::errors::KeyStoreError> set(const lumbrel_core::keys::SecretName& name,
                                                               std::span<const std::uint8_t> secret) const override {
    return primary_->set(name, secret);
  }
  std::expected<std::optional<lumbrel_core::keys::SecretBuffer>, lumbrel_core::errors::KeyStoreError> get(
      const lumbrel_core::keys::SecretName& name) const override {
    return primary_->get(name);
  }
  std::expected<void, lumbrel_core::errors::KeyStoreError> delete_(
      const lumbrel_core::keys::SecretName& name) const override;

 private:
  std::unique_ptr<KeyStore> primary_;
  std::unique_ptr<KeyStore> old_;
};

// How "setup.lock" is waited for: `attempts` tries, `pause` apart.
struct SetupLockWait {
  int attempts = 31;
  std::chrono::milliseconds pause{100};
};

std::expected<void, AppError> ensure_device_set_up(StateStore& store, const std::filesystem::path& data_dir,
                                                   SetupLockWait wait = {});
// The start-up's check, once per run: the device's secret store opens and
// passes its self-test, and the device is set up with it (nothing is
// written when the record names this store already).
std::expected<void, AppError> check_key_store_at_start(StateStore& store, const std::filesystem::path& data_dir,
                                                       SetupLockWait wait = {});
void finish_key_move(const state::AppState& app);

}  // namespace lumbrel_app::keys
