/*
 * Turns store requests into length-prefixed frames and back. Encoding checks that paths are UTF-8,
 * then runs the same body writer twice: over a counter for the exact length, and over the output
 * once the prefix is in. Decoding checks the prefix against the limit, cuts out the body and lets
 * its index byte choose which fields to read. The bytes carry no field names or types, so the
 * writer and the reader must agree on each request's index and field order; a change to one needs
 * the same change in the other.
 */
#include "quay-blobs/protocol/encoding.hpp"

#include <algorithm>

#include "platform/error/error.hpp"
#include "platform/error/overloaded.hpp"
#include "quay-blobs/protocol/boundaries.hpp"

namespace quay_blobs::protocol {

using platform::error::IoError;
using platform::error::IoErrorKind;
using platform::error::overloaded;

namespace {

// A path counts as UTF-8 when the lossy conversion leaves it unchanged. Binding native() to a
// std::string needs a platform with narrow path strings.
bool path_is_utf8(const std::filesystem::path& p) {
  const std::string& s = p.native();
  return platform::error::lossy_utf8(s) == s;
}

// Any other kind of request passes, so a new kind that carries a path has to be added here;
// write_body does not check.
bool paths_encodable(const Request& r) {
  if (const auto* i = std::get_if<ImportPathRequest>(&r)) return path_is_utf8(i->path);
  if (const auto* e = std::get_if<ExportPathRequest>(&r)) return path_is_utf8(e->target);
  return true;
}

template <class W>
void write_hash(W& w, const Hash& h) {
  // No length is written: the reader takes exactly 32 bytes.
  w.raw(h.as_bytes());
}
template <class W>
void write_tag(W& w, const Tag& t) {
  // Tags are written as plain bytes, without the UTF-8 check that paths get.
  w.bytes(std::string_view(t.bytes()));
}
template <class W>
void write_opt_tag(W& w, const std::optional<Tag>& t) {
  // The flag keeps a missing tag (00) apart from an empty one (01 00).
  if (!t) {
    w.u8(0);
  } else {
    w.u8(1);
    write_tag(w, *t);
  }
}
template <class W, class Set>
void write_ranges(W& w, const Set& r) {
  const auto b = r.boundaries();
  // The count is of boundaries, not of ranges: [0, 4) is 02 00 04, everything is 01 00 and the
  // empty set is 00.
  w.varint(b.size());
  for (const std::uint64_t x : b) w.varint(x);
}
template <class W>
void write_format(W& w, BlobFormat f) {
  // The enumerator's number is the format on the wire, so renumbering BlobFormat would change what
  // peers read.
  w.u8(static_cast<std::uint8_t>(f));
}
template <class W>
void write_hash_and_format(W& w, const HashAndFormat& v) {
  write_hash(w, v.hash);
  write_format(w, v.format);
}

// The body; paths have been checked already.
template <class W>
void write_body(W& w, const Request& request) {
  // This number must match the case labels in read_request.
  w.u8(request_index(request));
  // There is no catch-all handler, so a request kind added to the variant without one here does
  // not compile.
  std::visit(overloaded{
                 [](const ListRequest&) {},
                 [](const BatchRequest&) {},
                 [&](const BlobDeleteRequest& r) {
                   w.varint(r.hashes.size());
                   for (const Hash& h : r.hashes) write_hash(w, h);
                   w.boolean(r.force);
                 },
                 [&](const ImportBaoRequest& r) {
                   write_hash(w, r.hash);
                   w.varint(r.size);
                 },
                 [&](const ExportBaoRequest& r) {
                   write_hash(w, r.hash);
                   write_ranges(w, r.ranges);
                 },
                 [&](const ExportRangesRequest& r) {
                   write_hash(w, r.hash);
                   write_ranges(w, r.ranges);
                 },
                 [&](const ObserveRequest& r) { write_hash(w, r.hash); },
                 [&](const BlobStatusRequest& r) { write_hash(w, r.hash); },
                 [&](const ImportBytes& r) {
                   w.bytes(r.data.span());
                   write_format(w, r.format);
                   w.varint(r.scope);
                 },
                 [&](const ImportByteStreamRequest& r) {
                   write_format(w, r.format);
                   w.varint(r.scope);
                 },
                 [&](const ImportPathRequest& r) {
                   // An import writes its path before the mode; an export below writes the mode
                   // first.
                   w.bytes(std::string_view(r.path.native()));
                   w.u8(static_cast<std::uint8_t>(r.mode));
                   write_format(w, r.format);
                   w.varint(r.scope);
                 },
                 [&](const ExportPathRequest& r) {
                   write_hash(w, r.hash);
                   w.u8(static_cast<std::uint8_t>(r.mode));
                   w.bytes(std::string_view(r.target.native()));
                 },
                 [&](const ListTagsRequest& r) {
                   w.boolean(r.hash_seq);
                   w.boolean(r.raw);
                   write_opt_tag(w, r.from);
                   write_opt_tag(w, r.to);
                 },
                 [&](const SetTagRequest& r) {
                   write_tag(w, r.name);
                   write_hash_and_format(w, r.value);
                 },
                 [&](const DeleteTagsRequest& r) {
                   write_opt_tag(w, r.from);
                   write_opt_tag(w, r.to);
                 },
                 [&](const RenameTagRequest& r) {
                   write_tag(w, r.from);
                   write_tag(w, r.to);
                 },
                 [&](const CreateTagRequest& r) { write_hash_and_format(w, r.value); },
                 [](const ListTempTagsRequest&) {},
                 [&](const CreateTempTagRequest& r) {
                   // The scope comes first here, while the imports write it last.
                   w.varint(r.scope);
                   write_hash_and_format(w, r.value);
                 },
                 [](const SyncDbRequest&) {},
                 [](const WaitIdleRequest&) {},
                 [](const ShutdownRequest&) {},
                 [](const ClearProtectedRequest&) {},
             },
             request);
}

IoError not_utf8_error() { return IoError(IoErrorKind::InvalidData, "path is not valid UTF-8"); }

// The two buffer arguments are the same storage seen twice: a vector needs the VectorAppend
// adapter for appending but reserves by itself, whereas an InlineBuffer does both and is passed
// for both.
template <class Buffer, class Append>
std::expected<void, IoError> encode_into(Append& append, Buffer& buffer_for_reserve, const Request& request) {
  // Sizing comes before any write because it also checks the paths; a refused request therefore
  // leaves the buffer's contents alone.
  const auto size = store_request_encoded_size(request);
  if (!size) return std::unexpected(not_utf8_error());
  // Room for what is already there, the prefix and the body, so the appends below need no further
  // growth. An ObserveRequest has a body of 1 + 32 bytes and a one-byte prefix, which adds 34.
  buffer_for_reserve.reserve(buffer_for_reserve.size() + varint_len(*size) + *size);
  AppendSink sink(append);
  CompactWriter w(sink);
  w.varint(*size);
  write_body(w, request);
  return {};
}

}  // namespace

// Runs the real body writer against a counter, so the size cannot drift from what is later
// written.
std::expected<std::uint64_t, EncodeFailure> store_request_encoded_size(const Request& request) {
  if (!paths_encodable(request)) return std::unexpected(EncodeFailure::PathNotUtf8);
  CountingSink counter;
  CompactWriter w(counter);
  write_body(w, request);
  return counter.size();
}

std::expected<void, IoError> encode_store_request(std::vector<std::uint8_t>& out, const Request& request) {
  VectorAppend append{out};
  return encode_into(append, out, request);
}

std::expected<void, IoError> encode_store_request(InlineBuffer<128>& out, const Request& request) {
  return encode_into(out, out, request);
}

std::expected<void, error::WriteError> write_store_request_frame(InlineBuffer<128>& out, const Request& request) {
  const auto size = store_request_encoded_size(request);
  if (!size) return std::unexpected(error::WriteError(error::WriteError::Io{not_utf8_error()}));
  // A body of exactly 16 MiB passes and one byte more is refused, while `out` is still untouched.
  if (*size > max_message_size) {
    return std::unexpected(error::WriteError(error::WriteError::MaxMessageSizeExceeded{}));
  }
  // The encoder works out the size again for its prefix; the counting pass only adds up lengths
  // and copies no data.
  auto done = encode_store_request(out, request);
  if (!done) return std::unexpected(error::WriteError(error::WriteError::Io{std::move(done.error())}));
  return {};
}

namespace {

template <class T>
using Decoded = std::expected<T, DecodeFailure>;

// Evaluates `expr` once, returns its error from the enclosing function, or else moves the value
// into a new variable `var`. It expands to several statements, so it cannot be the body of an
// unbraced `if`, and the switch cases that use it need their own braces for the variables it
// declares.
#define QB_TRY(var, expr)                                      \
  auto var##_r = (expr);                                       \
  if (!var##_r) return std::unexpected(var##_r.error());       \
  auto var = std::move(*var##_r)

Decoded<Hash> read_hash(CompactReader& r) {
  // A short input fails in raw, so from_bytes gets exactly 32 bytes.
  QB_TRY(b, r.raw(32));
  return Hash::from_bytes(b);
}
Decoded<Tag> read_tag(CompactReader& r) {
  QB_TRY(b, r.bytes());
  // The bytes are only a view of the input, so the tag takes a copy.
  return Tag(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
}
Decoded<std::optional<Tag>> read_opt_tag(CompactReader& r) {
  QB_TRY(flag, r.u8());
  if (flag == 0) return std::optional<Tag>();
  if (flag != 1) return std::unexpected(DecodeFailure::BadValue);
  QB_TRY(t, read_tag(r));
  return std::optional<Tag>(std::move(t));
}
Decoded<BlobFormat> read_format(CompactReader& r) {
  QB_TRY(b, r.u8());
  // Checked before the cast, which would otherwise let through a number that names no format.
  if (b > 1) return std::unexpected(DecodeFailure::BadValue);
  return static_cast<BlobFormat>(b);
}
Decoded<ImportMode> read_mode(CompactReader& r) {
  QB_TRY(b, r.u8());
  if (b > 1) return std::unexpected(DecodeFailure::BadValue);
  return static_cast<ImportMode>(b);
}
Decoded<HashAndFormat> read_hash_and_format(CompactReader& r) {
  QB_TRY(h, read_hash(r));
  QB_TRY(f, read_format(r));
  return HashAndFormat{h, f};
}
template <class Set>
Decoded<Set> read_ranges(CompactReader& r) {
  QB_TRY(k, r.varint());
  std::vector<std::uint64_t> b;
  // Each boundary takes at least one byte, so a count above the remaining bytes must fail later
  // anyway. A declared count of 4294967295 with one byte left reserves one slot, reads one number
  // and then ends with UnexpectedEnd.
  b.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, r.remaining())));
  for (std::uint64_t i = 0; i < k; ++i) {
    QB_TRY(x, r.varint());
    b.push_back(x);
  }
  // The encoding itself allows any order; this is where boundaries such as 3, 3 or 5, 1 are turned
  // away.
  auto set = Set::from_boundaries(b);
  if (!set) return std::unexpected(DecodeFailure::BadValue);
  return std::move(*set);
}
Decoded<std::filesystem::path> read_path(CompactReader& r) {
  QB_TRY(b, r.bytes());
  std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  // The same test as on the encoding side, so a path that decodes can also be encoded again.
  if (platform::error::lossy_utf8(s) != s) return std::unexpected(DecodeFailure::BadValue);
  return std::filesystem::path(std::move(s));
}

Decoded<Request> read_request(CompactReader& r) {
  QB_TRY(index, r.u8());
  switch (index) {
    case 0: return ListRequest{};
    case 1: return BatchRequest{};
    case 2: {
      QB_TRY(n, r.varint());
      // Dividing the remaining bytes avoids the overflow that n * 32 could have. It also bounds
      // the reserve below: with one byte left, 1 / 32 is 0 and any nonzero count is refused.
      if (n > r.remaining() / 32) return std::unexpected(DecodeFailure::UnexpectedEnd);
      BlobDeleteRequest req;
      req.hashes.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) {
        QB_TRY(h, read_hash(r));
        req.hashes.push_back(h);
      }
      QB_TRY(force, r.boolean());
      req.force = force;
      return req;
    }
    case 3: {
      QB_TRY(h, read_hash(r));
      QB_TRY(size, r.varint());
      return ImportBaoRequest{h, size};
    }
    case 4: {
      QB_TRY(h, read_hash(r));
      QB_TRY(ranges, read_ranges<ChunkRanges>(r));
      return ExportBaoRequest{h, std::move(ranges)};
    }
    case 5: {
      QB_TRY(h, read_hash(r));
      QB_TRY(ranges, read_ranges<ByteRanges>(r));
      return ExportRangesRequest{h, std::move(ranges)};
    }
    case 6: {
      QB_TRY(h, read_hash(r));
      return ObserveRequest{h};
    }
    case 7: {
      QB_TRY(h, read_hash(r));
      return BlobStatusRequest{h};
    }
    case 8: {
      QB_TRY(data, r.bytes());
      QB_TRY(format, read_format(r));
      QB_TRY(scope, r.varint());
      // `data` views the input, so the request gets its own copy and can outlive the frame.
      return ImportBytes{Bytes::copy_of(data), format, scope};
    }
    case 9: {
      QB_TRY(format, read_format(r));
      QB_TRY(scope, r.varint());
      return ImportByteStreamRequest{format, scope};
    }
    case 10: {
      QB_TRY(path, read_path(r));
      QB_TRY(mode, read_mode(r));
      QB_TRY(format, read_format(r));
      QB_TRY(scope, r.varint());
      return ImportPathRequest{std::move(path), mode, format, scope};
    }
    case 11: {
      QB_TRY(h, read_hash(r));
      QB_TRY(mode, read_mode(r));
      QB_TRY(target, read_path(r));
      return ExportPathRequest{h, mode, std::move(target)};
    }
    case 12: {
      QB_TRY(hash_seq, r.boolean());
      QB_TRY(raw, r.boolean());
      QB_TRY(from, read_opt_tag(r));
      QB_TRY(to, read_opt_tag(r));
      return ListTagsRequest{hash_seq, raw, std::move(from), std::move(to)};
    }
    case 13: {
      QB_TRY(name, read_tag(r));
      QB_TRY(value, read_hash_and_format(r));
      return SetTagRequest{std::move(name), value};
    }
    case 14: {
      QB_TRY(from, read_opt_tag(r));
      QB_TRY(to, read_opt_tag(r));
      return DeleteTagsRequest{std::move(from), std::move(to)};
    }
    case 15: {
      QB_TRY(from, read_tag(r));
      QB_TRY(to, read_tag(r));
      return RenameTagRequest{std::move(from), std::move(to)};
    }
    case 16: {
      QB_TRY(value, read_hash_and_format(r));
      return CreateTagRequest{value};
    }
    case 17: return ListTempTagsRequest{};
    case 18: {
      QB_TRY(scope, r.varint());
      QB_TRY(value, read_hash_and_format(r));
      return CreateTempTagRequest{scope, value};
    }
    case 19: return SyncDbRequest{};
    case 20: return WaitIdleRequest{};
    case 21: return ShutdownRequest{};
    case 22: return ClearProtectedRequest{};
    // Indices from 23 up are refused.
    default: return std::unexpected(DecodeFailure::BadValue);
  }
}

#undef QB_TRY

}  // namespace

std::expected<Request, DecodeFailure> decode_store_request(std::span<const std::uint8_t> body) {
  CompactReader r(body);
  auto request = read_request(r);
  // Only a request that was read in full is checked for leftover bytes; a failed read keeps its
  // own error.
  if (request && !r.at_end()) return std::unexpected(DecodeFailure::BadValue);
  return request;
}

std::expected<Request, DecodeFailure> decode_store_request_frame(std::span<const std::uint8_t> frame) {
  CompactReader r(frame);
  const auto len = r.varint();
  if (!len) return std::unexpected(len.error());
  // The limit is tested before the body is looked for, so an oversize prefix gives TooLarge even
  // when no body follows.
  if (*len > max_message_size) return std::unexpected(DecodeFailure::TooLarge);
  const auto body = r.raw(static_cast<std::size_t>(*len));
  if (!body) return std::unexpected(body.error());
  // The span must hold a single frame; a second one behind it is an error, not left for the
  // caller.
  if (!r.at_end()) return std::unexpected(DecodeFailure::BadValue);
  return decode_store_request(*body);
}

}  // namespace quay_blobs::protocol
