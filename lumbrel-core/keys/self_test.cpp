/*
 * Checks a key store by one round trip: write a random secret, read it back, delete it, then read
 * again to see that it is gone. The first failed step decides the error.
 */
#include "lumbrel-core/keys/self_test.hpp"

#include <algorithm>

#include "platform/crypto/random.hpp"

namespace lumbrel_core::keys {

std::expected<void, KeyStoreError> self_test_key_store(const KeyStore& store) {
  // Asked first, so a store that would lose its secrets is refused before anything is written to
  // it.
  if (store.loses_secrets()) return std::unexpected(KeyStoreError::NotDurable{store.describe()});

  const SecretName name = SecretName::health_check(platform::crypto::random_array<8>());
  const auto content = platform::crypto::random_secret<32>();

  if (auto set = store.set(name, content.bytes()); !set) return set;

  // Both run before either result is looked at, so the entry goes even when
  // reading it failed.
  auto got = store.get(name);
  auto deleted = store.delete_(name);

  const auto unreliable = [&](const char* reason) {
    return std::unexpected(KeyStoreError(KeyStoreError::Unreliable{store.describe(), reason}));
  };
  if (!got) return std::unexpected(std::move(got.error()));
  if (!got->has_value()) return unreliable("a test entry was written but could not be found");
  const SecretBuffer& back = **got;
  // The four-iterator form compares lengths too, so a truncated or extended value fails like a
  // changed one.
  if (!std::equal(back.bytes().begin(), back.bytes().end(), content.bytes().begin(), content.bytes().end())) {
    return unreliable("a test entry came back with different content");
  }

  // Looked at only now, so a read failure or wrong content is reported ahead of a failed delete.
  if (!deleted) return deleted;
  auto again = store.get(name);
  if (!again) return std::unexpected(std::move(again.error()));
  if (again->has_value()) return unreliable("a deleted test entry is still there");
  return {};
}

}  // namespace lumbrel_core::keys
