// Two programs on this computer: the sender's folder lies on a file system
// of the test's own (failing_reads_fs.py) whose reads of one large file fail
// with an I/O error once its link is shown, its size, times and inode as
// before, as on a disk whose blocks went bad. The receiver lands every other
// file; the sender leaves the large one out, names it and why, and takes it
// in again once it reads; so too when the reads begin to fail while the
// file is arriving. Needs root, /dev/fuse and Debian's python3-fuse;
// runs under platform/secrets/testing/with_keyring.sh, whose keyring both use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "app/serving/processes/pair.hpp"

namespace lumbrel_app::serving {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using testing::files_below;
using testing::Json;
using testing::Pair;

constexpr const char* python = "/usr/bin/python3";

bool mounted_at(const fs::path& at) {
  std::ifstream mounts("/proc/mounts");
  std::string device, point;
  std::string rest;
  while (mounts >> device >> point && std::getline(mounts, rest)) {
    if (point == at.string()) return true;
  }
  return false;
}

// The folder `backing` shown at `at`; reads of the paths listed in `failing`
// fail. Unmounted, and its process ended, at the end.
struct FailingDisk {
  fs::path backing, at, failing;
  pid_t pid = -1;

  bool mount() {
    fs::create_directories(backing);
    fs::create_directories(at);
    std::ofstream{failing};
    pid = ::fork();
    if (pid == 0) {
      ::execl(python, python, FAILING_READS_FS, backing.c_str(), at.c_str(), failing.c_str(), nullptr);
      ::_exit(127);
    }
    return pid > 0 && testing::eventually([&] { return mounted_at(at); }, 30s);
  }
  // From now on, reads of `rel` (below `at`) fail, or none when empty.
  void fail(const std::string& rel) { std::ofstream(failing) << rel << "\n"; }
  ~FailingDisk() {
    if (pid <= 0) return;
    (void)std::system(("umount -l '" + at.string() + "' >/dev/null 2>&1").c_str());
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

bool can_mount_our_own() {
  return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0 &&
         std::system((std::string(python) + " -c 'import fuse' >/dev/null 2>&1").c_str()) == 0;
}

// While the reads of "a-large.bin" fail: every other file of `all` lands
// and is up to date, and the sender names that one. Readable again: taken
// in at the sender's next look, named no more.
void named_until_readable(Pair& p, FailingDisk& disk, const std::map<std::string, fs::path>& all) {
  auto readable = all;
  readable.erase("a-large.bin");
  p.converges_on(readable, 180s);
  std::string words;
  EXPECT_TRUE(testing::eventually([&] {
    const Json problem = p.sender_problem();
    words = problem.is_object() ? problem.value("message", "") : "";
    return words.find("\"a-large.bin\" (the disk could not read it)") != std::string::npos;
  })) << words;

  disk.fail("");
  p.converges_on(all, 180s);
  EXPECT_TRUE(testing::eventually([&] {
    const Json problem = p.sender_problem();
    return !problem.is_object() || problem.value("message", "").find("a-large.bin") == std::string::npos;
  })) << p.sender_problem().dump();
}

TEST(FailingReads, EveryOtherFileArrivesAndTheSenderNamesTheFileItCannotRead) {
  if (!lumbrel_app::testing::have_keyring()) GTEST_SKIP() << lumbrel_app::testing::keyring_needed;
  if (!can_mount_our_own()) GTEST_SKIP() << "needs root, /dev/fuse and python3-fuse";
  Pair p;
  const fs::path home = p.sender_home.home();
  FailingDisk disk{home / "backing", home / "disk", home / "failing"};
  ASSERT_TRUE(disk.mount());
  p.sent = disk.at / "Set";
  fs::create_directories(p.sent);
  {
    // Larger than a file fetched whole in memory, first in the coffer's order.
    std::mt19937_64 bytes(55);
    std::ofstream large(p.sent / "a-large.bin", std::ios::binary);
    for (int i = 0; i < (24 << 20) / 8; ++i) {
      const std::uint64_t v = bytes();
      large.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  for (int i = 0; i < 20; ++i) std::ofstream(p.sent / ("small-" + std::to_string(10 + i) + ".txt")) << "small " << i;
  const auto all = files_below(p.sent);
  ASSERT_TRUE(p.send_and_receive({}, [&] { disk.fail("Set/a-large.bin"); }));

  named_until_readable(p, disk, all);
}

// The same while the large file is arriving: the receiver is held still
// (SIGSTOP) once part of it is in its partial copy, and the reads fail from
// then on while the sender serves it.
TEST(FailingReads, ALargeFileWhoseReadsFailWhileItArrivesHoldsBackNothingElse) {
  if (!lumbrel_app::testing::have_keyring()) GTEST_SKIP() << lumbrel_app::testing::keyring_needed;
  if (!can_mount_our_own()) GTEST_SKIP() << "needs root, /dev/fuse and python3-fuse";
  Pair p;
  const fs::path home = p.sender_home.home();
  FailingDisk disk{home / "backing", home / "disk", home / "failing"};
  ASSERT_TRUE(disk.mount());
  p.sent = disk.at / "Set";
  // Written, and compared, beside the file system: its reads and writes are slow.
  const fs::path beside = disk.backing / "Set";
  lumbrel_app::testing::write_patterned(beside / "a-large.bin", 128ull << 20);
  for (int i = 0; i < 20; ++i) std::ofstream(beside / ("small-" + std::to_string(10 + i) + ".txt")) << "small " << i;
  const auto all = files_below(beside);
  ASSERT_TRUE(p.send_and_receive());

  ASSERT_TRUE(testing::eventually([&] { return p.largest_partial() > 0; }, 180s))
      << "no partial copy of the large file; state " << p.receiver_state();
  ASSERT_EQ(::kill(p.receiver->pid(), SIGSTOP), 0);
  disk.fail("Set/a-large.bin");
  ASSERT_EQ(::kill(p.receiver->pid(), SIGCONT), 0);

  named_until_readable(p, disk, all);
}

}  // namespace
}  // namespace lumbrel_app::serving
