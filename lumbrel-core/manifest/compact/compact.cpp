/*
 * Writes and reads the primitives that records are built from. The writer appends to one growing
 * buffer; the reader moves a position over a span it doesn't own, so the input must outlive it.
 * Texts are built on varints in both directions, and a read that fails returns its error kind
 * without any value.
 */
#include "lumbrel-core/manifest/compact/compact.hpp"

#include <algorithm>

#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::manifest::compact {

namespace {
std::unexpected<CompactDecodeError> fail(CompactDecodeError::Kind kind) {
  return std::unexpected(CompactDecodeError(kind));
}
}  // namespace

void Writer::varint(std::uint64_t value) {
  // Seven bits go out at a time, lowest first, with the top bit set while more follow: 300 (0x12C)
  // gives 0xAC, then 300 >> 7 = 2 gives 0x02.
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

// `bytes` must not point into this writer's own buffer, since the resize may move it before the
// copy.
void Writer::raw(std::span<const std::uint8_t> bytes) {
  const std::size_t at = out_.size();
  out_.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), out_.begin() + static_cast<std::ptrdiff_t>(at));
}

void Writer::text(std::string_view text) {
  varint(text.size());
  raw({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Decoded<std::uint8_t> Reader::byte() {
  if (remaining() == 0) return fail(CompactDecodeError::Kind::UnexpectedEnd);
  return in_[pos_++];
}

Decoded<std::uint64_t> Reader::varint() {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (remaining() == 0) return fail(CompactDecodeError::Kind::UnexpectedEnd);
    const std::uint8_t b = in_[pos_++];
    // Nine bytes have filled bits 0 to 62. A tenth byte with its continuation bit set is above 1
    // too, so no eleventh is read.
    if (i == 9) {
      // The tenth byte carries bit 63 only.
      if (b > 1) return fail(CompactDecodeError::Kind::BadVarint);
      return value | std::uint64_t{b} << 63;
    }
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return fail(CompactDecodeError::Kind::BadVarint);  // not reached
}

Decoded<bool> Reader::boolean() {
  auto b = byte();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return fail(CompactDecodeError::Kind::BadBool);
  return *b == 1;
}

Decoded<std::string> Reader::text() {
  auto len = varint();
  if (!len) return std::unexpected(len.error());
  // Compared as 64 bits before the narrowing below, so a huge length can't wrap to a small one
  // where size_t is 32 bits.
  if (*len > remaining()) return fail(CompactDecodeError::Kind::UnexpectedEnd);
  const auto n = static_cast<std::size_t>(*len);
  std::string_view view(reinterpret_cast<const char*>(in_.data() + pos_), n);
  if (!platform::unicode::is_valid_utf8(view)) return fail(CompactDecodeError::Kind::BadUtf8);
  pos_ += n;
  return std::string(view);
}

std::size_t reserve_hint(std::uint64_t count, std::size_t remaining, std::size_t min_element_len,
                         std::size_t element_size, std::size_t cap_bytes) {
  if (min_element_len == 0) min_element_len = 1;
  // Dividing avoids the overflow that count * min_element_len could have. With 100 bytes left and
  // 35 per element, 2 fit, so a count of 3 reserves nothing.
  if (count > remaining / min_element_len) return 0;
  const std::size_t cap = std::max<std::size_t>(1, cap_bytes / std::max<std::size_t>(1, element_size));
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

}  // namespace lumbrel_core::manifest::compact
