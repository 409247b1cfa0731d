// A coffer's identifier as the window sends and shows it: every command that
// names a coffer reads and writes it through these two, so all of them accept
// and refuse the same texts with the same words.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lumbrel-core/base/coffer_id.hpp"

namespace lumbrel_app::receiving {

inline constexpr std::string_view kNotACofferId = "not a coffer id";

// Exactly 64 hexadecimal digits (either case) whose 32 bytes are an Ed25519
// public key; anything else is refused with "not a coffer id".
std::expected<lumbrel_core::CofferId, std::string> parse_coffer_id(std::string_view text);

// 64 lowercase hexadecimal digits, high digit first.
std::string coffer_id_to_hex(const lumbrel_core::CofferId& id);

}  // namespace lumbrel_app::receiving
