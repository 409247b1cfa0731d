/*
 * Writes twelve windows through WriteBehind and counts resident pages with mincore, first behind
 * the lag and then, after a sync and drop_flushed, over the whole file. Reading the file back at
 * the end shows that eviction lost nothing.
 */
#include "platform/fs/write_behind.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/file.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace platform::fs {
namespace {

// Pages of the file's bytes [from, to) that are in the page cache.
std::size_t cached_pages(int fd, std::uint64_t from, std::uint64_t to) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Mapping alone reads no page in, so the count shows the cache as it was. The map starts at 0
  // because its offset must be page-aligned; counting starts at the page of `from`.
  void* map = ::mmap(nullptr, to, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 0;
  std::vector<unsigned char> in((to + page - 1) / page);
  std::size_t cached = 0;
  if (::mincore(map, to, in.data()) == 0) {
    for (std::uint64_t p = from / page; p < in.size(); ++p) cached += in[p] & 1;
  }
  ::munmap(map, to);
  return cached;
}

TEST(WriteBehind, ALongWriteKeepsOnlyItsLastWindowsCachedAndReadsBackWhole) {
  testing::TempDir dir;
  File file(::open((dir / "long").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.is_open());
  constexpr std::uint64_t total = 12 * WriteBehind::window;
  std::vector<std::uint8_t> step(1 << 20);
  WriteBehind behind;
  for (std::uint64_t at = 0; at < total; at += step.size()) {
    // Marks each 4096-byte block with the low eight bits of its number: at 1 MiB that is 256,
    // stored as 0, and the next block gets 1.
    for (std::size_t i = 0; i < step.size(); i += 4096) step[i] = static_cast<std::uint8_t>((at + i) >> 12);
    ASSERT_EQ(::pwrite(file.fd(), step.data(), step.size(), static_cast<off_t>(at)), static_cast<ssize_t>(step.size()));
    behind.wrote(file.fd(), at + step.size());
  }
  struct statfs fs {};
  ASSERT_EQ(::fstatfs(file.fd(), &fs), 0);
  if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "a file system in memory keeps every page it is written";
  // All but the last `lag` windows were written out and dropped.
  const std::uint64_t kept_from = total - WriteBehind::lag * WriteBehind::window;
  // At 96 MiB written with a lag of 32 MiB, [0, 64 MiB) must be gone.
  EXPECT_EQ(cached_pages(file.fd(), 0, kept_from), 0u);

  // Dirty pages are not evicted, so the sync has to come before the drop.
  ASSERT_TRUE(file.sync_all());
  WriteBehind::drop_flushed(file.fd());
  EXPECT_EQ(cached_pages(file.fd(), 0, total), 0u);
  // What was dropped is read back from the disk as it was written.
  std::vector<std::uint8_t> back(4096);
  for (std::uint64_t at = 0; at < total; at += 4096) {
    ASSERT_EQ(::pread(file.fd(), back.data(), back.size(), static_cast<off_t>(at)), 4096);
    ASSERT_EQ(back[0], static_cast<std::uint8_t>(at >> 12)) << at;
  }
}

}  // namespace
}  // namespace platform::fs
