// What the publishing and keeper benchmarks share: an owned coffer of a
// folder in a fresh state database (XChaCha20-Poly1305), and the sharing
// context of a pass that serves through a given publisher.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/disk/registry.hpp"
#include "lumbrel-core/share/pass/pass.hpp"
#include "lumbrel-core/share/version/publisher_server.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "platform/crypto/random.hpp"

namespace bench {

struct BenchCoffer {
  std::shared_ptr<lumbrel_core::store::StateStore> store;
  std::shared_ptr<const platform::crypto::Ed25519SigningKey> key;
  platform::crypto::SecretKey32 secret;
  lumbrel_core::store::OwnedCoffer coffer;
  std::filesystem::path data;
  std::filesystem::path cache;

  lumbrel_core::share::pass::SharingContext sharing(lumbrel_core::transport::quay::publisher::Publisher publisher,
                                                    lumbrel_core::disk::DiskRegistry disks) const {
    return {cache,
            data,
            store,
            std::move(disks),
            std::make_shared<lumbrel_core::disk::SystemClock>(),
            coffer.coffer_id,
            secret,
            key,
            std::make_shared<lumbrel_core::share::version::PublisherServer>(std::move(publisher))};
  }
};

// The coffer of `folder`, its database and cache under `work`; the error's words otherwise.
inline std::expected<BenchCoffer, std::string> open_bench_coffer(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& work) {
  BenchCoffer b;
  b.data = work / "data";
  std::filesystem::create_directories(b.data);
  auto opened = lumbrel_core::store::sqlite::open_state_database(b.data);
  if (!opened) return std::unexpected(opened.error().message());
  b.store = *opened;
  b.key = std::make_shared<const platform::crypto::Ed25519SigningKey>(platform::crypto::Ed25519SigningKey::generate());
  b.secret = platform::crypto::random_secret<32>();
  b.coffer.coffer_id = lumbrel_core::CofferId(b.key->public_key());
  b.coffer.name = "Bench";
  b.coffer.root_path = folder;
  b.coffer.cipher = 1;
  b.coffer.created_at_ms = 1;
  if (auto ok = b.store->insert_owned_coffer(b.coffer); !ok) return std::unexpected(ok.error().message());
  b.cache = b.data / "cache" / b.coffer.coffer_id.to_hex();
  std::filesystem::create_directories(b.cache);
  return b;
}

}  // namespace bench
