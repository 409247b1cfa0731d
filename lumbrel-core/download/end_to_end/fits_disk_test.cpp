// A file the room rule admits lands: a 56 MiB file, more than half of the
// room left, received into a 96 MiB tmpfs of its own (a private mount
// namespace; the test skips where the system refuses one) that also holds
// the fetcher's batches, with the real disk probe and the real database. The
// batch room claimed on that disk is tuned down to 8 MiB so the test fits a
// small file system; the rule is otherwise as the program applies it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lumbrel-core/disk/disk_probe.hpp"
#include "lumbrel-core/download/end_to_end/receiving.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/space/ledger.hpp"
#include "lumbrel-core/testing/tmpfs/tmpfs.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::download::end_to_end::fits_disk_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t file_bytes = 56ull << 20;
constexpr std::uint64_t disk_bytes = 96ull << 20;
constexpr std::uint64_t scratch_bytes = 8ull << 20;

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(x), {}, std::istreambuf_iterator<char>(y), {});
}

// Runs in the child, where `disk` is the small tmpfs; one line per failure.
int receive_onto_small_disk(const fs::path& dir, const fs::path& disk) {
  std::vector<std::string> failed;
  const auto check = [&](bool ok, const std::string& what) {
    if (!ok) failed.push_back(what);
  };
  try {
    Receiving r(dir, disk / "recv");
    r.reader_folder = disk / "reader";
    fs::create_directories(r.reader_folder);
    transport::quay::handler::testing::write_file(r.share() / "big.bin", file_bytes);
    const auto version = owner_fx::make_owner_version(r.coffer(), "Big", 1);
    const auto probe = std::make_shared<disk::SystemDisks>();
    const auto room = space::room_on_disk(probe->available_bytes(r.out()).value(), probe->total_bytes(r.out()).value(), 0);
    check(file_bytes + scratch_bytes <= room && file_bytes > room / 2,
          "the file does not fit the rule with more than half the room: " + std::to_string(room));
    r.room = std::make_shared<space::DownloadRoom>(r.store(), probe, r.reader_folder, r.out(), r.id(), scratch_bytes);
    auto lock = locks::take_download_lock(r.data(), r.id());
    check(lock.has_value(), "the download lock was not taken");

    std::optional<std::expected<CompletionSummary, DownloadError>> result;
    r.with_owner({}, [&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
      co_await owner_fx::serve_owner_version(owner, r.coffer(), version);
      result.emplace(co_await r.receive(context));
    });
    check(result && *result, "the receive failed: " + (result && !*result ? result->error().message() : "no end"));
    check(r.count(file_placed) == 1, "the file was not placed");
    check(fs::exists(r.out() / "big.bin") && same_bytes(r.share() / "big.bin", r.out() / "big.bin"),
          "the file did not land whole");
  } catch (const std::exception& e) {
    check(false, std::string("failed: ") + e.what());
  }
  std::ofstream out(dir / "findings");
  for (const auto& line : failed) out << line << '\n';
  return failed.empty() ? 0 : 1;
}

TEST(SmallDisk, AFileTheRoomRuleAdmitsLandsThoughItIsMoreThanHalfTheRoom) {
  platform::fs::testing::TempDir dir;
  const auto code = lumbrel_core::testing::tmpfs::run_on_small_tmpfs(
      disk_bytes, [&](const fs::path& disk) { return receive_onto_small_disk(dir.path(), disk); });
  if (!code) GTEST_SKIP() << "a tmpfs in a private mount namespace cannot be mounted here";
  std::ifstream in(dir.path() / "findings");
  std::stringstream findings;
  findings << in.rdbuf();
  EXPECT_EQ(*code, 0) << findings.str();
}

}  // namespace
}  // namespace lumbrel_core::download::end_to_end::fits_disk_test
