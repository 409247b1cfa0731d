// KeyStore: the secret store every part of the program uses. Secrets are
// opaque bytes under a SecretName; they never enter the state database.
//
// Every operation blocks until the operating system answers: run them on the
// pool for blocking work, never on an asynchronous worker. A store keeps no
// secrets in memory between operations.
//
// Thread-safe: implementations may be shared between threads; the operating
// system's store orders concurrent changes.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "lumbrel-core/errors/key_store_error.hpp"
#include "lumbrel-core/keys/secret_name.hpp"
#include "platform/crypto/secret.hpp"

namespace lumbrel_core::keys {

using errors::KeyStoreError;
using platform::crypto::SecretBuffer;

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The store's description for messages ("the Secret Service").
  virtual std::string describe() const = 0;
  // True when the store does not keep secrets until they are deleted.
  virtual bool loses_secrets() const = 0;
  // Writes or overwrites the secret.
  virtual std::expected<void, KeyStoreError> set(const SecretName& name,
                                                 std::span<const std::uint8_t> secret) const = 0;
  // The secret, or nullopt when the store has no entry of that name.
  virtual std::expected<std::optional<SecretBuffer>, KeyStoreError> get(const SecretName& name) const = 0;
  // Removes the entry; an entry that does not exist counts as deleted.
  virtual std::expected<void, KeyStoreError> delete_(const SecretName& name) const = 0;

 protected:
  KeyStore() = default;
  KeyStore(const KeyStore&) = default;
  KeyStore& operator=(const KeyStore&) = default;
};

}  // namespace lumbrel_core::keys
