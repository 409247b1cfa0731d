/*
 * Builds the text forms of a hash with its format and maps a stored byte back to a format.
 * `display` forwards to the free function, while `debug` spells out the format through
 * `blob_format_debug`.
 */
#include "quay-blobs/hash/format.hpp"

#include "platform/encoding/hex.hpp"

namespace quay_blobs::hash {

std::string_view blob_format_debug(BlobFormat format) {
  return format == BlobFormat::HashSeq ? "HashSeq" : "Raw";
}

std::optional<BlobFormat> blob_format_from_byte(std::uint8_t b) {
  if (b == 0) return BlobFormat::Raw;
  if (b == 1) return BlobFormat::HashSeq;
  return std::nullopt;
}

std::string fmt_display_hash_and_format(const HashAndFormat& value) {
  // One 65-character buffer: "s" then the digits; a raw pair shows the digits only.
  char buf[65];
  // The "s" is written for either format; a raw pair just copies from `buf + 1`, past it.
  buf[0] = 's';
  platform::encoding::hex_encode_to(value.hash.as_bytes(), buf + 1);
  return value.format == BlobFormat::HashSeq ? std::string(buf, 65) : std::string(buf + 1, 64);
}

std::string HashAndFormat::display() const { return fmt_display_hash_and_format(*this); }

std::string HashAndFormat::debug() const {
  std::string out = "(";
  out += hash.to_hex();
  out += ", ";
  out += blob_format_debug(format);
  out += ')';
  return out;
}

}  // namespace quay_blobs::hash
