/*
 * Pins the bytes of encoded requests and checks that decoding restores them. Expected frames are
 * put together from literal bytes and the hash H, then compared with the encoder's output; the
 * read-back test sends each frame through the decoder and encodes the result again. Other tests
 * cover the size limit at its edge, paths that cannot be encoded and small frames staying off the
 * heap. Malformed bodies go to the body decoder without a prefix, so each failure comes from the
 * fields, and prefix errors have a test of their own.
 */
#include "quay-blobs/protocol/encoding.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quay_blobs::protocol {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// Gives 32 consecutive byte values from the seed, so a swapped or shifted byte shows up; H runs
// from 0x10 to 0x2F.
Hash test_hash(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return Hash(b);
}
const Hash H = test_hash(0x10);

Bytes8 cat(std::initializer_list<Bytes8> parts) {
  Bytes8 out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes8 hb(const Hash& h) { return Bytes8(h.as_bytes().begin(), h.as_bytes().end()); }

Bytes8 encode(const Request& r) {
  Bytes8 out;
  auto ok = encode_store_request(out, r);
  // ASSERT_TRUE cannot be used here, since it needs a function that returns void.
  EXPECT_TRUE(ok.has_value()) << request_debug(r);
  return out;
}

TEST(StoreRequestEncoding, ByteExamples) {
  struct Case {
    Request request;
    Bytes8 bytes;
  };
  // The first byte of each frame is the body length. ImportBaoRequest with the largest size has 1
  // index byte, 32 hash bytes and 10 number bytes, 43 in all, hence 0x2B. ListTagsRequest has 1
  // index byte, 2 bools, 3 bytes for "a" and 4 for "bc" with their flags and lengths, 10 in all,
  // hence 0x0A.
  const std::vector<Case> cases = {
      {WaitIdleRequest{}, {0x01, 0x14}},
      {ObserveRequest{H}, cat({{0x21, 0x06}, hb(H)})},
      {CreateTagRequest{{H, BlobFormat::HashSeq}}, cat({{0x22, 0x10}, hb(H), {0x01}})},
      {ImportBaoRequest{H, 300}, cat({{0x23, 0x03}, hb(H), {0xAC, 0x02}})},
      {ExportBaoRequest{H, ranges_from_boundaries({0, 4})}, cat({{0x24, 0x04}, hb(H), {0x02, 0x00, 0x04}})},
      {DeleteTagsRequest{Tag("a"), std::nullopt}, {0x05, 0x0E, 0x01, 0x01, 0x61, 0x00}},
      {ExportBaoRequest{H, ChunkRanges()}, cat({{0x22, 0x04}, hb(H), {0x00}})},
      {ExportRangesRequest{H, ByteRanges::all()}, cat({{0x23, 0x05}, hb(H), {0x01, 0x00}})},
      {BlobDeleteRequest{{}, true}, {0x03, 0x02, 0x00, 0x01}},
      {BlobDeleteRequest{{H}, false}, cat({{0x23, 0x02, 0x01}, hb(H), {0x00}})},
      {ImportBaoRequest{H, std::numeric_limits<std::uint64_t>::max()},
       cat({{0x2B, 0x03}, hb(H), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}})},
      {ImportBytes{Bytes::copy_of("hi"), BlobFormat::HashSeq, 300}, {0x07, 0x08, 0x02, 'h', 'i', 0x01, 0xAC, 0x02}},
      {ImportByteStreamRequest{BlobFormat::Raw, 7}, {0x03, 0x09, 0x00, 0x07}},
      {ImportPathRequest{"/a", ImportMode::TryReference, BlobFormat::Raw, 0},
       {0x07, 0x0A, 0x02, '/', 'a', 0x01, 0x00, 0x00}},
      {ExportPathRequest{H, ImportMode::Copy, "/b"}, cat({{0x25, 0x0B}, hb(H), {0x00, 0x02, '/', 'b'}})},
      {ListTagsRequest{true, false, Tag("a"), Tag("bc")}, {0x0A, 0x0C, 0x01, 0x00, 0x01, 0x01, 'a', 0x01, 0x02, 'b', 'c'}},
      {SetTagRequest{Tag("t"), {H, BlobFormat::Raw}}, cat({{0x24, 0x0D, 0x01, 't'}, hb(H), {0x00}})},
      {RenameTagRequest{Tag("a"), Tag("")}, {0x04, 0x0F, 0x01, 'a', 0x00}},
      {CreateTempTagRequest{128, {H, BlobFormat::Raw}}, cat({{0x24, 0x12, 0x80, 0x01}, hb(H), {0x00}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.request), c.bytes) << request_debug(c.request);
    // The prefix is the body's length, which the size function gives.
    const auto size = store_request_encoded_size(c.request);
    // The size is dereferenced below, so a failure has to stop the test here.
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(c.bytes.size(), varint_len(*size) + *size) << request_debug(c.request);
  }
}

TEST(StoreRequestEncoding, UnitRequestsAreTheirIndexAlone) {
  const std::vector<Request> units = {ListRequest{},      BatchRequest{},    ListTempTagsRequest{},
                                      SyncDbRequest{},    WaitIdleRequest{}, ShutdownRequest{},
                                      ClearProtectedRequest{}};
  // Runs parallel to `units`; both lists must keep the same order.
  const std::vector<std::uint8_t> indices = {0, 1, 17, 19, 20, 21, 22};
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(encode(units[i]), (Bytes8{0x01, indices[i]}));
    EXPECT_EQ(store_request_encoded_size(units[i]), 1u);
  }
}

TEST(StoreRequestEncoding, EveryKindReadsBack) {
  // One request of each kind, in the order of the variant's alternatives. The values reach past
  // the plain cases: an open-ended range set, a non-ASCII path, and a tag with the byte 0xFF,
  // which a path could not hold.
  const std::vector<Request> all = {
      ListRequest{},
      BatchRequest{},
      BlobDeleteRequest{{H, test_hash(1)}, true},
      ImportBaoRequest{H, 1ULL << 40},
      ExportBaoRequest{H, ranges_from_boundaries({3, 9, 12})},
      ExportRangesRequest{H, ranges_from_boundaries<ByteRanges>({0, 4096})},
      ObserveRequest{H},
      BlobStatusRequest{H},
      ImportBytes{Bytes::copy_of("data"), BlobFormat::Raw, 2},
      ImportByteStreamRequest{BlobFormat::HashSeq, 5},
      ImportPathRequest{"/tmp/ä x", ImportMode::Copy, BlobFormat::HashSeq, 9},
      ExportPathRequest{H, ImportMode::TryReference, "/out"},
      ListTagsRequest{false, true, std::nullopt, Tag("z")},
      SetTagRequest{Tag("\xFF\x00"), {H, BlobFormat::HashSeq}},
      DeleteTagsRequest{std::nullopt, std::nullopt},
      RenameTagRequest{Tag("old"), Tag("new")},
      CreateTagRequest{{H, BlobFormat::Raw}},
      ListTempTagsRequest{},
      CreateTempTagRequest{0, {H, BlobFormat::HashSeq}},
      SyncDbRequest{},
      WaitIdleRequest{},
      ShutdownRequest{},
      ClearProtectedRequest{},
  };
  // Fails when the variant gains a kind that this list does not have.
  ASSERT_EQ(all.size(), std::variant_size_v<Request>);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Ties each position in the list to the variant index, and so to the index byte.
    ASSERT_EQ(all[i].index(), i);
    const Bytes8 frame = encode(all[i]);
    const auto back = decode_store_request_frame(frame);
    ASSERT_TRUE(back.has_value()) << request_debug(all[i]);
    EXPECT_EQ(request_debug(*back), request_debug(all[i]));
    // Encoding the result again compares every field the format carries, even one the debug text
    // might leave out.
    EXPECT_EQ(encode(*back), frame);
  }
}

TEST(StoreRequestEncoding, SixteenMebibyteLimitAtTheBoundary) {
  // Body: index, 4-byte length, data, format, 1-byte scope.
  const std::size_t data_len = max_message_size - 7;
  ImportBytes at_limit{Bytes(std::vector<std::uint8_t>(data_len, 0xAB)), BlobFormat::Raw, 0};
  // The data length, 16777209, lies between 2^21 and 2^28, so it takes the 4 bytes counted above
  // and the body comes to exactly the limit.
  ASSERT_EQ(store_request_encoded_size(at_limit), max_message_size);
  InlineBuffer<128> out;
  ASSERT_TRUE(write_store_request_frame(out, at_limit).has_value());
  // The prefix for 2^24 also takes 4 bytes, and it does not count towards the limit.
  ASSERT_EQ(out.size(), 4 + max_message_size);
  EXPECT_EQ(Bytes8(out.data(), out.data() + 4), (Bytes8{0x80, 0x80, 0x80, 0x08}));

  // One more data byte leaves the length field at 4 bytes, so the body is just 1 over.
  ImportBytes over{Bytes(std::vector<std::uint8_t>(data_len + 1, 0xAB)), BlobFormat::Raw, 0};
  InlineBuffer<128> refused;
  const auto r = write_store_request_frame(refused, over);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<error::WriteError::MaxMessageSizeExceeded>());
  EXPECT_EQ(refused.size(), 0u);
}

TEST(StoreRequestEncoding, NonUtf8PathsAreRefusedWithNothingWritten) {
  // 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte sequence that the end of the path cuts
  // off.
  const std::vector<Request> bad = {
      ImportPathRequest{"/a\xFF", ImportMode::Copy, BlobFormat::Raw, 0},
      ExportPathRequest{H, ImportMode::Copy, "/b\xC3"},
  };
  for (const auto& r : bad) {
    EXPECT_EQ(store_request_encoded_size(r).error(), EncodeFailure::PathNotUtf8);
    // Starting with a byte in place shows that a refusal keeps earlier output, not just that it
    // adds nothing to an empty buffer.
    Bytes8 out = {0x42};
    const auto e = encode_store_request(out, r);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), platform::error::IoErrorKind::InvalidData);
    EXPECT_EQ(out, (Bytes8{0x42}));
    InlineBuffer<128> frame;
    const auto w = write_store_request_frame(frame, r);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().is<error::WriteError::Io>());
    EXPECT_EQ(frame.size(), 0u);
  }
}

TEST(StoreRequestEncoding, SmallRequestsStayInPlace) {
  InlineBuffer<128> out;
  // The frame is 36 bytes: prefix, index, 32 hash bytes, then 01 00 for the full range.
  ASSERT_TRUE(write_store_request_frame(out, ExportBaoRequest{H, ChunkRanges::all()}).has_value());
  EXPECT_FALSE(out.on_heap());
}

TEST(StoreRequestDecoding, RefusesMalformedBodies) {
  struct Case {
    const char* what;
    Bytes8 body;
    DecodeFailure failure;
  };
  const Bytes8 h = hb(H);
  // Where a body has more than one fault, the expected failure is the one the reader meets first.
  // The huge hash count stops before any hash is read, since no whole hash fits in the one byte
  // left, while the huge boundary count reads one number and then runs out. The runaway scope
  // fails on its tenth byte.
  const std::vector<Case> cases = {
      {"empty", {}, DecodeFailure::UnexpectedEnd},
      {"unknown index", {23}, DecodeFailure::BadValue},
      {"trailing byte", {0x14, 0x00}, DecodeFailure::BadValue},
      {"short hash", {0x06, 0x01, 0x02}, DecodeFailure::UnexpectedEnd},
      {"huge hash count", {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, DecodeFailure::UnexpectedEnd},
      {"huge boundary count", cat({{0x04}, h, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}}), DecodeFailure::UnexpectedEnd},
      {"equal boundaries", cat({{0x04}, h, {0x02, 0x03, 0x03}}), DecodeFailure::BadValue},
      {"falling boundaries", cat({{0x05}, h, {0x02, 0x05, 0x01}}), DecodeFailure::BadValue},
      {"data past the end", {0x08, 0x09, 'a'}, DecodeFailure::UnexpectedEnd},
      {"bad format", {0x09, 0x02, 0x00}, DecodeFailure::BadValue},
      {"bad bool", {0x0C, 0x02, 0x00, 0x00, 0x00}, DecodeFailure::BadValue},
      {"bad option flag", {0x0E, 0x02, 0x00}, DecodeFailure::BadValue},
      {"non-UTF-8 path", {0x0A, 0x01, 0xFF, 0x00, 0x00, 0x00}, DecodeFailure::BadValue},
      {"bad mode", cat({{0x0B}, h, {0x02, 0x00}}), DecodeFailure::BadValue},
      {"runaway scope", {0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       DecodeFailure::BadVarint},
  };
  for (const auto& c : cases) {
    const auto r = decode_store_request(c.body);
    // error() may only be called on a failed result, so this check has to come first.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.failure) << c.what;
  }
}

TEST(StoreRequestDecoding, RefusesOversizeFramesBeforeReadingThem) {
  // Prefix 16 MiB + 1 with no body: refused on the prefix alone.
  EXPECT_EQ(decode_store_request_frame(Bytes8{0x81, 0x80, 0x80, 0x08}).error(), DecodeFailure::TooLarge);
  // The prefix promises 5 bytes and 1 follows; the next frame is complete after 2 bytes and fails
  // on the extra one.
  EXPECT_EQ(decode_store_request_frame(Bytes8{0x05, 0x14}).error(), DecodeFailure::UnexpectedEnd);
  EXPECT_EQ(decode_store_request_frame(Bytes8{0x01, 0x14, 0x00}).error(), DecodeFailure::BadValue);
}

}  // namespace
}  // namespace quay_blobs::protocol
