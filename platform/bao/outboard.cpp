/*
 * Computes a blob's BLAKE3 root hash together with the pre-order records of its tree over chunk
 * groups. Data passes in pieces of up to 64 groups through group_values, which turns each group
 * into a value; Builder takes the values left to right and merges finished subtrees on a small
 * stack. Each merge writes one record, and finish does the merges still open. Both entry points
 * handle a one-group blob without Builder, because there the group itself is the root and no
 * record exists.
 */
#include "platform/bao/outboard.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/bao/tree.hpp"

namespace platform::bao {
namespace {

using platform::blake3::parent_cv;
using platform::blake3::subtree_cv;
using platform::blake3::subtree_cvs;

constexpr std::uint64_t batch_groups = 64;  // 1 MiB of data at a time

// The post-order walk over group values, pushed left to right.
class Builder {
 public:
  Builder(std::uint64_t size, WriteAt& out) : size_(size), out_(out) {}

  // Adds the next group's (non-root) value. Merges wait for the next push:
  // only once another group is known to follow is a merged node not the root.
  std::expected<void, IoError> push(const Hash& cv) {
    if (pushed_ > 0) {
      // After n groups the finished subtrees number popcount(n), one for each set bit. Before the
      // fifth push n is 4 and the stack holds groups 0-1, 2 and 3, so two merges bring it down to
      // popcount(4) = 1.
      while (len_ > static_cast<std::size_t>(std::popcount(pushed_))) {
        if (auto r = merge(false); !r) return r;
      }
    }
    stack_[len_++] = Entry{cv, pushed_};
    ++pushed_;
    return {};
  }

  // Folds the right edge of the tree; the last merge is the root.
  std::expected<Hash, IoError> finish() {
    // At least one group must have been pushed, since stack_[0] is returned.
    while (len_ > 1) {
      if (auto r = merge(len_ == 2); !r) return std::unexpected(r.error());
    }
    return stack_[0].cv;
  }

 private:
  struct Entry {
    Hash cv;
    std::uint64_t first_group;
  };

  std::expected<void, IoError> merge(bool is_root) {
    const Entry right = stack_[--len_];
    Entry& left = stack_[len_ - 1];
    // The split between the two subtrees names the node. With five groups the last merge has
    // right.first_group 4, so the node is 4 × 16 - 1 = 63, and its record goes to offset 0.
    const std::uint64_t node = right.first_group * group_chunks - 1;
    std::uint8_t pair[pair_size];
    std::memcpy(pair, left.cv.data(), 32);
    std::memcpy(pair + 32, right.cv.data(), 32);
    if (auto r = out_.write_at(pair_size * pre_order_index(node, size_), pair); !r) return r;
    // The entry keeps its own first_group, now the start of the merged subtree; a later merge
    // needs it when this entry is the right side.
    left.cv = parent_cv(left.cv, right.cv, is_root);
    return {};
  }

  std::uint64_t size_;
  WriteAt& out_;
  Entry stack_[64];
  std::size_t len_ = 0;
  std::uint64_t pushed_ = 0;
};

// The group values of `bytes`, which start at group `first` and hold whole
// groups except perhaps a short last one.
void group_values(std::uint64_t first, std::span<const std::uint8_t> bytes, Hash* out,
                  std::size_t& count) {
  const std::size_t whole = bytes.size() / group_size;
  subtree_cvs(first * group_chunks, bytes.first(whole * group_size), group_chunks_log2,
              std::span(out, whole));
  count = whole;
  // A short group is left out of the batch call above, which takes whole groups only.
  if (bytes.size() % group_size != 0) {
    out[count++] = subtree_cv((first + whole) * group_chunks, bytes.subspan(whole * group_size),
                              false);
  }
}

}  // namespace

Outboard compute_outboard(std::span<const std::uint8_t> data) {
  Outboard result;
  if (group_count(data.size()) == 1) {
    result.root = platform::blake3::hash(data);
    return result;
  }
  result.data.resize(outboard_size(data.size()));
  VecWriter out(result.data);
  Builder builder(data.size(), out);
  Hash values[batch_groups];
  for (std::uint64_t off = 0; off < data.size(); off += batch_groups * group_size) {
    const auto piece = data.subspan(off, std::min<std::uint64_t>(batch_groups * group_size,
                                                                 data.size() - off));
    std::size_t n = 0;
    group_values(off / group_size, piece, values, n);
    for (std::size_t i = 0; i < n; ++i) (void)builder.push(values[i]);  // memory cannot fail
  }
  result.root = *builder.finish();
  return result;
}

std::expected<Hash, IoError> compute_outboard(ReadAt& data, std::uint64_t size, WriteAt& out,
                                              const OutboardProgress& progress) {
  const std::uint64_t groups = group_count(size);
  std::vector<std::uint8_t> buf(std::min<std::uint64_t>(size, batch_groups * group_size));
  if (groups == 1) {
    if (progress) {
      if (auto r = progress(0); !r) return std::unexpected(r.error());
    }
    if (auto r = read_exact_at(data, 0, buf); !r) return std::unexpected(r.error());
    return platform::blake3::hash(buf);
  }
  Builder builder(size, out);
  Hash values[batch_groups];
  for (std::uint64_t off = 0; off < size; off += batch_groups * group_size) {
    const std::size_t len = std::min<std::uint64_t>(buf.size(), size - off);
    const std::uint64_t first = off / group_size;
    // Rounds up so that a short last group counts: 40,000 bytes give 56,383 / 16,384 = 3 groups.
    const std::uint64_t in_piece = (len + group_size - 1) / group_size;
    if (progress) {
      if (auto r = progress(off); !r) return std::unexpected(r.error());
    }
    const auto piece = std::span(buf).first(len);
    if (auto r = read_exact_at(data, off, piece); !r) return std::unexpected(r.error());
    // The piece's remaining groups are offered here, before its values are pushed, so a stop
    // leaves no value of this piece in the builder.
    if (progress) {
      for (std::uint64_t g = 1; g < in_piece; ++g) {
        if (auto r = progress((first + g) * group_size); !r) return std::unexpected(r.error());
      }
    }
    std::size_t n = 0;
    group_values(first, piece, values, n);
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = builder.push(values[i]); !r) return std::unexpected(r.error());
    }
  }
  return builder.finish();
}

}  // namespace platform::bao
