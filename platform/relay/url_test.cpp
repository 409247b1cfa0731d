/*
 * Checks relay URL parsing with two tables, one of texts that must give a certain host, port and
 * pin presence, and one of texts that must be refused. Accepted texts are also formatted and
 * parsed again, which holds the parser and the formatter to each other.
 */
#include "platform/relay/url.hpp"

#include <gtest/gtest.h>

namespace platform::relay {
namespace {

const std::string pin_hex(64, 'a');

TEST(RelayUrl, ReadsHostPortAndPin) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
    bool pinned;
  };
  // Without a port the result is 443, and the brackets around an IPv6 address are not part of the
  // host.
  const std::vector<Case> cases = {
      {"https://relay.example", "relay.example", 443, false},
      {"https://relay.example/", "relay.example", 443, false},
      {"https://relay.example:8443", "relay.example", 8443, false},
      {"https://127.0.0.1:9/?pin=" + pin_hex, "127.0.0.1", 9, true},
      {"https://[::1]:7000?pin=" + pin_hex + "&x=1", "::1", 7000, true},
      {"https://[2001:db8::2]", "2001:db8::2", 443, false},
  };
  for (const auto& c : cases) {
    auto url = parse_relay_url(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->pin.has_value(), c.pinned) << c.text;
    // Written out and read again, it is the same relay.
    auto again = parse_relay_url(format_relay_url(*url));
    ASSERT_TRUE(again) << format_relay_url(*url);
    EXPECT_EQ(again->host, url->host);
    EXPECT_EQ(again->port, url->port);
    EXPECT_EQ(again->pin, url->pin);
  }
}

TEST(RelayUrl, RefusesWhatIsNotARelay) {
  // 70000 does not fit in 16 bits. The 64 'g' characters have a pin's length but are not
  // hexadecimal digits.
  const std::vector<std::string> texts = {"http://relay.example", "https://", "https://:443", "https://relay.example:0", "https://relay.example:70000",
        "https://relay.example:44x", "https://relay.example:", "https://relay.example/path", "https://[::1",
        "https://[zz::1]:4", "https://re lay", "https://relay.example?pin=abc",
        "https://relay.example?pin=" + std::string(64, 'g'), "https://relay.example?pin"};
  for (const auto& text : texts) {
    EXPECT_FALSE(parse_relay_url(text)) << text;
  }
}

}  // namespace
}  // namespace platform::relay
