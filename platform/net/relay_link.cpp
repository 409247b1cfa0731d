/*
 * Ties one relay client to the addresses that stand for it inside the endpoint. The constructor
 * makes a placeholder socket named by the link's index, and peer_addr turns a node key into a
 * made-up peer address. Datagrams and received batches pass straight to and from the client, which
 * exists only after start has succeeded. Until then sends are dropped and reads give nullopt.
 */
#include "platform/net/relay_link.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "platform/crypto/ed25519.hpp"
#include "platform/log/log.hpp"

namespace platform::net::detail {

namespace {

constexpr std::string_view log_target = "platform::net::relay";

// Addresses of the discard-only prefix 100::/64: they name relayed paths inside this
// process and are never sent to.
SockAddr discard_addr(const std::uint8_t (&low)[8], std::uint16_t port) {
  // The low eight bytes fill the second half of the address, after the 100::/64 prefix, and the
  // middle bytes stay zero from SockAddr's initialiser.
  SockAddr a;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_addr.s6_addr[0] = 0x01;
  std::memcpy(&sin6->sin6_addr.s6_addr[8], low, 8);
  a.len = sizeof(sockaddr_in6);
  return a;
}

}  // namespace

RelayLink::RelayLink(asio::any_io_executor ex, std::uint16_t index, RelayUrl url, bool home)
    : url_(std::move(url)), home_(home) {
  // All links share the address 100:: and differ by port: index 0 gets port 1, index 1 gets port
  // 2.
  const std::uint8_t none[8] = {};
  sock_ = UdpSocket::placeholder(std::move(ex), discard_addr(none, static_cast<std::uint16_t>(index + 1)));
}

bool RelayLink::start(asio::any_io_executor ex, const SecretKey& key, std::function<void(bool)> on_state) {
  platform::relay::RelayClientOptions o;
  o.url = url_.text();
  o.on_state = std::move(on_state);
  auto signing = platform::crypto::Ed25519SigningKey::from_seed(
      platform::crypto::SecretKey32(std::span<const std::uint8_t, 32>(key.seed())));
  auto c = platform::relay::RelayClient::start(std::move(ex), std::move(signing), std::move(o));
  if (!c) {
    LOG_WARN(log_target, "cannot use the relay", {{"relay", url_.host()}, {"error", c.error()}});
    return false;
  }
  // Set only on success, so after a failed start the other methods still find no client.
  client_.emplace(std::move(*c));
  return true;
}

void RelayLink::stop() {
  // The client is stopped but kept, so a batch read earlier can still be given back.
  if (client_) client_->stop();
  connected_.store(false, std::memory_order_release);
}

SockAddr RelayLink::peer_addr(const NodeId& peer) {
  std::uint8_t low[8];
  // The first eight bytes of the key become the low half of the address, so a peer has the same
  // address on each link.
  std::memcpy(low, peer.bytes().data(), sizeof low);
  return discard_addr(low, 1);
}

void RelayLink::send(const NodeId& peer, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  if (!client_) return;
  client_->send_segments(peer.bytes(), std::span<const std::uint8_t>(data, len), seg);
}

asio::awaitable<std::optional<platform::relay::ReceivedBatch>> RelayLink::recv() {
  if (!client_) co_return std::nullopt;
  co_return co_await client_->recv_batch();
}

std::optional<platform::relay::ReceivedBatch> RelayLink::try_recv() {
  if (!client_) return std::nullopt;
  return client_->try_recv_batch();
}

void RelayLink::give_back(platform::relay::ReceivedBatch&& batch) {
  if (client_) client_->give_back(std::move(batch));
}

std::optional<asio::ip::tcp::endpoint> RelayLink::observed_address() const {
  if (!client_) return std::nullopt;
  return client_->observed_address();
}

}  // namespace platform::net::detail
