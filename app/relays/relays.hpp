// The relay servers this device uses, as the user set them in the settings: the list of
// URLs (none set: no relay, as no public relay is run for the program) and whether relays
// are off; and what an endpoint or a fetcher is bound with for them. Read when an endpoint
// is bound, so a change applies to the endpoints bound from then on.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/error/app_error.hpp"
#include "app/state/app_state.hpp"
#include "lumbrel-core/download/endpoint_settings.hpp"
#include "platform/net/addr.hpp"

namespace lumbrel_app::relays {

struct RelayChoice {
  std::vector<std::string> urls;
  bool off = false;
  friend bool operator==(const RelayChoice&, const RelayChoice&) = default;
};

// Blocking: the choice in the settings row.
std::expected<RelayChoice, error::AppError> read_relay_choice(state::StateStore& store);
// Stores `choice` (its URLs checked first); blocking.
std::expected<void, error::AppError> write_relay_choice(state::StateStore& store, const RelayChoice& choice);
// The choice, read on the pool; when the settings cannot be read, none (and a WARN).
asio::awaitable<RelayChoice> relay_choice(const state::AppState& app);

// The URLs as given, trimmed, without empty lines or repeats; or "not a relay URL: " and
// why, for the first one a relay client could not use.
std::expected<std::vector<std::string>, std::string> checked_relay_urls(const std::vector<std::string>& urls);

// The endpoint's relay configuration for `choice`.
platform::net::RelayMode relay_mode_of(const RelayChoice& choice);
// A fetcher's settings for `choice`, with a fresh random key (as a link's preview has).
lumbrel_core::download::EndpointSettings receiving_settings(const RelayChoice& choice);

}  // namespace lumbrel_app::relays
