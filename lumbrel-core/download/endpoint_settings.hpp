// EndpointSettings: how a fetcher's endpoint is opened: its secret key, and
// whether and through which relays it reaches owners, with a handle to the
// process-wide runtime for made blobs. No public relay is run for the
// program, so the transport's own list is empty: relays are the user's URLs.
//
// Plain values; the secret key has no text or debug form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/secret.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::download {

// Relay mode 1: no relay is used (the local network only).
inline constexpr std::uint8_t relay_mode_local_only = 1;

struct EndpointSettings {
  std::optional<std::vector<std::string>> relays;  // none: the transport's list, which is empty
  platform::runtime::Handle made_runtime;
  platform::crypto::SecretKey32 secret_key;
  std::uint8_t relay_mode = 0;
};

// Settings with no relay list and the shared runtime for made blobs (made on
// first use). A link's preview passes fresh random bytes and mode 0, so each
// preview's endpoint has an identity of its own.
EndpointSettings new_preview_handle(const platform::crypto::SecretKey32& secret_key, std::uint8_t relay_mode);

// The words for the settings' way to owners: "no relay (local only)" for
// mode 1; otherwise "relays: " and the relay URLs joined with ", ", or
// "no relay is set" when there are none.
std::string relay_mode_label(const EndpointSettings& settings);

}  // namespace lumbrel_core::download
