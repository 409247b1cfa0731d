/*
 * Turns bytes into lowercase hexadecimal digits through a lookup table, and turns digit pairs back
 * into bytes, giving up at the first bad one.
 */
#include "platform/encoding/hex.hpp"

namespace platform::encoding {
namespace {

constexpr char digits[] = "0123456789abcdef";

// A digit gives 0 to 15, so the negative result cannot be mistaken for one.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void hex_encode_to(std::span<const std::uint8_t> bytes, char* out) {
  for (std::uint8_t b : bytes) {
    *out++ = digits[b >> 4];
    *out++ = digits[b & 0xF];
  }
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  // Sized in full beforehand, because hex_encode_to writes through a bare pointer and cannot grow
  // the string.
  std::string out(2 * bytes.size(), '\0');
  hex_encode_to(bytes, out.data());
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit_value(text[2 * i]);
    const int lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "Ab", 10 << 4 | 11 gives 0xAB.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace platform::encoding
