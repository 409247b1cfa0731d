/*
 * Checks how relay URLs are accepted or refused, how a peer's address set is ordered and printed,
 * and how connection and write errors turn into text.
 */
#include "platform/net/addr.hpp"

#include <gtest/gtest.h>

#include "platform/net/errors.hpp"

namespace platform::net {
namespace {

TEST(AddrTest, RelayUrlsOfTheExpectedSchemesOnly) {
  for (const char* ok : {"https://relay.example.net/", "http://relay.example.net:8080/path?x=1",
                         "HTTPS://[2001:db8::1]:443", "https://relay.example.net"}) {
    auto u = RelayUrl::parse(ok);
    EXPECT_TRUE(u) << ok;
    if (u) {
      // The text is kept as written: the upper-case scheme is accepted but not lowered.
      EXPECT_EQ(u->text(), ok);
    }
  }
  for (const char* bad : {"", "ftp://relay.example.net/", "relay.example.net", "https://", "https://:80/",
                          "https://user@relay.example.net/", "https://relay.example.net:99999/",
                          "https://relay example.net/", "https://[::1/"}) {
    EXPECT_FALSE(RelayUrl::parse(bad)) << bad;
  }
  // The length alone decides here: 8 characters of scheme and 250 of host make 258, over the 255
  // allowed.
  EXPECT_FALSE(RelayUrl::parse("https://" + std::string(250, 'a')));
}

TEST(AddrTest, AddressSetsKeepDirectAddressesFirst) {
  const auto relay = *RelayUrl::parse("https://relay.example.net/");
  const SocketAddr v4(asio::ip::make_address("192.168.1.10"), 4433);
  const SocketAddr v6(asio::ip::make_address("fd00::1"), 4433);
  NodeAddr a(SecretKey::generate().public_key(), {TransportAddr(relay), TransportAddr(v6), TransportAddr(v4)});
  // The set was given relay, v6, v4; its ordering, not the insertion order, puts IPv4 before IPv6.
  EXPECT_EQ(a.direct_addrs(), (std::vector<SocketAddr>{v4, v6}));
  EXPECT_EQ(a.relay_urls().size(), 1u);
  EXPECT_EQ(TransportAddr(v6).to_string(), "[fd00::1]:4433");
  EXPECT_EQ(TransportAddr(v4).to_string(), "192.168.1.10:4433");
}

TEST(AddrTest, PeerTextsAreShownSafely) {
  const ConnectionError e = ConnectionError::ApplicationClosed{9, "bye\n\x1b[31mred"};
  // The newline and the escape byte each become one question mark, while the printable rest of the
  // sequence stays.
  EXPECT_EQ(e.message(), "closed by peer: bye??[31mred (code 9)");
  const ConnectionError t = ConnectionError::TransportClosed{0x178, ""};
  // 0x178 is 0x100 + 120: QUIC carries TLS alerts as 0x100 plus the alert number.
  EXPECT_EQ(t.message(), "aborted by peer: TLS alert 120");
  const WriteError lost = WriteError::ConnectionLost{ConnectionError::TimedOut{}};
  EXPECT_EQ(platform::error::chain_text(lost), "connection lost: timed out: the peer stopped answering");
}

}  // namespace
}  // namespace platform::net
