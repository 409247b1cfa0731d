#include <gtest/gtest.h>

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
