#include "quay-blobs/get/request.hpp"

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

std::expected<GetRequest, IoError> decode_get_body(std::span<const std::uint8_t> body) {
  CompactReader r(body);
  auto hash_bytes = r.raw(Hash::size);
  if (!hash_bytes) return std::unexpected(invalid("hash", hash_bytes.error()));
  auto count = r.varint();
  if (!count) return std::unexpected(invalid("entry count", count.error()));
  // Entries are read one by one: a count larger than the input ends at the
  // input's end instead of reserving room for it.
  std::vector<protocol::RangesDelta> pairs;
  for (std::uint64_t i = 0; i < *count; ++i) {
    protocol::RangesDelta pair;
    auto delta = r.varint();
    if (!delta) return std::unexpected(invalid("entry start", delta.error()));
    pair.delta = *delta;
    auto values = r.varint();
    if (!values) return std::unexpected(invalid("value count", values.error()));
    for (std::uint64_t k = 0; k < *values; ++k) {
      auto v = r.varint();
      if (!v) return std::unexpected(invalid("range value", v.error()));
      pair.runs.push_back(*v);
    }
    pairs.push_back(std::move(pair));
  }
  auto seq = protocol::chunk_ranges_seq_from_deltas(pairs);
  if (!seq) return std::unexpected(IoError(IoErrorKind::InvalidData, "invalid get request: entry start too large"));
  return GetRequest{Hash::from_bytes(*hash_bytes), std::move(*seq)};
}

}  // namespace quay_blobs::get
