// The parts of a coffer's identity that creation and a new link share:
// drawing the keys, storing them, and taking them back. Internal to the module.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/errors/key_store_error.hpp"
#include "lumbrel-core/keys/key_store.hpp"
#include "lumbrel-core/keys/secret_name.hpp"
#include "lumbrel-core/store/rows.hpp"
#include "platform/crypto/secret.hpp"

namespace lumbrel_core::coffer_life::detail {

inline constexpr std::string_view log_target = "lumbrel_core::coffer_life";

struct Identity {
  CofferId coffer_id;
  platform::crypto::SecretKey32 signing_key;
  platform::crypto::SecretKey32 coffer_key;
  platform::crypto::SecretKey32 node_key;
  store::NodeId node_id{};
};

// The signing key first (its public key is the id), then the coffer key, then the node key.
Identity draw_identity();

// The coffer's secret names in their order: signing key, coffer key and,
// when `with_node_key`, node key.
std::vector<keys::SecretName> secret_names(const CofferId& id, bool with_node_key);

// Stores the three secrets in their order; stops at the first failure.
std::expected<void, errors::KeyStoreError> store_secrets(const keys::KeyStore& key_store, const Identity& identity);

// Deletes the three secrets of an identity that is not used after all. Every
// delete is tried, whatever the others did; each failure is logged as a
// warning with `warning`. True when all of them went.
bool take_back_secrets(const keys::KeyStore& key_store, const CofferId& id, std::string_view warning);

}  // namespace lumbrel_core::coffer_life::detail
