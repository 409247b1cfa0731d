/*
 * Prints a tag as quoted text when its bytes pass a UTF-8 shape check, otherwise as two hex digits
 * per byte.
 */
#include "quay-blobs/protocol/types.hpp"

namespace quay_blobs::protocol {

std::string Tag::debug() const {
  // Valid UTF-8 shows quoted and unescaped; anything else as hexadecimal.
  auto valid = [](const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; a continuation byte such as
      // 0x80 gives 0.
      std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > s.size()) return false;
      for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
      }
      i += n;
    }
    return true;
  };
  if (valid(bytes_)) return "Tag(\"" + bytes_ + "\")";
  static constexpr char d[] = "0123456789abcdef";
  std::string out = "Tag(";
  for (const char ch : bytes_) {
    // Unsigned, so that bytes from 0x80 up shift to an index of 8 to 15 rather than a negative
    // one.
    const auto c = static_cast<unsigned char>(ch);
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out + ")";
}

}  // namespace quay_blobs::protocol
