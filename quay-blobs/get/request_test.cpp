#include "quay-blobs/get/request.hpp"

#include <random>

#include <gtest/gtest.h>

namespace quay_blobs::get {
namespace {

using Entries = ChunkRangesSeq::Entries;

ChunkRangesSeq seq(std::initializer_list<ChunkRangesSeq::Entry> entries) {
  Entries e;
  for (const auto& x : entries) e.push_back(x);
  return *ChunkRangesSeq::from_entries(std::move(e));
}

ChunkRanges set(std::initializer_list<std::uint64_t> b) { return protocol::ranges_from_boundaries(b); }

TEST(GetRequestBytes, EncodeAsTheProtocolWritesThem) {
  struct Case {
    std::string name;
    ChunkRangesSeq ranges;
    std::vector<std::uint8_t> after_hash;
  };
  const std::vector<Case> cases{
      {"two ranges of one blob", seq({{0, set({0, 8, 10, 12})}, {1, {}}}), {2, 0, 4, 0, 8, 2, 2, 1, 0}},
      {"one blob whole", seq({{0, ChunkRanges::all()}, {1, {}}}), {2, 0, 1, 0, 1, 0}},
      {"a hash sequence and all its children", seq({{0, ChunkRanges::all()}}), {1, 0, 1, 0}},
      {"children 2 and 3 only", seq({{3, ChunkRanges::all()}, {5, {}}}), {2, 3, 1, 0, 2, 0}},
      {"nothing", ChunkRangesSeq(), {0}},
  };
  const Hash hash = Hash::of(std::vector<std::uint8_t>{1, 2, 3});
  for (const Case& c : cases) {
    const auto bytes = encode_get_request({hash, c.ranges});
    std::vector<std::uint8_t> expected{0};
    expected.insert(expected.end(), hash.as_bytes().begin(), hash.as_bytes().end());
    expected.insert(expected.end(), c.after_hash.begin(), c.after_hash.end());
    EXPECT_EQ(bytes, expected) << c.name;
    auto back = decode_get_body(std::span(bytes).subspan(1));
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->hash, hash);
    EXPECT_EQ(back->ranges, c.ranges) << c.name;
  }
}

TEST(GetRequestBytes, BodiesThatRunOutAreRefused) {
  const auto whole = encode_get_request(single_blob_request(Hash::of({}), ChunkRanges::all()));
  const std::span<const std::uint8_t> body = std::span(whole).subspan(1);
  for (std::size_t cut : {std::size_t{0}, std::size_t{31}, std::size_t{32}, body.size() - 1}) {
    auto r = decode_get_body(body.first(cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().kind(), platform::error::IoErrorKind::InvalidData);
  }
  // A declared count far beyond the input ends at the input's end.
  std::vector<std::uint8_t> huge(32, 0);
  for (int i = 0; i < 9; ++i) huge.push_back(0xFF);
  huge.push_back(0x01);
  EXPECT_FALSE(decode_get_body(huge));
}

TEST(GetRequestBytes, SingleBlobRequests) {
  const Hash h = Hash::of({});
  EXPECT_TRUE(is_single_blob_request(single_blob_request(h, ChunkRanges::range(0, 8))));
  EXPECT_FALSE(is_single_blob_request({h, seq({{0, ChunkRanges::all()}})}));
  EXPECT_FALSE(is_single_blob_request({h, seq({{0, ChunkRanges::all()}, {2, {}}})}));
}

TEST(GetRequestBytes, MutatedBodiesDecodeOrFailCleanly) {
  std::mt19937_64 rng(1214);
  const std::vector<GetRequest> seeds{
      single_blob_request(Hash::of({}), set({0, 8, 10, 12})),
      {Hash::of({}), seq({{0, ChunkRanges::all()}})},
      {Hash::of({}), seq({{3, ChunkRanges::all()}, {5, {}}, {9, set({1, 2, 7})}})},
  };
  for (int i = 0; i < 20'000; ++i) {
    auto bytes = encode_get_request(seeds[i % seeds.size()]);
    std::vector<std::uint8_t> body(bytes.begin() + 1, bytes.end());
    switch (rng() % 3) {
      case 0:
        body[rng() % body.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        body.resize(rng() % (body.size() + 1));
        break;
      default:
        for (int k = 0; k < 8; ++k) body.push_back(static_cast<std::uint8_t>(rng()));
        break;
    }
    auto r = decode_get_body(body);
    if (!r) continue;
    const auto again = encode_get_request(*r);
    auto back = decode_get_body(std::span(again).subspan(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ranges, r->ranges);
  }
}

}  // namespace
}  // namespace quay_blobs::get
