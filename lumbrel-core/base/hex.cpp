/*
 * Adapts the platform's hexadecimal codec to buffers of fixed size.
 */
#include "lumbrel-core/base/hex.hpp"

#include <algorithm>

#include "platform/encoding/hex.hpp"

namespace lumbrel_core::base {

std::string to_hex(std::span<const std::uint8_t> bytes) { return platform::encoding::hex_encode(bytes); }

bool from_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  const auto bytes = platform::encoding::hex_decode(text);
  if (!bytes || bytes->size() != out.size()) return false;
  // Copied only once the whole text has decoded, so a refused text leaves `out` as it was.
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace lumbrel_core::base
