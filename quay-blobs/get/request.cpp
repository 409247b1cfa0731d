#include "quay-blobs/get/request.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "quay-blobs/get/wire.hpp"
#include "quay-blobs/protocol/compact.hpp"

namespace quay_blobs::get {

using platform::error::IoError;
using platform::error::IoErrorKind;
using protocol::CompactReader;
using protocol::CompactWriter;

GetRequest single_blob_request(const Hash& hash, ChunkRanges ranges) {
  ChunkRangesSeq::Entries entries;
  entries.push_back({0, std::move(ranges)});
  entries.push_back({1, ChunkRanges{}});
  return GetRequest{hash, *ChunkRangesSeq::from_entries(std::move(entries))};
}

bool is_single_blob_request(const GetRequest& r) {
  const auto e = r.ranges.entries();
  return e.size() == 2 && e[0].start == 0 && e[1].start == 1 && e[1].ranges.is_empty();
}

std::vector<std::uint8_t> encode_get_request(const GetRequest& request) {
  std::vector<std::uint8_t> out;
  // Room for the kind and the hash up front; it also keeps g++ 12 from a
  // false out-of-bounds report on the first small appends.
  out.reserve(64);
  protocol::VectorAppend append{out};
  protocol::AppendSink sink(append);
  CompactWriter w(sink);
  w.u8(kind_get);
  w.raw(request.hash.span());
  const auto entries = request.ranges.entries();
  w.varint(entries.size());
  std::uint64_t previous = 0;
  for (const auto& e : entries) {
    w.varint(e.start - previous);
    previous = e.start;
    const auto runs = e.ranges.run_lengths();
    w.varint(runs.size());
    for (std::uint64_t v : runs) w.varint(v);
  }
  return out;
}

namespace {

IoError invalid(std::string_view what, protocol::DecodeFailure f) {
  std::string text = "invalid get request: ";
  text += what;
  text += ": ";
  text += protocol::decode_failure_text(f);
  return IoError(IoErrorKind::InvalidData, std::move(text));
}

}  // namespace

// What a request costs once decoded is kept in proportion to its body: a
// peer's 1 MiB body would otherwise become tens of MiB of entries. The
// entries are read twice, once to count what is kept and once to keep it,
// so the sequence is allocated once at its exact size; an entry that changes
// nothing (the ranges already in force) is not kept, and one that starts
// where the kept entry before it starts takes its place, as it would when
// read (the later of two entries with one start wins).
std::expected<GetRequest, IoError> decode_get_body(std::span<const std::uint8_t> body) {
  CompactReader head(body);
  auto hash_bytes = head.raw(Hash::size);
  if (!hash_bytes) return std::unexpected(invalid("hash", hash_bytes.error()));
  auto count = head.varint();
  if (!count) return std::unexpected(invalid("entry count", count.error()));
  const auto entries_bytes = body.subspan(body.size() - head.remaining());
  // Reused for every entry's values: a count larger than the input ends at
  // the input's end instead of reserving room for it.
  std::vector<std::uint64_t> runs;
  // `keep(start, ranges)` adds an entry, `replace(ranges)` gives the last one
  // new ranges, `drop()` takes the last one away; gives the number kept.
  auto walk = [&](auto&& keep, auto&& replace, auto&& drop) -> std::expected<std::size_t, IoError> {
    CompactReader r(entries_bytes);
    std::uint64_t index = 0;
    std::size_t kept = 0;
    bool has_last = false;
    std::uint64_t last_start = 0;
    // The ranges in force from the last kept entry on, and before it.
    ChunkRanges in_force, before_last;
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto delta = r.varint();
      if (!delta) return std::unexpected(invalid("entry start", delta.error()));
      auto values = r.varint();
      if (!values) return std::unexpected(invalid("value count", values.error()));
      runs.clear();
      runs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*values, r.remaining())));
      for (std::uint64_t k = 0; k < *values; ++k) {
        auto v = r.varint();
        if (!v) return std::unexpected(invalid("range value", v.error()));
        runs.push_back(*v);
      }
      if (*delta > std::numeric_limits<std::uint64_t>::max() - index) {
        return std::unexpected(IoError(IoErrorKind::InvalidData, "invalid get request: entry start too large"));
      }
      index += *delta;
      ChunkRanges ranges = ChunkRanges::from_run_lengths(runs);
      // A long entry's values are let go before its ranges are compared and kept.
      if (runs.capacity() > 4096) std::vector<std::uint64_t>().swap(runs);
      if (has_last && last_start == index) {
        if (ranges == before_last) {
          // Back to what was in force before it: the last entry goes.
          drop();
          --kept;
          has_last = false;
          in_force = before_last;
        } else {
          in_force = ranges;
          replace(std::move(ranges));
        }
      } else if (!(ranges == in_force)) {
        before_last = std::exchange(in_force, ranges);
        keep(index, std::move(ranges));
        has_last = true;
        last_start = index;
        ++kept;
      }
    }
    return kept;
  };
  auto counted = walk([](std::uint64_t, ChunkRanges) {}, [](ChunkRanges) {}, [] {});
  if (!counted) return std::unexpected(std::move(counted.error()));
  ChunkRangesSeq::Entries entries;
  entries.reserve(*counted);
  auto kept = walk([&](std::uint64_t start, ChunkRanges ranges) { entries.push_back({start, std::move(ranges)}); },
                   [&](ChunkRanges ranges) { entries.back().ranges = std::move(ranges); },
                   [&] { entries.pop_back(); });
  if (!kept) return std::unexpected(std::move(kept.error()));
  auto seq = ChunkRangesSeq::from_entries(std::move(entries));
  if (!seq) return std::unexpected(IoError(IoErrorKind::InvalidData, "invalid get request: entry start too large"));
  return GetRequest{Hash::from_bytes(*hash_bytes), std::move(*seq)};
}

}  // namespace quay_blobs::get
