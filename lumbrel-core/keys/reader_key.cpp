/*
 * Loads the reader key of a received coffer from the secret store, or makes one and stores it on
 * first use. The store holds the 32-byte seed, from which the signing key is derived again at each
 * call.
 */
#include "lumbrel-core/keys/reader_key.hpp"

#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::keys {

namespace {
constexpr std::string_view log_target = "lumbrel_core::received";
}

std::expected<platform::crypto::Ed25519SigningKey, KeyStoreError> ensure_reader_key(const KeyStore& store,
                                                                                    const CofferId& coffer) {
  using platform::crypto::Ed25519SigningKey;
  using platform::crypto::SecretKey32;

  const SecretName name = SecretName::reader_key(coffer);
  auto stored = store.get(name);
  // A failed read is not taken as a missing key: going on would replace a stored seed and change
  // the reader identifier.
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->has_value()) {
    if (auto seed = SecretKey32::from_slice((*stored)->bytes())) return Ed25519SigningKey::from_seed(*seed);
    LOG_WARN(log_target, "a received coffer's reader key was damaged; a new one is made");
  }
  const SecretKey32 seed = platform::crypto::random_secret<32>();
  // Stored before it is returned, so a caller never gets a key that the store refused to keep.
  if (auto set = store.set(name, seed.bytes()); !set) return std::unexpected(std::move(set.error()));
  return Ed25519SigningKey::from_seed(seed);
}

}  // namespace lumbrel_core::keys
