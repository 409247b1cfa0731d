// Two programs on this computer: a shared folder on a disk of its own (a
// loop-mounted ext4 image) is unmounted while the sender serves it, and
// mounted again later. The sender shows it missing and never publishes a
// version without its files; once it is back, what changed on it is
// published. Needs root for the mount; runs under
// platform/secrets/testing/with_keyring.sh, whose keyring both use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/serving/processes/pair.hpp"

namespace lumbrel_app::serving {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using testing::files_below;
using testing::Pair;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// An ext4 image mounted at a folder, unmounted again at the end.
struct LoopDisk {
  fs::path image, at;
  bool mount() { return run("mount -o loop '" + image.string() + "' '" + at.string() + "'"); }
  bool unmount() { return run("umount -l '" + at.string() + "'"); }
  ~LoopDisk() { (void)unmount(); }
};

TEST(DiskGone, TheFolderIsMissingNotEmptyAndItsReturnIsPublished) {
  if (!lumbrel_app::testing::have_keyring()) GTEST_SKIP() << lumbrel_app::testing::keyring_needed;
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a disk image needs root";
  Pair p;
  fs::create_directories(p.sent / "disk");
  fs::create_directories(p.sent / "other");
  LoopDisk disk{p.sender_home.home() / "disk.img", p.sent / "disk"};
  ASSERT_TRUE(run("truncate -s 32M '" + disk.image.string() + "' && mkfs.ext4 -q -F '" + disk.image.string() + "'"));
  ASSERT_TRUE(disk.mount());
  fs::create_directories(p.sent / "disk" / "sub");
  std::ofstream(p.sent / "disk" / "d1.txt") << "on the disk";
  std::ofstream(p.sent / "disk" / "sub" / "d2.txt") << "deeper on the disk";
  std::ofstream(p.sent / "other" / "o.txt") << "elsewhere";
  ASSERT_TRUE(p.send_and_receive({(p.sent / "disk").string(), (p.sent / "other").string()}));
  const auto before = files_below(p.sent);
  p.converges_on(before);

  // Gone mid-serve; another change is published without dropping its files.
  ASSERT_TRUE(disk.unmount());
  std::ofstream(p.sent / "other" / "after.txt") << "while the disk is away";
  auto expected = before;
  expected["other/after.txt"] = p.sent / "other" / "after.txt";
  // The receiver's copies stand in for the files the disk took away.
  for (auto& [rel, path] : expected) {
    if (rel.starts_with("disk/")) path = p.into / rel;
  }
  p.converges_on(expected);
  EXPECT_TRUE(testing::eventually([&] { return p.sender_entry("disk").value("missing", false); }))
      << p.sender_entry("disk").dump();
  EXPECT_TRUE(fs::exists(p.into / "disk" / "d1.txt"));

  // Back, with a new file: published within the watcher's retry.
  ASSERT_TRUE(disk.mount());
  std::ofstream(p.sent / "disk" / "back.txt") << "the disk is back";
  p.converges_on(files_below(p.sent), 180s);
  EXPECT_FALSE(p.sender_entry("disk").value("missing", true));
}

}  // namespace
}  // namespace lumbrel_app::serving
