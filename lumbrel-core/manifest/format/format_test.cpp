/*
 * Pins the manifest format down to its bytes, then its error kinds and messages, the varint forms,
 * the three rules and its behaviour on random input. Expected bytes are written out by hand, so a
 * change made alike in the writer and the reader still fails here, where a round trip alone would
 * pass. Where a test needs input that the encoder would refuse to make, it builds the bytes itself
 * or alters encoded ones.
 */
#include "lumbrel-core/manifest/format/format.hpp"

#include <gtest/gtest.h>

#include <random>

#include "lumbrel-core/manifest/compact/compact.hpp"

namespace lumbrel_core::manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = errors::CompactDecodeError::Kind;

// The defaults give a valid entry for tests that care about the path alone; `fill` is repeated
// over the whole hash.
ManifestEntry entry(std::string path, std::uint64_t size = 1, std::uint64_t mtime = 2, std::uint8_t fill = 7) {
  ManifestEntry e;
  e.path = std::move(path);
  e.size = size;
  e.mtime_secs = mtime;
  e.hash.fill(fill);
  return e;
}

// None both for a manifest that was read and for an error of another type, so comparing with a
// Kind fails in either case.
std::optional<Kind> malformed_kind(const std::expected<Manifest, ManifestError>& r) {
  if (r) return std::nullopt;
  const auto* m = r.error().get_if<ManifestError::Malformed>();
  if (!m) return std::nullopt;
  return m->error.kind();
}

TEST(ManifestFormat, EmptyManifestVectors) {
  const Manifest empty;
  // Format, partial flag, name length and entry count. Format 1 below has just the format and the
  // count.
  auto v2 = decode_manifest(Bytes{2, 0, 0, 0});
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, empty);
  auto v1 = decode_manifest(Bytes{1, 0});
  ASSERT_TRUE(v1);
  EXPECT_EQ(*v1, empty);
  EXPECT_EQ(encode_manifest(empty).value(), (Bytes{2, 0, 0, 0}));
}

TEST(ManifestFormat, FullLayoutAndRoundTrip) {
  Manifest m;
  m.name = "Fotos";
  m.partial = true;
  m.entries = {entry("a", 300, 1700000000, 1), entry("a/b", 0, 0, 2)};
  const Bytes bytes = encode_manifest(m).value();
  // The size 300 is 0xAC 0x02, and the time 1700000000 takes the five bytes from 0x80 to 0x06.
  // Each hash follows as 32 raw bytes.
  Bytes want = {2, 1, 5, 'F', 'o', 't', 'o', 's', 2, 1, 'a', 0xAC, 0x02, 0x80, 0xE2, 0xCF, 0xAA, 0x06};
  want.insert(want.end(), 32, 1);
  want.insert(want.end(), {3, 'a', '/', 'b', 0, 0});
  want.insert(want.end(), 32, 2);
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(decode_manifest(bytes).value(), m);
}

TEST(ManifestFormat, FormatOneEntriesRead) {
  // Format 1, one entry, a path of length 1, "x", size 5, time 6; the hash is added below.
  Bytes bytes = {1, 1, 1, 'x', 5, 6};
  bytes.insert(bytes.end(), 32, 9);
  auto m = decode_manifest(bytes);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "");
  EXPECT_FALSE(m->partial);
  ASSERT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->entries[0], entry("x", 5, 6, 9));
}

TEST(ManifestFormat, ReadErrors) {
  EXPECT_TRUE(decode_manifest(Bytes{}).error().is<ManifestError::EmptyInput>());
  EXPECT_EQ(decode_manifest(Bytes{}).error().message(), "manifest is empty input");
  EXPECT_EQ(malformed_kind(decode_manifest(Bytes{2})), Kind::UnexpectedEnd);
  EXPECT_EQ(decode_manifest(Bytes{2}).error().message(), "malformed manifest: Hit the end of buffer, expected more data");
  EXPECT_EQ(malformed_kind(decode_manifest(Bytes{2, 2})), Kind::BadBool);
  EXPECT_EQ(decode_manifest(Bytes{2, 2}).error().message(), "malformed manifest: Found a bool that wasn't 0 or 1");
  // A name of one byte, 0xFF: its length fits in what is left, so the UTF-8 check is the one that
  // fails.
  EXPECT_EQ(malformed_kind(decode_manifest(Bytes{2, 0, 1, 0xFF, 0})), Kind::BadUtf8);
  for (std::uint8_t v : {0, 3, 255}) {
    auto r = decode_manifest(Bytes{v, 0, 0, 0});
    ASSERT_TRUE(r.error().is<ManifestError::UnsupportedVersion>());
    EXPECT_EQ(r.error().message(), "unsupported manifest format version " + std::to_string(v));
  }
  // Three more bytes that would read as the start of an entry are still left over.
  auto trailing = decode_manifest(Bytes{2, 0, 0, 0, 1, 'a', 0});
  ASSERT_TRUE(trailing.error().is<ManifestError::TrailingBytes>());
  EXPECT_EQ(trailing.error().message(), "manifest has 3 trailing bytes");
}

TEST(ManifestFormat, HugeDeclaredCountEndsAtOnce) {
  compact::Writer w;
  w.byte(2);
  w.boolean(false);
  w.text("");
  w.varint(std::uint64_t{1} << 40);
  // The two zeros read as an empty path and a size of 0; the time then meets the end of the input.
  // The empty path isn't what is reported, because paths are checked after all entries are read.
  w.raw(Bytes{0, 0});
  EXPECT_EQ(compact::reserve_hint(std::uint64_t{1} << 40, 2, 35, sizeof(ManifestEntry)), 0u);
  EXPECT_EQ(malformed_kind(decode_manifest(w.bytes())), Kind::UnexpectedEnd);
  // A plausible but large count reserves at most 1 MiB worth.
  EXPECT_LE(compact::reserve_hint(1'000'000, 35'000'000, 35, sizeof(ManifestEntry)) * sizeof(ManifestEntry),
            std::size_t{1} << 20);
  // A text length larger than the input is refused before any copy.
  EXPECT_EQ(malformed_kind(decode_manifest(Bytes{2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})), Kind::UnexpectedEnd);
}

TEST(ManifestFormat, VarintForms) {
  // Each case sets either `value` or `error`; the loop below picks its branch by whether `value`
  // is there.
  struct Case {
    Bytes bytes;
    std::optional<std::uint64_t> value;
    std::optional<Kind> error;
  };
  // Nine 0xFF bytes fill the low 63 bits and 0x01 sets the last one. In `over`, 0x02 would need a
  // 65th bit.
  Bytes max(9, 0xFF);
  max.push_back(0x01);
  Bytes over(9, 0xFF);
  over.push_back(0x02);
  const Bytes ten(10, 0xFF);
  const Case cases[] = {
      {{0x80, 0x00}, 0, {}},        {{0x80, 0x80, 0x00}, 0, {}}, {max, UINT64_MAX, {}},
      {over, {}, Kind::BadVarint},  {ten, {}, Kind::BadVarint},  {{0x80}, {}, Kind::UnexpectedEnd},
  };
  for (const Case& c : cases) {
    compact::Reader r(c.bytes);
    auto v = r.varint();
    if (c.value) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().kind(), *c.error);
    }
  }
  compact::Writer w;
  w.varint(UINT64_MAX);
  EXPECT_EQ(w.bytes(), max);
}

TEST(ManifestFormat, NameRule) {
  // 60 characters in 120 bytes, so a limit counted in bytes would refuse it. Adding "e" below
  // makes 61 characters.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "\xC3\xA9";  // é, two bytes
  EXPECT_TRUE(check_manifest_name(sixty));
  EXPECT_TRUE(check_manifest_name("my files"));
  EXPECT_TRUE(check_manifest_name(""));
  // In order: too long, a soft hyphen, a zero width space, a line separator, a byte order mark, a
  // tab, and a byte that isn't UTF-8. The literals are split before "b" and "a" because a hex
  // escape would take those letters as further digits.
  for (std::string bad : {sixty + "e", std::string("a\xC2\xAD" "b"), std::string("a\xE2\x80\x8B"),
                          std::string("a\xE2\x80\xA8"), std::string("\xEF\xBB\xBF" "a"), std::string("a\tb"),
                          std::string("\xFF")}) {
    auto r = check_manifest_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is<ManifestError::InvalidName>());
  }
}

TEST(ManifestFormat, PathRule) {
  // A tab is accepted in a path, though the name rule refuses it.
  for (std::string good : {"a", "a b/c.txt", "a\tb", "x/y/z", ".hidden/..x"}) {
    EXPECT_TRUE(check_manifest_path(good)) << good;
  }
  // The NUL case needs its explicit length: built from the bare literal, the string would end at
  // "a" and be a good path.
  for (std::string bad : std::vector<std::string>{"", "a//b", "/a", "a/", "a/./b", "..", ".", "a\\b", std::string("a\0b", 3), "\xFF"}) {
    auto r = check_manifest_path(bad);
    ASSERT_FALSE(r) << bad;
    ASSERT_TRUE(r.error().is<ManifestError::InvalidPath>());
    EXPECT_EQ(r.error().get_if<ManifestError::InvalidPath>()->path, bad);
  }
}

TEST(ManifestFormat, OrderRule) {
  Manifest ok;
  // 'B' is 0x42 and 'a' is 0x61, so capitals come first. "a" precedes the longer "a/b", and '/'
  // (0x2F) precedes 'b' (0x62).
  ok.entries = {entry("B"), entry("a"), entry("a/b"), entry("ab")};
  EXPECT_TRUE(check_manifest_entries(ok));

  Manifest swapped;
  swapped.entries = {entry("a"), entry("B")};
  auto r = encode_manifest(swapped);
  ASSERT_TRUE(r.error().is<ManifestError::NotSorted>());
  // The path reported is the later of the pair, the one that should have come earlier.
  EXPECT_EQ(r.error().get_if<ManifestError::NotSorted>()->path, "B");

  Manifest twice;
  twice.entries = {entry("a"), entry("a")};
  EXPECT_EQ(check_manifest_entries(twice).error().get_if<ManifestError::NotSorted>()->path, "a");

  // A byte above 0x7F sorts after ASCII.
  Manifest high;
  high.entries = {entry("z"), entry("\xC3\xA9")};
  EXPECT_TRUE(check_manifest_entries(high));

  // Both the name and the order are bad here; the name's error must win.
  Manifest name_first;
  name_first.name = "bad\xE2\x80\x8B";
  name_first.entries = {entry("b"), entry("a")};
  EXPECT_TRUE(check_manifest_entries(name_first).error().is<ManifestError::InvalidName>());

  // The reader applies the same checks.
  Manifest written;
  written.entries = {entry("a"), entry("b")};
  Bytes bytes = encode_manifest(written).value();
  // Bytes 0 to 4 are the format, the partial flag, the empty name's length, the count and the
  // first path's length, so byte 5 is the path itself.
  bytes[5] = 'c';  // first path becomes "c": out of order
  EXPECT_TRUE(decode_manifest(bytes).error().is<ManifestError::NotSorted>());
}

// Random and mutated input never crashes, never reads past the buffer (run
// under the sanitizers in CI) and either gives a manifest that writes back to
// the same bytes or a typed error.
TEST(ManifestFormat, SeededRandomInput) {
  // A fixed seed gives the same inputs on every run, so a failing round can be repeated.
  std::mt19937_64 rng(0x5eed);
  Manifest base;
  base.name = "n";
  base.entries = {entry("a", 1, 2, 3), entry("b/c", 400, 5, 6)};
  const Bytes good = encode_manifest(base).value();
  for (int round = 0; round < 20000; ++round) {
    Bytes input;
    if (round % 2 == 0) {
      input.resize(rng() % 96);
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
      // Left random, the first byte would be 1 or 2 in about one round of 128, and nearly all the
      // others would stop at the version check.
      if (!input.empty()) input[0] = static_cast<std::uint8_t>(1 + rng() % 2);
    } else {
      input = good;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
      // Cuts to any length from 0 to the full size, so truncation is tried at every kind of field,
      // together with the changed bytes.
      input.resize(rng() % (input.size() + 1));
    }
    auto m = decode_manifest(input);
    if (m) {
      auto again = encode_manifest(*m);
      ASSERT_TRUE(again);
      // Manifests are compared here, not bytes: format 1 input is written back as format 2, and an
      // over-long varint in its shortest form.
      EXPECT_EQ(decode_manifest(*again).value(), *m);
    }
  }
}

}  // namespace
}  // namespace lumbrel_core::manifest
