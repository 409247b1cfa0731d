// Stream codes, close codes, refusals, limits and timeouts over real UDP on 127.0.0.1.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "platform/net/endpoint.hpp"
#include "platform/net/test_support.hpp"

namespace platform::net {
namespace {

using asio::awaitable;
using testing::run;
using testing::sleep_for;

// Runs both ends of a connection in one process over real sockets and checks the exact error each
// end reports. Where a test needs a server that reacts, it spawns `ctl_server`, which gives each
// accepted connection and each stream a coroutine of its own; `ctl_stream` then obeys the first
// byte of the stream. What the server saw goes into a shared `Log`, which the test polls with
// `wait_for_lines` before it reads a line by index. Other tests accept connections by hand to hold
// both ends, or put a silent socket or a `Relay` where the server would be.
constexpr std::string_view ctl_alpn = "test/ctl/1";
const asio::ip::address lo = asio::ip::address_v4::loopback();

// A fresh key per call gives each endpoint its own node id, and port 0 lets the system pick a free
// port, so tests do not collide. With no protocols listed the endpoint can dial, but a peer
// dialling it is told that the protocol is not offered.
EndpointOptions options(std::vector<std::string> alpns = {}) {
  EndpointOptions o(SecretKey::generate());
  o.bind_addrs = {SocketAddr(lo, 0)};
  o.alpns = std::move(alpns);
  return o;
}

// Call it after the bind: the options ask for port 0, so the real port is known only from the
// bound sockets.
NodeAddr addr_of(const Endpoint& ep) {
  NodeAddr a(ep.node_id());
  for (const auto& s : ep.bound_sockets()) a.addrs.insert(s);
  return a;
}

// What the server side saw, for the client to check.
struct Log {
  // Guards `lines`, which the server's coroutines append to while the test polls.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard g(mu);
    lines.push_back(std::move(s));
  }
  std::size_t size() {
    std::lock_guard g(mu);
    return lines.size();
  }
  // Returns a copy, so the text stays valid when a later `add` moves the vector's storage. An
  // index past the end throws, so wait for the line first.
  std::string at(std::size_t i) {
    std::lock_guard g(mu);
    return lines.at(i);
  }
};

awaitable<bool> wait_for_lines(Log& log, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.size() < n && std::chrono::steady_clock::now() < deadline) {
    co_await sleep_for(std::chrono::milliseconds(10));
  }
  co_return log.size() >= n;
}

// One command byte per stream: 'R' reset our send side with 0x77; 'S' stop our receive side
// with 0x55 and finish; 'r' answer ".", read until the client resets, then log the error; 'w' write
// until the client stops us, then log the error.
awaitable<void> ctl_stream(SendStream tx, RecvStream rx, std::shared_ptr<Log> log) {
  std::uint8_t cmd = 0;
  // A stream that ends or is reset before its command byte arrives leaves no line in the log.
  if (!co_await rx.read_exact(std::span(&cmd, 1))) co_return;
  switch (cmd) {
    case 'R':
      (void)tx.reset(0x77);
      break;
    case 'S':
      (void)rx.stop(0x55);
      (void)tx.finish();
      break;
    case 'r': {
      // Tell the client its command was read: a reset drops what the reader has not read.
      if (!co_await tx.write_all(Bytes::copy_from("."))) co_return;
      // At most 1 MiB is accepted. A stream finished by the client logs "read ok"; a reset one
      // logs the error with the client's code.
      auto all = co_await rx.read_to_end(1 << 20);
      log->add(all ? "read ok" : all.error().message());
      break;
    }
    case 'w': {
      // The loop has no end of its own. Once the client stops reading, flow control holds
      // `write_all` back, and it is the client's stop that makes it fail and end the loop.
      const Bytes chunk = Bytes::from_vector(std::vector<std::uint8_t>(64 * 1024, 'x'));
      for (;;) {
        auto w = co_await tx.write_all(chunk);
        if (!w) {
          log->add(w.error().message());
          break;
        }
      }
      break;
    }
    default:
      break;
  }
}

// The arguments are taken by value because the coroutine is detached and runs on after the
// statement that spawned it. It ends when `accept` fails, which closing the endpoint brings about.
awaitable<void> ctl_server(Endpoint ep, std::shared_ptr<Log> log) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    // The lambda captures nothing and gets all it needs as parameters: the closure is gone after
    // this statement, while parameters live in the coroutine's frame. A capture would dangle at
    // the first resume.
    asio::co_spawn(
        ex,
        [](Connection conn, std::shared_ptr<Log> l) -> awaitable<void> {
          auto ex2 = co_await asio::this_coro::executor;
          for (;;) {
            auto s = co_await conn.accept_bi();
            if (!s) {
              // The end of a connection adds a line too, so tests that check indexes or the size
              // of the log do so before they close anything.
              l->add("conn: " + s.error().message());
              co_return;
            }
            // Each stream runs apart, so a 'w' stream stuck in its write does not keep the next
            // command from being accepted.
            asio::co_spawn(ex2, ctl_stream(std::move(s->first), std::move(s->second), l), asio::detached);
          }
        }(std::move(*c), log),
        asio::detached);
  }
}

struct Pair {
  Endpoint server;
  Endpoint client;
  Connection conn;
};

// Each of the four cases uses its own code, so a code delivered to the wrong direction would show.
// Messages print codes in decimal: 0x77 is 7 * 16 + 7 = 119, and likewise 0x55 is 85, 0x99 is 153
// and 0x44 is 68.
TEST(QuicCodesTest, ResetAndStopCodesArriveBothWays) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto log = std::make_shared<Log>();
    auto server = *Endpoint::bind(ex, options({std::string(ctl_alpn)}));
    auto client = *Endpoint::bind(ex, options());
    asio::co_spawn(ex, ctl_server(server, log), asio::detached);
    auto conn = co_await client.connect(addr_of(server), ctl_alpn);
    // The ASSERT macros contain a plain `return`, which a coroutine may not have; hence an EXPECT
    // followed by `co_return` when the rest cannot run.
    EXPECT_TRUE(conn);
    if (!conn) co_return;

    {  // the server resets its direction
      auto [tx, rx] = *co_await conn->open_bi();
      EXPECT_TRUE(co_await tx.write_all(Bytes::copy_from("R")));
      auto r = co_await rx.read_to_end(100);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().message(), "stream reset by peer: error 119");
      }
    }
    {  // the server stops our direction
      auto [tx, rx] = *co_await conn->open_bi();
      EXPECT_TRUE(co_await tx.write_all(Bytes::copy_from("S")));
      // The result has two layers: whether the wait itself worked, then an optional code, present
      // when the peer stopped the stream. Waiting here also means that the stop is known before
      // the large write below starts.
      auto stopped = co_await tx.stopped();
      EXPECT_TRUE(stopped && *stopped && **stopped == 0x55);
      const Bytes chunk = Bytes::from_vector(std::vector<std::uint8_t>(1 << 20, 'y'));
      auto w = co_await tx.write_all(chunk);
      EXPECT_FALSE(w);
      if (!w) {
        EXPECT_EQ(w.error().message(), "sending stopped by peer: error 85");
      }
    }
    {  // we reset our direction
      auto [tx, rx] = *co_await conn->open_bi();
      EXPECT_TRUE(co_await tx.write_all(Bytes::copy_from("r....")));
      std::uint8_t read_it = 0;
      // Wait for the server's "." before the reset: if the reset overtook the command byte,
      // `ctl_stream` would return without logging and the wait below would run out.
      EXPECT_TRUE(co_await rx.read_exact(std::span(&read_it, 1)));
      EXPECT_TRUE(tx.reset(0x99));
      EXPECT_TRUE(co_await wait_for_lines(*log, 1));
      EXPECT_EQ(log->at(0), "stream reset by peer: error 153");
      EXPECT_FALSE(tx.finish());  // a reset direction cannot be finished
    }
    {  // we stop the server's direction
      auto [tx, rx] = *co_await conn->open_bi();
      EXPECT_TRUE(co_await tx.write_all(Bytes::copy_from("w")));
      // Ends our sending direction only; the server's direction stays open and is stopped
      // separately below.
      EXPECT_TRUE(tx.finish());
      std::vector<std::uint8_t> buf(1000);
      // These 1000 bytes show that the server is inside its write loop, so the stop meets a
      // running writer.
      EXPECT_TRUE(co_await rx.read_exact(buf));
      EXPECT_TRUE(rx.stop(0x44));
      EXPECT_TRUE(co_await wait_for_lines(*log, 2));
      EXPECT_EQ(log->at(1), "sending stopped by peer: error 68");
      auto r = co_await rx.read(buf);
      EXPECT_FALSE(r);  // a stopped direction reads no more
      if (!r) {
        EXPECT_EQ(r.error().message(), "closed stream");
      }
    }
    client.close();
    server.close();
  });
}

TEST(QuicCodesTest, RefusesAPeerWithAnotherKey) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = *Endpoint::bind(ex, options({std::string(ctl_alpn)}));
    auto client = *Endpoint::bind(ex, options());
    // The addresses are the real server's and only the id is wrong, so the handshake reaches a
    // live peer and fails at the client's key check.
    NodeAddr wrong(SecretKey::generate().public_key(), addr_of(server).addrs);
    auto c = co_await client.connect(wrong, ctl_alpn);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_NE(c.error().connection_error(), nullptr);
      EXPECT_TRUE(c.error().connection_error() &&
                  c.error().connection_error()->is<ConnectionError::PeerKeyMismatch>())
          << c.error().debug();
      EXPECT_TRUE(c.error().message().starts_with("the peer's key is not the node id dialled")) << c.error().message();
    }
    // The right key still connects afterwards.
    auto ok = co_await client.connect(addr_of(server), ctl_alpn);
    EXPECT_TRUE(ok);
    client.close();
    server.close();
  });
}

TEST(QuicCodesTest, RefusesAnUnknownProtocol) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = *Endpoint::bind(ex, options({std::string(ctl_alpn)}));
    auto dial_only = *Endpoint::bind(ex, options());
    auto client = *Endpoint::bind(ex, options());
    // Two ways to lack a protocol: the first target offers a different one, the second offers
    // none. The message names the protocol the client asked for in both cases.
    for (const auto& [target, alpn] : {std::pair(server, std::string("test/nope/1")),
                                       std::pair(dial_only, std::string(ctl_alpn))}) {
      auto c = co_await client.connect(addr_of(target), alpn);
      EXPECT_FALSE(c);
      if (!c) {
        EXPECT_EQ(c.error().message(), "the peer does not offer the protocol \"" + alpn + "\"") << c.error().debug();
      }
    }
    // An id without any address fails with an error kind of its own, as there is nowhere to send a
    // handshake.
    auto none = co_await client.connect(NodeAddr(server.node_id()), ctl_alpn);
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_TRUE(std::holds_alternative<ConnectError::NoAddress>(none.error().variant()));
    }
    client.close();
    server.close();
    dial_only.close();
  });
}

TEST(QuicCodesTest, CloseCodesAndReasonsArrive) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = *Endpoint::bind(ex, options({std::string(ctl_alpn)}));
    auto client = *Endpoint::bind(ex, options());
    for (bool client_closes : {true, false}) {
      auto conn = co_await client.connect(addr_of(server), ctl_alpn);
      // The dial is already complete here; the server's end has been waiting in the endpoint to be
      // accepted.
      auto accepted = co_await server.accept();
      EXPECT_TRUE(conn && accepted);
      if (!conn || !accepted) co_return;
      EXPECT_EQ(accepted->remote_node_id(), client.node_id());
      // Opened before the close, so that reading and writing on an existing stream can be tried
      // afterwards.
      auto [tx, rx] = *co_await conn->open_bi();
      auto& closer = client_closes ? *conn : *accepted;
      auto& other = client_closes ? *accepted : *conn;
      closer.close(7, "done");
      const ConnectionError seen = co_await other.closed();
      EXPECT_EQ(seen.message(), "closed by peer: done (code 7)") << seen.debug();
      // The closing end records its own reason at once, without an answer from the peer; the code
      // and the text are for the other end.
      EXPECT_TRUE(closer.close_reason()->is<ConnectionError::LocallyClosed>());
      std::vector<std::uint8_t> buf(10);
      auto r = co_await rx.read(buf);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().message(), client_closes ? "connection lost" : "connection lost");
        // The stream error says only that the connection was lost; why it was lost hangs on it as
        // the source.
        EXPECT_NE(r.error().source(), nullptr);
      }
      EXPECT_FALSE(co_await tx.write_all(Bytes::copy_from("late")));
    }
    client.close();
    server.close();
  });
}

TEST(QuicCodesTest, IdleConnectionsCloseUnlessKeptAlive) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    // Without keep-alive nothing refreshes the idle timer, so a connection with no traffic ends
    // after about 300 ms.
    auto quiet = [] {
      auto o = options({std::string(ctl_alpn)});
      o.transport.keep_alive.reset();
      o.transport.idle_timeout = std::chrono::milliseconds(300);
      return o;
    };
    {
      auto server = *Endpoint::bind(ex, quiet());
      auto client = *Endpoint::bind(ex, quiet());
      auto conn = co_await client.connect(addr_of(server), ctl_alpn);
      auto accepted = co_await server.accept();
      EXPECT_TRUE(conn && accepted);
      if (!conn || !accepted) co_return;
      // An idle end drops the connection without sending a close packet. Each end therefore finds
      // out by its own timer, and both report a timeout rather than a close by the peer.
      EXPECT_TRUE((co_await conn->closed()).is<ConnectionError::TimedOut>());
      EXPECT_TRUE((co_await accepted->closed()).is<ConnectionError::TimedOut>());
      client.close();
      server.close();
    }
    {
      auto alive = [&] {
        auto o = quiet();
        // Probes every 100 ms: only a process starved for most of a second could miss them.
        o.transport.idle_timeout = std::chrono::milliseconds(1000);
        o.transport.keep_alive = std::chrono::milliseconds(100);
        return o;
      };
      auto server = *Endpoint::bind(ex, alive());
      auto client = *Endpoint::bind(ex, alive());
      auto conn = co_await client.connect(addr_of(server), ctl_alpn);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      // Twice the idle timeout: without the pings the connection would have ended by now.
      co_await sleep_for(std::chrono::milliseconds(2000));
      EXPECT_FALSE(conn->close_reason().has_value());
      client.close();
      server.close();
    }
  });
}

// Stands at one address for a server behind it, as a host does whose program may be
// replaced: datagrams go from the one client to the server it is told, and back.
class Relay {
 public:
  Relay(asio::any_io_executor ex, SocketAddr server) : sock_(ex, SocketAddr(lo, 0)), server_(server) {}
  SocketAddr address() const { return sock_.local_endpoint(); }
  // From now on the old server is neither reached nor heard.
  void replace_server(SocketAddr server) {
    std::lock_guard g(mu_);
    server_ = server;
  }
  // Closing aborts the pending receive; `run` then returns without touching the object again.
  void close() { sock_.close(); }
  awaitable<void> run() {
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      SocketAddr from;
      std::error_code ec;
      const std::size_t n =
          co_await sock_.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::optional<SocketAddr> to;
      {
        // Held just to choose the target and released before the send and the next wait, so the
        // lock is never held across a suspension.
        std::lock_guard g(mu_);
        // Before a client has spoken, `client_` is empty, so `to` stays empty and the datagram is
        // dropped.
        if (from == server_) {
          to = client_;
        } else {
          // The first sender that is not the server becomes the client for good. After
          // `replace_server`, a late packet from the old server matches neither `server_` nor
          // `client_`, so it is dropped.
          if (!client_) client_ = from;
          if (from == *client_) to = server_;
        }
      }
      if (to) {
        // A failed send counts as a lost datagram, which QUIC has to cope with anyway.
        std::error_code ignored;
        sock_.send_to(asio::buffer(buf.data(), n), *to, 0, ignored);
      }
    }
  }

 private:
  asio::ip::udp::socket sock_;
  std::mutex mu_;
  SocketAddr server_;
  std::optional<SocketAddr> client_;
};

// Takes the key from the caller, unlike `options`, so that two endpoints can share one node id.
EndpointOptions server_options(const SecretKey& key) {
  EndpointOptions o(key);
  o.bind_addrs = {SocketAddr(lo, 0)};
  o.alpns = {std::string(ctl_alpn)};
  return o;
}

TEST(QuicCodesTest, AServerRestartedAtItsAddressEndsItsEarlierConnectionsAtOnce) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    const SecretKey key = SecretKey::generate();
    auto log = std::make_shared<Log>();
    auto first = *Endpoint::bind(ex, server_options(key));
    asio::co_spawn(ex, ctl_server(first, log), asio::detached);
    // The second server gets another port, yet the client keeps sending to the relay's address and
    // sees no change.
    Relay relay(ex, first.bound_sockets()[0]);
    asio::co_spawn(ex, relay.run(), asio::detached);
    auto o = options();
    o.transport.idle_timeout = std::chrono::seconds(300);  // far past the test's own limit
    auto client = *Endpoint::bind(ex, std::move(o));
    NodeAddr via_relay(key.public_key(), {TransportAddr(relay.address())});
    auto conn = co_await client.connect(via_relay, ctl_alpn);
    EXPECT_TRUE(conn);
    if (!conn) co_return;

    // The first server vanishes without a word; another with the same key takes its place.
    auto second = *Endpoint::bind(ex, server_options(key));
    // From here the client's packets reach an endpoint that knows nothing of their connection. The
    // client accepts a stateless reset only if it carries a token it was given earlier; `QuicConn`
    // makes such tokens from the endpoint's static secret and the connection id.
    relay.replace_server(second.bound_sockets()[0]);
    auto opened = co_await conn->open_bi();
    EXPECT_TRUE(opened);
    if (opened) {
      // A reset is an answer to a packet, so the client has to send something first.
      const Bytes command = Bytes::copy_from("r....");
      (void)co_await opened->first.write_all(command);
    }
    // Far shorter than the 300 second idle timeout, so an end within this time cannot be the idle
    // timer's doing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!conn->close_reason() && std::chrono::steady_clock::now() < deadline) {
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    const auto reason = conn->close_reason();
    EXPECT_TRUE(reason && reason->is<ConnectionError::Reset>()) << (reason ? reason->debug() : "still open");
    relay.close();
    client.close();
    first.close();
    second.close();
  });
}

TEST(QuicCodesTest, HandshakeWithNobodyTimesOut) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    // The socket is bound so that datagrams vanish in it. At a port without a socket the system
    // could answer that it is unreachable, which is not the silence wanted here.
    asio::ip::udp::socket silent(ex, SocketAddr(lo, 0));  // never answers
    auto o = options();
    o.transport.handshake_timeout = std::chrono::milliseconds(300);
    auto client = *Endpoint::bind(ex, std::move(o));
    NodeAddr nobody(SecretKey::generate().public_key(), {TransportAddr(silent.local_endpoint())});
    auto c = co_await client.connect(nobody, ctl_alpn);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_TRUE(c.error().connection_error()->is<ConnectionError::HandshakeTimedOut>()) << c.error().debug();
    }
    client.close();
  });
}

// `ended` is set whether the dial succeeds or fails; the test needs to know only that it is over.
// It is shared because the detached coroutine and the test both hold it.
awaitable<void> dial_until_done(Endpoint client, NodeAddr to, std::shared_ptr<bool> ended) {
  (void)co_await client.connect(std::move(to), ctl_alpn);
  *ended = true;
}

// A peer reached before and silent now (its network away): until it answers, the dial's first
// datagram goes again as it was, often, beside the library's own resends at growing intervals,
// so a network back a moment later is used at once. The library's resends are never the same
// bytes, so copies tell the two apart.
TEST(QuicCodesTest, ARedialOfAPeerReachedBeforeSendsItsFirstDatagramAgainUntilAnswered) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = *Endpoint::bind(ex, options({std::string(ctl_alpn)}));
    auto log = std::make_shared<Log>();
    asio::co_spawn(ex, ctl_server(server, log), asio::detached);
    auto client = *Endpoint::bind(ex, options());
    const NodeAddr to(server.node_id(), {TransportAddr(server.bound_sockets()[0])});
    // A completed direct handshake makes the client endpoint learn the peer's address. Without
    // this step the later dial would not be one to a peer reached before.
    auto first = co_await client.connect(to, ctl_alpn);
    EXPECT_TRUE(first);
    if (!first) co_return;
    first->close(0, "");
    const auto at = server.bound_sockets()[0];
    server.close();
    // The port must be free before `silent` binds it, or the socket's constructor would throw.
    co_await server.closed();
    asio::ip::udp::socket silent(ex, at);  // the peer's address, where nobody answers now

    std::vector<std::vector<std::uint8_t>> got;
    auto ended = std::make_shared<bool>(false);
    asio::co_spawn(ex, dial_until_done(client, to, ended), asio::detached);
    const bool& done = *ended;
    // The most copies of any one datagram: the first one to arrive may be a
    // late packet of the first connection's close, not the dial's.
    auto copies = [&] {
      std::ptrdiff_t most = 0;
      // `count` includes the datagram itself, hence the minus one: for A, B, B, B the result is 2.
      // Two copies mean that the same bytes arrived three times, about two seconds into the dial
      // at one resend per second.
      for (const auto& d : got) most = std::max(most, std::count(got.begin(), got.end(), d) - 1);
      return most;
    };
    std::vector<std::uint8_t> buf(65536);
    // Also stops when the dial ends, so a client that sends no copies fails the check below
    // instead of looping on.
    while (copies() < 2 && !done) {
      SocketAddr from;
      std::error_code ec;
      asio::steady_timer limit(ex, std::chrono::milliseconds(200));
      // Cancels the receive after 200 ms of silence, so the loop gets to look at `done` again.
      // When a datagram comes first, the timer is destroyed with the iteration; its handler then
      // gets an error and leaves the socket alone.
      limit.async_wait([&](const std::error_code& e) {
        if (!e) silent.cancel();
      });
      const std::size_t n =
          co_await silent.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_GE(copies(), 2) << got.size() << " datagrams before the dial gave up";
    // Ends a dial still in progress; the loop below waits for its coroutine to finish before the
    // test returns.
    client.close();
    while (!done) co_await sleep_for(std::chrono::milliseconds(10));
  });
}

TEST(QuicCodesTest, DialsTheNextAddressWhenOneIsSilent) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    asio::ip::udp::socket silent(ex, SocketAddr(lo, 0));  // an old address nobody answers at
    const auto v6 = asio::ip::address_v6::loopback();
    EndpointOptions so(SecretKey::generate());
    // The server listens on IPv6 alone and the silent socket on IPv4, so the address family of the
    // final path tells which address was reached.
    so.bind_addrs = {SocketAddr(v6, 0)};
    so.alpns = {std::string(ctl_alpn)};
    auto server = *Endpoint::bind(ex, std::move(so));
    EndpointOptions co(SecretKey::generate());
    // One socket per family: the client must be able to send to both addresses.
    co.bind_addrs = {SocketAddr(lo, 0), SocketAddr(v6, 0)};
    co.transport.dial_stagger = std::chrono::milliseconds(50);
    auto client = *Endpoint::bind(ex, std::move(co));
    EXPECT_EQ(client.bound_sockets().size(), 2u);
    // The addresses are kept in a set, so their order here does not decide which is tried first.
    // The test holds either way, since just one of them answers.
    NodeAddr to(server.node_id(), {TransportAddr(silent.local_endpoint()), TransportAddr(server.bound_sockets()[0])});
    auto c = co_await client.connect(to, ctl_alpn);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) {
      EXPECT_TRUE(c->paths().at(0).remote.ip()->address().is_v6());
    }
    client.close();
    server.close();
  });
}

TEST(QuicCodesTest, OneWayStreamsAreRefused) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto log = std::make_shared<Log>();
    auto server = *Endpoint::bind(ex, options({std::string(ctl_alpn)}));
    auto client = *Endpoint::bind(ex, options());
    asio::co_spawn(ex, ctl_server(server, log), asio::detached);
    auto conn = co_await client.connect(addr_of(server), ctl_alpn);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    for (int i = 0; i < 8; ++i) {  // as many as the peer allows
      auto uni = co_await conn->open_uni();
      EXPECT_TRUE(uni);
      if (!uni) co_return;
      (void)co_await uni->write_all(Bytes::copy_from("r-never-served"));
      // The write before this is what tells the server of the stream, as opening alone sends
      // nothing. `QuicConn` refuses it with code 0 once the packet has been read.
      auto stopped = co_await uni->stopped();
      EXPECT_TRUE(stopped && *stopped && **stopped == 0);
    }
    // Bidirectional streams still work, and nothing was served on the one-way ones.
    auto [tx, rx] = *co_await conn->open_bi();
    EXPECT_TRUE(co_await tx.write_all(Bytes::copy_from("r")));
    // Finishing after the command gives the server a clean end with nothing more to read, hence
    // "read ok".
    EXPECT_TRUE(tx.finish());
    EXPECT_TRUE(co_await wait_for_lines(*log, 1));
    EXPECT_EQ(log->at(0), "read ok");
    // The one-way streams began with 'r' as well, so a served one would have logged a line of its
    // own.
    EXPECT_EQ(log->size(), 1u);
    client.close();
    server.close();
  });
}

TEST(QuicCodesTest, APeerCannotPileUpStreams) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto o = options({std::string(ctl_alpn)});
    o.transport.max_concurrent_bidi_streams = 4;
    auto server = *Endpoint::bind(ex, std::move(o));
    auto client = *Endpoint::bind(ex, options());
    auto conn = co_await client.connect(addr_of(server), ctl_alpn);
    auto accepted = co_await server.accept();
    EXPECT_TRUE(conn && accepted);
    if (!conn || !accepted) co_return;
    // Streams opened and left silent, held by nobody on the server.
    std::vector<std::pair<SendStream, RecvStream>> mine;
    for (int i = 0; i < 4; ++i) mine.push_back(*co_await conn->open_bi());
    // A first byte makes each stream known to the server, where all four now count against the
    // limit.
    for (auto& s : mine) EXPECT_TRUE(co_await s.first.write_all(Bytes::copy_from("x")));
    std::atomic<bool> fifth{false};
    asio::co_spawn(
        ex,
        [](Connection c, std::atomic<bool>& flag) -> awaitable<void> {
          // Waits for as long as the server's limit leaves no room for another stream.
          auto s = co_await c.open_bi();
          flag = s.has_value();
        }(*conn, fifth),
        asio::detached);
    // Time enough for a fifth stream to open if the limit did not hold it.
    co_await sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(fifth.load());
    // The server takes one stream and lets it end; only then may a fifth open.
    {
      // Room is given back when both directions have ended and the server has released both
      // halves. So each side finishes, each reads to the end, and the scope then drops `first`;
      // with one of these missing, the fifth stream would stay blocked.
      auto first = co_await accepted->accept_bi();
      EXPECT_TRUE(first);
      if (!first) co_return;
      (void)mine[0].first.finish();
      EXPECT_TRUE(co_await first->second.read_to_end(10));
      (void)first->first.finish();
      EXPECT_TRUE(co_await mine[0].second.read_to_end(10));
    }  // the server lets go of the stream here
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The raised limit still has to travel to the client, so the flag is polled.
    while (!fifth.load() && std::chrono::steady_clock::now() < deadline) {
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fifth.load());
    client.close();
    server.close();
  });
}

TEST(QuicCodesTest, ClosingTheEndpointEndsItsConnections) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = *Endpoint::bind(ex, options({std::string(ctl_alpn)}));
    auto client = *Endpoint::bind(ex, options());
    auto conn = co_await client.connect(addr_of(server), ctl_alpn);
    auto accepted = co_await server.accept();
    EXPECT_TRUE(conn && accepted);
    if (!conn || !accepted) co_return;
    // Taken while the connection is open; the close then yields one `PathEnded` and the events
    // end.
    auto events = conn->path_events();
    server.close();
    // The two ends report differently: the one whose endpoint was closed says so, while its peer
    // receives an ordinary application close.
    EXPECT_TRUE((co_await accepted->closed()).is<ConnectionError::EndpointClosed>());
    const auto seen = co_await conn->closed();
    EXPECT_TRUE(seen.is<ConnectionError::ApplicationClosed>()) << seen.debug();
    auto e = co_await events.next();
    EXPECT_TRUE(e && std::holds_alternative<PathEnded>(*e));
    if (e && std::holds_alternative<PathEnded>(*e)) {
      EXPECT_GT(std::get<PathEnded>(*e).path.rx_bytes, 0u);
    }
    EXPECT_FALSE(co_await events.next());
    // Paths are listed for an open connection only; the final byte counts come with the
    // `PathEnded` event.
    EXPECT_TRUE(conn->paths().empty());
    // Closing is final for the endpoint: it neither accepts nor dials afterwards.
    EXPECT_FALSE(co_await server.accept());
    auto again = co_await server.connect(addr_of(client), ctl_alpn);
    EXPECT_FALSE(again);
    client.close();
  });
}

TEST(QuicCodesTest, LocalAddressesOfABoundSocket) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto ep = *Endpoint::bind(ex, options());
    auto watch = ep.watch_local_addrs();
    co_await ep.wait_addr_known();
    const auto addrs = *watch.borrow();
    // Bound to one concrete address, the endpoint reports exactly that address with its real port.
    EXPECT_EQ(addrs, std::set<TransportAddr>{TransportAddr(ep.bound_sockets().at(0))});
    EXPECT_EQ(ep.node_addr().addrs, addrs);

    EndpointOptions any(SecretKey::generate());
    // Nobody can dial the wildcard address, so the endpoint must list concrete addresses of the
    // host instead, each with the bound port.
    any.bind_addrs = {SocketAddr(asio::ip::address_v4::any(), 0)};
    auto wide = *Endpoint::bind(ex, std::move(any));
    const auto port = wide.bound_sockets().at(0).port();
    EXPECT_FALSE(wide.local_addrs().empty());
    for (const auto& a : wide.local_addrs()) {
      EXPECT_TRUE(a.is_ip());
      EXPECT_EQ(a.ip()->port(), port);
      EXPECT_FALSE(a.ip()->address().is_unspecified());
    }
    ep.close();
    wide.close();
    EXPECT_FALSE(co_await watch.changed());  // the watch ends with the endpoint
  });
}

}  // namespace
}  // namespace platform::net
