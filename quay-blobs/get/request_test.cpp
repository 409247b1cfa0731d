/*
 * Checks the GET request codec in both directions: exact wire bytes for hand-written requests,
 * refusal of bodies that run out, and round trips of randomly altered ones. The replaced global
 * operator new and delete feed heap counters, which the last test resets and switches on around a
 * single decode to measure its peak memory. Bodies built by the encoder lose their first byte
 * before decoding, because the decoder expects the hash first and not the kind byte.
 */
#include "quay-blobs/get/request.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "quay-blobs/get/wire.hpp"

// The heap this program holds, counted while `counting` is set: what a
// decoded request costs at its peak.
namespace {
std::atomic<bool> counting{false};
// Signed, because a block allocated before counting began and freed during it takes the balance
// down without ever having been added.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, which would look like a failed allocation here, so an empty request
  // asks for one byte.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    // The usable size is what delete can also ask for from the pointer alone, so both sides add
    // and subtract the same figure.
    const auto now = live_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = peak_bytes.load();
    // A failed exchange reloads `peak`, so the loop ends once this value is stored or another
    // thread has recorded one at least as high.
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p && counting.load(std::memory_order_relaxed)) live_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace quay_blobs::get {
namespace {

using Entries = ChunkRangesSeq::Entries;

// The result of from_entries is dereferenced unchecked, so callers must pass entries it accepts.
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
  // In "children 2 and 3 only", child 2 sits at entry 3 because entry 0 is the root; the closing
  // entry at 5 is written as its distance, 2.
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
    // Equality holds because no case has an entry that repeats the ranges already in force; the
    // decoder would leave such an entry out.
    EXPECT_EQ(back->ranges, c.ranges) << c.name;
  }
}

TEST(GetRequestBytes, BodiesThatRunOutAreRefused) {
  const auto whole = encode_get_request(single_blob_request(Hash::of({}), ChunkRanges::all()));
  const std::span<const std::uint8_t> body = std::span(whole).subspan(1);
  // Cuts at 0 and 31 end inside the hash, 32 ends before the entry count, and the last drops the
  // value count of the closing empty entry.
  for (std::size_t cut : {std::size_t{0}, std::size_t{31}, std::size_t{32}, body.size() - 1}) {
    auto r = decode_get_body(body.first(cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().kind(), platform::error::IoErrorKind::InvalidData);
  }
  // A declared count far beyond the input ends at the input's end.
  std::vector<std::uint8_t> huge(32, 0);
  // Nine groups of seven set bits and a final 1 make a count of 2^64 - 1, with no entry behind it.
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
  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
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
        // Bytes after the sequence are ignored, so these bodies still decode.
        for (int k = 0; k < 8; ++k) body.push_back(static_cast<std::uint8_t>(rng()));
        break;
    }
    auto r = decode_get_body(body);
    if (!r) continue;
    const auto again = encode_get_request(*r);
    auto back = decode_get_body(std::span(again).subspan(1));
    ASSERT_TRUE(back);
    // Compared with the first decode and not the seed, since a mutation may validly change what
    // the request means.
    EXPECT_EQ(back->ranges, r->ranges);
  }
}

// The largest body a provider reads, filled in the ways that cost the most
// once decoded: entries that change nothing, entries that alternate between
// nothing and everything (what a requester sends for a hash sequence whose
// children it holds every other one of), and one entry of single-byte values.
// Each costs a bounded multiple of its body at its peak.
TEST(GetRequestBytes, ALargeBodyCostsABoundedMultipleOfItself) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pattern;  // repeated after the entry count
    std::size_t entries_per_pattern;
    std::size_t kept_per_pattern;  // the first entry of all changes nothing
  };
  // Leaves room for the 32 hash bytes and the longest 64-bit varint, 10 bytes, so the body stays
  // within the limit.
  const std::size_t room = max_request_size - 32 - 10;
  std::vector<Case> cases{
      {"entries that change nothing", {0, 0}, 1, 0},
      {"alternating entries", {1, 0, 1, 1, 0}, 2, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t repeats = room / c.pattern.size();
    std::vector<std::uint8_t> body(32, 7);
    std::uint64_t n = repeats * c.entries_per_pattern;
    do {  // the entry count as a varint
      body.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
      n >>= 7;
    } while (n > 0);
    for (std::size_t i = 0; i < repeats; ++i) body.insert(body.end(), c.pattern.begin(), c.pattern.end());
    live_bytes = 0;
    peak_bytes = 0;
    // Switched on after the body is built, so only the decoder's own allocations count.
    counting = true;
    {
      auto r = decode_get_body(body);
      ASSERT_TRUE(r);
      // The alternating pattern starts with an empty entry while nothing is in force, so that one
      // is dropped: 3 repeats keep 5 entries.
      EXPECT_EQ(r->ranges.entries().size(), c.kept_per_pattern == 0 ? 0 : c.kept_per_pattern * repeats - 1);
    }
    counting = false;
    std::cout << "[          ] " << c.name << ": body " << body.size() << " bytes, peak " << peak_bytes.load()
              << " bytes decoded\n";
    // An alternating entry averages 2.5 body bytes, so this allows about 50 heap bytes for each.
    EXPECT_LE(peak_bytes.load(), static_cast<std::int64_t>(20 * body.size()));
  }
  // One entry of single-byte values: every value a range boundary.
  std::vector<std::uint8_t> body(32, 7);
  body.push_back(1);  // one entry
  body.push_back(0);  // starting at 0
  // The 3 bytes set aside hold the value count as a varint, which fits up to 2^21 - 1.
  const std::size_t values = max_request_size - body.size() - 3;
  body.push_back(static_cast<std::uint8_t>((values & 0x7F) | 0x80));
  body.push_back(static_cast<std::uint8_t>(((values >> 7) & 0x7F) | 0x80));
  body.push_back(static_cast<std::uint8_t>(values >> 14));
  body.insert(body.end(), values, 1);
  live_bytes = 0;
  peak_bytes = 0;
  counting = true;
  {
    auto r = decode_get_body(body);
    ASSERT_TRUE(r);
  }
  counting = false;
  std::cout << "[          ] one entry of single-byte values: body " << body.size() << " bytes, peak "
            << peak_bytes.load() << " bytes decoded\n";
  EXPECT_LE(peak_bytes.load(), static_cast<std::int64_t>(20 * body.size()));
}

}  // namespace
}  // namespace quay_blobs::get
