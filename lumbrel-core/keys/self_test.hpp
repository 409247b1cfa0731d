// The self-test a key store must pass before it is relied on: it keeps,
// returns and deletes a throw-away secret under a random "health-check/" name.
//
// Blocks (store operations); run on the pool for blocking work. Self-tests
// running at once use different names and do not disturb each other.
#pragma once

#include <expected>

#include "lumbrel-core/keys/key_store.hpp"

namespace lumbrel_core::keys {

// Nothing when the store passed; else why it cannot be relied on. The test
// entry is removed whenever the store lets it delete.
std::expected<void, KeyStoreError> self_test_key_store(const KeyStore& store);

}  // namespace lumbrel_core::keys
