#include "lumbrel-core/share/testing/share_fixture.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/store/sqlite/open.hpp"
#include "platform/crypto/random.hpp"

namespace lumbrel_core::share::testing {

asio::awaitable<std::expected<version::SharedManifest, errors::FetchError>> FakeVersionServer::serve_version(
    std::vector<std::uint8_t> blob, version::SharedManifest manifest, store::SignedManifestRecord record) {
  if (fail_next) {
    auto failure = std::move(*fail_next);
    fail_next.reset();
    co_return std::unexpected(std::move(failure));
  }
  version::SharedManifest answer = manifest;
  if (!served.empty() && served.back().record.record.manifest_hash == record.record.manifest_hash) {
    answer = served.back().manifest;
  }
  served.push_back({std::move(blob), answer, record});
  co_return answer;
}

CofferDb::CofferDb(store::CofferKind kind, std::uint8_t cipher_code, bool own_folder) {
  fs::create_directories(data);
  auto opened = store::sqlite::open_state_database(data);
  if (!opened) ADD_FAILURE() << opened.error().message();
  db = *opened;
  store = std::make_shared<lumbrel_core::testing::store_faults::FaultyStateStore>(db);
  key = std::make_shared<const platform::crypto::Ed25519SigningKey>(platform::crypto::Ed25519SigningKey::generate());
  secret = platform::crypto::random_secret<32>();
  auto id = blob::cipher_id_from_byte(cipher_code);
  cipher = blob::make_blob_cipher(*id, secret);
  coffer.coffer_id = CofferId(key->public_key());
  coffer.name = "Holiday";
  coffer.root_path = root / "shared";
  coffer.cipher = cipher_code;
  coffer.kind = kind;
  coffer.created_at_ms = 1;
  coffer.has_own_folder = own_folder;
  fs::create_directories(coffer.root_path);
  cache = data / "cache" / coffer.coffer_id.to_hex();
  fs::create_directories(cache);
  server = std::make_shared<FakeVersionServer>(cache);
  if (auto inserted = store->insert_owned_coffer(coffer); !inserted) ADD_FAILURE() << inserted.error().message();
}

version::PassContext CofferDb::pass_context() const { return {server, store, clock, key, cipher}; }

pass::SharingContext CofferDb::sharing() const {
  return {cache, data, store, disk::new_disk_registry(std::make_shared<disk::SystemSteadyClock>()),
          clock, coffer.coffer_id, secret, key, server};
}

store::OwnedCoffer CofferDb::row() const {
  auto got = db->get_owned_coffer(coffer.coffer_id);
  EXPECT_TRUE(got && *got);
  return got && *got ? **got : store::OwnedCoffer{};
}

}  // namespace lumbrel_core::share::testing
