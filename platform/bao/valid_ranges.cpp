/*
 * Finds the stored chunks that a root hash proves, by descending from the root and checking each
 * stored pair before using the hashes in it. Each half of a checked pair becomes the expected
 * value for one side, down to single groups, whose data is read and hashed. Valid groups collect
 * in a pending run that is reported at a gap, at an error or by the final flush.
 */
#include "platform/bao/valid_ranges.hpp"

#include <algorithm>
#include <vector>

#include "platform/bao/tree.hpp"

namespace platform::bao {
namespace {

using platform::blake3::Hash;
using platform::blake3::parent_cv;
using platform::blake3::subtree_cv;

class Scan {
 public:
  Scan(std::uint64_t size, ReadAt& data, ReadAt& outboard,
       const std::function<void(std::expected<ChunkRanges, IoError>)>& out)
      : size_(size), data_(data), outboard_(outboard), out_(out) {}

  void walk(std::uint64_t lo, std::uint64_t hi, const Hash& expected, bool is_root,
            std::uint64_t rank) {
    if (hi - lo > group_chunks) {
      std::uint8_t pair[pair_size];
      if (auto r = read_exact_at(outboard_, pair_size * rank, pair); !r) return fail(r.error());
      Hash left, right;
      std::copy_n(pair, 32, left.begin());
      std::copy_n(pair + 32, 32, right.begin());
      if (parent_cv(left, right, is_root) != expected) return;
      const std::uint64_t p = pow2_below(hi - lo);
      walk(lo, lo + p, left, false, rank + 1);
      // The left side has p / group_chunks groups and so one parent fewer; adding this parent
      // gives the offset. With 7 groups, p is 64 chunks, the left side uses ranks 1 to 3 and the
      // right side starts at 4.
      walk(lo + p, hi, right, false, rank + p / group_chunks);
      return;
    }
    const std::uint64_t start = lo * chunk_size;
    buf_.resize(chunk_end_byte(hi, size_) - start);
    if (auto r = read_exact_at(data_, start, buf_); !r) return fail(r.error());
    // The position lo goes into the hash, so the right bytes at the wrong offset do not match.
    if (subtree_cv(lo, buf_, is_root) != expected) return;
    // A skipped group leaves the run's end short of the next lo, so a mismatch needs no flush of
    // its own.
    if (run_ && run_->second == lo) {
      run_->second = hi;
    } else {
      flush();
      run_ = {lo, hi};
    }
  }

  void flush() {
    if (run_) out_(ChunkRanges::range(run_->first, run_->second));
    run_.reset();
  }

 private:
  void fail(IoError e) {
    // The pending run lies before the failed part, so it goes out first to keep the reports in
    // order.
    flush();
    out_(std::unexpected(std::move(e)));
  }

  std::uint64_t size_;
  ReadAt& data_;
  ReadAt& outboard_;
  const std::function<void(std::expected<ChunkRanges, IoError>)>& out_;
  std::vector<std::uint8_t> buf_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> run_;
};

}  // namespace

void scan_valid_ranges(const Hash& root, std::uint64_t size, ReadAt& data, ReadAt& outboard,
                       const std::function<void(std::expected<ChunkRanges, IoError>)>& on_range) {
  Scan scan(size, data, outboard, on_range);
  scan.walk(0, chunk_count(size), root, true, 0);
  // A run that reaches the end of the blob has no later gap to push it out; without this a fully
  // valid blob would report nothing.
  scan.flush();
}

ChunkRanges valid_ranges(const Hash& root, std::uint64_t size, ReadAt& data, ReadAt& outboard) {
  ChunkRanges all;
  scan_valid_ranges(root, size, data, outboard, [&](std::expected<ChunkRanges, IoError> r) {
    if (r) all |= *r;
  });
  return all;
}

}  // namespace platform::bao
