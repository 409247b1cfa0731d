#include <set>

#include <gtest/gtest.h>

#include "platform/bao/decoder.hpp"
#include "platform/bao/encoder.hpp"
#include "platform/bao/outboard.hpp"
#include "platform/bao/testing/bao_testing.hpp"
#include "platform/bao/tree.hpp"
#include "platform/bao/valid_ranges.hpp"

namespace platform::bao {
namespace {

using testing::random_bytes;

struct Blob {
  std::vector<std::uint8_t> data;
  Outboard ob;
  explicit Blob(std::uint64_t size, std::uint64_t seed = 1)
      : data(random_bytes(size, seed + size)), ob(compute_outboard(data)) {}
};

std::vector<EncodedItem> encode_items(const Blob& b, const ChunkRanges& ranges) {
  MemReader data(b.data), ob(b.ob.data);
  RangeEncoder enc(b.ob.root, b.data.size(), ranges);
  std::vector<EncodedItem> items;
  while (auto item = enc.next(data, ob)) {
    EXPECT_TRUE(*item) << item->error().message();
    if (!*item) break;
    items.push_back(std::move(**item));
  }
  return items;
}

std::vector<std::uint8_t> encode_bytes(const Blob& b, const ChunkRanges& ranges) {
  MemReader data(b.data), ob(b.ob.data);
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(encode_ranges(b.ob.root, b.data.size(), ranges, data, ob, out));
  return out;
}

// A short description of the item sequence: "P15 L0:16384".
std::string shape(const std::vector<EncodedItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back(' ');
    if (const auto* p = std::get_if<ParentItem>(&item)) {
      out.push_back('P');
      out.append(std::to_string(p->node));
    } else {
      const auto& l = std::get<LeafItem>(item);
      out.push_back('L');
      out.append(std::to_string(l.offset));
      out.push_back(':');
      out.append(std::to_string(l.data.size()));
    }
  }
  return out;
}

TEST(RangeEncoding, WorkedSizes) {
  struct Case {
    std::uint64_t size;
    ChunkRanges ranges;
    std::size_t wire_bytes;  // without the 8-byte size header
    std::string shape;
  } cases[] = {
      // 98 chunks from chunk 200 on: three pairs on the path to chunk 97, then
      // its 672 bytes; 872 bytes with the header.
      {100'000, ChunkRanges::from(200), 864, "P63 P95 P0 L99328:672"},
      {16'384, ChunkRanges::all(), 16'384, "L0:16384"},
      {16'385, ChunkRanges::all(), 64 + 16'385, "P15 L0:16384 L16384:1"},
      {5'000, ChunkRanges::range(0, 1), 3 * 64 + 1024, "P0 P0 P0 L0:1024"},
      // Chunk 5 alone of one group: in-group pairs for 0-15, 0-7, 4-7, 4-5.
      {16'384, ChunkRanges::range(5, 6), 4 * 64 + 1024, "P0 P0 P0 P0 L5120:1024"},
      // 100 KiB from chunk 200: path to the last group, then inside it to chunk 99.
      {102'400, ChunkRanges::from(200), 4 * 64 + 1024, "P63 P95 P0 P0 L101376:1024"},
      {0, ChunkRanges::all(), 0, "L0:0"},
      {5'000, ChunkRanges(), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " ranges " + c.ranges.debug());
    const Blob b(c.size);
    EXPECT_EQ(shape(encode_items(b, c.ranges)), c.shape);
    EXPECT_EQ(encode_bytes(b, c.ranges).size(), c.wire_bytes);
  }
  EXPECT_EQ(8 + encode_bytes(Blob(100'000), ChunkRanges::from(200)).size(), 872u);
}

ChunkRanges random_ranges(std::mt19937_64& rng, std::uint64_t chunks) {
  std::vector<std::uint64_t> b;
  const std::uint64_t limit = chunks + 3;
  const int n = static_cast<int>(rng() % 7);
  for (int i = 0; i < n; ++i) b.push_back(rng() % limit);
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return *ChunkRanges::from_boundaries(b);
}

TEST(RangeEncoding, RandomSelectionsDecodeToExactlyTheSelectedBytes) {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> sizes = testing::boundary_sizes();
  sizes.push_back(rng() % (64u << 20));
  for (std::uint64_t size : sizes) {
    const Blob b(size);
    const int rounds = size > (8u << 20) ? 3 : 12;
    for (int round = 0; round < rounds; ++round) {
      const ChunkRanges ranges = random_ranges(rng, chunk_count(size));
      SCOPED_TRACE("size " + std::to_string(size) + " ranges " + ranges.debug());
      const auto wire = encode_bytes(b, ranges);
      ByteRanges got;
      std::size_t leaves_ok = 0;
      auto used = decode_ranges(b.ob.root, size, ranges, wire, [&](const DecodedItem& item) {
        if (const auto* leaf = std::get_if<LeafView>(&item)) {
          got |= ByteRanges::range(leaf->offset, leaf->offset + leaf->data.size());
          if (std::equal(leaf->data.begin(), leaf->data.end(), b.data.begin() + leaf->offset))
            ++leaves_ok;
          else
            ADD_FAILURE() << "wrong bytes at " << leaf->offset;
        }
      });
      ASSERT_TRUE(used) << used.error().message();
      EXPECT_EQ(*used, wire.size());
      const ChunkRanges want_chunks = truncate_ranges(ranges, size);
      EXPECT_EQ(got, bytes_of_chunks(want_chunks, size));
      // The wanted chunks, and no others, are proven (an empty blob's only
      // chunk is the empty leaf).
      if (size > 0) {
        EXPECT_EQ(chunks_touched(got), want_chunks & ChunkRanges::range(0, chunk_count(size)));
      }
    }
  }
}

TEST(RangeEncoding, DecoderAndEncoderAgreeOnEveryItem) {
  std::mt19937_64 rng(8);
  for (std::uint64_t size : {std::uint64_t{100'000}, std::uint64_t{300'001}, std::uint64_t{16'385}}) {
    const Blob b(size);
    for (int round = 0; round < 20; ++round) {
      const ChunkRanges ranges = random_ranges(rng, chunk_count(size));
      SCOPED_TRACE(ranges.debug());
      ResponseDecoder dec(b.ob.root, size, ranges);
      // The encoder gives a wholly wanted span inside a group chunk by chunk,
      // the decoder takes it as one leaf: gather chunks until it is whole.
      std::vector<std::uint8_t> gathered;
      for (const auto& item : encode_items(b, ranges)) {
        auto due = dec.next();
        ASSERT_TRUE(due);
        if (const auto* p = std::get_if<ParentItem>(&item)) {
          ASSERT_TRUE(gathered.empty());
          const auto* want = std::get_if<ResponseDecoder::ParentDue>(&*due);
          ASSERT_NE(want, nullptr);
          // In-group pairs carry node 0 from the encoder.
          if (node_level(want->node) >= group_chunks_log2) EXPECT_EQ(p->node, want->node);
          else EXPECT_EQ(p->node, 0u);
          std::uint8_t pair[64];
          std::copy(p->left.begin(), p->left.end(), pair);
          std::copy(p->right.begin(), p->right.end(), pair + 32);
          ASSERT_TRUE(dec.parent(pair));
        } else {
          const auto& leaf = std::get<LeafItem>(item);
          const auto* want = std::get_if<ResponseDecoder::LeafDue>(&*due);
          ASSERT_NE(want, nullptr);
          ASSERT_EQ(want->offset + gathered.size(), leaf.offset);
          gathered.insert(gathered.end(), leaf.data.begin(), leaf.data.end());
          ASSERT_LE(gathered.size(), want->len);
          if (gathered.size() == want->len) {
            ASSERT_TRUE(dec.leaf(gathered));
            gathered.clear();
          }
        }
      }
      EXPECT_TRUE(gathered.empty());
      EXPECT_FALSE(dec.next());
    }
  }
}

// Flips one byte of each item in turn: decoding must fail at that very item.
TEST(RangeEncoding, AFlippedByteIsCaughtAtItsItem) {
  std::mt19937_64 rng(17);
  for (std::uint64_t size : {std::uint64_t{16'385}, std::uint64_t{100'000}, std::uint64_t{1'000'000}}) {
    const Blob b(size);
    for (const ChunkRanges& ranges :
         {ChunkRanges::all(), ChunkRanges::range(3, 40), ChunkRanges::from(200), random_ranges(rng, chunk_count(size))}) {
      const auto wire = encode_bytes(b, ranges);
      // Where each item starts, and what the decoder must report for it.
      struct Item {
        std::size_t start, len;
        bool parent;
        std::uint64_t id;
      };
      std::vector<Item> items;
      std::size_t pos = 0;
      ResponseDecoder walk(b.ob.root, size, ranges);
      while (auto due = walk.next()) {
        if (const auto* p = std::get_if<ResponseDecoder::ParentDue>(&*due)) {
          items.push_back({pos, 64, true, p->node});
          ASSERT_TRUE(walk.parent(std::span(wire).subspan(pos).first<64>()));
          pos += 64;
        } else {
          const auto& l = std::get<ResponseDecoder::LeafDue>(*due);
          items.push_back({pos, l.len, false, l.chunk});
          ASSERT_TRUE(walk.leaf(std::span(wire).subspan(pos, l.len)));
          pos += l.len;
        }
      }
      ASSERT_EQ(pos, wire.size());
      for (const Item& it : items) {
        if (it.len == 0) continue;
        auto bad = wire;
        bad[it.start + rng() % it.len] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        std::size_t seen = 0;
        auto r = decode_ranges(b.ob.root, size, ranges, bad, [&](const DecodedItem&) { ++seen; });
        ASSERT_FALSE(r);
        const std::size_t index = static_cast<std::size_t>(&it - items.data());
        EXPECT_EQ(seen, index) << "failed at the wrong item";
        if (it.parent) {
          const auto* e = r.error().get_if<DecodeError::ParentHashMismatch>();
          ASSERT_NE(e, nullptr) << r.error().message();
          EXPECT_EQ(e->node, it.id);
        } else {
          const auto* e = r.error().get_if<DecodeError::LeafHashMismatch>();
          ASSERT_NE(e, nullptr) << r.error().message();
          EXPECT_EQ(e->chunk, it.id);
        }
      }
    }
  }
}

TEST(RangeDecoding, ShortInputsSayWhatWasMissing) {
  const Blob b(16'385);
  const auto wire = encode_bytes(b, ChunkRanges::all());
  auto cut = [&](std::size_t n) {
    return decode_ranges(b.ob.root, 16'385, ChunkRanges::all(), std::span(wire).first(n), nullptr);
  };
  auto none = cut(0);
  ASSERT_FALSE(none);
  ASSERT_NE(none.error().get_if<DecodeError::ParentNotFound>(), nullptr);
  EXPECT_EQ(none.error().get_if<DecodeError::ParentNotFound>()->node, 15u);
  auto after_parent = cut(64);
  ASSERT_FALSE(after_parent);
  ASSERT_NE(after_parent.error().get_if<DecodeError::LeafNotFound>(), nullptr);
  EXPECT_EQ(after_parent.error().get_if<DecodeError::LeafNotFound>()->chunk, 0u);
  auto inside_leaf = cut(64 + 100);
  ASSERT_FALSE(inside_leaf);
  EXPECT_TRUE(inside_leaf.error().is<DecodeError::Read>());
  auto inside_pair = cut(10);
  ASSERT_FALSE(inside_pair);
  EXPECT_TRUE(inside_pair.error().is<DecodeError::Read>());
  // The empty blob's encoding is empty and checks against the empty hash.
  const auto empty_hash = platform::blake3::hash({});
  EXPECT_EQ(decode_ranges(empty_hash, 0, ChunkRanges::all(), {}, nullptr), 0u);
  Hash other = empty_hash;
  other[0] ^= 1;
  EXPECT_FALSE(decode_ranges(other, 0, ChunkRanges::all(), {}, nullptr));
}

TEST(RangeEncoding, StoredCorruptionStopsBeforeTheBadPart) {
  const Blob b(10 * group_size + 5);
  // A bad byte in group 3: items before it come out, then the error.
  auto data = b.data;
  data[3 * group_size + 77] ^= 1;
  MemReader d(data), ob(b.ob.data);
  RangeEncoder enc(b.ob.root, data.size(), ChunkRanges::all());
  std::vector<std::uint64_t> leaves;
  std::optional<EncodeError> err;
  while (auto item = enc.next(d, ob)) {
    if (!*item) {
      err = item->error();
      continue;
    }
    if (const auto* l = std::get_if<LeafItem>(&**item)) leaves.push_back(l->offset / group_size);
  }
  ASSERT_TRUE(err);
  ASSERT_NE(err->get_if<EncodeError::LeafHashMismatch>(), nullptr);
  EXPECT_EQ(err->get_if<EncodeError::LeafHashMismatch>()->chunk, 48u);
  EXPECT_EQ(leaves, (std::vector<std::uint64_t>{0, 1, 2}));

  // A bad record: the walk stops at that parent.
  auto outboard = b.ob.data;
  outboard[64 * 1 + 3] ^= 1;  // record 1: node 63, groups [0, 8)
  MemReader d2(b.data), ob2(outboard);
  std::vector<std::uint8_t> out;
  auto r = encode_ranges(b.ob.root, b.data.size(), ChunkRanges::all(), d2, ob2, out);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().get_if<EncodeError::ParentHashMismatch>(), nullptr);
  EXPECT_EQ(r.error().get_if<EncodeError::ParentHashMismatch>()->node, 63u);
  EXPECT_EQ(out.size(), 64u);  // the root's pair only

  // A partly selected bad group sends none of its items.
  MemReader d3(data), ob3(b.ob.data);
  std::vector<std::uint8_t> out3;
  auto r3 = encode_ranges(b.ob.root, data.size(), ChunkRanges::range(50, 51), d3, ob3, out3);
  ASSERT_FALSE(r3);
  EXPECT_EQ(out3.size(), 4 * 64u);  // the pairs above the group only

  // Short stored data is an I/O error.
  MemReader d4(std::span(b.data).first(2 * group_size)), ob4(b.ob.data);
  std::vector<std::uint8_t> out4;
  auto r4 = encode_ranges(b.ob.root, b.data.size(), ChunkRanges::all(), d4, ob4, out4);
  ASSERT_FALSE(r4);
  ASSERT_NE(r4.error().get_if<EncodeError::Io>(), nullptr);
  EXPECT_EQ(r4.error().message(), "failed to fill whole buffer");
}

// The blob's data with a byte of group 3 changed, so that group no longer matches.
std::vector<std::uint8_t> with_group_3_changed(const Blob& b) {
  auto data = b.data;
  data[3 * group_size + 77] ^= 1;
  return data;
}

// Bytes in memory lent as they lie; a range past the end gets what there is.
class LentMemory final : public ViewAt {
 public:
  explicit LentMemory(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::span<const std::uint8_t>, IoError> view_at(std::uint64_t offset, std::size_t len) override {
    if (offset >= bytes_.size()) return std::span<const std::uint8_t>{};
    const auto at = static_cast<std::size_t>(offset);
    return bytes_.subspan(at, std::min(len, bytes_.size() - at));
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

TEST(RangeEncoding, LentLeavesViewTheSourceAndMatchCopiedOnes) {
  const Blob b(10 * group_size + 5);
  const auto data = with_group_3_changed(b);
  struct Case {
    const char* name;
    ChunkRanges ranges;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"all of groups before the bad one", ChunkRanges::range(0, 40), false},
      {"a few chunks inside a group", ChunkRanges::range(17, 20), false},
      {"the short last group", ChunkRanges::from(160), false},
      {"across the bad group", ChunkRanges::range(40, 60), true},
      {"inside the bad group", ChunkRanges::range(50, 51), true},
  };
  for (const auto& c : cases) {
    MemReader copied(data), ob(b.ob.data);
    RangeEncoder by_copy(b.ob.root, data.size(), c.ranges);
    LentMemory lent(data);
    MemReader ob2(b.ob.data);
    RangeEncoder by_view(b.ob.root, data.size(), c.ranges);
    bool failed = false;
    for (;;) {
      auto want = by_copy.next(copied, ob);
      auto got = by_view.next(lent, ob2);
      ASSERT_EQ(want.has_value(), got.has_value()) << c.name;
      if (!want) break;
      ASSERT_EQ(want->has_value(), got->has_value()) << c.name;
      if (!*want) {
        EXPECT_EQ(want->error().message(), got->error().message()) << c.name;
        failed = true;
        continue;
      }
      if (const auto* p = std::get_if<ParentItem>(&**want)) {
        EXPECT_EQ(std::get<ParentItem>(**got), *p) << c.name;
        continue;
      }
      const auto& leaf = std::get<LeafItem>(**want);
      const auto& view = std::get<LeafView>(**got);
      EXPECT_EQ(view.offset, leaf.offset) << c.name;
      // The very bytes of the source, not a copy of them.
      EXPECT_EQ(view.data.data(), data.data() + leaf.offset) << c.name;
      EXPECT_TRUE(std::equal(view.data.begin(), view.data.end(), leaf.data.begin(), leaf.data.end())) << c.name;
    }
    EXPECT_EQ(failed, c.fails) << c.name;
  }
  // A source that lends less than a group is an I/O error, not a short leaf.
  LentMemory short_source(std::span(b.data).first(2 * group_size + 10));
  MemReader ob(b.ob.data);
  RangeEncoder enc(b.ob.root, b.data.size(), ChunkRanges::from(32));
  std::optional<EncodeError> err;
  while (auto item = enc.next(short_source, ob)) {
    if (!*item) err = item->error();
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err->get_if<EncodeError::Io>(), nullptr);
}

// Lends `bytes`, remembers the groups it is told matched, and lends them back
// as checked; a group it lends as checked is never viewed again.
class RememberingMemory final : public ViewAt {
 public:
  explicit RememberingMemory(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::span<const std::uint8_t>, IoError> view_at(std::uint64_t offset, std::size_t len) override {
    viewed.push_back(offset);
    return bytes_.subspan(static_cast<std::size_t>(offset), len);
  }
  std::optional<std::span<const std::uint8_t>> checked_view_at(std::uint64_t offset, std::size_t len) override {
    if (!checked.contains(offset)) return std::nullopt;
    return bytes_.subspan(static_cast<std::size_t>(offset), len);
  }
  void group_checked(std::uint64_t offset, std::span<const std::uint8_t> view) override {
    EXPECT_EQ(view.data(), bytes_.data() + offset);
    checked.insert(offset);
  }
  std::set<std::uint64_t> checked;
  std::vector<std::uint64_t> viewed;

 private:
  std::span<const std::uint8_t> bytes_;
};

TEST(RangeEncoding, GroupsCheckedOnceAreLentAgainUnhashed) {
  const Blob b(10 * group_size + 5);
  const auto data = with_group_3_changed(b);
  RememberingMemory source(data);
  // Groups 0-2 whole, group 4 partly: only the whole groups that matched are told.
  {
    MemReader ob(b.ob.data);
    RangeEncoder enc(b.ob.root, data.size(), ChunkRanges::range(0, 48) | ChunkRanges::range(65, 70));
    while (auto item = enc.next(source, ob)) ASSERT_TRUE(*item);
  }
  EXPECT_EQ(source.checked, (std::set<std::uint64_t>{0, group_size, 2 * group_size}));
  {
    MemReader ob(b.ob.data);
    RangeEncoder enc(b.ob.root, data.size(), ChunkRanges::range(0, 64));
    std::optional<EncodeError> err;
    while (auto item = enc.next(source, ob)) {
      if (!*item) err = item->error();
    }
    ASSERT_TRUE(err);  // the bad group is still viewed and checked
    EXPECT_NE(err->get_if<EncodeError::LeafHashMismatch>(), nullptr);
  }
  EXPECT_EQ(source.checked.size(), 3u);
  // A walk over groups held as checked views none of them and sends the same items.
  source.viewed.clear();
  MemReader ob(b.ob.data), copied(b.data), ob2(b.ob.data);
  RangeEncoder lent(b.ob.root, data.size(), ChunkRanges::range(0, 48));
  RangeEncoder by_copy(b.ob.root, data.size(), ChunkRanges::range(0, 48));
  for (;;) {
    auto want = by_copy.next(copied, ob2);
    auto got = lent.next(source, ob);
    ASSERT_EQ(want.has_value(), got.has_value());
    if (!want) break;
    ASSERT_TRUE(*want && *got);
    if (const auto* p = std::get_if<ParentItem>(&**want)) {
      EXPECT_EQ(std::get<ParentItem>(**got), *p);
      continue;
    }
    const auto& leaf = std::get<LeafItem>(**want);
    const auto& view = std::get<LeafView>(**got);
    EXPECT_EQ(view.offset, leaf.offset);
    EXPECT_TRUE(std::equal(view.data.begin(), view.data.end(), leaf.data.begin(), leaf.data.end()));
  }
  EXPECT_TRUE(source.viewed.empty());
}

TEST(ValidRanges, FindsWhatTheHashProves) {
  const std::uint64_t size = 10 * group_size + 5;  // 11 groups, 161 chunks
  const Blob b(size);
  auto scan = [&](std::span<const std::uint8_t> data, std::span<const std::uint8_t> ob) {
    MemReader d(data), o(ob);
    return valid_ranges(b.ob.root, size, d, o);
  };
  EXPECT_EQ(scan(b.data, b.ob.data), ChunkRanges::range(0, 161));
  auto bad_group = b.data;
  bad_group[4 * group_size] ^= 1;
  EXPECT_EQ(scan(bad_group, b.ob.data), ChunkRanges::range(0, 64) | ChunkRanges::range(80, 161));
  // Data that stops inside group 6: the groups before it.
  EXPECT_EQ(scan(std::span(b.data).first(6 * group_size + 10), b.ob.data), ChunkRanges::range(0, 96));
  // A root record that does not match proves nothing.
  auto bad_root = b.ob.data;
  bad_root[0] ^= 1;
  EXPECT_EQ(scan(b.data, bad_root), ChunkRanges());
  // A missing outboard tail loses the subtrees whose records are gone.
  EXPECT_TRUE(scan(b.data, std::span(b.ob.data).first(64)).is_empty());
  // One group: its hash alone.
  const Blob small(5000);
  MemReader d(small.data), o(small.ob.data);
  EXPECT_EQ(valid_ranges(small.ob.root, 5000, d, o), ChunkRanges::range(0, 5));
  // Errors are reported and the scan goes on.
  testing::FailingReader failing(b.data, 2 * group_size);
  MemReader o2(b.ob.data);
  int errors = 0;
  ChunkRanges found;
  scan_valid_ranges(b.ob.root, size, failing, o2, [&](std::expected<ChunkRanges, IoError> r) {
    if (r) found |= *r; else ++errors;
  });
  EXPECT_EQ(found, ChunkRanges::range(0, 32));
  EXPECT_EQ(errors, 9);
}

}  // namespace
}  // namespace platform::bao
