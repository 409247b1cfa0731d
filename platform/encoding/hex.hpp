// Lowercase hexadecimal text of bytes, and back.
//
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::encoding {

// Two lowercase digits per byte, high half first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Writes 2 * bytes.size() digits into `out` (which must have that room).
void hex_encode_to(std::span<const std::uint8_t> bytes, char* out);
// The bytes of an even-length text of hexadecimal digits (either case), or
// nothing when the text is not one.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace platform::encoding
