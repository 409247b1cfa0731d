/*
 * Pins down the exact text forms of hashes, formats, tags and scopes, and the inputs their parsers
 * refuse. Hash cases use either hand-made bytes, whose digits can be read off directly, or real
 * digests that are taken to text or bytes and back. The tag cases centre on the choice between
 * quoted text and hexadecimal, which depends on whether the bytes are valid UTF-8.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "quay-blobs/hash/format.hpp"
#include "quay-blobs/hash/hash.hpp"
#include "quay-blobs/hash/tag.hpp"

namespace quay_blobs::hash {
namespace {

Hash starting_with(std::initializer_list<std::uint8_t> head) {
  // Bytes after `head` stay zero; `head` must not hold more than 32, since the copy is unchecked.
  std::array<std::uint8_t, 32> b{};
  std::copy(head.begin(), head.end(), b.begin());
  return Hash(b);
}

TEST(Hash, TextForms) {
  const Hash zero;
  EXPECT_EQ(hash_to_hex(zero), std::string(64, '0'));
  EXPECT_EQ(hash_fmt_short(zero).view(), "0000000000");
  const std::string zeros(64, '0');
  EXPECT_EQ(zero.debug(), "Hash(" + zeros + ")");
  EXPECT_EQ(hash_fmt_short(starting_with({0x12, 0x34, 0x56, 0x78, 0x9A})).view(), "123456789a");
  EXPECT_EQ(hash_fmt_short(starting_with({0xAB, 0xCD, 0xEF, 0x00, 0x11})).view(), "abcdef0011");
  const Hash h = starting_with({0xAB, 0xCD, 0xEF, 0x00, 0x11});
  EXPECT_EQ(h.to_hex().substr(0, 10), hash_fmt_short(h).view());
  std::ostringstream out;
  // A formatted string insertion would pad the 64 digits to 100 characters here.
  out.width(100);
  out << h;
  EXPECT_EQ(out.str(), h.to_hex());
}

TEST(Hash, FromTextAndBytes) {
  const Hash h = Hash::of(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(Hash::from_hex(h.to_hex()), h);
  EXPECT_FALSE(Hash::from_hex("abc"));
  // The right length but not hexadecimal digits, so this gets past the length check that stops
  // "abc" and fails in decoding.
  EXPECT_FALSE(Hash::from_hex(std::string(64, 'g')));
  EXPECT_EQ(Hash::from_slice(h.span()), h);
  EXPECT_FALSE(Hash::from_slice(h.span().first(31)));
  EXPECT_EQ(Hash::empty().to_hex(),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(HashAndFormat, DisplayAndDiagnosticForms) {
  const Hash h = Hash::of(std::vector<std::uint8_t>{9});
  const auto seq = HashAndFormat::hash_seq(h);
  const auto raw = HashAndFormat::raw(h);
  const std::string hex = h.to_hex();
  EXPECT_EQ(fmt_display_hash_and_format(seq), "s" + hex);
  EXPECT_EQ(seq.display().size(), 65u);
  EXPECT_EQ(raw.display(), h.to_hex());
  EXPECT_EQ(seq.debug(), "(" + hex + ", HashSeq)");
  EXPECT_EQ(raw.debug(), "(" + hex + ", Raw)");
  // The same hash under two formats makes two different pairs.
  EXPECT_NE(seq, raw);
  EXPECT_EQ(blob_format_debug(BlobFormat::Raw), "Raw");
  EXPECT_EQ(blob_format_from_byte(1), BlobFormat::HashSeq);
  EXPECT_FALSE(blob_format_from_byte(2));
}

TEST(Tag, DiagnosticForm) {
  EXPECT_EQ(Tag("abc").debug(), "Tag(\"abc\")");
  EXPECT_EQ(Tag("").debug(), "Tag(\"\")");
  // The explicit length keeps the zero byte, where a plain literal would end the string.
  EXPECT_EQ(Tag(std::string("\xFF\x00", 2)).debug(), "Tag(ff00)");
  // The inner quote comes out unescaped, so the quoted form can't be parsed back unambiguously.
  EXPECT_EQ(Tag("a\"b").debug(), "Tag(\"a\"b\")");
  EXPECT_EQ(Tag("gr\xC3\xBC\xC3\x9F").debug(), "Tag(\"gr\xC3\xBC\xC3\x9F\")");
  // One bad sequence anywhere switches the whole tag to hexadecimal.
  EXPECT_EQ(Tag(std::string("ok\xC3", 3)).debug(), "Tag(6f6bc3)");
  EXPECT_EQ(Tag(std::string("\xC0\x80", 2)).debug(), "Tag(c080)");        // overlong
  EXPECT_EQ(Tag(std::string("\xED\xA0\x80", 3)).debug(), "Tag(eda080)");  // surrogate
  EXPECT_EQ(fmt_debug_optional_tag(std::nullopt), "None");
  EXPECT_EQ(fmt_debug_optional_tag(Tag("x")), "Some(Tag(\"x\"))");
  EXPECT_LT(Tag("a"), Tag("b"));
}

TEST(Scope, DiagnosticForm) {
  EXPECT_EQ(scope_debug(0), "Global");
  EXPECT_EQ(scope_debug(7), "Scope(7)");
}

}  // namespace
}  // namespace quay_blobs::hash
