// Addresses of peers: direct UDP socket addresses and relay server URLs.
//
// A `NodeAddr` is what a dialler knows of a peer: its node id and a set of transport
// addresses (address hints): direct socket addresses and the URLs of relays the peer keeps a
// connection to. Values; safe to copy across threads.
#pragma once

#include <asio/ip/udp.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/net/key.hpp"

namespace platform::net {

using SocketAddr = asio::ip::udp::endpoint;

class RelayUrlError final : public platform::error::Error {
 public:
  explicit RelayUrlError(std::string why) : why_(std::move(why)) {}
  std::string message() const override { return "not a relay URL: " + why_; }
  std::string debug() const override;

 private:
  std::string why_;
};

// The URL of a relay server: "https://" or "http://", then a host, an optional port and an
// optional path; printable ASCII without spaces, at most 255 bytes.
class RelayUrl {
 public:
  static std::expected<RelayUrl, RelayUrlError> parse(std::string_view text);
  const std::string& text() const { return text_; }
  const std::string& host() const { return host_; }
  friend auto operator<=>(const RelayUrl& a, const RelayUrl& b) { return a.text_ <=> b.text_; }
  friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::string host_;
};

// A direct socket address or a relay server's URL. Ordered: socket addresses first.
class TransportAddr {
 public:
  TransportAddr(SocketAddr ip) : v_(std::move(ip)) {}  // NOLINT: implicit on purpose
  TransportAddr(RelayUrl relay) : v_(std::move(relay)) {}  // NOLINT

  bool is_ip() const { return std::holds_alternative<SocketAddr>(v_); }
  bool is_relay() const { return std::holds_alternative<RelayUrl>(v_); }
  const SocketAddr* ip() const { return std::get_if<SocketAddr>(&v_); }
  const RelayUrl* relay() const { return std::get_if<RelayUrl>(&v_); }
  // "127.0.0.1:4433", "[::1]:4433" or the relay URL.
  std::string to_string() const;

  friend bool operator<(const TransportAddr& a, const TransportAddr& b) { return a.v_ < b.v_; }
  friend bool operator==(const TransportAddr& a, const TransportAddr& b) { return a.v_ == b.v_; }

 private:
  std::variant<SocketAddr, RelayUrl> v_;
};

std::string socket_addr_text(const SocketAddr& a);

// A peer as a dialler knows it.
struct NodeAddr {
  NodeId node_id;
  std::set<TransportAddr> addrs;

  explicit NodeAddr(NodeId id) : node_id(id) {}
  NodeAddr(NodeId id, std::set<TransportAddr> a) : node_id(id), addrs(std::move(a)) {}
  std::vector<SocketAddr> direct_addrs() const;
  std::vector<RelayUrl> relay_urls() const;
};

// How an endpoint uses relay servers. `disabled`: none at all (no relay connection, and
// peers' relay addresses are not dialled). Otherwise the endpoint keeps a connection to the
// first of `extra` that answers (its home relay, which its local addresses then name) and
// dials peers through the relays their addresses name. The transport runs no public relay:
// its default list is empty.
struct RelayMode {
  enum class Kind { disabled, default_relays, custom };
  Kind kind = Kind::default_relays;
  std::vector<RelayUrl> extra;  // for `custom`: used besides the default ones
};

// Kind of a connection's network path.
enum class PathKind { direct, relay, other };

std::string_view path_kind_name(PathKind k);

}  // namespace platform::net
