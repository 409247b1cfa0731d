// Hash: the 32-byte BLAKE3 digest that names a blob by its content.
//
// Text forms: the full form of 64 lowercase hexadecimal digits (also its
// display form, and the stem of per-blob file names), the short form of the
// first 5 bytes as 10 digits (the `hash` field of per-blob log spans), and the
// diagnostic form "Hash(" + 64 digits + ")".
//
// A plain value, copied freely; thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace quay_blobs::hash {

class Hash {
 public:
  static constexpr std::size_t size = 32;

  // 32 zero bytes.
  constexpr Hash() = default;
  constexpr explicit Hash(const std::array<std::uint8_t, size>& bytes) : bytes_(bytes) {}
  // Requires: b.size() == 32.
  static Hash from_bytes(std::span<const std::uint8_t> b);
  // The 32 bytes, or nothing when `b` has another length.
  static std::optional<Hash> from_slice(std::span<const std::uint8_t> b);
  // From 64 hexadecimal digits (either case).
  static std::optional<Hash> from_hex(std::string_view text);
  // The BLAKE3 hash of `data`.
  static Hash of(std::span<const std::uint8_t> data);
  // The BLAKE3 hash of empty input.
  static const Hash& empty();

  const std::array<std::uint8_t, size>& as_bytes() const { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }

  // The full form (also the display form).
  std::string to_hex() const;
  // The diagnostic form.
  std::string debug() const;

  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;

 private:
  std::array<std::uint8_t, size> bytes_{};
};

// The short form: exactly 10 characters, held in place (no heap string).
class ShortHash {
 public:
  std::string_view view() const { return {text_, 10}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

 private:
  friend ShortHash hash_fmt_short(const Hash& hash);
  char text_[10];
};

// The 64-digit full form.
std::string hash_to_hex(const Hash& hash);
// The first 5 bytes as 10 digits.
ShortHash hash_fmt_short(const Hash& hash);

// The display form: the full form unchanged.
std::ostream& operator<<(std::ostream& out, const Hash& hash);

}  // namespace quay_blobs::hash

template <>
struct std::hash<quay_blobs::hash::Hash> {
  std::size_t operator()(const quay_blobs::hash::Hash& h) const noexcept {
    // The bytes are a cryptographic digest: any 8 of them are well spread.
    std::size_t v;
    std::memcpy(&v, h.as_bytes().data(), sizeof v);
    return v;
  }
};
