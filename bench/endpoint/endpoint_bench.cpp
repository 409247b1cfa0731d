// One stream of N MiB over the peer endpoint on 127.0.0.1, next to a plain TCP stream on
// 127.0.0.1, in one run. Each side runs on a thread of its own, as two processes would.
// Prints `name: value` lines (MB = 10^6 bytes).
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "platform/net/endpoint.hpp"

using namespace platform::net;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view bulk_alpn = "bench/bulk/1";
constexpr std::size_t chunk = 1u << 20;

struct Side {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Side() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// Reads the stream to its end and answers with the byte count.
awaitable<void> sink(Endpoint ep) {
  auto c = co_await ep.accept();
  if (!c) co_return;
  auto s = co_await c->accept_bi();
  if (!s) co_return;
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto r = co_await s->second.read(buf);
    if (!r || !*r) break;
    total += **r;
  }
  (void)co_await s->first.write_all(std::span(reinterpret_cast<const std::uint8_t*>(&total), sizeof total));
  (void)s->first.finish();
  (void)co_await c->closed();
}

awaitable<double> send_quic(Endpoint ep, NodeAddr to, std::uint64_t bytes) {
  auto c = co_await ep.connect(to, bulk_alpn);
  if (!c) {
    std::fprintf(stderr, "connect failed: %s\n", c.error().message().c_str());
    co_return 0.0;
  }
  auto s = co_await c->open_bi();
  if (!s) co_return 0.0;
  std::vector<std::uint8_t> pattern(chunk);
  for (std::size_t i = 0; i < chunk; ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const Bytes block = Bytes::from_vector(std::move(pattern));
  const auto t0 = Clock::now();
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk) {
    if (!co_await s->first.write_all(block)) co_return 0.0;
  }
  (void)s->first.finish();
  auto answer = co_await s->second.read_to_end(8);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::uint64_t got = 0;
  if (answer && answer->size() == 8) std::memcpy(&got, answer->data(), 8);
  c->close(0, "done");
  if (got != bytes) {
    std::fprintf(stderr, "the receiver counted %llu bytes, not %llu\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes));
    co_return 0.0;
  }
  co_return bytes / secs / 1e6;
}

double quic_mbps(std::uint64_t bytes, bool batching) {
  Side rx_side, tx_side;
  auto options = [&](std::vector<std::string> alpns) {
    EndpointOptions o(SecretKey::generate());
    o.bind_addrs = {SocketAddr(asio::ip::address_v4::loopback(), 0)};
    o.alpns = std::move(alpns);
    o.transport.gso = o.transport.gro = batching;
    return o;
  };
  auto server = *Endpoint::bind(rx_side.io.get_executor(), options({std::string(bulk_alpn)}));
  auto client = *Endpoint::bind(tx_side.io.get_executor(), options({}));
  auto done = asio::co_spawn(rx_side.io, sink(server), asio::use_future);
  auto rate = asio::co_spawn(tx_side.io, send_quic(client, server.node_addr(), bytes), asio::use_future).get();
  done.wait_for(std::chrono::seconds(5));
  client.close();
  server.close();
  return rate;
}

awaitable<std::pair<Clock::time_point, std::uint64_t>> tcp_sink(asio::ip::tcp::acceptor& acceptor) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    total += n;
    if (ec) break;
  }
  co_return std::pair(Clock::now(), total);  // when the end was seen, and the bytes counted
}

awaitable<Clock::time_point> tcp_source(asio::ip::tcp::endpoint at, std::uint64_t bytes) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(at, asio::use_awaitable);
  std::vector<std::uint8_t> pattern(chunk, 7);
  const auto t0 = Clock::now();
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk) {
    co_await asio::async_write(sock, asio::buffer(pattern), asio::use_awaitable);
  }
  sock.shutdown(asio::ip::tcp::socket::shutdown_send);
  co_return t0;
}

double tcp_mbps(std::uint64_t bytes) {
  Side rx_side, tx_side;
  asio::ip::tcp::acceptor acceptor(rx_side.io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto receiver = asio::co_spawn(rx_side.io, tcp_sink(acceptor), asio::use_future);
  auto sender = asio::co_spawn(tx_side.io, tcp_source(acceptor.local_endpoint(), bytes), asio::use_future);
  const auto t0 = sender.get();
  const auto [t1, total] = receiver.get();
  if (total != bytes) return 0.0;
  return bytes / std::chrono::duration<double>(t1 - t0).count() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib << 20;
  const double quic = quic_mbps(bytes, true);
  const double tcp = tcp_mbps(bytes);
  const double plain = quic_mbps(bytes, false);
  std::printf("bytes: %llu\n", static_cast<unsigned long long>(bytes));
  std::printf("quic_mbps: %.1f\n", quic);
  std::printf("quic_no_batching_mbps: %.1f\n", plain);
  std::printf("tcp_mbps: %.1f\n", tcp);
  std::printf("quic_over_tcp_ratio: %.3f\n", tcp > 0 ? quic / tcp : 0.0);
  return quic > 0 && tcp > 0 ? 0 : 1;
}
