// QR code symbols: the module grid of a text encoded at error-correction
// level L, the encoder choosing version, segment modes and mask.
//
// Pure functions over libqrencode; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::qr {

// A symbol of `width` × `width` modules in row order, true for dark.
struct Symbol {
  std::size_t width = 0;
  std::vector<bool> modules;
  bool dark(std::size_t x, std::size_t y) const { return modules[y * width + x]; }
};

// The smallest symbol at level L that holds `text`'s bytes; the encoder's
// sentence ("data too long" when no version holds it) otherwise.
std::expected<Symbol, std::string> encode_level_l(std::string_view text);

}  // namespace platform::qr
