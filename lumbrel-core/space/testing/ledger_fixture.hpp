// Shared set-up of the ledger tests: a data folder with real lock files, a
// fake disk probe with two disks and the fake claim store.
#pragma once

#include <memory>

#include "lumbrel-core/disk/testing/fakes.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/space/testing/fake_claim_store.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::space {

inline CofferId coffer(std::uint8_t n) {
  CofferId::Bytes b{};
  b[0] = n;
  return CofferId(b);
}

inline constexpr std::uint64_t GiB = 1ULL << 30;
inline constexpr std::uint64_t MiB = 1ULL << 20;

struct LedgerFixture {
  platform::fs::testing::TempDir dir;
  std::filesystem::path data = dir / "data";
  std::filesystem::path media = dir / "media";  // a second disk
  std::shared_ptr<disk::testing::FakeDiskProbe> probe = std::make_shared<disk::testing::FakeDiskProbe>();
  std::shared_ptr<testing::FakeClaimStore> store = std::make_shared<testing::FakeClaimStore>();

  LedgerFixture() {
    std::filesystem::create_directories(data);
    // Both disks 100 GB with a 10 GB reserve.
    probe->add_disk(dir.path(), "dev:1", 50'000'000'000, 100'000'000'000);
    probe->add_disk(media, "dev:2", 50'000'000'000, 100'000'000'000);
  }

  // Holds the coffer's download lock, as its downloader would.
  locks::LockFileGuard hold_download(const CofferId& id) { return *locks::take_download_lock(data, id); }
  locks::LockFileGuard hold_share(const CofferId& id) {
    return std::move(**locks::try_lock_file(locks::share_lock_path(data, id)));
  }
};

}  // namespace lumbrel_core::space
