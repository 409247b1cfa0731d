/*
 * Builds endpoint settings that carry no relay list, and puts into words which relays, if any, a
 * given set of settings uses.
 */
#include "lumbrel-core/download/endpoint_settings.hpp"

#include "lumbrel-core/transport/quay/publisher/made_disks.hpp"

namespace lumbrel_core::download {

EndpointSettings new_preview_handle(const platform::crypto::SecretKey32& secret_key, std::uint8_t relay_mode) {
  return EndpointSettings{std::nullopt, transport::quay::publisher::made_blobs_runtime(), secret_key, relay_mode};
}

std::string relay_mode_label(const EndpointSettings& settings) {
  // Tested before the list, so mode 1 gives this label even when relays are set; every other mode
  // value falls through to the list.
  if (settings.relay_mode == relay_mode_local_only) return "no relay (local only)";
  // No public relay is run for the program: only the user's own list counts.
  if (!settings.relays || settings.relays->empty()) return "no relay is set";
  std::string label = "relays: ";
  for (std::size_t i = 0; i < settings.relays->size(); ++i) {
    if (i > 0) label += ", ";
    label += (*settings.relays)[i];
  }
  return label;
}

}  // namespace lumbrel_core::download
