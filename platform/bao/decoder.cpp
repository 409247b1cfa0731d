/*
 * Checks a pre-order stream of hash pairs and leaf bytes against a root hash, using a stack of
 * chunk spans that each carry the hash they must match. The constructor seeds the stack with the
 * root span; `next` only looks at the top, and `parent` or `leaf` pops it, so the call made must
 * fit the item that is due. A matching pair supplies the expected hashes of the child spans it
 * pushes. A mismatch empties the stack, after which `next` answers as it does at a normal end, so
 * the caller must keep the error.
 */
#include "platform/bao/decoder.hpp"

#include <algorithm>
#include <cassert>

#include "platform/bao/tree.hpp"

namespace platform::bao {
namespace {
using platform::blake3::parent_cv;
using platform::blake3::subtree_cv;
using platform::error::IoErrorKind;
}  // namespace

ResponseDecoder::ResponseDecoder(const Hash& root, std::uint64_t size, const ChunkRanges& ranges)
    : size_(size), selected_(truncate_ranges(ranges, size)) {
  if (!selected_.is_empty()) work_.push_back(Span{0, chunk_count(size), root, true});
}

bool ResponseDecoder::is_leaf(const Span& s) const {
  // A single chunk needs no selection test, because only spans holding a selected chunk are ever
  // pushed.
  return s.hi - s.lo == 1 || (s.hi - s.lo <= group_chunks && selected_.contains_range(s.lo, s.hi));
}

std::optional<ResponseDecoder::Due> ResponseDecoder::next() const {
  if (work_.empty()) return std::nullopt;
  const Span& s = work_.back();
  if (is_leaf(s)) {
    const std::uint64_t start = s.lo * chunk_size;
    const std::uint64_t end = chunk_end_byte(s.hi, size_);
    return LeafDue{start, static_cast<std::size_t>(end - start), s.lo};
  }
  // The number is that of the last chunk in the left half: for [4, 7) the split is 2, the halves
  // are [4, 6) and [6, 7), and the node is 4 + 2 - 1 = 5.
  return ParentDue{s.lo + pow2_below(s.hi - s.lo) - 1};
}

std::expected<ParentItem, DecodeError> ResponseDecoder::parent(
    std::span<const std::uint8_t, 64> pair) {
  assert(!work_.empty() && !is_leaf(work_.back()));
  // Taken by value, since the pop and the pushes below would leave a reference dangling.
  const Span s = work_.back();
  work_.pop_back();
  const std::uint64_t p = pow2_below(s.hi - s.lo);
  ParentItem item{s.lo + p - 1, {}, {}};
  std::copy_n(pair.begin(), 32, item.left.begin());
  std::copy_n(pair.begin() + 32, 32, item.right.begin());
  if (parent_cv(item.left, item.right, s.is_root) != s.expected) {
    work_.clear();
    return std::unexpected(DecodeError::ParentHashMismatch{item.node});
  }
  const std::uint64_t mid = s.lo + p;
  // The right half goes in first so that the left one is on top and comes next, which gives
  // pre-order. A half without selected chunks is not pushed, so no input is expected for it.
  if (selected_.intersects(mid, s.hi)) work_.push_back(Span{mid, s.hi, item.right, false});
  if (selected_.intersects(s.lo, mid)) work_.push_back(Span{s.lo, mid, item.left, false});
  return item;
}

std::expected<void, DecodeError> ResponseDecoder::leaf(std::span<const std::uint8_t> data) {
  assert(!work_.empty() && is_leaf(work_.back()));
  const Span s = work_.back();
  work_.pop_back();
  assert(data.size() == chunk_end_byte(s.hi, size_) - s.lo * chunk_size);
  // The chunk number is part of a BLAKE3 chunk's hash, so the right bytes at the wrong position
  // fail too.
  if (subtree_cv(s.lo, data, s.is_root) != s.expected) {
    work_.clear();
    return std::unexpected(DecodeError::LeafHashMismatch{s.lo});
  }
  return {};
}

std::expected<std::size_t, DecodeError> decode_ranges(
    const Hash& root, std::uint64_t size, const ChunkRanges& ranges,
    std::span<const std::uint8_t> encoded, const std::function<void(const DecodedItem&)>& on_item) {
  ResponseDecoder decoder(root, size, ranges);
  std::size_t pos = 0;
  const auto short_read = [] {
    return DecodeError::Read{platform::error::IoError(IoErrorKind::InvalidData, "")};
  };
  while (auto due = decoder.next()) {
    const std::size_t left = encoded.size() - pos;
    if (const auto* p = std::get_if<ResponseDecoder::ParentDue>(&*due)) {
      if (left == 0) return std::unexpected(DecodeError::ParentNotFound{p->node});
      if (left < pair_size) return std::unexpected(short_read());
      auto item = decoder.parent(encoded.subspan(pos).first<64>());
      if (!item) return std::unexpected(item.error());
      pos += pair_size;
      if (on_item) on_item(*item);
    } else {
      const auto& leaf = std::get<ResponseDecoder::LeafDue>(*due);
      // A leaf of length zero is not missing when the input is used up; its empty span still goes
      // through the hash check.
      if (left == 0 && leaf.len > 0) return std::unexpected(DecodeError::LeafNotFound{leaf.chunk});
      if (left < leaf.len) return std::unexpected(short_read());
      const auto bytes = encoded.subspan(pos, leaf.len);
      if (auto r = decoder.leaf(bytes); !r) return std::unexpected(r.error());
      pos += leaf.len;
      if (on_item) on_item(LeafView{leaf.offset, bytes});
    }
  }
  // Input after the last item is not an error; the count tells the caller where it begins.
  return pos;
}

}  // namespace platform::bao
