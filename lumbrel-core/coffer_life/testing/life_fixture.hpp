// The set-up of the coffer-life tests: a data folder with the real state
// database behind a fault-injecting store, an in-memory secret store behind
// a scripted one, a fake clock and a fake drive hook.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "lumbrel-core/coffer_life/coffer_life.hpp"
#include "lumbrel-core/coffer_life/testing/fake_drive_hook.hpp"
#include "lumbrel-core/coffer_life/testing/scripted_key_store.hpp"
#include "lumbrel-core/disk/testing/fakes.hpp"
#include "lumbrel-core/keys/testing/memory_key_store.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::coffer_life::testing {

using keys::SecretName;
using lumbrel_core::testing::store_faults::FaultyStateStore;

inline CofferId fresh_id() { return CofferId(platform::crypto::Ed25519SigningKey::generate().public_key()); }

struct LifeFixture {
  platform::fs::testing::TempDir dir;
  std::filesystem::path data = dir / "data";
  std::shared_ptr<FaultyStateStore> store;
  keys::testing::MemoryKeyStore memory;
  ScriptedKeyStore keys{*memory.store};
  disk::testing::FakeClock clock{1'700'000'000'123};
  FakeDriveHook drive;

  LifeFixture() {
    auto opened = store::sqlite::open_state_database(data);
    if (!opened) ADD_FAILURE() << opened.error().message();
    store = std::make_shared<FaultyStateStore>(*opened);
  }

  bool has_secret(const SecretName& name) const { return memory.peek(name).has_value(); }
  // Which of the coffer's signing key, coffer key and node key are stored.
  std::array<bool, 3> secrets_of(const CofferId& id) const {
    return {has_secret(SecretName::signing_key(id)), has_secret(SecretName::coffer_key(id)),
            has_secret(SecretName::coffer_node_key(id))};
  }
  std::filesystem::path cache_of(const CofferId& id) const { return data / "cache" / id.to_hex(); }

  // An "app" coffer with a folder of its own (as an earlier make had), stored with its secrets.
  OwnedCoffer own_folder_coffer(const std::string& name) {
    OwnedCoffer row;
    row.coffer_id = fresh_id();
    row.name = name;
    row.root_path = dir / name;
    std::filesystem::create_directories(row.root_path);
    row.cipher = 1;
    row.created_at_ms = 1000;
    row.node_id = platform::crypto::Ed25519SigningKey::generate().public_key();
    row.kind = store::CofferKind::App;
    row.has_own_folder = true;
    EXPECT_TRUE(store->insert_owned_coffer(row).has_value());
    put_secrets(row.coffer_id);
    return row;
  }
  void put_secrets(const CofferId& id) {
    const std::array<std::uint8_t, 32> bytes{1};
    for (const auto& name : {SecretName::signing_key(id), SecretName::coffer_key(id), SecretName::coffer_node_key(id)}) {
      memory.put(name, bytes);
    }
  }
};

}  // namespace lumbrel_core::coffer_life::testing
