// Fixtures for the tests of publishing: a state database in a temporary
// tree with one owned coffer and its keys, and a version server that keeps
// what it was asked to serve and fails when told to.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/disk/testing/fakes.hpp"
#include "lumbrel-core/share/pass/pass.hpp"
#include "lumbrel-core/share/version/version.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::share::testing {

namespace fs = std::filesystem;

// Keeps every version it serves; answers the manifest of the first of a
// run of equal manifest hashes, as the publisher does.
class FakeVersionServer final : public version::VersionServer {
 public:
  explicit FakeVersionServer(fs::path cache_folder) : cache_folder_(std::move(cache_folder)) {}

  const fs::path& cache_folder() const override { return cache_folder_; }
  asio::awaitable<std::expected<version::SharedManifest, errors::FetchError>> serve_version(
      std::vector<std::uint8_t> blob, version::SharedManifest manifest,
      store::SignedManifestRecord record) override;

  struct Served {
    std::vector<std::uint8_t> blob;
    version::SharedManifest manifest;
    store::SignedManifestRecord record;
  };
  std::vector<Served> served;
  // The next serve fails with this.
  std::optional<errors::FetchError> fail_next;

 private:
  fs::path cache_folder_;
};

struct CofferDb {
  platform::fs::testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path data = root / "data";
  fs::path cache;
  std::shared_ptr<store::StateStore> db;
  std::shared_ptr<lumbrel_core::testing::store_faults::FaultyStateStore> store;
  std::shared_ptr<const platform::crypto::Ed25519SigningKey> key;
  platform::crypto::SecretKey32 secret;
  std::shared_ptr<const blob::BlobCipher> cipher;
  std::shared_ptr<disk::testing::FakeClock> clock = std::make_shared<disk::testing::FakeClock>();
  std::shared_ptr<FakeVersionServer> server;
  store::OwnedCoffer coffer;

  // An owned coffer of `kind` whose folder is <root>/shared; without
  // `own_folder`, a folder made for it that holds only what is linked (as
  // sending makes it).
  explicit CofferDb(store::CofferKind kind = store::CofferKind::Cli, std::uint8_t cipher_code = 1,
                    bool own_folder = true);

  version::PassContext pass_context() const;
  // The sharing context of the coffer, its data folder `data`.
  pass::SharingContext sharing() const;
  // The coffer's row as the store has it now.
  store::OwnedCoffer row() const;
};

}  // namespace lumbrel_core::share::testing
