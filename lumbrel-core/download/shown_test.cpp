#include "lumbrel-core/download/shown.hpp"

#include <gtest/gtest.h>

namespace lumbrel_core::download {
namespace {

TEST(EscapeControlsAndBidi, WritesOutControlsAndDirectionCharacters) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"a\tb", "a\\u{9}b"},
      {std::string_view("\0x", 2), "\\u{0}x"},
      {"bell\x07", "bell\\u{7}"},
      {"\x7f", "\\u{7f}"},
      {"\xc2\x85\xc2\x9f", "\\u{85}\\u{9f}"},
      {"evil\xe2\x80\xaetxt.exe", "evil\\u{202e}txt.exe"},
      {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\\u{202a}\\u{2066}\\u{2069}"},
      // No-break space, right-to-left mark and U+202F stay.
      {"a\xc2\xa0" "b\xe2\x80\x8f" "c\xe2\x80\xaf", "a\xc2\xa0" "b\xe2\x80\x8f" "c\xe2\x80\xaf"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      // Bytes that are not UTF-8 pass as they are.
      {"\xff\xc2", "\xff\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls_and_bidi(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace lumbrel_core::download
