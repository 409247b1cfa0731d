/*
 * Builds, signs and checks the proof that a client holds its key. Signer and verifier both get
 * their bytes from `proof_message`, so a change to its layout breaks peers that still use the old
 * one. A different challenge or exporter value gives a different message, and the signature then
 * fails.
 */
#include "platform/relay/auth.hpp"

#include <algorithm>

namespace platform::relay {

std::vector<std::uint8_t> proof_message(std::span<const std::uint8_t, wire::challenge_len> challenge,
                                        const Exporter& exporter) {
  // Sized in full first, because std::copy writes over existing elements and does not grow the
  // vector.
  std::vector<std::uint8_t> m(wire::auth_label.size() + challenge.size() + exporter.size());
  auto at = std::copy(wire::auth_label.begin(), wire::auth_label.end(), m.begin());
  at = std::copy(challenge.begin(), challenge.end(), at);
  std::copy(exporter.begin(), exporter.end(), at);
  return m;
}

Auth make_auth(const platform::crypto::Ed25519SigningKey& key,
               std::span<const std::uint8_t, wire::challenge_len> challenge, const Exporter& exporter) {
  Auth a;
  a.key = key.public_key();
  a.signature = key.sign(proof_message(challenge, exporter));
  return a;
}

bool verify_auth(const Auth& auth, std::span<const std::uint8_t, wire::challenge_len> challenge,
                 const Exporter& exporter) {
  // A key that is no valid point is rejected before the message is built.
  if (!platform::crypto::ed25519_is_valid_point(auth.key)) return false;
  return platform::crypto::ed25519_verify_strict(auth.key, proof_message(challenge, exporter),
                                                 auth.signature);
}

}  // namespace platform::relay
