// The owner's endpoint address as a ticket gives it: its node id and the
// address hints, IP addresses and relay servers, as one set.
//
// Pure; thread-safe.
#pragma once

#include <expected>
#include <string_view>

#include "lumbrel-core/errors/fetch_error.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/net/addr.hpp"

namespace lumbrel_core::transport::quay {

inline constexpr std::string_view quay_log_target = "lumbrel_core::transport::quay";

// A relay hint that does not parse is skipped (DEBUG). An empty set still
// lets a connection be tried with the node id alone.
std::expected<platform::net::NodeAddr, errors::FetchError> ticket_endpoint_addr(const ticket::Ticket& ticket);

}  // namespace lumbrel_core::transport::quay
