#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "relay/test_support.hpp"

namespace relay {
namespace {

using namespace testing;
using platform::crypto::Ed25519SigningKey;
using platform::relay::ReceivedPacket;
using platform::relay::RelayClient;

asio::awaitable<std::vector<ReceivedPacket>> receive(RelayClient& c, std::size_t n) {
  std::vector<ReceivedPacket> out;
  while (out.size() < n) {
    auto p = co_await c.recv();
    if (!p) break;
    out.push_back(std::move(*p));
  }
  co_return out;
}

// Sends `count` packets from `from` to `to` and checks they arrive whole, in order, from `from`.
void exchange(ClientThreads& threads, RelayClient& from, const Ed25519SigningKey& from_key, RelayClient& to,
              const Ed25519SigningKey& to_key, std::size_t count, std::uint8_t seed) {
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(from.send(to_key.public_key(), packet_of(100 + i * 4, static_cast<std::uint8_t>(seed + i))));
  }
  auto got = threads.run(receive(to, count));
  ASSERT_EQ(got.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(got[i].from, from_key.public_key());
    EXPECT_EQ(got[i].data, packet_of(100 + i * 4, static_cast<std::uint8_t>(seed + i))) << i;
  }
}

TEST(Relay, TwoClientsExchangePacketsAndLearnTheirAddress) {
  TwoClients w;
  ASSERT_TRUE(wait_until([&] { return w.connected(); }));

  exchange(w.threads, w.a, w.ka, w.b, w.kb, 100, 1);
  exchange(w.threads, w.b, w.kb, w.a, w.ka, 100, 2);
  // The largest packet there is goes through; one byte more is refused at once.
  const std::vector<std::uint8_t> largest(platform::relay::wire::max_packet_len, 0x5a);
  ASSERT_TRUE(w.a.send(w.kb.public_key(), largest));
  auto got = w.threads.run(receive(w.b, 1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, largest);
  EXPECT_FALSE(w.a.send(w.kb.public_key(), std::vector<std::uint8_t>(largest.size() + 1)));

  for (auto* c : {&w.a, &w.b}) {
    auto seen = c->observed_address();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->address(), asio::ip::make_address("127.0.0.1"));
    EXPECT_NE(seen->port(), 0);
  }
  EXPECT_EQ(w.relay.server->stats().clients, 2u);
}

// A buffer given as segments goes as one packet each; a client that does not read keeps only
// its receive queue's worth and counts the rest as dropped, then gets what comes next.
TEST(Relay, SegmentsGoAsPacketsAndAClientThatDoesNotReadKeepsOnlyItsQueue) {
  Relay relay;
  ClientThreads threads;
  const auto ka = Ed25519SigningKey::generate();
  const auto kb = Ed25519SigningKey::generate();
  auto a = client_of(threads, relay, ka);
  platform::relay::RelayClientOptions o;
  o.url = relay.url();
  o.recv_queue = 16;
  auto b = *RelayClient::start(threads.executor(), kb, o);
  ASSERT_TRUE(wait_until([&] { return a.stats().connected && b.stats().connected; }));

  std::vector<std::uint8_t> data;
  for (std::uint8_t i = 0; i < 100; ++i) {
    const auto p = packet_of(100, i);
    data.insert(data.end(), p.begin(), p.end());
  }
  ASSERT_EQ(a.send_segments(kb.public_key(), data, 100), 0u);
  ASSERT_TRUE(wait_until([&] { return b.stats().received + b.stats().dropped_recv == 100; }));
  EXPECT_EQ(b.stats().received, 16u);
  EXPECT_EQ(b.stats().dropped_recv, 84u);
  auto kept = threads.run(receive(b, 16));
  ASSERT_EQ(kept.size(), 16u);
  for (std::uint8_t i = 0; i < 16; ++i) {
    EXPECT_EQ(kept[i].from, ka.public_key());
    EXPECT_EQ(kept[i].data, packet_of(100, i)) << int(i);
  }
  // With the queue read, the next ones all come; the last segment is the short rest.
  const auto more = packet_of(250, 7);
  ASSERT_EQ(a.send_segments(kb.public_key(), more, 100), 0u);
  auto next = threads.run(receive(b, 3));
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].data, std::vector<std::uint8_t>(more.begin(), more.begin() + 100));
  EXPECT_EQ(next[2].data, std::vector<std::uint8_t>(more.begin() + 200, more.end()));
}

// A TCP hop between clients and a relay that can fall silent: the connections it holds then
// stay open and pass nothing on, as a path that died without a word; later ones pass again.
class SilentHop {
 public:
  explicit SilentHop(asio::ip::tcp::endpoint to)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), to_(to), work_(asio::make_work_guard(io_)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentHop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Every connection held so far falls silent.
  void silence() { silent_below_ = accepted_.load(); }

 private:
  using Socket = asio::ip::tcp::socket;
  asio::awaitable<void> accept() {
    for (;;) {
      asio::error_code ec;
      auto inside = std::make_shared<Socket>(io_);
      co_await acceptor_.async_accept(*inside, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto outside = std::make_shared<Socket>(io_);
      co_await outside->async_connect(to_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      const int index = accepted_++;
      asio::co_spawn(io_, pipe(inside, outside, index), asio::detached);
      asio::co_spawn(io_, pipe(outside, inside, index), asio::detached);
    }
  }
  asio::awaitable<void> pipe(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to, int index) {
    std::array<char, 16384> buf;
    for (;;) {
      asio::error_code ec;
      const auto n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (index < silent_below_) continue;
      co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint to_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<int> accepted_{0};
  std::atomic<int> silent_below_{0};
  std::thread thread_;
};

TEST(Relay, AClientWhoseRelayFallsSilentWithoutClosingConnectsAgain) {
  Relay relay;
  SilentHop hop(relay.server->local_endpoint());
  ClientThreads threads;
  platform::relay::RelayClientOptions o;
  o.url = platform::relay::format_relay_url({"127.0.0.1", hop.port(), relay.credentials.pin()});
  o.backoff_min = 20ms;
  o.keepalive = 100ms;
  o.idle_timeout = 600ms;
  auto client = *RelayClient::start(threads.executor(), Ed25519SigningKey::generate(), o);
  ASSERT_TRUE(wait_until([&] { return client.stats().connected; }));
  hop.silence();
  ASSERT_TRUE(wait_until([&] { return client.stats().welcomed == 2 && client.stats().connected; }))
      << "the silent connection was never given up";
}

TEST(Relay, DropsAPacketForAKeyThatIsNotConnected) {
  TwoClients w;
  ASSERT_TRUE(wait_until([&] { return w.connected(); }));

  const auto absent = Ed25519SigningKey::generate();
  ASSERT_TRUE(w.a.send(absent.public_key(), packet_of(50, 3)));
  ASSERT_TRUE(wait_until([&] { return w.relay.server->stats().dropped_absent == 1; }));
  // The next packet to a connected key is the next one it gets: nothing else went to it.
  exchange(w.threads, w.a, w.ka, w.b, w.kb, 1, 4);
  EXPECT_EQ(w.relay.server->stats().forwarded, 1u);
}

TEST(Relay, ClientsComeBackWhenTheRelayDoes) {
  TwoClients w;
  ASSERT_TRUE(wait_until([&] { return w.connected(); }));

  const auto port = w.relay.server->local_endpoint().port();
  w.relay.server->stop();
  ASSERT_TRUE(wait_until([&] { return !w.a.stats().connected && !w.b.stats().connected; }));
  EXPECT_FALSE(w.a.send(w.kb.public_key(), packet_of(10, 5)));
  w.relay.start(test_limits(), port);
  ASSERT_TRUE(wait_until([&] { return w.connected(); }));
  EXPECT_GE(w.a.stats().welcomed, 2u);
  exchange(w.threads, w.a, w.ka, w.b, w.kb, 10, 6);
}

// The relay away long enough for many attempts to fail (each refused at once): the pause
// stays short however many failed, so the client is back soon after the relay is.
TEST(Relay, AClientThatLostItsRelayTriesAgainAtShortPausesWhileItIsAway) {
  Relay relay;
  ClientThreads threads;
  const auto key = Ed25519SigningKey::generate();
  platform::relay::RelayClientOptions o;
  o.url = relay.url();
  // Doubling from 1 ms, the 30th pause alone would last six days.
  o.backoff_min = 1ms;
  o.backoff_max = std::chrono::hours(24 * 7);
  o.quick_pause = 20ms;
  auto client = *RelayClient::start(threads.executor(), key, o);
  ASSERT_TRUE(wait_until([&] { return client.stats().connected; }));

  const auto port = relay.server->local_endpoint().port();
  relay.server->stop();
  // Stands in for the relay while it is away: takes each attempt and ends it at once.
  asio::io_context io;
  asio::ip::tcp::acceptor away(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  away.non_blocking(true);
  std::size_t attempts = 0;
  ASSERT_TRUE(wait_until([&] {
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    away.accept(s, ec);
    if (!ec) ++attempts;
    return attempts == 30;
  }));
  away.close();
  relay.start(test_limits(), port);
  ASSERT_TRUE(wait_until([&] { return client.stats().welcomed == 2; }));
}

// Clients of `relay` as many devices behind one NAT would be: all from 127.0.0.2.
std::vector<RelayClient> clients_from_one_address(ClientThreads& threads, const Relay& relay,
                                                  const std::vector<Ed25519SigningKey>& keys) {
  std::vector<RelayClient> out;
  for (const auto& k : keys) {
    platform::relay::RelayClientOptions o;
    o.url = relay.url();
    o.backoff_min = 20ms;
    o.backoff_max = 200ms;
    o.bind_address = asio::ip::make_address("127.0.0.2");
    out.push_back(*RelayClient::start(threads.executor(), k, o));
  }
  return out;
}

std::size_t connected_count(const std::vector<RelayClient>& clients) {
  return static_cast<std::size_t>(
      std::count_if(clients.begin(), clients.end(), [](const RelayClient& c) { return c.stats().connected; }));
}

// A home with many coffers served (each a client of its own) or many devices behind one NAT:
// the relay's own limits let them all in.
TEST(Relay, ManyClientsBehindOneAddressAreAllWelcomed) {
  RelayLimits limits = test_limits();
  const RelayLimits defaults;
  limits.max_clients_per_address = defaults.max_clients_per_address;
  Relay relay(limits);
  ClientThreads threads;
  std::vector<Ed25519SigningKey> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(Ed25519SigningKey::generate());
  auto clients = clients_from_one_address(threads, relay, keys);
  ASSERT_TRUE(wait_until([&] { return connected_count(clients) == clients.size(); }))
      << connected_count(clients) << " of " << clients.size() << " connected";
  exchange(threads, clients.front(), keys.front(), clients.back(), keys.back(), 3, 7);
}

// One address still gets no more than its share: past the limit the others are refused, and
// they come in as places free up.
TEST(Relay, ClientsFromOneAddressStopAtTheAddressLimit) {
  RelayLimits limits = test_limits();
  limits.max_clients_per_address = 12;
  limits.max_pending_per_address = 4;
  Relay relay(limits);
  ClientThreads threads;
  std::vector<Ed25519SigningKey> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(Ed25519SigningKey::generate());
  auto clients = clients_from_one_address(threads, relay, keys);
  std::size_t most = 0;
  ASSERT_TRUE(wait_until([&] {
    most = std::max<std::size_t>(most, relay.server->stats().connections);
    return connected_count(clients) == 12 && relay.server->stats().refused_busy >= 8;
  })) << connected_count(clients) << " connected";
  // Those turned away keep trying, and are turned away for as long as the others stay.
  const auto refused = relay.server->stats().refused_busy;
  ASSERT_TRUE(wait_until([&] {
    most = std::max<std::size_t>(most, relay.server->stats().connections);
    return relay.server->stats().refused_busy >= refused + 8;
  }));
  EXPECT_EQ(connected_count(clients), 12u);
  EXPECT_LE(most, 12u);
  // A place that frees up is taken by one of them.
  const auto gone = std::find_if(clients.begin(), clients.end(), [](const RelayClient& c) { return c.stats().connected; });
  gone->stop();
  ASSERT_TRUE(wait_until([&] { return !gone->stats().connected && connected_count(clients) == 12; }));
}

TEST(Relay, ClientRefusesARelayWhoseCertificateDoesNotMatchThePin) {
  Relay relay;
  Relay other;
  ClientThreads threads;
  platform::relay::RelayUrl wrong{"127.0.0.1", relay.server->local_endpoint().port(), other.credentials.pin()};
  platform::relay::RelayClientOptions o;
  o.url = platform::relay::format_relay_url(wrong);
  o.backoff_min = 20ms;
  auto c = RelayClient::start(threads.executor(), Ed25519SigningKey::generate(), o);
  ASSERT_TRUE(c);
  // The relay sees it come and go (the TLS handshake ends it) without a welcome.
  ASSERT_TRUE(wait_until([&] { return relay.server->stats().accepted >= 2; }));
  EXPECT_EQ(c->stats().welcomed, 0u);
  EXPECT_EQ(relay.server->stats().clients, 0u);
}

}  // namespace
}  // namespace relay
