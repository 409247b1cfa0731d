/*
 * Checks the shared helpers with hand-made manifest entries and exact expected results: cutting
 * entry lists into batches, splicing a newer listing onto an older one, spacing file retries,
 * totalling folder sizes, labelling received folders and releasing stream slots. The tests share
 * no state; entry() builds the manifest inputs. Several cases sit right at a limit, such as the
 * last sum that fits or the top of the 64-bit range.
 */
#include "lumbrel-core/shared_ops/shared_ops.hpp"

#include <set>

#include <gtest/gtest.h>

#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::shared_ops {
namespace {

constexpr std::uint64_t GiB = batch_max_bytes;

// All hash bytes but the first are 0x11, so a batch name, which shows the first eight hash bytes
// of its first entry in hex, can be written out by hand.
ManifestEntry entry(std::string path, std::uint64_t size, std::uint8_t first_hash_byte = 0) {
  ManifestEntry e;
  e.path = std::move(path);
  e.size = size;
  e.hash.fill(0x11);
  e.hash[0] = first_hash_byte;
  return e;
}

std::vector<std::pair<std::size_t, std::size_t>> bounds(const std::vector<EntryBatch>& batches) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& b : batches) out.emplace_back(b.start, b.end);
  return out;
}

TEST(SplitIntoBatches, ByCountAndByBytes) {
  using Bounds = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_TRUE(split_into_batches({}, GiB, batch_max_files).empty());

  std::vector<ManifestEntry> many;
  for (int i = 0; i < 1000; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    many.push_back(entry(std::move(name), 1, static_cast<std::uint8_t>(i)));
  }
  const auto by_count = split_into_batches(many, GiB, batch_max_files);
  EXPECT_EQ(bounds(by_count), (Bounds{{0, 512}, {512, 1000}}));
  EXPECT_EQ(by_count[0].name, "b0-0011111111111111");
  EXPECT_EQ(by_count[1].name, "b1-0011111111111111");  // entry 512's hash starts with 512 % 256 = 0

  const std::vector<ManifestEntry> big_between{entry("a", 10), entry("b", 2 * GiB, 0xbb), entry("c", 10),
                                               entry("d", 10)};
  // An entry above the byte limit is neither refused nor split: it gets a batch alone, and the
  // 10-byte entries around it are not joined across it because batches keep list order.
  const auto around = split_into_batches(big_between, GiB, batch_max_files);
  EXPECT_EQ(bounds(around), (Bounds{{0, 1}, {1, 2}, {2, 4}}));
  EXPECT_EQ(around[1].name, "b1-bb11111111111111");

  const std::vector<ManifestEntry> exact{entry("a", GiB - 100), entry("b", 100), entry("c", 1)};
  // The limit is inclusive: the first two sizes sum to exactly GiB and share a batch, and the next
  // byte opens another.
  EXPECT_EQ(bounds(split_into_batches(exact, GiB, batch_max_files)), (Bounds{{0, 2}, {2, 3}}));
  const std::vector<ManifestEntry> one_more{entry("a", GiB - 100), entry("b", 101)};
  EXPECT_EQ(bounds(split_into_batches(one_more, GiB, batch_max_files)), (Bounds{{0, 1}, {1, 2}}));
  // Sums near the top of the range do not wrap.
  const std::vector<ManifestEntry> huge{entry("a", UINT64_MAX), entry("b", UINT64_MAX)};
  // A wrapped sum would be UINT64_MAX - 1, which is under the limit, and would put both entries in
  // one batch.
  EXPECT_EQ(bounds(split_into_batches(huge, UINT64_MAX, batch_max_files)), (Bounds{{0, 1}, {1, 2}}));
}

TEST(SpliceEntriesAfterPath, NewerThenOlderAfterThePath) {
  const std::vector<ManifestEntry> older{entry("a", 1), entry("b", 2), entry("b/c", 3), entry("d", 4)};
  const std::vector<ManifestEntry> newer{entry("a", 10), entry("b", 20)};
  auto paths = [](const std::vector<ManifestEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.path + ":" + std::to_string(e.size));
    return out;
  };
  using V = std::vector<std::string>;
  // Older entries up to and including the cut path are dropped: a and b go, b/c and d stay behind
  // the newer ones.
  EXPECT_EQ(paths(splice_entries_after_path(older, newer, "b")), (V{"a:10", "b:20", "b/c:3", "d:4"}));
  // The cut 0 sorts before every older path, so all four stay; a and b then appear twice, as
  // duplicates are not merged.
  EXPECT_EQ(paths(splice_entries_after_path(older, newer, "0")), (V{"a:10", "b:20", "a:1", "b:2", "b/c:3", "d:4"}));
  EXPECT_EQ(paths(splice_entries_after_path(older, newer, std::nullopt)).size(), 6u);
  EXPECT_EQ(paths(splice_entries_after_path(older, {}, "z")), V{});
  // Byte order: a path with a byte above 0x7f sorts after plain ASCII.
  const std::vector<ManifestEntry> utf8{entry("z", 1), entry("\xc3\xa9", 2)};
  // Comparing as signed chars would make 0xc3 negative, place it before z (0x7a) and lose the
  // entry.
  EXPECT_EQ(paths(splice_entries_after_path(utf8, {}, "z")), (V{"\xc3\xa9:2"}));

  const Manifest m = new_partial_manifest("Photos", {entry("x", 1)});
  EXPECT_TRUE(m.partial);
  EXPECT_EQ(m.name, "Photos");
  EXPECT_EQ(m.entries.size(), 1u);
  EXPECT_TRUE(new_partial_manifest("", {}).entries.empty());
}

TEST(ScheduleFileRetry, DoublesUpTo600SecondsForWantedFilesOnly) {
  FileKey key{};
  key[0] = 1;
  std::set<FileKey> pending{key};
  std::map<FileKey, FileRetry> retries;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 8; ++i) {
    // Each call moves the wait on even though only a second has passed; after 480 the next step
    // would be 960, so it is held at 600.
    schedule_file_retry(pending, retries, key, t0 + std::chrono::seconds(i));
    waits.push_back(retries.at(key).wait.count());
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{30, 60, 120, 240, 480, 600, 600, 600}));
  EXPECT_EQ(retries.at(key).failed_at, t0 + std::chrono::seconds(7));

  FileKey gone{};
  gone[0] = 2;
  schedule_file_retry(pending, retries, gone, t0);
  EXPECT_FALSE(retries.contains(gone));
}

TEST(FolderSizeTotals, FirstAndSecondLevels) {
  Manifest m;
  m.entries = {entry("a/b/c", 3), entry("a/d", 4), entry("x", 5), entry("y/z", UINT64_MAX)};
  m.entries.push_back(entry("y/zz", 1));
  const auto totals = folder_size_totals(m);
  // a is 3 + 4, and a/b/c counts only towards a and a/b since there is no third level. y would be
  // UINT64_MAX + 1 and stays at the maximum.
  EXPECT_EQ(totals, (std::map<std::string, std::uint64_t>{
                        {"a", 7}, {"a/b", 3}, {"a/d", 4}, {"x", 5}, {"y", UINT64_MAX}, {"y/z", UINT64_MAX},
                        {"y/zz", 1}}));
}

TEST(OtherReceivedFolders, SkipsTheExcludedCoffer) {
  platform::fs::testing::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  store::JoinedCoffer a;
  // This coffer has no name, so its label falls back to the first four id bytes in hex.
  a.coffer_id = CofferId(CofferId::Bytes{0xab, 0xcd, 0xef, 0x01});
  a.output_dir = root / "in" / "." / "a";
  store::JoinedCoffer b;
  b.coffer_id = CofferId(CofferId::Bytes{2});
  b.output_dir = root / "b";
  b.name = "Photos";
  const std::vector<store::JoinedCoffer> rows{a, b};
  const auto got = other_received_folders(b.coffer_id, rows);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, root / "in" / "a");
  EXPECT_EQ(got[0].second, "the folder of the received coffer \u201cCoffer abcdef01\u201d");
  EXPECT_EQ(other_received_folders(a.coffer_id, rows)[0].second,
            "the folder of the received coffer \u201cPhotos\u201d");
  const std::vector<store::JoinedCoffer> only{a};
  EXPECT_TRUE(other_received_folders(a.coffer_id, only).empty());
}

struct FakeServingState {
  struct Version {
    std::uint64_t streams = 0;
  };
  std::mutex mutex;
  std::map<std::uint64_t, Version> versions;
  int wakes = 0;
  void wake_all() {
    // The mutex is free again when waiters are woken.
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
    ++wakes;
  }
};

TEST(ReleaseStreamSlot, CountsDownNotBelowZeroAndAlwaysWakes) {
  FakeServingState state;
  state.versions[1].streams = 2;
  state.versions[2].streams = 0;
  release_stream_slot(state, 1);
  EXPECT_EQ(state.versions[1].streams, 1u);
  release_stream_slot(state, 2);
  EXPECT_EQ(state.versions[2].streams, 0u);
  // An unknown version still wakes the waiters but must not be inserted into the map, as indexing
  // with [] would do.
  release_stream_slot(state, 99);
  EXPECT_FALSE(state.versions.contains(99));
  EXPECT_EQ(state.wakes, 3);
}

}  // namespace
}  // namespace lumbrel_core::shared_ops
