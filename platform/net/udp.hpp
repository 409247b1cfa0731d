// One UDP socket of an endpoint, with batched receive (GRO) and send (GSO) where the kernel
// offers them, and a plain fall-back where it does not (internal).
//
// Sending may come from several threads (each connection sends under its own lock): the
// send side takes a lock of its own, a leaf that is never held while taking another. One
// reader at a time receives, holding `read_mu`, which `close` also takes, so the socket is
// never closed under a receive or a send.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <sys/socket.h>

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/addr.hpp"
#include "platform/net/errors.hpp"

namespace platform::net::detail {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  static SockAddr from(const SocketAddr& a);
  SocketAddr to_endpoint() const;
  bool operator==(const SockAddr& o) const;
};

struct UdpStats {
  std::uint64_t datagrams_sent = 0, datagrams_received = 0, send_calls = 0, recv_calls = 0, would_block = 0,
                send_errors = 0;
};

class UdpSocket {
 public:
  static std::expected<std::unique_ptr<UdpSocket>, BindError> bind(asio::any_io_executor ex, const SocketAddr& addr,
                                                                   bool want_gso, bool want_gro, int buffer_size);
  // A socket with no system socket behind it: it names the paths through a relay, whose
  // connections carry their datagrams themselves. Nothing is ever read from it, and what is
  // sent on it is lost.
  static std::unique_ptr<UdpSocket> placeholder(asio::any_io_executor ex, const SockAddr& local);

  const SockAddr& local() const { return local_; }
  SocketAddr local_endpoint() const { return local_.to_endpoint(); }
  bool is_v6() const { return local_.ss.ss_family == AF_INET6; }
  bool gso() const { return gso_.load(std::memory_order_relaxed); }
  bool gro() const { return gro_; }
  const UdpStats& stats() const { return stats_; }

  // Receives what is waiting, up to a bound, calling `f(data, len, from)` per datagram
  // (GRO batches are split into their datagrams). Gives the number of datagrams.
  template <class F>
  std::size_t receive(F&& f);

  // Sends `len` bytes as datagrams of `seg` bytes (the last may be shorter); queues them when
  // the socket is full. Gives false when queued (the caller should stop writing for now).
  bool send(const SockAddr& to, const std::uint8_t* buf, std::size_t len, std::size_t seg);
  // Sends what was queued; gives true when the queue is empty.
  bool drain_backlog();
  bool backlogged() const;
  // Calls `h(ec)` once the socket can be written to again; false (and nothing) when a wait is
  // on already.
  template <class H>
  bool when_writable(H&& h);
  // The reader's wait (`read_mu` held).
  template <class H>
  void when_readable(H&& h);
  // Closes the socket once no receive or send is running.
  void close();

  std::mutex read_mu;

 private:
  UdpSocket(asio::any_io_executor ex, asio::ip::udp::socket sock);
  // 1 sent, 0 would block, -1 failed (dropped like a lost packet).
  int send_now(const SockAddr& to, const std::uint8_t* buf, std::size_t len, std::size_t seg);
  std::size_t receive_raw(std::vector<std::uint8_t>& bufs, std::size_t bufsz, void* msgs_out);

  asio::ip::udp::socket sock_;
  SockAddr local_;
  std::atomic<bool> gso_ = false;
  bool gro_ = false;
  mutable std::mutex send_mu_;  // guards what follows, the sends and the socket's waits
  bool waiting_writable_ = false;
  struct Pending {
    SockAddr to;
    std::vector<std::uint8_t> data;
    std::size_t seg;
  };
  std::deque<Pending> backlog_;
  // Whether `backlog_` holds anything, read without the lock: every flush asks, and the
  // lock is what the connections' sends on other threads hold.
  std::atomic<bool> backlogged_ = false;
  std::vector<std::uint8_t> rxbuf_;
  UdpStats stats_;
};

}  // namespace platform::net::detail

#include "platform/net/udp_impl.hpp"
