// Reading requests from untrusted peers: the error texts, the limit, and
// random input.
#include "quay-blobs/provider/read_request.hpp"

#include <random>

#include <gtest/gtest.h>

#include "quay-blobs/get/request.hpp"
#include "quay-blobs/get/testing/link.hpp"
#include "quay-blobs/get/wire.hpp"
#include "quay-blobs/util/stream/stream.hpp"

namespace quay_blobs::provider {
namespace {

using asio::awaitable;
using get::testing::Link;
using get::testing::Transport;
using get::testing::with_link;
using platform::error::IoErrorKind;

// Sends `bytes` as a whole request and reads it on the provider's side.
awaitable<std::expected<ReceivedRequest, platform::error::IoError>> send_and_read(Link& link,
                                                                                  std::vector<std::uint8_t> bytes) {
  // The request is written and finished before the reader starts, so the link has to take the
  // largest case, 1,048,578 bytes, with nobody reading yet.
  auto s = co_await link.out.open_bi();
  EXPECT_TRUE(s);
  // With no bytes the stream is only finished, which gives the reader a stream without even a kind
  // byte.
  if (!bytes.empty()) {
    auto w = co_await util::stream::stream_send_bytes(s->first, protocol::Bytes(std::move(bytes)));
    EXPECT_TRUE(w);
  }
  (void)s->first.finish();
  auto in = co_await link.in.accept_bi();
  EXPECT_TRUE(in);
  co_return co_await read_request(in->second);
}

std::vector<std::uint8_t> get_bytes() {
  // Names the hash of empty input; no store takes part here, so the blob need not exist.
  return get::encode_get_request(get::single_blob_request(protocol::Hash::of({}), protocol::ChunkRanges::all()));
}

TEST(ReadRequestTest, KindsAndLimits) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> error;  // nullopt: read fine
    std::uint8_t kind = 0;
  };
  auto with_tail = [](std::vector<std::uint8_t> v, std::size_t extra) {
    v.resize(v.size() + extra, 0xAA);
    return v;
  };
  // The limit covers the body without the kind byte, hence the minus one: the padded request is
  // the limit plus one byte long in all.
  std::vector<std::uint8_t> at_limit = with_tail(get_bytes(), get::max_request_size - (get_bytes().size() - 1));
  // The padded gets show that bytes after the ranges are tolerated up to the limit. In the long
  // varint the tenth byte is 0xFF, too large for the one bit left, so the eleventh is never looked
  // at. The request cut short declares 40 bytes and brings 2.
  const std::vector<Case> cases{
      {"a get", get_bytes(), std::nullopt, 0},
      {"a get with bytes after its ranges", with_tail(get_bytes(), 100), std::nullopt, 0},
      {"a body of exactly the limit", at_limit, std::nullopt, 0},
      {"a body one byte over the limit", with_tail(at_limit, 1), "unexpected data"},
      {"kind 2", {2}, "failed to deserialize request type"},
      {"kind 7", {7, 0, 0}, "failed to deserialize request type"},
      {"kind 10", {10}, "failed to deserialize request type"},
      {"kind 1", {1, 3, 4}, std::nullopt, 1},
      {"kind 9", {9}, std::nullopt, 9},
      {"kind 8 length 1,048,577", {8, 0x81, 0x80, 0x40}, "length prefix too large"},
      {"kind 8 varint of 11 bytes", {8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "Varint is too large for u64"},
      {"kind 8 cut short", {8, 40, 1, 2}, "push request cut short"},
  };
  with_link(Transport::Loopback, [&](Link& link) -> awaitable<void> {
    for (const Case& c : cases) {
      auto r = co_await send_and_read(link, c.bytes);
      if (c.error) {
        CO_ASSERT(!(r));
        EXPECT_EQ(r.error().message(), *c.error) << c.name;
      } else {
        CO_ASSERT(r);
        EXPECT_EQ(r->kind, c.kind) << c.name;
        // A decoded request may be present for kind 0 only; the other kinds that read fine must
        // leave it unset.
        EXPECT_EQ(r->get.has_value(), c.kind == 0) << c.name;
      }
    }
    // A stream that ends before its kind byte.
    auto none = co_await send_and_read(link, {});
    CO_ASSERT(!(none));
    EXPECT_EQ(none.error().kind(), IoErrorKind::UnexpectedEof);
  });
}

// An error is an acceptable result for any of these inputs; the test asks that the reader returns,
// and that what it accepts survives another encoding.
TEST(ReadRequestTest, RandomInputNeverBreaksTheReader) {
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937_64 rng(14);
  with_link(Transport::Loopback, [&](Link& link) -> awaitable<void> {
    for (int i = 0; i < 300; ++i) {
      // From 0 to 79 bytes, so empty requests and ones shorter than a hash come up as well.
      std::vector<std::uint8_t> bytes(rng() % 80);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      // Mostly get requests with garbage after the kind byte, some of other kinds.
      if (!bytes.empty() && i % 4 != 0) bytes[0] = 0;
      auto r = co_await send_and_read(link, bytes);
      if (r && r->get) {
        // What decodes encodes back to a request that decodes the same.
        const auto encoded = get::encode_get_request(*r->get);
        // Skips the kind byte, which the encoder writes but the body decoder does not expect.
        auto again = get::decode_get_body(std::span(encoded).subspan(1));
        CO_ASSERT(again);
        EXPECT_EQ(again->ranges, r->get->ranges);
      }
    }
  });
}

}  // namespace
}  // namespace quay_blobs::provider
