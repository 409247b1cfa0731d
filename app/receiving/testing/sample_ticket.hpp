// A link for tests of the receiving commands: a fresh coffer key pair, a
// fixed owner, floor and key, and two hints (a relay and an IPv4 address).
#pragma once

#include <array>
#include <cstdint>

#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/crypto/ed25519.hpp"

namespace lumbrel_app::receiving::testing {

inline lumbrel_core::ticket::Ticket sample_ticket(std::uint8_t key_byte = 0x44) {
  using namespace lumbrel_core::ticket;
  Ticket t;
  t.coffer_id = lumbrel_core::base::CofferId(platform::crypto::Ed25519SigningKey::generate().public_key());
  t.owner_node_id.fill(0x22);
  t.seq = 7;
  t.manifest_hash.fill(0x33);
  t.hints = {address_hint::Relay{"https://relay.example/"}, address_hint::Ipv4{{127, 0, 0, 1}, 4433}};
  std::array<std::uint8_t, 32> k;
  k.fill(key_byte);
  t.key = platform::crypto::SecretKey32(k);
  return t;
}

}  // namespace lumbrel_app::receiving::testing
