// The compact binary encoding of the records that leave a device as bytes
// (a version's manifest, the public part of a link): LEB128 varints, texts and
// byte strings as a varint length then the bytes, bools as one byte 0 or 1,
// fixed arrays raw, record fields in order with nothing between them.
//
// The reader never trusts a declared length: every length is checked against
// the bytes left before anything is copied or reserved. Pure; thread-compatible.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumbrel-core/errors/compact_decode_error.hpp"

namespace lumbrel_core::manifest::compact {

using errors::CompactDecodeError;
template <class T>
using Decoded = std::expected<T, CompactDecodeError>;

class Writer {
 public:
  Writer() { out_.reserve(128); }
  // Shortest form, 1 to 10 bytes.
  void varint(std::uint64_t value);
  void byte(std::uint8_t value) { out_.push_back(value); }
  void boolean(bool value) { out_.push_back(value ? 1 : 0); }
  void raw(std::span<const std::uint8_t> bytes);
  void text(std::string_view text);

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : in_(input) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

  Decoded<std::uint8_t> byte();
  // Accepts over-long forms (0x80 0x00 is 0); a tenth byte above 1 is BadVarint.
  Decoded<std::uint64_t> varint();
  Decoded<bool> boolean();
  // Valid UTF-8 only.
  Decoded<std::string> text();
  template <std::size_t N>
  Decoded<std::array<std::uint8_t, N>> fixed() {
    if (remaining() < N) return std::unexpected(CompactDecodeError(CompactDecodeError::Kind::UnexpectedEnd));
    std::array<std::uint8_t, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = in_[pos_ + i];
    pos_ += N;
    return out;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// How many elements to reserve ahead for a declared count of elements of at
// least `min_element_len` bytes each: none when the count cannot fit in the
// bytes left, and never more than `cap_bytes` worth.
std::size_t reserve_hint(std::uint64_t count, std::size_t remaining, std::size_t min_element_len,
                         std::size_t element_size, std::size_t cap_bytes = std::size_t{1} << 20);

}  // namespace lumbrel_core::manifest::compact
