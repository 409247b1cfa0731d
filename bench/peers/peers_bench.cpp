// The receiving side against the serving side on real QUIC over 127.0.0.1:
// fetchers with endpoints of their own fetch into their file-store batches
// from one owner that serves its version from the fixture store (blobs in
// memory), the owner on a runtime of its own as another process would be.
// Prints `name: value` lines (MB = 10^6 bytes).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"
#include "platform/crypto/random.hpp"
#include "platform/runtime/runtime.hpp"

namespace owner_fx = lumbrel_core::testing::owner;
namespace fx = lumbrel_core::transport::quay::fetcher;
using Clock = std::chrono::steady_clock;

namespace {

// Fetches at once on one connection: the owner serves 16 streams at a time, the
// rest wait their turn with their requests already sent.
constexpr std::size_t parallel = 64;

std::string numbered(std::string prefix, std::size_t i) {
  prefix.append(std::to_string(i));
  return prefix;
}

void write_random(const std::filesystem::path& p, std::size_t bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::vector<std::uint8_t> buf(bytes);
  platform::crypto::random_bytes(buf);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()),
                                           static_cast<std::streamsize>(buf.size()));
}

fx::FetchPace go_on(std::uint64_t) { return fx::Continue{}; }

struct Served {
  owner_fx::OwnerCoffer coffer;
  owner_fx::OwnerVersion version;
  std::optional<owner_fx::Owner> owner;
};

// A folder of `count` files of `size` bytes, made into a version and served.
void serve(platform::runtime::Runtime& rt, Served& s, const std::filesystem::path& dir, std::size_t count,
           std::size_t size) {
  std::filesystem::remove_all(dir);
  for (std::size_t i = 0; i < count; ++i) write_random(dir / "share" / numbered("f", i), size);
  s.coffer = owner_fx::new_owner_coffer(dir / "share", dir / "cache");
  s.version = owner_fx::make_owner_version(s.coffer, "bench", 1);
  rt.block_on([&]() -> asio::awaitable<void> {
    s.owner.emplace(owner_fx::start_owner(s.coffer, owner_fx::loopback_quic_endpoint(rt)));
    co_await owner_fx::serve_owner_version(*s.owner, s.coffer, s.version);
  }());
}

struct Fetched {
  std::uint64_t bytes = 0;
  Clock::time_point last_blob;  // when the last blob was in the store
};

// One fetcher gets every blob of the version, `parallel` at once, then closes
// and removes its folder.
asio::awaitable<Fetched> fetch_version(const Served& s, std::filesystem::path root, std::size_t at_once) {
  auto fetcher = co_await fx::open_fetcher(std::move(root), owner_fx::reader_settings());
  if (!fetcher) std::abort();
  auto conn = co_await fx::fetcher_connect(*fetcher, owner_fx::owner_ticket(s.coffer, s.owner->endpoint));
  if (!conn) std::abort();
  (void)co_await fx::renew_batch(*conn, "files-0");
  std::uint64_t total = 0;
  std::size_t next = 0;
  std::vector<platform::runtime::JoinHandle<std::expected<std::pair<std::uint64_t, std::uint64_t>, fx::FetchError>>>
      running;
  while (next < s.version.files.size() || !running.empty()) {
    while (next < s.version.files.size() && running.size() < at_once) {
      const auto& f = s.version.files[next++];
      running.push_back(platform::runtime::spawn(fx::fetch_blobs(*conn, f.hash, fx::BlobSize::exactly(f.blob.size()), go_on)));
    }
    auto got = co_await running.front().join();
    running.erase(running.begin());
    if (!got) {
      std::fprintf(stderr, "fetch failed: %s\n", got.error().message().c_str());
      std::abort();
    }
    total += got->second;
  }
  const auto last_blob = Clock::now();
  (void)co_await fx::fetcher_close(std::move(*fetcher), false);
  co_return Fetched{total, last_blob};
}

double mbps(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

struct Run {
  double mbps = 0;               // from opening the fetchers to the last blob in a store
  double cleanup_seconds = 0;    // closing them and removing their folders after
  double cpu_seconds = 0;        // of the whole process (owner and fetchers), the same span
};

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// `fetchers` fetchers at once on `rt`; the aggregate MB/s.
Run run_fetchers(platform::runtime::Runtime& rt, const Served& s, const std::filesystem::path& dir,
                 std::size_t fetchers, std::size_t at_once) {
  const auto t0 = Clock::now();
  const double cpu0 = process_cpu_seconds();
  double cpu1 = cpu0;
  std::uint64_t bytes = 0;
  Clock::time_point last_blob = t0;
  rt.block_on([&]() -> asio::awaitable<void> {
    std::vector<platform::runtime::JoinHandle<Fetched>> all;
    for (std::size_t i = 0; i < fetchers; ++i) {
      all.push_back(platform::runtime::spawn(fetch_version(s, dir / numbered("reader-", i), at_once)));
    }
    for (auto& h : all) {
      const Fetched f = co_await h.join();
      bytes += f.bytes;
      last_blob = std::max(last_blob, f.last_blob);
    }
    cpu1 = process_cpu_seconds();
  }());
  return Run{mbps(bytes, last_blob - t0), std::chrono::duration<double>(Clock::now() - last_blob).count(),
             cpu1 - cpu0};
}

void stop(platform::runtime::Runtime& rt, Served& s) {
  rt.block_on([&]() -> asio::awaitable<void> { co_await lumbrel_core::transport::quay::publisher::publisher_stop(s.owner->publisher); }());
  s.owner.reset();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const auto dir = std::filesystem::temp_directory_path() / numbered("lumbrel-peers-bench-", static_cast<std::size_t>(::getpid()));
  platform::runtime::RuntimeOptions oo;
  oo.worker_threads = 2;
  platform::runtime::Runtime owner_rt(oo);
  platform::runtime::RuntimeOptions ro;
  ro.worker_threads = 4;
  platform::runtime::Runtime reader_rt(ro);

  Run one;
  const char* only_env = std::getenv("PEERS_ONLY");
  const std::string only = only_env ? only_env : "";
  if (only.empty() || only == "one") {
    Served s;
    serve(owner_rt, s, dir / "one", 1, mib << 20);
    one = run_fetchers(reader_rt, s, dir / "one", 1, 1);
    stop(owner_rt, s);
  }
  std::printf("one_blob_mbps: %.1f\n", one.mbps);
  std::printf("one_blob_cleanup_seconds: %.2f\n", one.cleanup_seconds);

  const std::size_t count = std::max<std::size_t>(1, (mib << 20) / (256u << 10));
  if (only.empty() || only == "many") {
    Served s;
    serve(owner_rt, s, dir / "many", count, 256u << 10);
    const Run many = run_fetchers(reader_rt, s, dir / "many", 1, parallel);
    stop(owner_rt, s);
    std::printf("many_blobs_count: %zu\n", count);
    std::printf("many_blobs_parallel: %zu\n", parallel);
    std::printf("many_blobs_mbps: %.1f\n", many.mbps);
    std::printf("many_blobs_cleanup_seconds: %.2f\n", many.cleanup_seconds);
    std::printf("many_blobs_cpu_ms_per_blob: %.2f\n", many.cpu_seconds * 1e3 / static_cast<double>(count));
    if (one.mbps > 0) std::printf("many_blobs_ratio: %.2f\n", many.mbps / one.mbps);
  }

  if (only.empty() || only == "eight") {
    // One version of an eighth of the size, fetched by one fetcher, then by eight at once.
    Served s;
    serve(owner_rt, s, dir / "eight", std::max<std::size_t>(1, count / 8), 256u << 10);
    const Run single_run = run_fetchers(reader_rt, s, dir / "eight", 1, parallel);
    const Run eight_run = run_fetchers(reader_rt, s, dir / "eight", 8, parallel);
    const double single = single_run.mbps, eight = eight_run.mbps;
    stop(owner_rt, s);
    std::printf("one_fetcher_mbps: %.1f\n", single);
    std::printf("eight_fetchers_aggregate_mbps: %.1f\n", eight);
    std::printf("eight_fetchers_ratio: %.2f\n", eight / single);
    std::printf("eight_fetchers_cpu_ms_per_blob: %.2f\n",
                eight_run.cpu_seconds * 1e3 / static_cast<double>(8 * std::max<std::size_t>(1, count / 8)));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
