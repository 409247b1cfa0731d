// The relay program's cost: its resident memory with many idle clients, and the
// packets it forwards from one client to another (rate and CPU time per GiB),
// beside one TLS-free TCP stream of the same bytes on loopback in the same run.
// Then one stream between two peer endpoints through the relay, beside the same
// stream on their direct path in the same run (`relay_over_direct_ratio`).
//
// Usage: bench_relay RELAY_PROGRAM [IDLE_CLIENTS] [MIB]
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "platform/crypto/ed25519.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/relay/client.hpp"

// Starts the relay program as a child process, learns its URL from the log it writes, and runs the
// measurements against that one child in turn: idle clients, packet forwarding, then endpoint
// streams. The child's memory and CPU time are read from /proc by its pid, so it has to stay alive
// until the last measurement; stopping it and removing the temporary folder come at the very end.
// Results go to standard output as name and value lines, complaints to standard error.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::crypto::Ed25519SigningKey;
using platform::relay::RelayClient;

// Polls every 10 ms on the calling thread. The condition is tested before the clock, so it is
// tried at least once, and false means the time ran out.
bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads the file anew on each call, so a poll sees a log that is still growing. A file that cannot
// be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The second field of statm is the resident set in pages: 2,560 pages of 4,096 bytes give 10 MiB.
double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces or parentheses, so parsing starts after the last `)`.
  // Skipping two characters lands on field 3, which is why the loop counts from 3.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    // Fields 14 and 15 are user and system time in clock ticks: at 100 ticks a second, 250 and 50
    // make 3.0 seconds.
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time a thread of this process has used so far.
double thread_cpu_s(std::thread& t) {
  clockid_t id;
  timespec ts{};
  // The handle is valid only until the thread is joined, so callers must read this clock before
  // `join`. A failure gives 0.
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One plain TCP stream of `bytes` on loopback: MB/s.
double tcp_mb_s(std::uint64_t bytes) {
  asio::io_context io;
  // The acceptor listens once constructed, so the connect below can succeed before the reader
  // thread reaches `accept`.
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread reader([&] {
    auto s = acc.accept();
    std::vector<char> buf(1 << 16);
    std::uint64_t got = 0;
    asio::error_code ec;
    while (got < bytes && !ec) got += s.read_some(asio::buffer(buf), ec);
  });
  asio::ip::tcp::socket s(io);
  s.connect(acc.local_endpoint());
  std::vector<char> buf(1 << 16, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < bytes; sent += buf.size()) asio::write(s, asio::buffer(buf));
  // Joining before the clock is read makes the time cover the reader's last byte, not just the
  // last write into a socket buffer.
  reader.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(bytes) / secs / 1e6;
}

constexpr std::string_view bulk_alpn = "bench/bulk/1";

// Reads one stream to its end and answers with the byte count.
asio::awaitable<void> sink(platform::net::Endpoint ep) {
  auto c = co_await ep.accept();
  if (!c) co_return;
  auto s = co_await c->accept_bi();
  if (!s) co_return;
  std::vector<std::uint8_t> buf(256 * 1024);
  // Goes back as raw bytes in host order, which works because both ends run in this process. The
  // wait for `closed` then holds the connection until the sender is done with it.
  std::uint64_t total = 0;
  for (;;) {
    auto r = co_await s->second.read(buf);
    // A failed result is an error, and an empty value inside a good one is the end of the stream.
    if (!r || !*r) break;
    total += **r;
  }
  (void)co_await s->first.write_all(std::span(reinterpret_cast<const std::uint8_t*>(&total), sizeof total));
  (void)s->first.finish();
  (void)co_await c->closed();
}

// One stream of `bytes` to `to`: MB/s, and whether its path went through a relay.
asio::awaitable<std::pair<double, bool>> send_stream(platform::net::Endpoint ep, platform::net::NodeAddr to,
                                                     std::uint64_t bytes) {
  auto c = co_await ep.connect(to, bulk_alpn);
  if (!c) {
    std::fprintf(stderr, "connect failed: %s\n", c.error().message().c_str());
    co_return std::pair(0.0, false);
  }
  auto s = co_await c->open_bi();
  if (!s) co_return std::pair(0.0, false);
  constexpr std::size_t chunk = 1u << 20;
  std::vector<std::uint8_t> pattern(chunk);
  for (std::size_t i = 0; i < chunk; ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const auto block = platform::net::Bytes::from_vector(std::move(pattern));
  const auto t0 = std::chrono::steady_clock::now();
  // Sends whole chunks, so `bytes` has to be a multiple of 1 MiB: 1.5 MiB would send 2 MiB and
  // fail the count check below.
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk) {
    if (!co_await s->first.write_all(block)) co_return std::pair(0.0, false);
  }
  (void)s->first.finish();
  // The sink answers only after reading to the end, so the clock covers delivery and not just
  // queueing.
  auto answer = co_await s->second.read_to_end(8);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::uint64_t got = 0;
  if (answer && answer->size() == 8) std::memcpy(&got, answer->data(), 8);
  const auto paths = c->paths();
  const bool relayed = !paths.empty() && paths[0].kind == platform::net::PathKind::relay;
  c->close(0, "done");
  // A missing or odd-sized answer leaves `got` at 0, so a rate is given only when the sink counted
  // exactly `bytes`.
  if (got != bytes) co_return std::pair(0.0, relayed);
  co_return std::pair(static_cast<double>(bytes) / secs / 1e6, relayed);
}

// Two endpoints with `url` as their relay, each on threads of its own: one stream on the
// direct path, then one through the relay (only the relay's URL given to the dialler). Beside
// the rates, the CPU time per GiB of each endpoint's thread (and of the relay, `relay_pid`) in
// each stream: the measure a busy machine moves least.
void endpoint_through_relay(const std::string& url, std::uint64_t bytes, pid_t relay_pid) {
  using namespace platform::net;
  auto options = [&](std::vector<std::string> alpns) {
    EndpointOptions o(SecretKey::generate());
    o.bind_addrs = {SocketAddr(asio::ip::address_v4::loopback(), 0)};
    o.alpns = std::move(alpns);
    o.transport.hole_punching = false;  // the relayed path is what is measured
    o.relay_mode.kind = RelayMode::Kind::custom;
    o.relay_mode.extra.push_back(*RelayUrl::parse(url));
    return o;
  };
  double rates[2] = {0, 0};
  bool relayed[2] = {false, false};
  double rx_cpu[2] = {0, 0}, tx_cpu[2] = {0, 0}, relay_cpu[2] = {0, 0};
  // Round 0 is the direct path and round 1 the relayed one; the same number indexes the result
  // arrays. Each round builds its own contexts, threads and endpoints, so no connection carries
  // over.
  for (int relay = 0; relay < 2; ++relay) {
    asio::io_context rx, tx;
    // Without the work guards `run` could return before anything has been queued.
    auto rx_work = asio::make_work_guard(rx);
    auto tx_work = asio::make_work_guard(tx);
    std::thread rx_thread([&] { rx.run(); }), tx_thread([&] { tx.run(); });
    auto server = *Endpoint::bind(rx.get_executor(), options({std::string(bulk_alpn)}));
    auto client = *Endpoint::bind(tx.get_executor(), options({}));
    const TransportAddr relay_addr(*RelayUrl::parse(url));
    // The relayed dial needs the server to be reachable at the relay first. The direct round waits
    // as well, so both start from the same state.
    wait_until([&] { return server.local_addrs().contains(relay_addr); });
    NodeAddr to(server.node_id());
    if (relay) {
      to.addrs.insert(relay_addr);
    } else {
      for (const auto& a : server.bound_sockets()) to.addrs.insert(a);
    }
    // Baselines are taken after binding and the relay wait, so start-up is not charged to the
    // stream.
    const double rx0 = thread_cpu_s(rx_thread), tx0 = thread_cpu_s(tx_thread), relay0 = cpu_s(relay_pid);
    auto done = asio::co_spawn(rx, sink(server), asio::use_future);
    std::tie(rates[relay], relayed[relay]) = asio::co_spawn(tx, send_stream(client, to, bytes), asio::use_future).get();
    // The sink ends once `send_stream` closes the connection; the bound keeps a missed close from
    // hanging the run.
    done.wait_for(5s);
    const double gib = static_cast<double>(bytes) / (1 << 30);
    rx_cpu[relay] = (thread_cpu_s(rx_thread) - rx0) / gib;
    tx_cpu[relay] = (thread_cpu_s(tx_thread) - tx0) / gib;
    relay_cpu[relay] = (cpu_s(relay_pid) - relay0) / gib;
    client.close();
    server.close();
    rx_work.reset();
    tx_work.reset();
    rx.stop();
    tx.stop();
    rx_thread.join();
    tx_thread.join();
  }
  if (relayed[0] || !relayed[1]) std::fprintf(stderr, "the paths were not the ones asked for\n");
  std::printf("endpoint_direct_mb_s: %.1f\n", rates[0]);
  std::printf("endpoint_relayed_mb_s: %.1f\n", rates[1]);
  std::printf("relay_over_direct_ratio: %.3f\n", rates[0] > 0 ? rates[1] / rates[0] : 0.0);
  std::printf("endpoint_direct_cpu_s_per_gib: receiver %.2f sender %.2f\n", rx_cpu[0], tx_cpu[0]);
  std::printf("endpoint_relayed_cpu_s_per_gib: receiver %.2f sender %.2f relay %.2f\n", rx_cpu[1], tx_cpu[1],
              relay_cpu[1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_relay RELAY_PROGRAM [IDLE_CLIENTS] [MIB]\n");
    return 2;
  }
  const std::string program = argv[1];
  const int idle = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::uint64_t bytes = (argc > 3 ? std::stoull(argv[3]) : 512) << 20;

  const auto dir = std::filesystem::temp_directory_path() / ("bench-relay-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "relay.log";
  // Port 0 lets the system choose, which is why the URL has to come from the log. The clients all
  // run on this machine, so the per-address limit is far above the default idle count.
  std::vector<std::string> args = {program,          "--listen", "127.0.0.1:0", "--key", (dir / "key.pem").string(),
                                   "--max-clients-per-address", "100000", "--bytes-per-second", "100000000000",
                                   "--queue-bytes", "4194304"};
  // These pointers refer into `args`, which must stay unchanged until the spawn; the list has to
  // end with a null.
  std::vector<char*> argvv;
  for (auto& a : args) argvv.push_back(a.data());
  argvv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argvv.data(), environ) != 0) return 1;
  std::string url;
  const std::regex url_field("url=\"?(https://[^ \"\\n]+)");
  wait_until([&] {
    std::smatch m;
    const auto text = slurp(log);
    if (!std::regex_search(text, m, url_field)) return false;
    url = m[1];
    return true;
  });
  // The child is reaped before the folder is removed, as its log lives there. Each return from
  // here on goes through this.
  const auto stop = [&](int code) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return code;
  };
  if (url.empty()) return stop(1);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  platform::relay::RelayClientOptions o;
  o.url = url;
  o.recv_queue = 8192;

  {
    // The clients live only in this block, so they are gone before the forwarding test starts.
    std::vector<RelayClient> clients;
    for (int i = 0; i < idle; ++i) clients.push_back(*RelayClient::start(io.get_executor(), Ed25519SigningKey::generate(), o));
    const bool all = wait_until([&] {
      return std::all_of(clients.begin(), clients.end(), [](const RelayClient& c) { return c.stats().connected; });
    });
    if (!all) std::fprintf(stderr, "not every idle client connected\n");
    std::this_thread::sleep_for(1s);
    std::printf("relay_rss_idle_clients: %d\n", idle);
    std::printf("relay_rss_idle_mib: %.1f\n", rss_mib(pid));
  }

  const auto ka = Ed25519SigningKey::generate();
  const auto kb = Ed25519SigningKey::generate();
  auto a = *RelayClient::start(io.get_executor(), ka, o);
  auto b = *RelayClient::start(io.get_executor(), kb, o);
  wait_until([&] { return a.stats().connected && b.stats().connected; });
  std::atomic<std::uint64_t> received{0};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto p = co_await b.recv()) received += p->data.size();
  }, asio::detached);
  const std::vector<std::uint8_t> packet(1200, 0x11);
  const std::uint64_t window = 2u << 20;  // bytes in flight, as a congestion window would keep
  const double cpu0 = cpu_s(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (received < bytes) {
    // `sent` is raised right after a successful send and before the next test, so the unsigned
    // difference does not wrap. The window admits 1,748 packets: 1,747 make 2,096,400 bytes, still
    // under 2,097,152.
    if (sent - received < window && a.send(kb.public_key(), packet)) {
      sent += packet.size();
    } else {
      std::this_thread::yield();
    }
    // Bytes of a lost packet stay counted in the window, so this limit ends a run that has stopped
    // moving.
    if (std::chrono::steady_clock::now() - t0 > 120s) break;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_s(pid) - cpu0;
  const double relay_rate = static_cast<double>(received) / secs / 1e6;
  const double tcp_rate = tcp_mb_s(bytes);
  std::printf("relay_forward_mb_s: %.1f\n", relay_rate);
  std::printf("relay_cpu_s_per_gib: %.2f\n", cpu / (static_cast<double>(received) / (1 << 30)));
  std::printf("relay_lost_packets: %llu\n", static_cast<unsigned long long>((sent - received) / packet.size()));
  std::printf("tcp_loopback_mb_s: %.1f\n", tcp_rate);
  std::printf("relay_over_tcp_ratio: %.3f\n", relay_rate / tcp_rate);
  a.stop();
  b.stop();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  // Needs the relay still running, so it comes before `stop`. The cap of 256 MiB keeps the size a
  // multiple of 1 MiB.
  endpoint_through_relay(url, std::min<std::uint64_t>(bytes, 256u << 20), pid);
  return stop(0);
}
