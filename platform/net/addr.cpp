/*
 * Parses relay URLs and turns network addresses into text. Parsing narrows views of the input step
 * by step, from characters to scheme, authority, host and port; the first failure returns its
 * reason, and the text is copied into the result once the checks have passed. The node helpers
 * split a mixed address list into its direct and relay parts, keeping the order.
 */
#include "platform/net/addr.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>

namespace platform::net {

std::string RelayUrlError::debug() const {
  return platform::error::DebugBuilder("RelayUrlError").item(platform::error::debug_str(why_)).finish();
}

std::expected<RelayUrl, RelayUrlError> RelayUrl::parse(std::string_view text) {
  if (text.empty() || text.size() > 255) return std::unexpected(RelayUrlError("length outside 1 to 255 bytes"));
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126) return std::unexpected(RelayUrlError("only printable ASCII without spaces"));
  }
  std::string_view rest;
  std::string lower;
  for (char c : text.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("https://")) {
    rest = text.substr(8);
  } else if (lower.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return std::unexpected(RelayUrlError("the scheme must be https or http"));
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(RelayUrlError("user names are not allowed"));
  }
  std::string_view host = authority;
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected(RelayUrlError("unclosed IPv6 literal"));
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::unexpected(RelayUrlError("bad port"));
    authority = after;
  } else {
    const std::size_t colon = host.find(':');
    authority = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::unexpected(RelayUrlError("no host"));
  if (!authority.empty()) {  // ":port"
    std::string_view port = authority.substr(1);
    // Five digits cap the value at 99999, so the sum below cannot overflow before the 65535 check.
    // A colon with nothing after it is refused too.
    if (port.empty() || port.size() > 5) return std::unexpected(RelayUrlError("bad port"));
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::unexpected(RelayUrlError("bad port"));
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::unexpected(RelayUrlError("bad port"));
  }
  RelayUrl url;
  url.text_ = std::string(text);
  url.host_ = std::string(host);
  return url;
}

std::string socket_addr_text(const SocketAddr& a) {
  std::string out;
  const bool v6 = a.address().is_v6();
  // Brackets keep the address's own colons apart from the port's: ::1 with port 80 gives [::1]:80.
  if (v6) out += '[';
  out += a.address().to_string();
  if (v6) out += ']';
  out += ':';
  out += std::to_string(a.port());
  return out;
}

std::string TransportAddr::to_string() const {
  if (const auto* a = ip()) return socket_addr_text(*a);
  // An address without an ip() must hold a relay, since relay() is dereferenced without a test.
  return relay()->text();
}

std::vector<SocketAddr> NodeAddr::direct_addrs() const {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs) {
    if (const auto* ip = a.ip()) out.push_back(*ip);
  }
  return out;
}

std::vector<RelayUrl> NodeAddr::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& a : addrs) {
    if (const auto* r = a.relay()) out.push_back(*r);
  }
  return out;
}

std::string_view path_kind_name(PathKind k) {
  switch (k) {
    case PathKind::direct: return "direct";
    case PathKind::relay: return "relay";
    case PathKind::other: return "other";
  }
  // Reached just for a value outside the enumerators above.
  return "other";
}

}  // namespace platform::net
