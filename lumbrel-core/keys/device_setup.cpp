/*
 * Decides whether this device's database and secret store belong together, and gathers the keys a
 * coffer needs before it is served. set_up_device compares the recorded backend with the given one
 * or, on a new database, looks for a leftover node key before it inserts the row. load_node_key
 * reads three keys through read_secret_key32 and checks the last by deriving its public key.
 * Database and key store failures both come back as SetupError.
 */
#include "lumbrel-core/keys/device_setup.hpp"

#include <algorithm>

#include "platform/crypto/ed25519.hpp"

namespace lumbrel_core::keys {

std::expected<void, SetupError> set_up_device(store::StateStore& state, const std::filesystem::path& data_folder,
                                              const KeyStore& key_store, const SecretBackend& backend,
                                              const disk::Clock& clock) {
  auto device = state.get_device();
  if (!device) return std::unexpected(SetupError(std::move(device.error())));
  // An existing row settles the matter without touching the secret store. A second run with the
  // same backend returns here, so the first created_at_ms is kept.
  if (device->has_value()) {
    const SecretBackend& recorded = (*device)->secret_backend;
    if (same_secret_backend(recorded, backend)) return {};
    return std::unexpected(
        SetupError::OtherSecretStore{describe_secret_backend(recorded), describe_secret_backend(backend)});
  }

  // A node key next to a database without a device row: the database was
  // lost or replaced, and the key may be needed by links already shared.
  auto node_key = key_store.get(SecretName::node_key());
  if (!node_key) return std::unexpected(SetupError(std::move(node_key.error())));
  if (node_key->has_value()) {
    return std::unexpected(SetupError::NodeKeyExists{key_store.describe(), data_folder / "state.sqlite"});
  }

  store::Device row;
  row.node_id = std::nullopt;
  row.secret_backend = backend;
  row.created_at_ms = clock.now_ms();
  // The get_device call above and this insert are separate steps. The lock the caller holds keeps
  // a second set-up from slipping in between them.
  if (auto inserted = state.insert_device(row); !inserted) {
    return std::unexpected(SetupError(std::move(inserted.error())));
  }
  return {};
}

std::expected<void, SetupError> set_up_device(store::StateStore& state, const std::filesystem::path& data_folder,
                                              const KeyStore& key_store, const SecretBackend& backend) {
  return set_up_device(state, data_folder, key_store, backend, disk::SystemClock());
}

std::expected<SecretKey32, SetupError> read_secret_key32(const KeyStore& key_store, const SecretName& entry) {
  auto got = key_store.get(entry);
  if (!got) return std::unexpected(SetupError(std::move(got.error())));
  // A failed read, an absent entry and a wrong length stay three different errors. An entry of 0
  // bytes exists, so it is KeyDamaged and not KeyMissing.
  if (!got->has_value()) return std::unexpected(SetupError::KeyMissing{entry.entry_name(), key_store.describe()});
  auto key = SecretKey32::from_slice((*got)->bytes());
  if (!key) return std::unexpected(SetupError::KeyDamaged{entry.entry_name(), key_store.describe()});
  return std::move(*key);
}

std::expected<CofferKeys, SetupError> load_node_key(store::StateStore& state, const KeyStore& key_store,
                                                    store::OwnedCoffer coffer) {
  auto signing_key = read_secret_key32(key_store, SecretName::signing_key(coffer.coffer_id));
  if (!signing_key) return std::unexpected(std::move(signing_key.error()));
  auto coffer_key = read_secret_key32(key_store, SecretName::coffer_key(coffer.coffer_id));
  if (!coffer_key) return std::unexpected(std::move(coffer_key.error()));

  // entry and expected must be chosen as a pair: checking the device's key against a coffer's own
  // id, or the reverse, would end in NodeKeyMismatch. The device row is read only when the coffer
  // has no node id.
  SecretName entry = SecretName::coffer_node_key(coffer.coffer_id);
  store::NodeId expected{};
  if (coffer.node_id) {
    expected = *coffer.node_id;
  } else {
    auto device = state.get_device();
    if (!device) return std::unexpected(SetupError(std::move(device.error())));
    if (!device->has_value() || !(*device)->node_id) {
      return std::unexpected(SetupError::NoDeviceNodeKey{coffer.name});
    }
    entry = SecretName::node_key();
    expected = *(*device)->node_id;
  }

  auto node_key = read_secret_key32(key_store, entry);
  if (!node_key) return std::unexpected(std::move(node_key.error()));
  // The database records a public key and the store holds a secret one, so the public key is
  // derived before comparing. std::equal with four iterators also treats different lengths as
  // unequal.
  const auto public_key = platform::crypto::ed25519_public_key(*node_key);
  if (!std::equal(public_key.begin(), public_key.end(), expected.begin(), expected.end())) {
    return std::unexpected(SetupError::NodeKeyMismatch{coffer.name});
  }
  // coffer is moved only here because the error returns above still use its name and id.
  return CofferKeys{std::move(coffer), std::move(*signing_key), std::move(*coffer_key), std::move(*node_key)};
}

}  // namespace lumbrel_core::keys
