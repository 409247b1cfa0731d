/*
 * Builds hashes from raw bytes, hexadecimal text or content, and writes them back as text. The
 * checked constructors test the length and then go through `from_bytes`, which only asserts it.
 */
#include "quay-blobs/hash/hash.hpp"

#include <cassert>

#include "platform/blake3/blake3.hpp"
#include "platform/encoding/hex.hpp"

namespace quay_blobs::hash {

Hash Hash::from_bytes(std::span<const std::uint8_t> b) {
  assert(b.size() == size);
  Hash h;
  std::memcpy(h.bytes_.data(), b.data(), size);
  return h;
}

std::optional<Hash> Hash::from_slice(std::span<const std::uint8_t> b) {
  if (b.size() != size) return std::nullopt;
  return from_bytes(b);
}

std::optional<Hash> Hash::from_hex(std::string_view text) {
  // 64 digits decode to exactly 32 bytes, which is what `from_bytes` requires below.
  if (text.size() != 2 * size) return std::nullopt;
  const auto bytes = platform::encoding::hex_decode(text);
  if (!bytes) return std::nullopt;
  return from_bytes(*bytes);
}

Hash Hash::of(std::span<const std::uint8_t> data) { return Hash(platform::blake3::hash(data)); }

const Hash& Hash::empty() {
  // Computed on the first call and kept, so the returned reference stays valid.
  static const Hash e = of({});
  return e;
}

std::string Hash::to_hex() const { return platform::encoding::hex_encode(bytes_); }

std::string Hash::debug() const { return "Hash(" + to_hex() + ")"; }

std::string hash_to_hex(const Hash& hash) { return hash.to_hex(); }

ShortHash hash_fmt_short(const Hash& hash) {
  ShortHash s;
  // Five bytes give ten digits, filling `text_`; readers must go by length, as `view` does.
  platform::encoding::hex_encode_to(std::span(hash.as_bytes()).first(5), s.text_);
  return s;
}

std::ostream& operator<<(std::ostream& out, const Hash& hash) {
  // Width and alignment requests are ignored: the digits go out as they are.
  const std::string text = hash.to_hex();
  // `write` is unformatted output, so a width set on the stream adds no padding.
  return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace quay_blobs::hash
