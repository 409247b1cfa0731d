// The client's proof of its key: an Ed25519 signature over the relay's fresh
// challenge, bound to the TLS session it travels in.
//
// Thread-safe: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/crypto/ed25519.hpp"
#include "platform/relay/frame.hpp"

namespace platform::relay {

using Exporter = std::array<std::uint8_t, wire::exporter_len>;

// What the client signs: the label, the challenge, the session's exporter value.
std::vector<std::uint8_t> proof_message(std::span<const std::uint8_t, wire::challenge_len> challenge,
                                        const Exporter& exporter);

Auth make_auth(const platform::crypto::Ed25519SigningKey& key,
               std::span<const std::uint8_t, wire::challenge_len> challenge, const Exporter& exporter);

// True when `auth` names a usable key and its signature proves it for this
// challenge and session.
bool verify_auth(const Auth& auth, std::span<const std::uint8_t, wire::challenge_len> challenge,
                 const Exporter& exporter);

}  // namespace platform::relay
