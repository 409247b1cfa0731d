// Moving this device's secrets from one secret store to another, in two
// separate steps:
//
//   1. move_device_keys copies every secret into the new store and reads it
//      back, then records the new backend with the mark that old copies are
//      left. The old store is never changed.
//   2. drop_old_key_copies, later, deletes the old copies once every
//      required secret is found in the new store, and clears the mark.
//
// Both can be repeated safely: a secret already moved with the same value is
// skipped, and deleting an absent entry succeeds. All of it blocks (state
// database and secret stores): run it on the pool for blocking work.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "lumbrel-core/keys/key_move_error.hpp"
#include "lumbrel-core/keys/key_store.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::keys {

// The device's secrets: the required ones must exist in the store they are
// moved from; the optional ones are moved when they exist.
struct DeviceSecrets {
  std::vector<SecretName> required;
  std::vector<SecretName> optional;
};

// From the device row, the owned coffers (also those being removed and the
// retired identities), the received coffers (also those being forgotten) and
// the links waiting for their senders.
std::expected<DeviceSecrets, KeyMoveError> list_device_secrets(store::StateStore& state);

// Examines every secret before writing any; returns how many were written.
std::expected<std::size_t, KeyMoveError> copy_device_keys(const KeyStore& old_store, const KeyStore& new_store,
                                                          const DeviceSecrets& secrets);

// The first step: list, copy, record the move with old copies left.
std::expected<std::size_t, KeyMoveError> move_device_keys(store::StateStore& state, const KeyStore& old_store,
                                                          const KeyStore& new_store);

// The second step; does nothing when no old copies are left.
std::expected<void, KeyMoveError> drop_old_key_copies(store::StateStore& state, const KeyStore& old_store,
                                                      const KeyStore& new_store);

}  // namespace lumbrel_core::keys
