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
  if (!selected_.is_empty()) work_.push_back(Span{0, chunk_count(size), root, true, 0});
}

Hash RangeEncoder::encode_in_group(std::uint64_t lo, std::uint64_t hi,
                                   std::span<const std::uint8_t> bytes, bool is_root,
                                   std::vector<EncodedItem>& out) const {
  if (!selected_.intersects(lo, hi)) return subtree_cv(lo, bytes, is_root);
  if (selected_.contains_range(lo, hi)) {
    for (std::uint64_t c = lo; c < hi; ++c) {
      const auto chunk = bytes.subspan((c - lo) * chunk_size,
                                       std::min<std::size_t>(chunk_size, bytes.size() - (c - lo) * chunk_size));
      out.emplace_back(LeafItem{c * chunk_size, {chunk.begin(), chunk.end()}});
    }
    return subtree_cv(lo, bytes, is_root);
  }
  // Partly selected, so at least two chunks.
  const std::uint64_t p = pow2_below(hi - lo);
  const std::size_t at = out.size();
  out.emplace_back(ParentItem{0, {}, {}});
  const Hash left = encode_in_group(lo, lo + p, bytes.first(p * chunk_size), false, out);
  const Hash right = encode_in_group(lo + p, hi, bytes.subspan(p * chunk_size), false, out);
  out[at] = ParentItem{0, left, right};
  return parent_cv(left, right, is_root);
}

std::optional<std::expected<EncodedItem, EncodeError>> RangeEncoder::next(ReadAt& data,
                                                                          ReadAt& outboard) {
  if (!pending_.empty()) {
    EncodedItem item = std::move(pending_.front());
    pending_.pop_front();
    return item;
  }
  if (stopped_ || work_.empty()) return std::nullopt;
  const Span span = work_.back();
  work_.pop_back();
  auto fail = [&](EncodeError e) -> std::optional<std::expected<EncodedItem, EncodeError>> {
    stopped_ = true;
    work_.clear();
    return std::unexpected(std::move(e));
  };

  if (span.hi - span.lo > group_chunks) {
    const std::uint64_t p = pow2_below(span.hi - span.lo);
    const std::uint64_t node = span.lo + p - 1;
    std::uint8_t pair[pair_size];
    if (auto r = read_exact_at(outboard, pair_size * span.rank, pair); !r) return fail(r.error());
    ParentItem item{node, {}, {}};
    std::copy_n(pair, 32, item.left.begin());
    std::copy_n(pair + 32, 32, item.right.begin());
    if (parent_cv(item.left, item.right, span.is_root) != span.expected)
      return fail(EncodeError::ParentHashMismatch{node});
    const std::uint64_t mid = span.lo + p;
    if (selected_.intersects(mid, span.hi))
      work_.push_back(Span{mid, span.hi, item.right, false, span.rank + p / group_chunks});
    if (selected_.intersects(span.lo, mid))
      work_.push_back(Span{span.lo, mid, item.left, false, span.rank + 1});
    return item;
  }

  // One chunk group.
  const std::uint64_t start = span.lo * chunk_size;
  const std::uint64_t end = chunk_end_byte(span.hi, size_);
  std::vector<std::uint8_t> bytes(end - start);
  if (auto r = read_exact_at(data, start, bytes); !r) return fail(r.error());
  if (selected_.contains_range(span.lo, span.hi)) {
    if (subtree_cv(span.lo, bytes, span.is_root) != span.expected)
      return fail(EncodeError::LeafHashMismatch{span.lo});
    return LeafItem{start, std::move(bytes)};
  }
  std::vector<EncodedItem> items;
  if (encode_in_group(span.lo, span.hi, bytes, span.is_root, items) != span.expected)
    return fail(EncodeError::LeafHashMismatch{span.lo});
  for (auto& item : items) pending_.push_back(std::move(item));
  EncodedItem first = std::move(pending_.front());
  pending_.pop_front();
  return first;
}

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
