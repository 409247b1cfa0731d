/*
 * Maps cipher ids to enum values and display names, and assembles the header bytes of a blob.
 */
#include "lumbrel-core/blob/format.hpp"

#include <algorithm>
#include <cassert>
#include <string>

namespace lumbrel_core::blob {

std::optional<CipherId> cipher_id_from_byte(std::uint8_t id) {
  if (id == 0) return CipherId::None;
  if (id == 1) return CipherId::XChaCha20Poly1305;
  return std::nullopt;
}

std::string_view cipher_name(std::uint8_t id) {
  // The function returns a view, so the number texts must outlive the call; a temporary from
  // std::to_string would leave it dangling.
  static const std::array<std::string, 256> numbers = [] {
    std::array<std::string, 256> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::to_string(i);
    return out;
  }();
  if (id == 0) return "None";
  if (id == 1) return "XChaCha20Poly1305";
  return numbers[id];
}

BlobHeader::BlobHeader(std::uint8_t version, std::uint8_t cipher, std::span<const std::uint8_t> nonce_prefix)
    : len_(2 + nonce_prefix.size()) {
  // The prefix must fit behind the two fixed bytes; a 19-byte one gives length 21.
  assert(nonce_prefix.size() <= max_header_len - 2);
  bytes_[0] = version;
  bytes_[1] = cipher;
  std::copy(nonce_prefix.begin(), nonce_prefix.end(), bytes_.begin() + 2);
}

}  // namespace lumbrel_core::blob
