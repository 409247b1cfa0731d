// The reader's half of the owner fixture: an endpoint on 127.0.0.1, a
// fetcher's settings with a fresh key, and the ticket that leads to an
// owner, as a link would carry it.
#pragma once

#include <cstdint>

#include "lumbrel-core/download/endpoint_settings.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/crypto/random.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::testing::owner {

// A QUIC endpoint bound to 127.0.0.1 on a free port, accepting no protocol
// until a router gives it some.
inline platform::net::Endpoint loopback_quic_endpoint(platform::runtime::Runtime& rt) {
  platform::net::EndpointOptions eo(platform::net::SecretKey::generate());
  eo.bind_addrs = {platform::net::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  return *platform::net::Endpoint::bind(rt.executor(), std::move(eo));
}

// Local-only settings with a fresh random key.
inline download::EndpointSettings reader_settings() {
  platform::crypto::SecretKey32 key;
  platform::crypto::random_bytes(key.mutable_bytes());
  return download::new_preview_handle(key, download::relay_mode_local_only);
}

// The ticket to `coffer` served on `owner` (bound to 127.0.0.1), with the
// given floor and the coffer key.
inline ticket::Ticket owner_ticket(const OwnerCoffer& coffer, const platform::net::Endpoint& owner,
                                   std::uint64_t floor_seq = 0, const manifest::Hash& floor_hash = {}) {
  ticket::Ticket t;
  t.coffer_id = CofferId(coffer.signing_key->public_key());
  t.owner_node_id = owner.node_id().bytes();
  t.seq = floor_seq;
  t.manifest_hash = floor_hash;
  t.hints.push_back(ticket::address_hint::Ipv4{{127, 0, 0, 1}, owner.bound_sockets().front().port()});
  t.key = coffer.cipher_key;
  return t;
}

// Two workers: the tests' owner and reader share one runtime.
inline platform::runtime::RuntimeOptions two_workers() {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

}  // namespace lumbrel_core::testing::owner
