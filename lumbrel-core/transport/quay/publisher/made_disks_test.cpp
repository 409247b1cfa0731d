/*
 * Exercises the table of disks behind opened files, the runtime for made blobs and the progress
 * sink. The disk tests run `made_blob_open` on real descriptors from a fixture, with a fake reader
 * that records the attachment it is given, so a test can compare disks and ask a reader's runner
 * whether it should stop. The other two tests need no fixture: one compares two handles of the
 * runtime, the other counts messages in a channel.
 */
#include "lumbrel-core/transport/quay/publisher/made_disks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::transport::quay::publisher {
namespace {

// A stand-in for the made store's reader: an open file and its disk.
struct FakeReader {
  int fd = -1;
  std::optional<MadeDiskAttachment> attached;
  int native_handle() const { return fd; }
  void attach_disk(MadeDiskAttachment a) { attached = std::move(a); }
};

class MadeDisksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is opened below.
    for (const char* name : {"a", "b"}) std::ofstream(dir / name) << "x";
    fa = ::open((dir / "a").c_str(), O_RDONLY);
    fb = ::open((dir / "b").c_str(), O_RDONLY);
  }
  void TearDown() override {
    ::close(fa);
    ::close(fb);
  }
  platform::fs::testing::TempDir dir;
  // The fixture owns both descriptors; `FakeReader` just copies the number, so one descriptor can
  // serve two opens in a test.
  int fa = -1, fb = -1;
  MadeDisks disks{disk::new_disk_registry(std::make_shared<disk::SystemSteadyClock>())};
};

TEST_F(MadeDisksTest, FilesOfOneDeviceShareOneDisk) {
  auto query = giving_way_query(disks);
  EXPECT_FALSE(query());
  auto a = made_blob_open(disks, FakeReader{fa, {}}, dir / "a");
  auto b = made_blob_open(disks, FakeReader{fb, {}}, dir / "b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->attached && b->attached);
  // Both files lie in one temporary directory, hence on one device: two opens, one disk.
  EXPECT_EQ(a->attached->disk, b->attached->disk);
  EXPECT_EQ(disks.disk_count(), 1u);
  EXPECT_FALSE(query());
  EXPECT_FALSE(a->attached->runner().stop_check()());

  // Closing empties the table and stops the readers' turns; a later open
  // enters a fresh disk.
  disks.close();
  EXPECT_EQ(disks.disk_count(), 0u);
  EXPECT_TRUE(a->attached->runner().stop_check()());
  auto again = made_blob_open(disks, FakeReader{fa, {}}, dir / "a");
  ASSERT_TRUE(again);
  // The old attachment still holds its disk, so the two pointers can be compared after the table
  // was emptied.
  EXPECT_NE(again->attached->disk, a->attached->disk);
  EXPECT_EQ(disks.disk_count(), 1u);
}

TEST_F(MadeDisksTest, UnreadableFileIsAnError) {
  // Descriptor -1 is never an open file, and the failed open must leave no entry behind.
  auto bad = made_blob_open(disks, FakeReader{-1, {}}, dir / "gone");
  ASSERT_FALSE(bad);
  EXPECT_EQ(disks.disk_count(), 0u);
}

TEST(MadeBlobsRuntime, OneRuntimeOfNamedThreads) {
  auto first = made_blobs_runtime();
  auto second = made_blobs_runtime();
  // Equal cores show that the second call handed out the same runtime instead of starting four
  // more workers.
  EXPECT_EQ(first.core(), second.core());
  EXPECT_EQ(first.worker_count(), 4u);
  auto name = first.spawn([]() -> asio::awaitable<std::string> {
    co_return platform::runtime::current_thread_name();
  }()).blocking_join();
  EXPECT_EQ(name, "made-blobs");
  EXPECT_EQ(first.spawn_blocking([] { return platform::runtime::current_thread_name(); }).blocking_join(),
            "made-blobs");
}

TEST(BlobProgressSink, WakesOnceWhileAWakeUpWaits) {
  auto [callback, slot] = new_blob_progress_sink();
  callback();  // an empty slot: nothing happens
  auto [tx, rx] = platform::runtime::mpsc::unbounded_channel<std::monostate>();
  EXPECT_TRUE(slot->fill(tx));
  auto [tx2, rx2] = platform::runtime::mpsc::unbounded_channel<std::monostate>();
  // The slot takes one sender; the refused `tx2` must stay silent, which the last check confirms.
  EXPECT_FALSE(slot->fill(tx2));
  callback();
  callback();
  EXPECT_EQ(rx.len(), 1u);
  // Taking the waiting message lets the next callback send again: two calls gave 1 message, and
  // one call after the receive gives 1 more.
  EXPECT_TRUE(rx.try_recv());
  callback();
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_EQ(rx2.len(), 0u);
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::publisher
