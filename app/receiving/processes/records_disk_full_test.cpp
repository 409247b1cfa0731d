// Two programs on this computer; the receiver keeps its records (its data
// folder) on a tmpfs of the test's own mount namespace, which fills up while
// a version comes (a round starts only with room to spare there, so the
// disk must fill during one; the fetcher keeps the blobs it gets there
// too, so the disk has room for them beside that). The receiver waits with words that name that
// disk, and goes on by itself once there is room. Runs under
// platform/secrets/testing/with_keyring.sh, whose keyring both use.
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"
#include "platform/fs/testing/temp_dir.hpp"

// A namespace of its own: the process tests are compiled together.
namespace lumbrel_app::receiving::records_disk_full_test {
namespace {

namespace fs = std::filesystem;
using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;
using lumbrel_app::testing::message_of;
using lumbrel_app::testing::ProgramHome;
using lumbrel_app::testing::row_once;
using lumbrel_app::testing::same_content;
using platform::shell::testing::Json;
using namespace std::chrono_literals;

// A tmpfs of `size` at `at`, seen only by this process and the programs it
// starts; false where the system refuses a mount namespace.
bool mount_private_tmpfs(const fs::path& at, const std::string& size) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

// Fills the disk of `at` with one file until no byte more fits.
void fill(const fs::path& at) {
  const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct statvfs room {};
  if (::fstatvfs(fd, &room) == 0) {
    (void)::posix_fallocate(fd, 0, static_cast<off_t>(room.f_bavail * room.f_frsize));
  }
  const std::string block(4096, 'x');
  (void)::lseek(fd, 0, SEEK_END);
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

TEST(RecordsDiskFull, TheReceiverWaitsInWordsThatNameItAndGoesOnByItselfOnceThereIsRoom) {
  platform::fs::testing::TempDir records;
  if (!mount_private_tmpfs(records.path(), "3072m")) GTEST_SKIP() << "a private tmpfs cannot be mounted here";
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  ProgramHome sender_home, receiver_home;
  receiver_home.env()["LUMBREL_DATA_DIR"] = (records.path() / "data").string();

  const fs::path sent = sender_home.home() / "Set";
  fs::create_directories(sent);
  for (int i = 0; i < 10; ++i) std::ofstream(sent / ("old-" + std::to_string(i) + ".txt")) << "old " << i;
  auto sender = sender_home.start();
  const auto [id, link] = lumbrel_app::testing::share_folder(*sender, sent, "Set");
  ASSERT_TRUE(link.is_string()) << "the sender made no link";
  auto receiver = receiver_home.start();
  const fs::path into = receiver_home.home() / "In";
  ASSERT_TRUE(lumbrel_app::testing::add_received(*receiver, link, into, "Set").is_string());
  const auto up_to_date = [](const Json& r) { return r.value("state", "") == "up_to_date"; };
  const Json first = row_once(*receiver, nullptr, up_to_date);
  ASSERT_TRUE(up_to_date(first)) << first.dump();

  for (int i = 0; i < 30; ++i) std::ofstream(sent / ("new-" + std::to_string(i) + ".txt")) << "new " << i;
  lumbrel_app::testing::write_patterned(sent / "z-large.bin", 256ull << 20);
  // Full once the version has begun to come: its records are written as its
  // files land. The receiver is held still meanwhile, so the disk fills
  // mid-round however fast the rest of the round would go.
  const auto coming_now = [](const Json& r) {
    const auto state = r.value("state", "");
    return (state == "downloading" || state == "getting_more") && r.value("done", std::uint64_t{0}) > 0;
  };
  const Json coming = row_once(*receiver, nullptr, coming_now, 300s);
  ASSERT_TRUE(coming_now(coming)) << coming.dump();
  ASSERT_EQ(::kill(receiver->pid(), SIGSTOP), 0);
  fill(records.path() / "filler");
  ASSERT_EQ(::kill(receiver->pid(), SIGCONT), 0);
  const std::string words = "The disk Lumbrel keeps its records on is full. It goes on when there is room.";
  const Json waiting =
      row_once(*receiver, nullptr, [&](const Json& r) { return message_of(r) == words; }, 300s);
  ASSERT_EQ(waiting.value("state", ""), "waiting") << waiting.dump();
  EXPECT_EQ(message_of(waiting), words);

  fs::remove(records.path() / "filler");
  const auto all_here = [&](const Json& r) { return up_to_date(r) && fs::exists(into / "z-large.bin"); };
  const Json done = row_once(*receiver, nullptr, all_here, 300s);
  ASSERT_EQ(done.value("state", ""), "up_to_date") << done.dump();
  for (int i = 0; i < 30; ++i) {
    const auto name = "new-" + std::to_string(i) + ".txt";
    EXPECT_TRUE(same_content(sent / name, into / name)) << name;
  }
  EXPECT_TRUE(same_content(sent / "z-large.bin", into / "z-large.bin"));
  receiver.reset();
  sender.reset();
  ::umount2(records.path().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace lumbrel_app::receiving::records_disk_full_test
