/*
 * Walks the selected part of a blob's hash tree and produces its parent pairs and leaves. Both
 * `next` overloads run the same `step`, supplying their own way to get a group's bytes and turning
 * its leaf ranges into copies or views. Spans above group size are answered from the outboard; a
 * smaller one is answered from the data, and if partly selected it is expanded into `pending_`,
 * which is drained before the walk moves on. Leaf ranges refer to `group_` and `group_start_`, so
 * these must stay unchanged until the group's last item is out.
 */
#include "platform/bao/encoder.hpp"

#include <algorithm>

#include "platform/bao/tree.hpp"

namespace platform::bao {
namespace {
using platform::blake3::parent_cv;
using platform::blake3::subtree_cv;
}  // namespace

RangeEncoder::RangeEncoder(const Hash& root, std::uint64_t size, const ChunkRanges& ranges)
    : size_(size), selected_(truncate_ranges(ranges, size)) {
  // An empty selection leaves no work, so the first `next` already reports the end. Rank 0 is the
  // root because its pair is the first record of the outboard.
  if (!selected_.is_empty()) work_.push_back(Span{0, chunk_count(size), root, true, 0});
}

// Returns the hash of the whole span, selected or not, while appending only the selected items to
// `out` in pre-order. With only chunk 1 of [0, 3) selected, `out` receives the pair for [0, 3),
// the pair for [0, 2) and the leaf of chunk 1; chunks 0 and 2 are merely hashed.
Hash RangeEncoder::encode_in_group(std::uint64_t lo, std::uint64_t hi,
                                   std::span<const std::uint8_t> bytes, bool is_root,
                                   std::vector<Step>& out) const {
  if (!selected_.intersects(lo, hi)) return subtree_cv(lo, bytes, is_root);
  if (selected_.contains_range(lo, hi)) {
    // No pairs go between these leaves, so their bytes laid end to end equal the one leaf that
    // ResponseDecoder expects for a wholly selected span.
    for (std::uint64_t c = lo; c < hi; ++c) {
      const std::size_t at = (c - lo) * chunk_size;
      out.emplace_back(LeafRange{c * chunk_size, std::min<std::size_t>(chunk_size, bytes.size() - at)});
    }
    return subtree_cv(lo, bytes, is_root);
  }
  // Partly selected, so at least two chunks.
  const std::uint64_t p = pow2_below(hi - lo);
  // The pair must precede its children's items but is known only after them, so a placeholder
  // keeps its position. An index is used because the recursion can reallocate `out`.
  const std::size_t at = out.size();
  out.emplace_back(ParentItem{0, {}, {}});
  // Only the blob's last chunk can be short and it lies in the right half, so the left half is
  // always p full chunks.
  const Hash left = encode_in_group(lo, lo + p, bytes.first(p * chunk_size), false, out);
  const Hash right = encode_in_group(lo + p, hi, bytes.subspan(p * chunk_size), false, out);
  out[at] = ParentItem{0, left, right};
  return parent_cv(left, right, is_root);
}

template <class Fetch, class Known, class Checked>
std::optional<std::expected<RangeEncoder::Step, EncodeError>> RangeEncoder::step(const Fetch& fetch,
                                                                                 const Known& known,
                                                                                 const Checked& checked,
                                                                                 ReadAt& outboard) {
  // Pending items come first because their leaves point into `group_`, which the next group
  // replaces.
  if (next_pending_ < pending_.size()) return pending_[next_pending_++];
  if (stopped_ || work_.empty()) return std::nullopt;
  const Span span = work_.back();
  work_.pop_back();
  // Ends the walk for good: later calls see `stopped_` and return nothing.
  auto fail = [&](EncodeError e) -> std::optional<std::expected<Step, EncodeError>> {
    stopped_ = true;
    work_.clear();
    return std::unexpected(std::move(e));
  };

  if (span.hi - span.lo > group_chunks) {
    const std::uint64_t p = pow2_below(span.hi - span.lo);
    const std::uint64_t node = span.lo + p - 1;
    std::uint8_t pair[pair_size];
    // The outboard holds just the pairs, packed in pre-order, so the rank alone gives the record's
    // offset.
    if (auto r = read_exact_at(outboard, pair_size * span.rank, pair); !r) return fail(r.error());
    ParentItem item{node, {}, {}};
    std::copy_n(pair, 32, item.left.begin());
    std::copy_n(pair + 32, 32, item.right.begin());
    if (parent_cv(item.left, item.right, span.is_root) != span.expected)
      return fail(EncodeError::ParentHashMismatch{node});
    const std::uint64_t mid = span.lo + p;
    // The left half's pairs lie between this pair and the right child's. A left half of p /
    // group_chunks groups has one pair fewer than groups, so with six groups it has four groups
    // and pairs at rank + 1 to rank + 3, and the right child is at rank + 4. This holds even when
    // the left half is skipped. The right is pushed first so that the left is visited first.
    if (selected_.intersects(mid, span.hi))
      work_.push_back(Span{mid, span.hi, item.right, false, span.rank + p / group_chunks});
    if (selected_.intersects(span.lo, mid))
      work_.push_back(Span{span.lo, mid, item.left, false, span.rank + 1});
    return item;
  }

  // One chunk group, checked whole before any of it is handed out.
  const std::uint64_t start = span.lo * chunk_size;
  const std::uint64_t end = chunk_end_byte(span.hi, size_);
  const auto len = static_cast<std::size_t>(end - start);
  const bool whole = selected_.contains_range(span.lo, span.hi);
  // A partly selected group cannot take this shortcut, as its inner pairs have to be computed from
  // the bytes anyway. A held view of the wrong length is ignored and the group is fetched.
  if (whole) {
    if (auto held = known(start, len); held && held->size() == len) {
      group_ = *held;
      group_start_ = start;
      return LeafRange{start, len};
    }
  }
  auto bytes = fetch(start, len);
  if (!bytes) return fail(std::move(bytes.error()));
  // Set before `checked` is called, because the lending overload passes `group_` on to the source
  // from there.
  group_ = *bytes;
  group_start_ = start;
  if (whole) {
    if (subtree_cv(span.lo, group_, span.is_root) != span.expected)
      return fail(EncodeError::LeafHashMismatch{span.lo});
    checked(start);
    return LeafRange{start, group_.size()};
  }
  pending_.clear();
  if (encode_in_group(span.lo, span.hi, group_, span.is_root, pending_) != span.expected) {
    // The pending test at the top of `step` comes before the `stopped_` test, so items left here
    // would still be handed out after the failure.
    pending_.clear();
    return fail(EncodeError::LeafHashMismatch{span.lo});
  }
  // The first item is returned right now, so the next call continues at index 1. The list cannot
  // be empty: a partly selected span puts its pair in first.
  next_pending_ = 1;
  return pending_.front();
}

std::optional<std::expected<EncodedItem, EncodeError>> RangeEncoder::next(ReadAt& data,
                                                                          ReadAt& outboard) {
  auto read = [&](std::uint64_t start, std::size_t len) -> std::expected<std::span<const std::uint8_t>, EncodeError> {
    // Resizing may move the buffer that `group_` views. That does no harm, since `step` fetches
    // only once the previous group's items are all out, and the leaves returned below are copies.
    held_.resize(len);
    if (auto r = read_exact_at(data, start, held_); !r) return std::unexpected(r.error());
    return std::span<const std::uint8_t>(held_);
  };
  auto none = [](std::uint64_t, std::size_t) { return std::optional<std::span<const std::uint8_t>>(); };
  auto s = step(read, none, [](std::uint64_t) {}, outboard);
  if (!s) return std::nullopt;
  if (!*s) return std::unexpected(std::move(s->error()));
  if (auto* p = std::get_if<ParentItem>(&**s)) return EncodedItem(*p);
  const auto& leaf = std::get<LeafRange>(**s);
  // Leaf offsets count from the start of the blob, so the group's start is taken off to index into
  // its bytes.
  const auto bytes = group_.subspan(static_cast<std::size_t>(leaf.offset - group_start_), leaf.len);
  return EncodedItem(LeafItem{leaf.offset, {bytes.begin(), bytes.end()}});
}

std::optional<std::expected<RangeEncoder::LentItem, EncodeError>> RangeEncoder::next(ViewAt& data,
                                                                                     ReadAt& outboard) {
  auto lend = [&](std::uint64_t start, std::size_t len) -> std::expected<std::span<const std::uint8_t>, EncodeError> {
    auto view = data.view_at(start, len);
    if (!view) return std::unexpected(std::move(view.error()));
    // The group is cut at fixed chunk offsets later, so a view of any other length is refused
    // here.
    if (view->size() != len) return std::unexpected(IoError(platform::error::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    return *view;
  };
  auto known = [&](std::uint64_t start, std::size_t len) { return data.checked_view_at(start, len); };
  auto checked = [&](std::uint64_t start) { data.group_checked(start, group_); };
  auto s = step(lend, known, checked, outboard);
  if (!s) return std::nullopt;
  if (!*s) return std::unexpected(std::move(s->error()));
  if (auto* p = std::get_if<ParentItem>(&**s)) return LentItem(*p);
  const auto& leaf = std::get<LeafRange>(**s);
  return LentItem(LeafView{leaf.offset, group_.subspan(static_cast<std::size_t>(leaf.offset - group_start_), leaf.len)});
}

// Only hashes and data are written. Node numbers and leaf offsets stay out, because the receiver
// derives them from the size and the ranges.
void append_wire_bytes(const EncodedItem& item, std::vector<std::uint8_t>& out) {
  if (const auto* p = std::get_if<ParentItem>(&item)) {
    out.insert(out.end(), p->left.begin(), p->left.end());
    out.insert(out.end(), p->right.begin(), p->right.end());
  } else {
    const auto& leaf = std::get<LeafItem>(item);
    out.insert(out.end(), leaf.data.begin(), leaf.data.end());
  }
}

std::expected<void, EncodeError> encode_ranges(const Hash& root, std::uint64_t size,
                                               const ChunkRanges& ranges, ReadAt& data,
                                               ReadAt& outboard, std::vector<std::uint8_t>& out) {
  RangeEncoder encoder(root, size, ranges);
  while (auto item = encoder.next(data, outboard)) {
    if (!*item) return std::unexpected(item->error());
    append_wire_bytes(**item, out);
  }
  return {};
}

}  // namespace platform::bao
