// Lowercase hexadecimal text of byte strings, and its strict reading.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumbrel_core::base {

std::string to_hex(std::span<const std::uint8_t> bytes);

// Reads exactly `out.size()` bytes from `text` (2 digits a byte, either case).
bool from_hex(std::string_view text, std::span<std::uint8_t> out);

}  // namespace lumbrel_core::base
