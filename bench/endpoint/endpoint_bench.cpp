// One stream of N MiB over the peer endpoint on 127.0.0.1, next to a plain TCP stream on
// 127.0.0.1, in one run. Each side runs on a thread of its own, as two processes would.
// Then the same bytes as 256 KiB answers to requests, many at once on one connection, and
// from one server to eight clients with endpoints of their own at once.
// Prints `name: value` lines (MB = 10^6 bytes).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/endpoint.hpp"

using namespace platform::net;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Measures throughput by running both ends of a transfer inside one process, each end on a Side,
// which pairs an io_context with its own threads. In the single-stream runs the sender starts the
// clock; over QUIC it stops when the receiver's byte count comes back, over TCP when the receiver
// sees the end of the stream. The many-answer runs spread a shared budget of requests over
// coroutines and add up what the clients received. A run whose bytes don't add up yields 0.0,
// which the ratios in main test before dividing.
constexpr std::string_view bulk_alpn = "bench/bulk/1";
// Senders write whole chunks, so a total must be a multiple of 1 MiB for the counts to match; main
// ensures this by shifting a MiB count.
constexpr std::size_t chunk = 1u << 20;

// The threads start in the constructor body, after the members are initialised, and they capture
// `this`, so a Side must stay at one address for its whole life.
struct Side {
  explicit Side(int threads = 1) {
    for (int i = 0; i < threads; ++i) this->threads.emplace_back([this] { io.run(); });
  }
  asio::io_context io;
  // Keeps io.run() from returning while nothing has been spawned yet.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  // stop() makes run() return even if coroutines are still suspended, as a server waiting in
  // accept is. The joins must follow, because destroying a joinable std::thread terminates the
  // process.
  ~Side() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

EndpointOptions bench_options(std::vector<std::string> alpns, bool batching) {
  EndpointOptions o(SecretKey::generate());
  // Port 0 lets the system pick a free port, so several endpoints can live in one process; clients
  // learn the server's through node_addr().
  o.bind_addrs = {SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.alpns = std::move(alpns);
  o.transport.gso = o.transport.gro = batching;
  return o;
}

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
    // An error and a clean end both leave the loop. A broken stream therefore shows up as a short
    // count, which send_quic compares with what it sent.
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
  // 7 is odd, so each run of 256 bytes holds every byte value once: index 0 gives 3, index 36
  // gives 255, index 37 wraps to 6.
  for (std::size_t i = 0; i < chunk; ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const Bytes block = Bytes::from_vector(std::move(pattern));
  // Taken after the connection and stream are open, which keeps the handshake out of the rate.
  const auto t0 = Clock::now();
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk) {
    if (!co_await s->first.write_all(block)) co_return 0.0;
  }
  (void)s->first.finish();
  // The limit of 8 is the size of the receiver's uint64_t. Waiting for it makes the time cover
  // delivery, not just handing bytes to the local stream.
  auto answer = co_await s->second.read_to_end(8);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::uint64_t got = 0;
  // Copied in native byte order, which works because both ends share the process. Without a full
  // answer `got` stays 0 and the check below rejects the run.
  if (answer && answer->size() == 8) std::memcpy(&got, answer->data(), 8);
  // Lets the sink's wait for closed() end, so its future can complete.
  c->close(0, "done");
  if (got != bytes) {
    std::fprintf(stderr, "the receiver counted %llu bytes, not %llu\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes));
    co_return 0.0;
  }
  // 1024 MiB is 1,073,741,824 bytes; in 2 s that gives 536.9.
  co_return bytes / secs / 1e6;
}

double quic_mbps(std::uint64_t bytes, bool batching) {
  // Declared before the endpoints so that they are destroyed last, after the endpoints using their
  // executors.
  Side rx_side, tx_side;
  auto server = *Endpoint::bind(rx_side.io.get_executor(), bench_options({std::string(bulk_alpn)}, batching));
  auto client = *Endpoint::bind(tx_side.io.get_executor(), bench_options({}, batching));
  auto done = asio::co_spawn(rx_side.io, sink(server), asio::use_future);
  auto rate = asio::co_spawn(tx_side.io, send_quic(client, server.node_addr(), bytes), asio::use_future).get();
  // Bounded, because after a failed connect the sink may still be waiting in accept and would
  // never finish by itself.
  done.wait_for(std::chrono::seconds(5));
  client.close();
  server.close();
  return rate;
}

// The acceptor is taken by reference and must outlive this coroutine.
awaitable<std::pair<Clock::time_point, std::uint64_t>> tcp_sink(asio::ip::tcp::acceptor& acceptor) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    // as_tuple delivers the end of the stream as an error code instead of an exception, so the
    // total survives it.
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    total += n;
    if (ec) break;
  }
  co_return std::pair(Clock::now(), total);  // when the end was seen, and the bytes counted
}

// Gives only the start time; tcp_mbps subtracts it from the receiver's end time, which is valid
// because both come from the same steady clock.
awaitable<Clock::time_point> tcp_source(asio::ip::tcp::endpoint at, std::uint64_t bytes) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(at, asio::use_awaitable);
  std::vector<std::uint8_t> pattern(chunk, 7);
  const auto t0 = Clock::now();
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk) {
    co_await asio::async_write(sock, asio::buffer(pattern), asio::use_awaitable);
  }
  // Signals the end of the data, which is what lets tcp_sink leave its loop.
  sock.shutdown(asio::ip::tcp::socket::shutdown_send);
  co_return t0;
}

double tcp_mbps(std::uint64_t bytes) {
  Side rx_side, tx_side;
  // This constructor already binds and listens, so the source can connect before tcp_sink reaches
  // async_accept.
  asio::ip::tcp::acceptor acceptor(rx_side.io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto receiver = asio::co_spawn(rx_side.io, tcp_sink(acceptor), asio::use_future);
  auto sender = asio::co_spawn(tx_side.io, tcp_source(acceptor.local_endpoint(), bytes), asio::use_future);
  const auto t0 = sender.get();
  const auto [t1, total] = receiver.get();
  if (total != bytes) return 0.0;
  return bytes / std::chrono::duration<double>(t1 - t0).count() / 1e6;
}

// ---- many answers at once ----

constexpr std::size_t answer_size = 256 * 1024;
// With 64 askers and 16 answerers per connection, up to 48 requests wait their turn.
constexpr int requests_at_once = 64;
constexpr int served_at_once = 16;  // per connection, as a blob server caps it

// Answers each request (its first byte) with `answer_size` bytes, `served_at_once` at a time.
awaitable<void> answer_streams(Connection c, Bytes answer) {
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s) co_return;
    std::uint8_t req = 0;
    // A failed stream is dropped and the next one accepted; only a failed accept ends the
    // coroutine.
    if (!co_await s->second.read_exact(std::span(&req, 1))) continue;
    if (!co_await s->first.write_all(answer)) continue;
    (void)s->first.finish();
  }
}

awaitable<void> serve_answers(Endpoint ep, Bytes answer) {
  for (;;) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    auto ex = co_await asio::this_coro::executor;
    // The number of coroutines is itself the cap: each handles one stream at a time, and all of
    // them accept from the same connection.
    for (int i = 0; i < served_at_once; ++i) asio::co_spawn(ex, answer_streams(*c, answer), asio::detached);
  }
}

// Asks until `left` runs out; gives the bytes received.
awaitable<std::uint64_t> ask(Connection c, std::shared_ptr<std::atomic<std::int64_t>> left) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t got = 0;
  // fetch_sub gives the value before the subtraction: with 1 left, one asker sees 1 and proceeds,
  // the next sees 0 and stops. The counter then goes below zero, hence the signed type.
  while (left->fetch_sub(1) > 0) {
    auto s = co_await c.open_bi();
    if (!s) co_return got;
    const std::uint8_t req = 1;
    if (!co_await s->first.write_all(std::span(&req, 1))) co_return got;
    (void)s->first.finish();
    for (;;) {
      auto r = co_await s->second.read(buf);
      if (!r || !*r) break;
      got += **r;
    }
  }
  co_return got;
}

// Asks for `requests` answers, `requests_at_once` at a time; `done` gets the bytes received.
awaitable<void> ask_all(Endpoint ep, NodeAddr to, std::int64_t requests,
                        std::shared_ptr<std::promise<std::uint64_t>> done) {
  auto c = co_await ep.connect(to, bulk_alpn);
  if (!c) {
    // Without a value here, answers_mbps would block on the future.
    done->set_value(0);
    co_return;
  }
  // Shared by the completion handlers, which outlive ask_all's own frame.
  struct Tally {
    std::atomic<int> running{requests_at_once};
    std::atomic<std::uint64_t> bytes{0};
  };
  auto tally = std::make_shared<Tally>();
  auto left = std::make_shared<std::atomic<std::int64_t>>(requests);
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < requests_at_once; ++i) {
    // Each handler adds its bytes before lowering `running`, so the one that reaches 0 sees the
    // full sum, closes the connection and sets the promise exactly once. An asker that threw
    // counts as 0 bytes.
    asio::co_spawn(ex, ask(*c, left), [tally, done, c = *c](std::exception_ptr, std::uint64_t got) mutable {
      tally->bytes += got;
      if (--tally->running == 0) {
        c.close(0, "done");
        done->set_value(tally->bytes);
      }
    });
  }
}

// `clients` clients with endpoints of their own, each asking for `bytes`; gives the aggregate.
double answers_mbps(std::uint64_t bytes, int clients, int server_threads) {
  Side server_side(server_threads);
  std::vector<std::uint8_t> pattern(answer_size);
  for (std::size_t i = 0; i < answer_size; ++i) pattern[i] = static_cast<std::uint8_t>(i * 13 + 1);
  auto server = *Endpoint::bind(server_side.io.get_executor(), bench_options({std::string(bulk_alpn)}, true));
  asio::co_spawn(server_side.io, serve_answers(server, Bytes::from_vector(std::move(pattern))), asio::detached);
  // Held by pointer because a Side can't be moved when the vector grows.
  std::vector<std::unique_ptr<Side>> sides;
  std::vector<Endpoint> eps;
  for (int i = 0; i < clients; ++i) {
    sides.push_back(std::make_unique<Side>());
    eps.push_back(*Endpoint::bind(sides.back()->io.get_executor(), bench_options({}, true)));
  }
  // 1024 MiB makes 4096 requests. A remainder is dropped, and the check below expects only whole
  // answers.
  const auto requests = static_cast<std::int64_t>(bytes / answer_size);
  // Unlike in send_quic, connecting falls inside the measured time, since ask_all does it.
  const auto t0 = Clock::now();
  std::vector<std::future<std::uint64_t>> runs;
  for (int i = 0; i < clients; ++i) {
    auto done = std::make_shared<std::promise<std::uint64_t>>();
    runs.push_back(done->get_future());
    asio::co_spawn(sides[i]->io, ask_all(eps[i], server.node_addr(), requests, done), asio::detached);
  }
  std::uint64_t total = 0;
  // Waits for every client, so the slowest one sets the time.
  for (auto& r : runs) total += r.get();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& ep : eps) ep.close();
  server.close();
  if (total != static_cast<std::uint64_t>(requests) * answer_size * clients) {
    std::fprintf(stderr, "the clients received %llu bytes\n", static_cast<unsigned long long>(total));
    return 0.0;
  }
  return total / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib << 20;
  if (argc > 2 && std::string_view(argv[2]) == "one") {
    std::printf("quic_mbps: %.1f\n", quic_mbps(bytes, true));
    return 0;
  }
  if (argc > 2 && std::string_view(argv[2]) == "many") {
    std::printf("many_streams_mbps: %.1f\n", answers_mbps(bytes, 1, 2));
    return 0;
  }
  if (argc > 2 && std::string_view(argv[2]) == "eight") {
    // One client moves an eighth of the bytes, the same share each of the eight moves below: for
    // 1024 MiB, 128 MiB or 512 requests apiece.
    const double one = answers_mbps(bytes / 8, 1, 2);
    const double eight = answers_mbps(bytes / 8, 8, 2);
    std::printf("one_client_mbps: %.1f\n", one);
    std::printf("eight_clients_aggregate_mbps: %.1f\n", eight);
    std::printf("eight_clients_ratio: %.3f\n", one > 0 ? eight / one : 0.0);
    return 0;
  }
  const double quic = quic_mbps(bytes, true);
  const double tcp = tcp_mbps(bytes);
  const double plain = quic_mbps(bytes, false);
  std::printf("bytes: %llu\n", static_cast<unsigned long long>(bytes));
  std::printf("quic_mbps: %.1f\n", quic);
  std::printf("quic_no_batching_mbps: %.1f\n", plain);
  std::printf("tcp_mbps: %.1f\n", tcp);
  std::printf("quic_over_tcp_ratio: %.3f\n", tcp > 0 ? quic / tcp : 0.0);
  const double many = answers_mbps(bytes, 1, 2);
  std::printf("many_streams_parallel: %d\n", requests_at_once);
  std::printf("many_streams_mbps: %.1f\n", many);
  std::printf("many_streams_ratio: %.3f\n", quic > 0 ? many / quic : 0.0);
  const double one = answers_mbps(bytes / 8, 1, 2);
  const double eight = answers_mbps(bytes / 8, 8, 2);
  std::printf("one_client_mbps: %.1f\n", one);
  std::printf("eight_clients_aggregate_mbps: %.1f\n", eight);
  std::printf("eight_clients_ratio: %.3f\n", one > 0 ? eight / one : 0.0);
  return quic > 0 && tcp > 0 && many > 0 && eight > 0 ? 0 : 1;
}
