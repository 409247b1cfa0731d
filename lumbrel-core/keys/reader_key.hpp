// The reader key of a received coffer: this device's Ed25519 key that signs
// its reports to the coffer's owner; its public key is the reader identifier
// the owner sees. Kept in the secret store under the coffer's ReaderKey name.
//
// Blocks (store operations); run on the pool for blocking work.
#pragma once

#include <expected>

#include "lumbrel-core/keys/key_store.hpp"
#include "platform/crypto/ed25519.hpp"

namespace lumbrel_core::keys {

// The stored key, or a new one made and stored when there is none. A stored
// value of the wrong length is replaced, with a warning.
std::expected<platform::crypto::Ed25519SigningKey, KeyStoreError> ensure_reader_key(const KeyStore& store,
                                                                                    const CofferId& coffer);

}  // namespace lumbrel_core::keys
