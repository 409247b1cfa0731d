#include "platform/unicode/utf8.hpp"

#include <gtest/gtest.h>

namespace platform::unicode {
namespace {

TEST(Utf8, CountsScalarsAndUtf16Units) {
  struct Case {
    std::string_view text;
    std::size_t scalars;
    std::size_t utf16;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"\u00e9", 1, 1},        // é: two bytes, one scalar
      {"e\u0301", 2, 2},       // e + combining acute: two scalars
      {"\U0001F600", 1, 2},    // outside the BMP: a surrogate pair in UTF-16
      {"\xff" "a", 2, 2},      // a malformed byte counts as one U+FFFD
      {"\xe2\x82", 2, 2},      // a cut-off sequence: one per byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scalar_count(c.text), c.scalars) << c.text;
    EXPECT_EQ(utf16_length(c.text), c.utf16) << c.text;
  }
}

TEST(Utf8, DecodesAndEncodesBackAndRefusesMalformedSequences) {
  const std::string text = "a\u00e9\u20ac\U0001F600";
  EXPECT_EQ(decode_utf8(text), U"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(encode_utf8(decode_utf8(text)), text);
  EXPECT_TRUE(is_valid_utf8(text));
  for (std::string_view bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xe2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
    EXPECT_EQ(decode_utf8(bad)[0], replacement_char);
  }
  std::string out;
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "\uFFFD");
}

}  // namespace
}  // namespace platform::unicode
