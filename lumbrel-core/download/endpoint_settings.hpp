// EndpointSettings: how a fetcher's endpoint is opened: its secret key, and
// whether and through which relays it reaches owners. Relays are parsed and
// kept but never dialled by this build.
//
// Plain values; the secret key has no text or debug form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/secret.hpp"

namespace lumbrel_core::download {

// Relay mode 1: no relay is used (the local network only).
inline constexpr std::uint8_t relay_mode_local_only = 1;

struct EndpointSettings {
  std::optional<std::vector<std::string>> relays;  // none: the default relays
  platform::crypto::SecretKey32 secret_key;
  std::uint8_t relay_mode = 0;
};

// The words for the settings' way to owners: "no relay (local only)" for
// mode 1; otherwise that this build offers no relays, and the relay
// addresses given, joined with ", ".
std::string relay_mode_label(const EndpointSettings& settings);

}  // namespace lumbrel_core::download
