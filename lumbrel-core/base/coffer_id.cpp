/*
 * Builds ids from raw bytes or hexadecimal text and writes them back as text; both readers check
 * the input first, so a refused one yields no partly filled id.
 */
#include "lumbrel-core/base/coffer_id.hpp"

#include <algorithm>

#include "lumbrel-core/base/hex.hpp"

namespace lumbrel_core::base {

std::optional<CofferId> CofferId::from_slice(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != size) return std::nullopt;
  Bytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return CofferId(b);
}

std::optional<CofferId> CofferId::from_hex(std::string_view text) {
  Bytes b;
  if (!base::from_hex(text, b)) return std::nullopt;
  return CofferId(b);
}

std::string CofferId::to_hex() const { return base::to_hex(bytes_); }

}  // namespace lumbrel_core::base
