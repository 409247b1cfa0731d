/*
 * Draws a coffer's three secrets and the two ids derived from them, and stores the secrets in the
 * key store or deletes them again. Storing and deleting both take their names from secret_names,
 * so they cannot drift apart. A store that fails midway cleans up nothing itself; the caller
 * follows it with take_back_secrets for the same id.
 */
#include "lumbrel-core/coffer_life/identity.hpp"

#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::coffer_life::detail {

using keys::SecretName;

Identity draw_identity() {
  Identity id;
  id.signing_key = platform::crypto::random_secret<32>();
  // Has to follow the draw of the signing key, as the id is computed from it; the node id below
  // depends on the node key in the same way.
  id.coffer_id = CofferId(platform::crypto::ed25519_public_key(id.signing_key));
  id.coffer_key = platform::crypto::random_secret<32>();
  id.node_key = platform::crypto::random_secret<32>();
  id.node_id = platform::crypto::ed25519_public_key(id.node_key);
  return id;
}

std::vector<SecretName> secret_names(const CofferId& id, bool with_node_key) {
  std::vector<SecretName> names{SecretName::signing_key(id), SecretName::coffer_key(id)};
  if (with_node_key) names.push_back(SecretName::coffer_node_key(id));
  return names;
}

std::expected<void, errors::KeyStoreError> store_secrets(const keys::KeyStore& key_store, const Identity& identity) {
  // Paired with the names by index: 0 signing, 1 coffer, 2 node. The loop runs to names.size(), so
  // a fourth name without a fourth value here would read past the array.
  const platform::crypto::SecretKey32* values[] = {&identity.signing_key, &identity.coffer_key, &identity.node_key};
  const std::vector<SecretName> names = secret_names(identity.coffer_id, true);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (auto set = key_store.set(names[i], values[i]->bytes()); !set) return set;
  }
  return {};
}

bool take_back_secrets(const keys::KeyStore& key_store, const CofferId& id, std::string_view warning) {
  bool all = true;
  for (const SecretName& name : secret_names(id, true)) {
    if (auto deleted = key_store.delete_(name); !deleted) {
      all = false;
      LOG_WARN(log_target, warning, {{"error", deleted.error()}, {"entry", name.entry_name()}});
    }
  }
  return all;
}

}  // namespace lumbrel_core::coffer_life::detail
