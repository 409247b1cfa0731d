/*
 * Turns relay URL text into a RelayUrl and back. Parsing narrows one view step by step: the scheme
 * goes first, then the query and one trailing slash, and what is left is split into host and port
 * before the query is searched for a pin. The first part that does not fit ends the parse with a
 * reason.
 */
#include "platform/relay/url.hpp"

#include <algorithm>
#include <charconv>

#include "platform/encoding/hex.hpp"

namespace platform::relay {

namespace {

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::expected<RelayUrl, std::string> parse_relay_url(std::string_view text) {
  if (!text.starts_with(wire::url_scheme)) return std::unexpected(std::string("not an https:// URL"));
  std::string_view rest = text.substr(wire::url_scheme.size());
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos) return std::unexpected(std::string("a relay URL has no path"));

  RelayUrl url;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("unclosed [ in the host"));
    url.host = std::string(rest.substr(1, close - 1));
    asio::error_code ec;
    (void)asio::ip::make_address_v6(url.host, ec);
    if (ec) return std::unexpected(std::string("bad IPv6 address"));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::unexpected(std::string("bad text after the host"));
      port_text = rest.substr(1);
    }
  } else {
    // Cuts at the first colon, so an IPv6 address without brackets fails: "2001:db8::1" becomes
    // host "2001" and port "db8::1", which is refused as a bad port.
    const auto colon = rest.find(':');
    url.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
    if (!std::all_of(url.host.begin(), url.host.end(), host_char)) {
      return std::unexpected(std::string("bad character in the host"));
    }
  }
  if (url.host.empty()) return std::unexpected(std::string("no host"));
  // The second test catches "host:", whose empty port text would otherwise pass as the default
  // port.
  if (!port_text.empty() || rest.ends_with(':')) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return std::unexpected(std::string("bad port"));
    }
    url.port = static_cast<std::uint16_t>(port);
  }
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = item.find('=');
    // Without '=' eq is npos and the whole item is the key, so a bare pin key is refused below;
    // skipping it would silently drop the pin check.
    if (item.substr(0, eq) != wire::pin_key) continue;  // other keys are for others
    if (eq == std::string_view::npos) return std::unexpected(std::string("bad pin"));
    auto bytes = platform::encoding::hex_decode(item.substr(eq + 1));
    if (!bytes || bytes->size() != Pin{}.size()) return std::unexpected(std::string("bad pin"));
    Pin pin;
    std::copy(bytes->begin(), bytes->end(), pin.begin());
    // When the key is repeated, the last pin wins.
    url.pin = pin;
  }
  return url;
}

// Writes the port even when it is the default. A colon in the host marks IPv6, as parse_relay_url
// lets one in only between brackets.
std::string format_relay_url(const RelayUrl& url) {
  std::string out(wire::url_scheme);
  const bool v6 = url.host.find(':') != std::string::npos;
  if (v6) out.push_back('[');
  out.append(url.host);
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(url.port));
  if (url.pin) {
    out.append("/?");
    out.append(wire::pin_key);
    out.push_back('=');
    out.append(platform::encoding::hex_encode(*url.pin));
  }
  return out;
}

}  // namespace platform::relay
