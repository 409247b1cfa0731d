/*
 * Opens UDP sockets and sends on them without blocking. bind sets up the socket and finds out
 * whether the kernel offers GSO and GRO. send tries the kernel at once through send_now and queues
 * a copy when the socket is full; drain_backlog later sends the queue in order. Both hold
 * send_mu_, which guards the queue and the counters that send_now updates.
 */
#include "platform/net/udp.hpp"

#include <asio/ip/v6_only.hpp>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace platform::net::detail {

SockAddr SockAddr::from(const SocketAddr& a) {
  SockAddr s;
  std::memcpy(&s.ss, a.data(), a.size());
  // The true length of the family (on Linux 16 bytes for IPv4, 28 for IPv6), which to_endpoint and
  // sendmsg rely on.
  s.len = static_cast<socklen_t>(a.size());
  return s;
}

SocketAddr SockAddr::to_endpoint() const {
  SocketAddr e;
  std::memcpy(e.data(), &ss, len);
  e.resize(len);
  return e;
}

// Compares family, port and address only; flow label and scope do not count. Any other family is
// unequal even to itself, so two default-made addresses never match.
bool SockAddr::operator==(const SockAddr& o) const {
  if (ss.ss_family != o.ss.ss_family) return false;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&o.ss);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&o.ss);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
  }
  return false;
}

UdpSocket::UdpSocket(asio::any_io_executor, asio::ip::udp::socket sock) : sock_(std::move(sock)) {}

std::expected<std::unique_ptr<UdpSocket>, BindError> UdpSocket::bind(asio::any_io_executor ex, const SocketAddr& addr,
                                                                     bool want_gso, bool want_gro, int buffer_size) {
  using platform::error::IoError;
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  auto fail = [&](int err) { return std::unexpected(BindError(BindError::Socket{addr, IoError::from_errno(err)})); };
  sock.open(addr.protocol(), ec);
  if (ec) return fail(ec.value());
  if (addr.address().is_v6()) {
    sock.set_option(asio::ip::v6_only(true), ec);  // IPv4 gets a socket of its own
    if (ec) return fail(ec.value());
  }
  // A full socket must give EAGAIN, which leads to the backlog, and not block a sender that holds
  // send_mu_.
  sock.non_blocking(true, ec);
  if (ec) return fail(ec.value());
  // Larger buffers carry bursts at high rates; the kernel may give less, which is fine.
  sock.set_option(asio::socket_base::receive_buffer_size(buffer_size), ec);
  sock.set_option(asio::socket_base::send_buffer_size(buffer_size), ec);
  ec.clear();
  sock.bind(addr, ec);
  if (ec) return fail(ec.value());
  std::unique_ptr<UdpSocket> s(new UdpSocket(ex, std::move(sock)));
  const int fd = s->sock_.native_handle();
  if (want_gro) {
    int one = 1;
    // A refusal is no error: the flag stays false and the socket receives plain datagrams.
    s->gro_ = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  }
  if (want_gso) {
    // The kernel has UDP_SEGMENT when it lets us read the option.
    int seg = 0;
    socklen_t l = sizeof seg;
    s->gso_ = getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, &l) == 0;
  }
  // Read back after the bind, because port 0 has by now become a real port.
  auto le = s->sock_.local_endpoint(ec);
  if (ec) return fail(ec.value());
  s->local_ = SockAddr::from(le);
  return s;
}

std::unique_ptr<UdpSocket> UdpSocket::placeholder(asio::any_io_executor ex, const SockAddr& local) {
  // The asio socket is never opened, so its handle is invalid and sendmsg fails. send then counts
  // an error and drops the data without queueing it.
  std::unique_ptr<UdpSocket> s(new UdpSocket(ex, asio::ip::udp::socket(ex)));
  s->local_ = local;
  return s;
}

// The caller holds send_mu_. `seg` must not be zero, since it divides the length, and must fit in
// 16 bits for the control message.
int UdpSocket::send_now(const SockAddr& to, const std::uint8_t* buf, std::size_t len, std::size_t seg) {
  msghdr mh{};
  iovec iov{const_cast<std::uint8_t*>(buf), len};
  mh.msg_name = const_cast<sockaddr*>(to.sa());
  mh.msg_namelen = to.len;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  // A buffer of one segment or less goes out as a plain datagram, with no control message.
  const bool batched = gso() && len > seg;
  if (batched) {
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto s = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
  }
  const int fd = sock_.native_handle();
  for (;;) {
    const ssize_t n = sendmsg(fd, &mh, 0);
    ++stats_.send_calls;
    if (n >= 0) {
      // Rounds up for a short last datagram: 3000 bytes in segments of 1200 count as (3000 + 1199)
      // / 1200 = 3.
      stats_.datagrams_sent += (len + seg - 1) / seg;
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ++stats_.would_block;
      return 0;
    }
    if (batched && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) {
      // The device cannot segment for us: stop asking and send the datagrams one by one.
      gso_ = false;
      for (std::size_t off = 0; off < len; off += seg) {
        // Each piece is at most `seg` long, so the inner call is never batched and goes no deeper.
        // A piece that fails with -1 is lost and the loop goes on.
        const int r = send_now(to, buf + off, std::min(seg, len - off), seg);
        // If nothing has gone out, 0 lets the caller queue the whole buffer. Later on the rest is
        // dropped, since queueing the whole buffer would repeat the datagrams already sent.
        if (r == 0) return off == 0 ? 0 : -1;
      }
      return 1;
    }
    ++stats_.send_errors;  // unreachable peer, message too long: lost like a dropped packet
    return -1;
  }
}

bool UdpSocket::send(const SockAddr& to, const std::uint8_t* buf, std::size_t len, std::size_t seg) {
  std::lock_guard g(send_mu_);
  // While older data waits, new data goes behind it to keep the order. A failed send (-1) also
  // gives true: the data is lost and there is nothing to wait for.
  if (backlog_.empty() && send_now(to, buf, len, seg) != 0) return true;
  // The bytes are copied, so the caller may reuse its buffer at once.
  backlog_.push_back(Pending{to, std::vector<std::uint8_t>(buf, buf + len), seg});
  backlogged_.store(true, std::memory_order_release);
  return false;
}

bool UdpSocket::backlogged() const { return backlogged_.load(std::memory_order_acquire); }

void UdpSocket::close() {
  // scoped_lock takes both mutexes without risk of deadlock, whatever order other code uses.
  std::scoped_lock g(read_mu, send_mu_);
  std::error_code ec;
  sock_.close(ec);
}

bool UdpSocket::drain_backlog() {
  std::lock_guard g(send_mu_);
  while (!backlog_.empty()) {
    auto& p = backlog_.front();
    // An entry leaves the queue unless the socket is full. One that fails is dropped as well, so
    // an unreachable peer does not hold up the others.
    if (send_now(p.to, p.data.data(), p.data.size(), p.seg) == 0) return false;
    backlog_.pop_front();
  }
  // Cleared under the lock with the queue empty, so it cannot overwrite the mark of a send that
  // queues at the same moment.
  backlogged_.store(false, std::memory_order_release);
  return true;
}

}  // namespace platform::net::detail
