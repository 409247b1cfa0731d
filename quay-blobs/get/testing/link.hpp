// Two connected endpoints for the transfer tests, on the in-process loopback
// network or on real QUIC over 127.0.0.1, driven by a small runtime.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/net/endpoint.hpp"
#include "platform/net/loopback.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/get/wire.hpp"

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT(cond)                           \
  do {                                            \
    if (!(cond)) {                                \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                  \
    }                                             \
  } while (false)

namespace quay_blobs::get::testing {

enum class Transport { Loopback, Quic };

inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Loopback ? "Loopback" : "Quic";
}

struct Link {
  platform::runtime::Runtime& runtime;
  platform::net::LoopbackNetwork* loopback;  // null on real QUIC
  platform::net::Endpoint requester;
  platform::net::Endpoint provider;
  platform::net::Connection out;  // the requester's side
  platform::net::Connection in;   // the provider's side
};

// Runs `body` with a connected pair under the blob protocol's ALPN.
inline void with_link(Transport transport, const std::function<asio::awaitable<void>(Link&)>& body) {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 2;
  platform::runtime::Runtime rt(o);
  std::optional<platform::net::LoopbackNetwork> loop;
  rt.block_on([&]() -> asio::awaitable<void> {
    using namespace platform::net;
    std::optional<Endpoint> a, b;
    if (transport == Transport::Quic) {
      auto opts = [](std::vector<std::string> alpns) {
        EndpointOptions eo(SecretKey::generate());
        eo.bind_addrs = {SocketAddr(asio::ip::address_v4::loopback(), 0)};
        eo.alpns = std::move(alpns);
        return eo;
      };
      a = *Endpoint::bind(rt.executor(), opts({}));
      b = *Endpoint::bind(rt.executor(), opts({std::string(alpn)}));
    } else {
      loop.emplace(rt.executor());
      a = *loop->bind(SecretKey::generate());
      b = *loop->bind(SecretKey::generate(), LoopbackOptions::accepting({std::string(alpn)}));
    }
    auto out = co_await a->connect(b->node_addr(), alpn);
    auto in = co_await b->accept();
    EXPECT_TRUE(out && in);
    if (!out || !in) co_return;
    Link link{rt, loop ? &*loop : nullptr, *a, *b, *out, *in};
    co_await body(link);
    a->close();
    b->close();
  }());
}

}  // namespace quay_blobs::get::testing
