// The disk of the records full: the state database and the fetcher's
// folder on a small tmpfs of their own (a private mount namespace; the test
// skips where the system refuses one), filled up before a round, while the
// coffer is received into a folder on another disk. The round fails as the
// database's full disk, which the program waits out, and writes nothing
// into the receiving folder.
#include <gtest/gtest.h>

#include <fstream>

#include "lumbrel-core/download/end_to_end/receiving.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"

namespace lumbrel_core::download::end_to_end::records_disk_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t disk_bytes = 8ull << 20;

// Fills the disk of `at` with one file until no byte more fits.
void fill(const fs::path& at) {
  std::ofstream out(at, std::ios::binary);
  const std::string block(64 << 10, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
}

// Runs in the child, where `disk` is the small tmpfs; the answer's error
// text goes to `findings` in `dir`.
int receive_with_full_records(const fs::path& dir, const fs::path& disk) {
  std::ofstream findings(dir / "findings");
  try {
    Receiving r(disk / "records", dir / "recv");
    for (int i = 0; i < 20; ++i) {
      transport::quay::handler::testing::write_file(r.share() / ("f" + std::to_string(i) + ".bin"), 10'000);
    }
    const auto version = owner_fx::make_owner_version(r.coffer(), "Set", 1);
    std::optional<std::expected<CompletionSummary, DownloadError>> result;
    r.with_owner({}, [&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
      co_await owner_fx::serve_owner_version(owner, r.coffer(), version);
      fill(disk / "filler");
      result.emplace(co_await r.receive(context));
    });
    if (!result || *result) {
      findings << "the round did not fail";
      return 1;
    }
    const auto* store = result->error().get_if<DownloadError::Store>();
    const auto* sqlite = store ? store->error.get_if<errors::StoreError::Sqlite>() : nullptr;
    if (!sqlite || sqlite->error.code() != 13) {
      findings << "the round failed otherwise: " << result->error().debug();
      return 1;
    }
    for (const auto& e : fs::recursive_directory_iterator(r.out())) {
      if (e.is_regular_file() && e.path().filename() != files::received_mark_name) {
        findings << "a file was written: " << e.path();
        return 1;
      }
    }
  } catch (const std::exception& e) {
    findings << "failed: " << e.what();
    return 1;
  }
  return 0;
}

TEST(RecordsDisk, AFullDiskOfTheRecordsFailsTheRoundAsTheDatabasesFullDisk) {
  expect_well_on_small_tmpfs(disk_bytes, receive_with_full_records);
}

}  // namespace
}  // namespace lumbrel_core::download::end_to_end::records_disk_test
