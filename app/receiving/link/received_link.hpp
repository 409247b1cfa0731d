// A received coffer's link in the secret store, under the entry
// "coffer/<id>/ticket": the bare ticket text, so that the coffer can be
// received again after a restart. The link holds the coffer key: it is never
// logged and never leaves the secret store except through these two.
//
// `save_received_link` and `load_received_link` block on the secret store:
// run them on the pool for blocking work. Thread-safe.
#pragma once

#include <expected>
#include <string_view>

#include "app/error/app_error.hpp"
#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/keys/key_store.hpp"
#include "lumbrel-core/ticket/ticket.hpp"

namespace lumbrel_app::receiving::link {

using error::AppError;
using lumbrel_core::base::CofferId;
using lumbrel_core::keys::KeyStore;
using lumbrel_core::ticket::Ticket;

inline constexpr std::string_view link_not_saved =
    "its sharing link is no longer saved on this computer; forget it and add it again";
inline constexpr std::string_view link_damaged = "its saved sharing link is damaged; forget it and add it again";

// Keeps the link's bare ticket text under the coffer's ticket entry.
std::expected<void, AppError> save_received_link(const KeyStore& keys, const Ticket& ticket);

// The coffer's saved link: the store's error, or `link_not_saved` when the
// entry is missing, or `link_damaged` when it is not a link.
std::expected<Ticket, AppError> load_received_link(const KeyStore& keys, const CofferId& coffer_id);

// An independent copy of the link.
Ticket clone_ticket(const Ticket& ticket);

}  // namespace lumbrel_app::receiving::link
