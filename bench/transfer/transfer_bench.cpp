// Fetching over the blob protocol on real QUIC over 127.0.0.1, next to the endpoint's own
// raw stream throughput in the same run: one large blob served from a file and received
// into the file store (nothing holds the blob in memory), then many small blobs. Each side runs on a
// runtime of its own, as two processes would. Prints `name: value` lines (MB = 10^6 bytes).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/endpoint.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/get/fetch.hpp"
#include "quay-blobs/get/store_calls.hpp"
#include "quay-blobs/get/testing/test_store.hpp"
#include "quay-blobs/get/wire.hpp"
#include "quay-blobs/provider/serve.hpp"
#include "quay-blobs/store/fs/fs.hpp"

using namespace platform::net;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
namespace qg = quay_blobs::get;

namespace {

// Runs a provider and a fetcher in one process, each with its own runtime and endpoint, and times
// transfers between them. The provider's accept loop picks a handler by the connection's protocol
// name: the blob protocol or a plain stream of bytes. On the fetcher's side main blocks on one
// measurement at a time, so they do not overlap. A rate of 0 stands for a failed measurement, and
// main turns a zero raw, fetch or small-blob rate into a failing exit status.
constexpr std::string_view raw_alpn = "bench/raw/1";
constexpr std::size_t piece = 1u << 20;

// The largest resident set since the last reset, in MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this in kB after the label: a value of 20480 kB returns 20.0. Parsing
    // starts past the six characters of `VmHWM:` and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}
void reset_peak_rss() {
  // On Linux, writing 5 here sets the peak back to the present resident size, so the next reading
  // covers only what follows.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void write_file(const std::string& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::uint8_t> buf(piece);
  // The generator must not start at zero, as shifts and xors would then give zeros forever. The
  // fixed start makes the same file content in each run.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t done = 0; done < bytes; done += piece) {
    for (std::size_t i = 0; i < piece; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(buf.data() + i, &x, 8);
    }
    // The buffer is always filled whole but the last write is cut to fit: 2.5 MiB goes out as 1, 1
    // and 0.5 MiB.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, bytes - done));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) std::abort();
  }
  ::close(fd);
}

// The provider's endpoint: the blob protocol from `store`, and a raw sender of N bytes.
awaitable<void> provider_accept(Endpoint ep, quay_blobs::api::BlobStoreClient store, std::uint64_t raw_bytes) {
  while (auto c = co_await ep.accept()) {
    if (c->alpn() == qg::alpn) {
      // Detached, so the loop goes straight back to accepting while this connection is served.
      platform::runtime::spawn(quay_blobs::provider::serve_connection(store, {}, *c)).detach();
      continue;
    }
    // Captures nothing and takes its arguments by value: the coroutine outlives this lambda
    // object, so a capture would dangle.
    auto raw = [](Connection conn, std::uint64_t bytes) -> awaitable<void> {
      auto s = co_await conn.accept_bi();
      if (!s) co_return;
      std::vector<std::uint8_t> pattern(piece, 7);
      const Bytes block = Bytes::from_vector(std::move(pattern));
      // Whole pieces only, so the size must be a multiple of 1 MiB for the reader's exact count to
      // match. After the last one the connection is held until the reader closes it.
      for (std::uint64_t sent = 0; sent < bytes; sent += piece) {
        auto w = co_await s->first.write_all(block);
        if (!w) co_return;
      }
      (void)s->first.finish();
      (void)co_await conn.closed();
    };
    platform::runtime::spawn(raw(*c, raw_bytes)).detach();
  }
}

awaitable<double> raw_mbps(Endpoint ep, NodeAddr to, std::uint64_t bytes) {
  auto c = co_await ep.connect(to, raw_alpn);
  if (!c) co_return 0.0;
  const auto t0 = Clock::now();
  // The fetcher opens the stream and finishes its own sending side without writing; the data flows
  // only from the provider. The clock started after the connect, so the handshake is not counted.
  auto s = co_await c->open_bi();
  if (!s) co_return 0.0;
  (void)s->first.finish();
  std::uint64_t got = 0;
  for (;;) {
    auto chunks = co_await s->second.read_chunks(piece);
    if (!chunks || chunks->empty()) break;
    for (const auto& one : *chunks) got += one.size();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  c->close(0, "done");
  co_return got == bytes ? bytes / secs / 1e6 : 0.0;
}

// Speed in MB/s and peak memory in MiB; both stay 0 when the fetch fails.
struct FetchResult {
  double mbps = 0;
  double rss = 0;
};

awaitable<FetchResult> fetch_big(Endpoint ep, NodeAddr to, quay_blobs::api::BlobStoreClient local, qg::Hash hash,
                                 std::uint64_t bytes) {
  auto c = co_await ep.connect(to, qg::alpn);
  if (!c) co_return FetchResult{};
  reset_peak_rss();
  const auto t0 = Clock::now();
  auto got = co_await qg::remote_fetch_task(local, *c, {hash, quay_blobs::protocol::BlobFormat::Raw}, qg::ProgressSink());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Covers the whole process, so the provider's memory is in the figure along with the fetcher's.
  const double rss = peak_rss_mib();
  c->close(0, "done");
  // A fetch that read any other number of payload bytes counts as failed, which is why main gives
  // each round a store of its own.
  if (!got || got->counters.payload_bytes_read != bytes) {
    std::fprintf(stderr, "fetch failed: %s\n", got ? "short" : got.error().debug().c_str());
    co_return FetchResult{};
  }
  co_return FetchResult{bytes / secs / 1e6, rss};
}

awaitable<double> fetch_small(Endpoint ep, NodeAddr to, quay_blobs::api::BlobStoreClient local,
                              std::vector<qg::Hash> hashes, std::size_t in_flight) {
  auto c = co_await ep.connect(to, qg::alpn);
  if (!c) co_return 0.0;
  const auto t0 = Clock::now();
  platform::runtime::JoinSet<bool> running;
  std::size_t ok = 0;
  for (const auto& h : hashes) {
    // Holds the number of running fetches at the limit: with 16 in flight, the 17th waits until
    // one has ended.
    while (running.len() >= in_flight) {
      auto done = co_await running.join_next();
      // Counts a fetch only if a task was joined, it ended normally, and it returned true.
      ok += done && *done && **done ? 1 : 0;
    }
    auto one = [](quay_blobs::api::BlobStoreClient store, Connection conn, qg::Hash hash) -> awaitable<bool> {
      auto r = co_await qg::remote_fetch_task(store, conn, {hash, quay_blobs::protocol::BlobFormat::Raw}, qg::ProgressSink());
      co_return r.has_value();
    };
    running.spawn(one(local, *c, h));
  }
  while (auto done = co_await running.join_next()) ok += *done && **done ? 1 : 0;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  c->close(0, "done");
  // One failed blob makes the whole rate 0, so a partial run cannot pass for a fast one.
  co_return ok == hashes.size() ? hashes.size() / secs : 0.0;
}

// The same blob straight from the serving store's export into a receiving store's import,
// with no network between: what the two stores cost on their own.
awaitable<double> store_to_store_mbps(quay_blobs::api::BlobStoreClient from, quay_blobs::api::BlobStoreClient to,
                                      qg::Hash hash, std::uint64_t bytes) {
  namespace p = quay_blobs::protocol;
  const auto t0 = Clock::now();
  p::ExportBaoRequest request{hash, p::ChunkRanges::all()};
  auto call = quay_blobs::api::blobs_export_bao(from, std::move(request), 32);
  auto items = co_await std::move(call);
  if (!items) co_return 0.0;
  std::optional<qg::BaoImport> import;
  // Handed over in runs, as a get does.
  p::BaoImportRun run;
  while (auto item = co_await items->recv()) {
    if (auto* size = std::get_if<p::export_bao::Size>(&*item)) {
      // The import needs the blob's size to start, so it is opened when the size item arrives.
      auto started = co_await qg::blobs_import_bao(to, hash, size->size, qg::import_buffer_runs(size->size));
      if (!started) co_return 0.0;
      import.emplace(std::move(*started));
    } else if (auto* parent = std::get_if<p::export_bao::Parent>(&*item)) {
      run.emplace_back(p::bao_import::Parent{parent->node, parent->left, parent->right});
    } else if (auto* leaf = std::get_if<p::export_bao::Leaf>(&*item)) {
      run.emplace_back(p::bao_import::Leaf{leaf->offset, std::move(leaf->data)});
    }
    // Nothing is sent before the import exists. The exchange hands over the full run and leaves an
    // empty one to fill.
    if (import && run.size() >= qg::max_run_items) (void)co_await import->items.send(std::exchange(run, {}));
  }
  if (!import) co_return 0.0;
  if (!run.empty()) (void)co_await import->items.send(std::move(run));
  { auto closing = std::move(import->items); }
  // The sender was moved into a scope of its own and destroyed there, which ends the item stream;
  // only then is the reply awaited.
  auto reply = co_await import->reply.recv();
  if (!reply || !reply->has_value()) co_return 0.0;
  co_return bytes / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib << 20;
  const std::size_t small_count = 10'000, small_size = 4096, in_flight = 16;

  const auto dir = std::filesystem::temp_directory_path() / ("lumbrel-bench-transfer-" + std::to_string(::getpid()));
  constexpr int rounds = 3;
  // One folder more than there are rounds: numbers 0 to 3 for three rounds.
  for (int i = 0; i <= rounds; ++i) std::filesystem::create_directories(dir / ("received-" + std::to_string(i)));
  const std::string source = (dir / "blob").string();
  write_file(source, bytes);

  platform::runtime::RuntimeOptions o;
  o.worker_threads = 2;
  platform::runtime::Runtime provider_rt(o), fetcher_rt(o);

  qg::testing::TestStore served;
  const qg::Hash big = served.add_file(source);
  std::vector<qg::Hash> small;
  for (std::size_t i = 0; i < small_count; ++i) {
    std::vector<std::uint8_t> b(small_size, static_cast<std::uint8_t>(i));
    // Writing the index into the first bytes makes each blob different. The fill alone repeats
    // after 256 blobs, so 0 and 256 would have the same hash.
    std::memcpy(b.data(), &i, sizeof i);
    small.push_back(served.add(b));
  }

  auto served_client = served.start(provider_rt.executor());
  // The receiving side: file stores, one per round.
  auto load = [](std::filesystem::path root) -> awaitable<quay_blobs::api::BlobStoreClient> {
    auto store = co_await quay_blobs::store::fs::fs_store_load(std::move(root));
    if (!store) {
      std::fprintf(stderr, "the file store did not load: %s\n", store.error().get().message().c_str());
      std::abort();
    }
    co_return store->client();
  };
  // received-0 takes the stores' own run; one more per round.
  std::vector<quay_blobs::api::BlobStoreClient> clients;
  for (int i = 0; i <= rounds; ++i) clients.push_back(fetcher_rt.block_on(load(dir / ("received-" + std::to_string(i)))));

  auto options = [](std::vector<std::string> alpns) {
    EndpointOptions eo(SecretKey::generate());
    eo.bind_addrs = {SocketAddr(asio::ip::address_v4::loopback(), 0)};
    eo.alpns = std::move(alpns);
    return eo;
  };
  auto provider = *Endpoint::bind(provider_rt.executor(), options({std::string(qg::alpn), std::string(raw_alpn)}));
  auto fetcher = *Endpoint::bind(fetcher_rt.executor(), options({}));
  provider_rt.spawn(provider_accept(provider, served_client, bytes)).detach();

  // The machine's load varies from second to second: the raw stream and the fetch take
  // turns, three times each, and the best run of each counts. The peak memory is that of
  // the first fetch.
  double raw = 0;
  FetchResult fetched;
  for (int round = 1; round <= rounds; ++round) {
    raw = std::max(raw, fetcher_rt.block_on(raw_mbps(fetcher, provider.node_addr(), bytes)));
    const FetchResult r = fetcher_rt.block_on(fetch_big(fetcher, provider.node_addr(), clients[round], big, bytes));
    if (round == 1) fetched.rss = r.rss;
    fetched.mbps = std::max(fetched.mbps, r.mbps);
  }
  // Uses store 0, which no fetch round has touched, so the import starts without the blob.
  const double stores = fetcher_rt.block_on(store_to_store_mbps(served_client, clients[0], big, bytes));
  const double small_rate = fetcher_rt.block_on(fetch_small(fetcher, provider.node_addr(), clients[1], small, in_flight));

  fetcher.close();
  provider.close();
  // The stores are shut down after both endpoints are closed and before their folders are removed.
  for (auto& client : clients) (void)fetcher_rt.block_on(qg::store_shutdown(client));
  std::filesystem::remove_all(dir);

  std::printf("bytes: %llu\n", static_cast<unsigned long long>(bytes));
  std::printf("raw_stream_mbps: %.1f\n", raw);
  std::printf("fetch_mbps: %.1f\n", fetched.mbps);
  std::printf("fetch_ratio: %.3f\n", raw > 0 ? fetched.mbps / raw : 0.0);
  std::printf("store_to_store_mbps: %.1f\n", stores);
  std::printf("peak_rss_mib: %.1f\n", fetched.rss);
  std::printf("small_blobs_per_s: %.0f\n", small_rate);
  std::printf("small_blobs_in_flight: %zu\n", in_flight);
  return raw > 0 && fetched.mbps > 0 && small_rate > 0 ? 0 : 1;
}
