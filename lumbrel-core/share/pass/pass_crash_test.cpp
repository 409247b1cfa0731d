// A pass killed outright in the middle, then started again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lumbrel-core/share/latest/latest.hpp"
#include "lumbrel-core/share/pass/pass.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::share::pass {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PublishingPassKilled, TheLatestManifestMatchesTheRecordAndRecordedFilesAreNotHashedAgain) {
  testing::CofferDb f;
  const std::string body(128 * 1024, 'k');
  for (int i = 0; i < 1'200; ++i) {
    std::string name = std::to_string(10'000 + i);
    std::ofstream(f.coffer.root_path / name, std::ios::binary) << name << body;
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A process of its own: its own connection, its own runtime.
    auto opened = store::sqlite::open_state_database(f.data);
    if (!opened) ::_exit(2);
    SharingContext c = f.sharing();
    c.store = *opened;
    platform::runtime::Runtime runtime;
    auto done = runtime.block_on(start_pass(std::nullopt, false, c, [](const PassEvent&) {}));
    ::_exit(done ? 0 : 1);
  }
  // Killed once its first batch is recorded (or when it is done already).
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  bool ended = false;
  while (std::chrono::steady_clock::now() < give_up) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    auto rows = f.db->list_owned_files(f.coffer.coffer_id);
    if (rows && !rows->empty()) break;
    std::this_thread::sleep_for(1ms);
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  const auto recorded = f.db->list_owned_files(f.coffer.coffer_id).value();
  ASSERT_FALSE(recorded.empty());

  // A stored record always has its manifest in the file; without one the
  // file (if any) is never used.
  const store::OwnedCoffer row = f.row();
  if (row.latest_record) {
    EXPECT_TRUE(latest::read_latest_manifest(f.cache, row.latest_record->record.manifest_hash).has_value());
  }

  // Started again: what was recorded is taken over, not read again.
  platform::runtime::Runtime runtime;
  auto again = runtime.block_on(start_pass(std::nullopt, false, f.sharing(), [](const PassEvent&) {}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_GE(again->version.reused, recorded.size());
  EXPECT_EQ(again->version.manifest->entries.size(), 1'200u);
  EXPECT_TRUE(latest::read_latest_manifest(f.cache, again->version.manifest_hash).has_value());
}

}  // namespace
}  // namespace lumbrel_core::share::pass
