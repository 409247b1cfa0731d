// Setting the device up once, and loading a coffer's keys before it is served.
//
// Set-up records where this device keeps its secrets (the device row) and
// refuses when the database and the secret store disagree; it never makes or
// replaces a key. Key loading reads a coffer's signing key, coffer key and
// node key, and checks the node key against the one the database records.
// Neither writes anything on the way to a refusal.
//
// All of this blocks (state database and secret store): run it on the pool
// for blocking work. Callers of set_up_device hold "setup.lock".
#pragma once

#include <expected>
#include <filesystem>

#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/errors/setup_error.hpp"
#include "lumbrel-core/keys/key_store.hpp"
#include "lumbrel-core/keys/secret_backend.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "platform/crypto/secret.hpp"

namespace lumbrel_core::keys {

using errors::SetupError;
using platform::crypto::SecretKey32;

// Inserts the device row (no node key of its own, `backend`, the time now) on
// a new database; succeeds without writing when the row records the same
// backend. OtherSecretStore when it records another one; NodeKeyExists when
// the database is new but the secret store still holds a "node-key".
std::expected<void, SetupError> set_up_device(store::StateStore& state, const std::filesystem::path& data_folder,
                                              const KeyStore& key_store, const SecretBackend& backend,
                                              const disk::Clock& clock);
std::expected<void, SetupError> set_up_device(store::StateStore& state, const std::filesystem::path& data_folder,
                                              const KeyStore& key_store, const SecretBackend& backend);

// One 32-byte secret: KeyMissing when absent, KeyDamaged when of another length.
std::expected<SecretKey32, SetupError> read_secret_key32(const KeyStore& key_store, const SecretName& entry);

// An owned coffer with its three keys.
struct CofferKeys {
  store::OwnedCoffer coffer;
  SecretKey32 signing_key;
  SecretKey32 coffer_key;
  SecretKey32 node_key;
};

// Reads the coffer's signing key, coffer key and node key, in this order (the
// first failure wins). The node key is the coffer's own when it has a node id,
// else the device's ("node-key"); its public key must equal the recorded id.
std::expected<CofferKeys, SetupError> load_node_key(store::StateStore& state, const KeyStore& key_store,
                                                    store::OwnedCoffer coffer);

}  // namespace lumbrel_core::keys
