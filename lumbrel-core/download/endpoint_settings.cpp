#include "lumbrel-core/download/endpoint_settings.hpp"

namespace lumbrel_core::download {

std::string relay_mode_label(const EndpointSettings& settings) {
  if (settings.relay_mode == relay_mode_local_only) return "no relay (local only)";
  std::string label = "no public relays (this build offers none)";
  if (settings.relays) {
    label += " and ";
    for (std::size_t i = 0; i < settings.relays->size(); ++i) {
      if (i > 0) label += ", ";
      label += (*settings.relays)[i];
    }
  }
  return label;
}

}  // namespace lumbrel_core::download
