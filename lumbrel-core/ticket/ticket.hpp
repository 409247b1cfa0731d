// The ticket a sharing link carries, and its text.
//
// Text: base32 (RFC 4648, no padding, written in lower case, read in either
// case) of the public part, ".", base32 of the 36-byte secret part. The link
// is the link prefix followed by that text; the reader also takes the bare
// text, trimmed of the white space and punctuation that mail and chat add.
//
// Public part: 0x01, coffer id, owner node id, seq (varint), manifest hash,
// hint count, hints, then 4 check bytes (the start of the BLAKE3 of what
// precedes them); at most 1024 bytes. Secret part: the coffer key, then the
// start of BLAKE3(public part || key), so a key from another link is refused.
//
// The key is secret: a ticket has no debug form and is never logged. Pure
// functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/errors/ticket_error.hpp"
#include "platform/crypto/secret.hpp"

namespace lumbrel_core::ticket {

using errors::TicketError;
using Hash = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t ticket_version = 1;
inline constexpr std::size_t max_ticket_text_len = 4096;
inline constexpr std::size_t min_public_chars = 164;

namespace address_hint {
struct Ipv4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};
struct Ipv6 {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  friend bool operator==(const Ipv6&, const Ipv6&) = default;
};
// 1 to 255 bytes, each from 33 to 126.
struct Relay {
  std::string url;
  friend bool operator==(const Relay&, const Relay&) = default;
};
}  // namespace address_hint

// Wire index: Ipv4 0, Ipv6 1, Relay 2.
using AddressHint = std::variant<address_hint::Ipv4, address_hint::Ipv6, address_hint::Relay>;

struct Ticket {
  CofferId coffer_id;
  std::array<std::uint8_t, 32> owner_node_id{};
  // The ticket floor: the owner's latest record when the link was made.
  std::uint64_t seq = 0;
  Hash manifest_hash{};
  std::vector<AddressHint> hints;
  platform::crypto::SecretKey32 key;
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// At most 8 hints, every relay URL 1 to 255 printable non-space ASCII bytes.
std::expected<void, TicketError> check_address_hints(std::span<const AddressHint> hints);

// The link: `prefix` then the ticket text.
std::expected<std::string, TicketError> encode_ticket(const Ticket& ticket,
                                                      std::string_view prefix = errors::link_prefix);
// A link or bare ticket text as pasted.
std::expected<Ticket, TicketError> parse_ticket(std::string_view text, std::string_view prefix = errors::link_prefix);

// RFC 4648 base32 without padding, lower case.
std::string base32_encode(std::span<const std::uint8_t> bytes);
// Either case; only the canonical form (no padding, unused bits zero).
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace lumbrel_core::ticket
