// Template part of udp.hpp (internal).
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace platform::net::detail {

namespace udp_detail {
constexpr std::size_t recv_batch = 32;
// One receive call takes at most 8 × 32 = 256 messages, so it returns even when the socket keeps
// filling.
constexpr int max_rounds = 8;
}  // namespace udp_detail

template <class H>
bool UdpSocket::when_writable(H&& h) {
  std::lock_guard g(send_mu_);
  if (waiting_writable_) return false;
  waiting_writable_ = true;
  sock_.async_wait(asio::ip::udp::socket::wait_write, [this, h = std::forward<H>(h)](const std::error_code& ec) mutable {
    {
      // The flag is cleared under the lock, but `h` runs after its release, so `h` can arm the
      // next wait itself.
      std::lock_guard g2(send_mu_);
      waiting_writable_ = false;
    }
    h(ec);
  });
  return true;
}

template <class H>
void UdpSocket::when_readable(H&& h) {
  std::lock_guard g(send_mu_);
  sock_.async_wait(asio::ip::udp::socket::wait_read, std::forward<H>(h));
}

template <class F>
std::size_t UdpSocket::receive(F&& f) {
  using namespace udp_detail;
  // A coalesced message can reach 64 KiB, so with GRO the 32 slots need 2 MiB; without it, 64 KiB
  // in all.
  const std::size_t bufsz = gro_ ? 65536 : 2048;
  if (rxbuf_.size() < recv_batch * bufsz) rxbuf_.resize(recv_batch * bufsz);
  mmsghdr msgs[recv_batch];
  iovec iov[recv_batch];
  SockAddr from[recv_batch];
  alignas(cmsghdr) char ctrl[recv_batch][CMSG_SPACE(sizeof(int))];
  const int fd = sock_.native_handle();
  std::size_t total = 0;
  for (int round = 0; round < max_rounds; ++round) {
    // recvmmsg overwrites the name and control lengths, so the headers are set up afresh each
    // round.
    for (std::size_t i = 0; i < recv_batch; ++i) {
      iov[i] = {rxbuf_.data() + i * bufsz, bufsz};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i].ss;
      msgs[i].msg_hdr.msg_namelen = sizeof from[i].ss;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro_) {
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
      }
    }
    const int n = recvmmsg(fd, msgs, recv_batch, MSG_DONTWAIT, nullptr);
    ++stats_.recv_calls;
    // An empty socket gives -1 here, as real errors do; either way the count so far is returned.
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      from[i].len = msgs[i].msg_hdr.msg_namelen;
      const std::size_t len = msgs[i].msg_len;
      std::size_t seg = len;
      if (gro_) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int s = 0;
            std::memcpy(&s, CMSG_DATA(c), sizeof s);
            // The kernel reports the size of the joined datagrams: 3000 bytes with `s` = 1200
            // reach `f` as 1200, 1200 and 600.
            if (s > 0) seg = static_cast<std::size_t>(s);
          }
        }
      }
      const auto* p = static_cast<const std::uint8_t*>(iov[i].iov_base);
      if (seg == 0) seg = 1;
      for (std::size_t off = 0; off < len; off += seg) {
        ++stats_.datagrams_received;
        ++total;
        // `f` gets a pointer into `rxbuf_`, which later rounds overwrite, so it must copy what it
        // keeps.
        f(p + off, std::min(seg, len - off), from[i]);
      }
    }
    // Fewer than 32 messages suggests the queue ran dry, which spares another call.
    if (n < static_cast<int>(recv_batch)) break;
  }
  return total;
}

}  // namespace platform::net::detail
