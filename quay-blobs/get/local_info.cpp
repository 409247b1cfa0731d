/*
 * Works out which part of a content a fetch still has to ask for. remote_local_info builds the
 * full request, asks the store for the root's bitfield and, for a hash sequence, reads the child
 * hashes from the root's present chunks and asks for each child's bitfield. local_info_missing
 * then subtracts all that from the request without touching the store, and SeqBuilder encodes the
 * result. Position 0 is the root and child c stands at position c + 1. Ranges are run-length
 * coded: an entry holds until the next one starts.
 */
#include "quay-blobs/get/local_info.hpp"

#include <map>
#include <stdexcept>

#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/get/request.hpp"

namespace quay_blobs::get {

using protocol::ChunkRanges;
using protocol::ChunkRangesSeq;
using protocol::ChunkRangesSeqIter;

GetRequest request_for_content(const HashAndFormat& content) {
  if (content.format == protocol::BlobFormat::Raw) return single_blob_request(content.hash, ChunkRanges::all());
  ChunkRangesSeq::Entries entries;
  // With no later entry this one stays in force, so the root and every child are wanted whole,
  // however many there are.
  entries.push_back({0, ChunkRanges::all()});
  return GetRequest{content.hash, *ChunkRangesSeq::from_entries(std::move(entries))};
}

namespace {

asio::awaitable<std::expected<protocol::Bitfield, error::StoreRpcError>> observe_once(api::BlobStoreClient store,
                                                                                      protocol::Hash hash) {
  auto call = api::blobs_observe(store, hash);
  co_return co_await api::observe_progress_wait(std::move(call));
}

}  // namespace

asio::awaitable<std::expected<LocalInfo, error::StoreRpcError>> remote_local_info(api::BlobStoreClient store,
                                                                                  HashAndFormat content) {
  auto request = std::make_shared<const GetRequest>(request_for_content(content));
  auto root = co_await observe_once(store, content.hash);
  if (!root) co_return std::unexpected(std::move(root.error()));
  LocalInfo info{std::move(*root), std::nullopt, request};
  // `children` stays unset for a single blob, which local_info_missing reads as "only the root
  // counts".
  if (is_single_blob_request(*request)) co_return info;

  api::LocalChildren children;
  if (!info.bitfield.ranges.is_empty()) {
    protocol::ExportBaoRequest export_request{content.hash, info.bitfield.ranges};
    api::HashSeqStream seq(api::blobs_export_bao(store, std::move(export_request), api::reply_capacity));
    while (auto item = co_await seq.next()) {
      // A piece that cannot be read leaves its children unknown: they are asked for whole.
      if (item->has_value()) children.hash_seq[(*item)->index] = (*item)->hash;
    }
  }
  // One past the highest child index read. An open-ended request has no last position, so the
  // break below is what stops the walk.
  const std::uint64_t max = children.hash_seq.empty() ? 0 : children.hash_seq.rbegin()->first + 1;
  std::map<std::uint64_t, protocol::Hash> known;
  ChunkRangesSeqIter walk(request->ranges);
  while (auto step = walk.next()) {
    if (step->first == 0) continue;
    const std::uint64_t c = step->first - 1;
    if (c > max) break;
    auto it = children.hash_seq.find(c);
    if (it == children.hash_seq.end()) continue;
    const protocol::Hash child = it->second;
    known[c] = child;
    // A sequence may name the same blob more than once; it is observed only once.
    if (children.bitfields.contains(child)) continue;
    auto bitfield = co_await observe_once(store, child);
    if (!bitfield) co_return std::unexpected(std::move(bitfield.error()));
    children.bitfields.emplace(child, std::move(*bitfield));
  }
  // Drops children outside the request. Each hash left has a bitfield, which local_info_missing
  // relies on.
  children.hash_seq = std::move(known);
  info.children = std::move(children);
  co_return info;
}

namespace {

// Builds a sequence from per-position ranges (ascending) and, when given, the
// request's own entries from position `tail` on.
class SeqBuilder {
 public:
  // Positions must ascend. An entry is written only where the ranges change, and skipped positions
  // are closed with an empty one: all at 1 and then all at 3 gives {1, all}, {2, empty}, {3, all}.
  void put(std::uint64_t position, const ChunkRanges& ranges) {
    if (previous_ && position > *previous_ + 1 && !last_.is_empty()) push(*previous_ + 1, ChunkRanges{});
    if (!(ranges == last_)) push(position, ranges);
    previous_ = position;
  }
  // Without the closing empty entry the last ranges would run on to every later position.
  ChunkRangesSeq finish() {
    if (previous_ && !last_.is_empty()) push(*previous_ + 1, ChunkRanges{});
    return *ChunkRangesSeq::from_entries(std::move(entries_));
  }
  ChunkRangesSeq finish_with_tail(const ChunkRangesSeq& seq, std::uint64_t tail) {
    if (previous_ && tail > *previous_ + 1 && !last_.is_empty()) push(*previous_ + 1, ChunkRanges{});
    // `tail` may lie inside a run of the request, so the ranges in force there are looked up; only
    // entries starting after it are copied.
    const ChunkRanges& at = seq.ranges_at(tail);
    if (!(at == last_)) push(tail, at);
    for (const auto& e : seq.entries()) {
      if (e.start > tail && !(e.ranges == last_)) push(e.start, e.ranges);
    }
    return *ChunkRangesSeq::from_entries(std::move(entries_));
  }

 private:
  void push(std::uint64_t position, const ChunkRanges& ranges) {
    entries_.push_back({position, ranges});
    last_ = ranges;
  }
  ChunkRangesSeq::Entries entries_;
  // Starts empty, so leading positions with nothing missing write no entry, and a content held
  // whole ends as an empty sequence.
  ChunkRanges last_{};
  std::optional<std::uint64_t> previous_;
};

}  // namespace

GetRequest local_info_missing(const LocalInfo& info) {
  const GetRequest& request = *info.request;
  SeqBuilder out;
  out.put(0, request.ranges.root_ranges() - info.bitfield.ranges);
  if (!info.children) return GetRequest{request.hash, out.finish()};

  const api::LocalChildren& children = *info.children;
  const bool proven = api::bitfield_size_validated(info.bitfield);
  // Used only once the size is proven; a root of 160 bytes holds 160 / 32 = 5 children.
  const std::uint64_t child_count = info.bitfield.size / 32;
  // One past the highest child index known locally (0: none known).
  const std::uint64_t known_end = children.hash_seq.empty() ? 0 : children.hash_seq.rbegin()->first + 1;
  ChunkRangesSeqIter walk(request.ranges);
  while (auto step = walk.next()) {
    const auto& [position, wanted] = *step;
    if (position == 0) continue;
    const std::uint64_t c = position - 1;
    if (c < known_end) {
      auto it = children.hash_seq.find(c);
      // A gap below the highest known child: its hash could not be read, so nothing can be
      // subtracted.
      if (it == children.hash_seq.end()) {
        out.put(position, wanted);
        continue;
      }
      auto bf = children.bitfields.find(it->second);
      if (bf == children.bitfields.end()) throw std::logic_error("a local child has no bitfield");
      out.put(position, wanted - bf->second.ranges);
      continue;
    }
    // The number of children is still unknown, so the request's own entries take over from here.
    if (!proven) return GetRequest{request.hash, out.finish_with_tail(request.ranges, position)};
    // Also ends the walk of an open-ended request: with 5 children, c = 5 stops it.
    if (c >= child_count) break;
    out.put(position, wanted);
  }
  return GetRequest{request.hash, out.finish()};
}

}  // namespace quay_blobs::get
