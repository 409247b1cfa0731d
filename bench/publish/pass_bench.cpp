// Publishing passes of a real folder into a real state database, served by
// the real publisher (on a loopback endpoint), with the XChaCha20-Poly1305
// cipher.
//
//   bench_publish_pass first <folder> <work folder>
//       a first pass; prints "pass_s", "blake3_s" (plain one-thread BLAKE3
//       of the same files, read the same way) and "bytes"
//   bench_publish_pass republish <folder> <work folder> <file to change>
//       a first pass, then one byte of the file changed; prints "republish_s"
//       (the second pass, start to outcome)
//   bench_publish_pass rss <folder> <work folder>
//       a first pass; prints "peak_rss_kib" of the process
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/publish/bench_coffer.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/net/loopback.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace pass = lumbrel_core::share::pass;
namespace publisher = lumbrel_core::transport::quay::publisher;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The CPU seconds of every thread of the process so far, user and system.
double cpu_seconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_publish_pass: %s\n", what.c_str());
  return 1;
}

// Plain BLAKE3 of every regular file under `folder`, one thread, 64 KiB reads.
std::pair<double, std::uint64_t> plain_blake3(const fs::path& folder) {
  const auto t = Clock::now();
  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> buf(65'536);
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    platform::blake3::Hasher h;
    while (in) {
      in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
      const auto n = static_cast<std::size_t>(in.gcount());
      h.update(std::span(buf.data(), n));
      bytes += n;
    }
    (void)h.finalize();
  }
  return {seconds_since(t), bytes};
}

std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: first|republish|rss <folder> <work folder> [file]");
  const std::string mode = argv[1];
  const fs::path folder = fs::canonical(argv[2]);
  const fs::path work = argv[3];
  auto made = bench::open_bench_coffer(folder, work);
  if (!made) return fail(made.error());
  const bench::BenchCoffer& b = *made;

  platform::runtime::Runtime rt;
  platform::net::LoopbackNetwork net(rt.executor());
  int status = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ep = *net.bind(platform::net::SecretKey::generate());
    auto router = platform::net::Router::builder(ep).spawn();
    auto disks = lumbrel_core::disk::new_disk_registry(std::make_shared<lumbrel_core::disk::SystemSteadyClock>());
    auto p = publisher::new_publisher(b.cache, router, lumbrel_core::transport::quay::serving::new_serving(),
                                      publisher::MadeDisks(disks), {});
    pass::SharingContext context = b.sharing(p, disks);
    const auto none = [](const pass::PassEvent&) {};

    const auto t = Clock::now();
    auto first = co_await pass::start_pass(std::nullopt, false, context, none);
    const double first_s = seconds_since(t);
    if (!first) {
      status = fail(first.error().message());
    } else if (mode == "first") {
      const auto [blake3_s, bytes] = plain_blake3(folder);
      std::printf("pass_s %.6f\nblake3_s %.6f\nbytes %llu\n", first_s, blake3_s,
                  static_cast<unsigned long long>(bytes));
    } else if (mode == "rss") {
      std::printf("peak_rss_kib %llu\n", static_cast<unsigned long long>(peak_rss_kib()));
    } else if (mode == "republish" && argc > 4) {
      {
        std::fstream f(argv[4], std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0);
        f.put('!');
      }
      const auto t2 = Clock::now();
      const double cpu0 = cpu_seconds();
      auto second = co_await pass::start_pass(std::nullopt, false, context, none);
      const double republish_s = seconds_since(t2);
      const double republish_cpu_s = cpu_seconds() - cpu0;
      if (!second) status = fail(second.error().message());
      else std::printf("republish_s %.6f\nrepublish_cpu_s %.6f\n", republish_s, republish_cpu_s);
    } else {
      status = fail("unknown mode " + mode);
    }
    co_await publisher::publisher_stop(p);
  }());
  return status;
}
