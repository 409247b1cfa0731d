// Relay URLs: "https://HOST[:PORT][/][?pin=HEX]".
//
// HOST is a name, an IPv4 address or a bracketed IPv6 address; PORT defaults
// to 443. The pin, when present, is the SHA-256 of the relay certificate's
// SubjectPublicKeyInfo in 64 hexadecimal digits, and replaces the check
// against the system's authorities.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/relay/tls.hpp"

namespace platform::relay {

struct RelayUrl {
  std::string host;  // without brackets
  std::uint16_t port = wire::default_port;
  std::optional<Pin> pin;
};

// The parts of `text`, or why it is not a relay URL.
std::expected<RelayUrl, std::string> parse_relay_url(std::string_view text);

// The URL text of `url` (the form parse_relay_url reads back).
std::string format_relay_url(const RelayUrl& url);

}  // namespace platform::relay
