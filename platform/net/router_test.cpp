// The router, on the real endpoint and on the loopback network alike.
#include "platform/net/router.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/net/loopback.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace platform::net {
namespace {

using asio::awaitable;
using platform::runtime::Runtime;
using platform::runtime::RuntimeOptions;

// Binds endpoints on one transport.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Endpoint bind(std::vector<std::string> alpns) = 0;
};

// Endpoints on real UDP sockets. Port 0 on the loopback address lets the system pick a free port,
// so tests running side by side do not collide.
class QuicBackend final : public Backend {
 public:
  explicit QuicBackend(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Endpoint bind(std::vector<std::string> alpns) override {
    EndpointOptions o(SecretKey::generate());
    o.bind_addrs = {SocketAddr(asio::ip::address_v4::loopback(), 0)};
    o.alpns = std::move(alpns);
    return *Endpoint::bind(ex_, std::move(o));
  }

 private:
  asio::any_io_executor ex_;
};

// Endpoints in memory. Server and client are both bound on the one net_, with no UDP sockets of
// their own.
class LoopBackend final : public Backend {
 public:
  explicit LoopBackend(asio::any_io_executor ex) : net_(std::move(ex)) {}
  Endpoint bind(std::vector<std::string> alpns) override {
    LoopbackOptions o;
    o.alpns = std::move(alpns);
    return *net_.bind(SecretKey::generate(), std::move(o));
  }

 private:
  LoopbackNetwork net_;
};

// Answers the streams of a connection one after another, replying only after the client has
// finished its side. A failing accept_bi is taken as the normal end, so it reports success.
// `served` is raised on entry, before any stream arrives, which lets a test see that a connection
// has reached its handler.
class Echo final : public AlpnProtocol {
 public:
  std::atomic<int> served{0};
  std::atomic<bool> shut{false};
  std::string debug() const override { return "Echo"; }
  awaitable<std::expected<void, AcceptError>> accept(Connection c) override {
    ++served;
    for (;;) {
      auto s = co_await c.accept_bi();
      if (!s) co_return std::expected<void, AcceptError>{};
      // Reads at most 1 MiB (1 << 20); a stream that fails to read is skipped and the connection
      // goes on.
      auto all = co_await s->second.read_to_end(1 << 20);
      if (all) (void)co_await s->first.write_all(*all);
    }
  }
  awaitable<void> shutdown() override {
    shut = true;
    co_return;
  }
};

// Closes with a code and reason the client can check, then returns an error so that the router's
// failure path runs too.
class Refuser final : public AlpnProtocol {
 public:
  std::string debug() const override { return "Refuser"; }
  awaitable<std::expected<void, AcceptError>> accept(Connection c) override {
    c.close(3, "not today");
    co_return std::unexpected(AcceptError::from(ClosedStream{}));
  }
};

// Runs the body once per transport, each time with a fresh backend on the same two-thread runtime.
// block_on returns only when the body is done, so the reference to the backend stays valid
// throughout.
void with_backends(const std::function<awaitable<void>(Backend&)>& body) {
  RuntimeOptions two;
  two.worker_threads = 2;
  Runtime rt(two);
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "quic" : "loopback");
    std::unique_ptr<Backend> b;
    if (kind == 0) {
      b = std::make_unique<QuicBackend>(rt.executor());
    } else {
      b = std::make_unique<LoopBackend>(rt.executor());
    }
    rt.block_on(body(*b));
  }
}

NodeAddr addr_of(const Endpoint& ep) { return ep.node_addr(); }

TEST(RouterTest, RoutesByAlpnAndShutsDown) {
  with_backends([](Backend& b) -> awaitable<void> {
    auto echo = std::make_shared<Echo>();
    // Bound with no ALPNs: the router's spawn supplies the list.
    auto server_ep = b.bind({});
    auto router = Router::builder(server_ep)
                      .accept("test/echo/1", echo)
                      .accept("test/refuse/1", std::make_shared<Refuser>())
                      .spawn();
    // The client only dials, so it offers no ALPN for incoming connections.
    auto client = b.bind({});
    {
      auto c = co_await client.connect(addr_of(server_ep), "test/echo/1");
      EXPECT_TRUE(c) << (c ? "" : c.error().message());
      // Checks are EXPECT followed by co_return, since the ASSERT macros use a plain return, which
      // a coroutine does not allow.
      if (!c) co_return;
      auto [tx, rx] = *co_await c->open_bi();
      EXPECT_TRUE(co_await tx.write_all(Bytes::copy_from("ping")));
      // Echo reads to the end of the stream before it answers, so without finish the read below
      // would wait for ever.
      EXPECT_TRUE(tx.finish());
      auto back = co_await rx.read_to_end(100);
      EXPECT_TRUE(back && back->view() == "ping");
    }
    {
      auto c = co_await client.connect(addr_of(server_ep), "test/refuse/1");
      // The ALPN is registered, so the handshake succeeds; the refusal comes afterwards, as a
      // close from the handler.
      EXPECT_TRUE(c);
      if (!c) co_return;
      const auto why = co_await c->closed();
      EXPECT_EQ(why.message(), "closed by peer: not today (code 3)");
    }
    {
      auto c = co_await client.connect(addr_of(server_ep), "test/other/1");
      // No handler has this ALPN, so here the connect itself fails.
      EXPECT_FALSE(c);
      if (!c) {
        EXPECT_EQ(c.error().message(), "the peer does not offer the protocol \"test/other/1\"");
      }
    }
    // A connection being served when the router shuts down is ended with it.
    auto open = co_await client.connect(addr_of(server_ep), "test/echo/1");
    EXPECT_TRUE(open);
    if (!open) co_return;
    auto [tx, rx] = *co_await open->open_bi();
    // The stream is left unfinished, so Echo stays in its read. The first echo connection made
    // `served` 1 and this one makes it 2, which the loop below waits for, so that shutdown meets a
    // connection in service.
    EXPECT_TRUE(co_await tx.write_all(Bytes::copy_from("x")));
    while (echo->served.load() < 2) co_await platform::runtime::sleep(std::chrono::milliseconds(5));
    co_await router.shutdown();
    EXPECT_TRUE(router.is_shut_down());
    EXPECT_TRUE(echo->shut.load());
    EXPECT_TRUE(server_ep.is_closed());
    // The client sees an application close, not a timeout or a transport error.
    const auto why = co_await open->closed();
    EXPECT_TRUE(why.is<ConnectionError::ApplicationClosed>()) << why.debug();
    co_await router.shutdown();  // a second time does nothing
    client.close();
  });
}

}  // namespace
}  // namespace platform::net
