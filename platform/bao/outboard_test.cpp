/*
 * Tests both forms of compute_outboard against independent recomputation from the BLAKE3
 * primitives and against each other. The in-memory result is first checked record by record, and
 * the other tests then use it as the reference for streamed output, whether that goes to a vector,
 * a file or a coalescing writer. The remaining tests cover progress calls, early stops, short
 * sources and read errors, where the error that comes back must be the one that was raised.
 */
#include "platform/bao/outboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/bao/testing/bao_testing.hpp"
#include "platform/bao/tree.hpp"

namespace platform::bao {
namespace {

using platform::blake3::parent_cv;
using platform::blake3::subtree_cv;
using testing::random_bytes;

// Reads one hash out of a record: half 0 is the left child, 1 the right. Rank 2 with half 1 starts
// at byte 64 × 2 + 32 = 160.
Hash pair_half(std::span<const std::uint8_t> ob, std::uint64_t rank, int half) {
  Hash h;
  std::copy_n(ob.begin() + pair_size * rank + 32 * half, 32, h.begin());
  return h;
}

// Walks the outboard in pre-order: every record must hash to the value its
// parent promised, down to the groups' own values.
void check_records(std::span<const std::uint8_t> data, std::span<const std::uint8_t> ob,
                   std::uint64_t lo, std::uint64_t hi, const Hash& expected, bool is_root,
                   std::uint64_t& rank) {
  // One group is a leaf and has no record, so rank stays as it is. is_root is still true here only
  // when the whole blob is a single group, possibly an empty one.
  if (hi - lo == 1) {
    const auto bytes = data.subspan(lo * group_size,
                                    std::min<std::uint64_t>(group_size, data.size() - lo * group_size));
    ASSERT_EQ(subtree_cv(lo * group_chunks, bytes, is_root), expected) << "group " << lo;
    return;
  }
  // A parent takes its rank before its children do, which makes the numbering pre-order. As rank
  // is shared by reference, the right subtree carries on where the left one ended.
  const std::uint64_t mine = rank++;
  const Hash left = pair_half(ob, mine, 0), right = pair_half(ob, mine, 1);
  // A failed ASSERT leaves only this call; the callers go on with their other subtrees.
  ASSERT_EQ(parent_cv(left, right, is_root), expected) << "record " << mine;
  // The left side gets the largest power of two below the group count: five groups split into 4
  // and 1, four into 2 and 2.
  const std::uint64_t p = pow2_below(hi - lo);
  check_records(data, ob, lo, lo + p, left, false, rank);
  check_records(data, ob, lo + p, hi, right, false, rank);
}

TEST(Outboard, RootIsThePlainHashAndRecordsRecombineForEveryBoundarySize) {
  std::vector<std::uint64_t> sizes = testing::boundary_sizes();
  // The fixed seed makes the two extra sizes, below 64 MiB and 8 MiB, the same on each run.
  std::mt19937_64 rng(99);
  sizes.push_back(rng() % (64u << 20));
  sizes.push_back(rng() % (8u << 20));
  for (std::uint64_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const auto data = random_bytes(size, size);
    const Outboard ob = compute_outboard(data);
    ASSERT_EQ(ob.root, platform::blake3::hash(data));
    ASSERT_EQ(ob.data.size(), (group_count(size) - 1) * 64);
    std::uint64_t rank = 0;
    check_records(data, ob.data, 0, group_count(size), ob.root, true, rank);
    // The walk must use up the records exactly, with none left over at the end.
    ASSERT_EQ(rank * 64, ob.data.size());

    // The streaming form gives the same bytes.
    MemReader reader(data);
    std::vector<std::uint8_t> streamed;
    VecWriter writer(streamed);
    auto root = compute_outboard(reader, size, writer);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, ob.root);
    EXPECT_EQ(streamed, ob.data);
  }
}

TEST(Outboard, FiveGroupsAreStoredInPreOrder) {
  // Four full groups and one of 100 bytes make five groups, hence four records of 64 bytes.
  const auto data = random_bytes(4 * group_size + 100, 5);
  const Outboard ob = compute_outboard(data);
  ASSERT_EQ(ob.data.size(), 256u);
  Hash g[5];
  for (int i = 0; i < 5; ++i)
    g[i] = subtree_cv(16 * i, std::span(data).subspan(i * group_size, std::min<std::size_t>(group_size, data.size() - i * group_size)), false);
  const Hash g01 = parent_cv(g[0], g[1], false), g23 = parent_cv(g[2], g[3], false);
  const Hash g03 = parent_cv(g01, g23, false);
  // Record 0 is the root's pair, then comes the parent of groups 0 to 3, then that node's two
  // children, left first. Group 4 is a leaf directly under the root and adds no record. Builder
  // writes these in the order 2, 3, 1, 0.
  const Hash want[4][2] = {{g03, g[4]}, {g01, g23}, {g[0], g[1]}, {g[2], g[3]}};
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(pair_half(ob.data, r, 0), want[r][0]) << r;
    EXPECT_EQ(pair_half(ob.data, r, 1), want[r][1]) << r;
  }
}

TEST(Outboard, WritesRecordsAtTheirOffsetsIntoAFile) {
  // 257 full groups take 4,210,688 bytes, so the last group holds a single byte. The 257 records
  // fill 257 × 64 = 16,448 bytes.
  const std::uint64_t size = 4'210'689;  // 258 groups, 257 records
  const auto data = random_bytes(size, 1);
  const std::string path = ::testing::TempDir() + "/outboard_test.obao";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  MemReader reader(data);
  FileWriter writer(fd);
  auto root = compute_outboard(reader, size, writer);
  ASSERT_TRUE(root);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 16'448);
  std::vector<std::uint8_t> on_disk(16'448);
  ASSERT_EQ(::pread(fd, on_disk.data(), on_disk.size(), 0), 16'448);
  EXPECT_EQ(on_disk, compute_outboard(data).data);
  ::close(fd);
  ::unlink(path.c_str());
}

// Counts the writes that reach it.
class CountingWriter final : public WriteAt {
 public:
  explicit CountingWriter(std::vector<std::uint8_t>& out) : inner_(out) {}
  std::expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    // Counted before forwarding, so a write that fails counts as well.
    ++writes;
    return inner_.write_at(offset, data);
  }
  int writes = 0;

 private:
  VecWriter inner_;
};

TEST(Outboard, CoalescedRecordsGoOutAsFewWrites) {
  // 301 groups give 300 records, which would be 300 writes if each went out by itself.
  const auto data = random_bytes(300 * group_size + 7, 6);
  std::vector<std::uint8_t> out;
  CountingWriter counting(out);
  CoalescingWriter coalescing(counting, 4096);
  MemReader reader(data);
  auto root = compute_outboard(reader, data.size(), coalescing);
  ASSERT_TRUE(root);
  // Records may still be pending in the coalescing writer, so the output is complete only after
  // the flush.
  ASSERT_TRUE(coalescing.flush());
  EXPECT_EQ(out, compute_outboard(data).data);
  EXPECT_LT(counting.writes, 20);
  // Rewrites of pending bytes keep their order.
  std::vector<std::uint8_t> plain;
  CountingWriter inner(plain);
  CoalescingWriter w(inner);
  const std::uint8_t a[4] = {1, 1, 1, 1}, b[2] = {2, 2}, c[2] = {3, 3};
  ASSERT_TRUE(w.write_at(4, a));
  ASSERT_TRUE(w.write_at(0, a));
  // These two bytes replace bytes 2 and 3 from the write at 0 and end just where the write at 4
  // begins.
  ASSERT_TRUE(w.write_at(2, b));  // overlaps both
  ASSERT_TRUE(w.write_at(10, c));
  ASSERT_TRUE(w.flush());
  // Bytes 8 and 9 were never written and come out as 0.
  EXPECT_EQ(plain, (std::vector<std::uint8_t>{1, 1, 2, 2, 1, 1, 1, 1, 0, 0, 3, 3}));
}

TEST(Outboard, OffersProgressBeforeEachGroupAndStopsWhenAsked) {
  const auto data = random_bytes(40'000, 2);
  MemReader reader(data);
  std::vector<std::uint8_t> out;
  VecWriter writer(out);
  std::vector<std::uint64_t> seen;
  auto root = compute_outboard(reader, data.size(), writer,
                               [&](std::uint64_t off) -> std::expected<void, IoError> {
                                 seen.push_back(off);
                                 return {};
                               });
  ASSERT_TRUE(root);
  // 40,000 bytes span three groups, so the last offset is that of a short group.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 16384, 32768}));

  auto stopped = compute_outboard(reader, data.size(), writer,
                                  [](std::uint64_t off) -> std::expected<void, IoError> {
                                    // Stops at the second group; the callback's own error has to
                                    // be what the caller gets.
                                    if (off == 16384)
                                      return std::unexpected(IoError(platform::error::IoErrorKind::BrokenPipe, "gone"));
                                    return {};
                                  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), platform::error::IoErrorKind::BrokenPipe);
}

TEST(Outboard, ASourceShorterThanItsSizeFails) {
  const auto data = random_bytes(50'000, 3);
  // One byte too many, many pieces too many, and a larger size with the same four groups. Since
  // 50,000 bytes are less than one piece, each case already fails on the first read.
  for (std::uint64_t claimed : {std::uint64_t{50'001}, std::uint64_t{10'000'000}, std::uint64_t{60'000}}) {
    MemReader reader(data);
    std::vector<std::uint8_t> out;
    VecWriter writer(out);
    auto root = compute_outboard(reader, claimed, writer);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().kind(), platform::error::IoErrorKind::UnexpectedEof);
    EXPECT_EQ(root.error().message(), "failed to fill whole buffer");
  }
  // A short one-group source too.
  MemReader reader{std::span(data).first(100)};
  std::vector<std::uint8_t> out;
  VecWriter writer(out);
  // A claimed size of 200 takes the separate one-group path, which has its own read.
  EXPECT_FALSE(compute_outboard(reader, 200, writer));
}

TEST(Outboard, ReadErrorsStopTheComputation) {
  // 3 MiB is read in three pieces by the streaming loop.
  const auto data = random_bytes(3u << 20, 4);
  testing::FailingReader reader(data, 2u << 20);
  std::vector<std::uint8_t> out;
  VecWriter writer(out);
  auto root = compute_outboard(reader, data.size(), writer);
  ASSERT_FALSE(root);
  // The reader's message must arrive unchanged.
  EXPECT_EQ(root.error().message(), "disk on fire");
}

}  // namespace
}  // namespace platform::bao
