// A claim refused on a real small file system: a 32 MiB coffer received
// into a folder on a 16 MiB tmpfs of its own (a private mount namespace; the
// test skips where the system refuses one), with the real disk probe and the
// real database. The download is refused in the refusal's words before
// anything is fetched, and no claim is left.
#include <gtest/gtest.h>

#include <fstream>

#include "lumbrel-core/disk/disk_probe.hpp"
#include "lumbrel-core/download/end_to_end/receiving.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/space/ledger.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"

namespace lumbrel_core::download::end_to_end::small_disk_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t coffer_bytes = 32ull << 20;
constexpr std::uint64_t disk_bytes = 16ull << 20;

// What failed in the child, one line each, for the parent to show.
class Findings {
 public:
  void check(bool ok, const std::string& what) {
    if (!ok) lines_.push_back(what);
  }
  int written_to(const fs::path& file) const {
    std::ofstream out(file);
    for (const auto& line : lines_) out << line << '\n';
    return lines_.empty() ? 0 : 1;
  }

 private:
  std::vector<std::string> lines_;
};

// Runs in the child, where `disk` is the small tmpfs.
int receive_onto_small_disk(const fs::path& dir, const fs::path& disk) {
  Findings f;
  try {
    Receiving r(dir, disk / "recv");
    transport::quay::handler::testing::write_file(r.share() / "big.bin", coffer_bytes);
    const auto version = owner_fx::make_owner_version(r.coffer(), "Big", 1);
    const auto probe = std::make_shared<disk::SystemDisks>();
    r.room = std::make_shared<space::DownloadRoom>(r.store(), probe, r.data(), r.out(), r.id());
    auto lock = locks::take_download_lock(r.data(), r.id());
    f.check(lock.has_value(), "the download lock was not taken");

    std::optional<std::expected<CompletionSummary, DownloadError>> result;
    r.with_owner({}, [&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
      co_await owner_fx::serve_owner_version(owner, r.coffer(), version);
      result.emplace(co_await r.receive(context));
    });
    f.check(result && !*result && result->error().is<DownloadError::DownloadCancelled>(),
            "the receive did not end cancelled: " + (result && !*result ? result->error().message() : "it ended"));

    // The claim asked for the whole coffer and was refused in its words.
    std::optional<std::uint64_t> asked;
    for (const auto& e : r.seen()) {
      if (const auto* b = std::get_if<events::event::BytesToFetch>(&e)) asked = b->bytes;
    }
    f.check(asked == coffer_bytes, "the bytes to fetch were not the coffer's");
    const auto room = space::room_on_disk(probe->available_bytes(r.out()).value(), probe->total_bytes(r.out()).value(), 0);
    f.check(room < disk_bytes, "the small disk has room for " + std::to_string(room) + " bytes");
    const auto problem = space::take_room_problem(*r.room);
    const std::string words = "does not fit: needs " + std::to_string(coffer_bytes) + " bytes, " + std::to_string(room) +
                              " are left";
    f.check(problem && problem->message() == words,
            "the refusal reads \"" + (problem ? problem->message() : std::string("nothing")) + "\", not \"" + words + "\"");

    // Nothing fetched, nothing written, no claim left.
    for (const std::size_t kind : {large_file_started, large_file_progress, file_landed, file_placed}) {
      f.check(r.count(kind) == 0, "an event of kind " + std::to_string(kind) + " came");
    }
    f.check(!fs::exists(r.out() / "big.bin"), "the file is in the folder");
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(r.out(), ec)) {
      f.check(!e.is_regular_file() || e.path().filename().string() == files::received_mark_name,
              "a file was written: " + e.path().string());
    }
    const auto claims = r.store()->list_space_claims();
    f.check(claims && claims->empty(), "a claim is left");
  } catch (const std::exception& e) {
    f.check(false, std::string("failed: ") + e.what());
  }
  return f.written_to(dir / "findings");
}

TEST(SmallDisk, A32MiBCofferOnA16MiBDiskIsRefusedBeforeAnythingIsFetched) {
  expect_well_on_small_tmpfs(disk_bytes, receive_onto_small_disk);
}

}  // namespace
}  // namespace lumbrel_core::download::end_to_end::small_disk_test
