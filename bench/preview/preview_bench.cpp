// The link preview against a sender in another process on real QUIC over
// 127.0.0.1. `serve DIR N` makes (once, then reuses) a folder of N small
// files, serves it as a coffer and prints its link, until its input closes.
// `preview LINK RUNS` previews the link RUNS times in this receiver and
// prints the median time from the call to the full answer, in ms, and its
// peak resident memory at the last answer, in MiB.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/receiving/preview/preview.hpp"
#include "app/receiving/testing/plain_holder.hpp"
#include "app/testing/fakes.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/ticket/ticket.hpp"

namespace owner_fx = lumbrel_core::testing::owner;

namespace {

constexpr std::size_t files_per_folder = 1000;

void make_folder(const std::filesystem::path& share, std::size_t count) {
  const auto done = share.parent_path() / ("made-" + std::to_string(count));
  if (std::filesystem::exists(done)) return;
  std::filesystem::remove_all(share);
  for (std::size_t i = 0; i < count; ++i) {
    const auto folder = share / ("folder " + std::to_string(i / files_per_folder));
    if (i % files_per_folder == 0) std::filesystem::create_directories(folder);
    std::ofstream(folder / ("file " + std::to_string(i) + ".txt")) << "entry " << i << '\n';
  }
  std::ofstream(done) << count;
}

int serve(const std::filesystem::path& dir, std::size_t count) {
  make_folder(dir / "share", count);
  platform::runtime::Runtime rt(owner_fx::two_workers());
  const auto coffer = owner_fx::new_owner_coffer(dir / "share", dir / "cache");
  const auto version = owner_fx::make_owner_version(coffer, "bench " + std::to_string(count), 1);
  auto owner = rt.block_on([&]() -> asio::awaitable<owner_fx::Owner> {
    auto o = owner_fx::start_owner(coffer, owner_fx::loopback_quic_endpoint(rt));
    co_await owner_fx::serve_owner_version(o, coffer, version);
    co_return o;
  }());
  const auto ticket = owner_fx::owner_ticket(coffer, owner.endpoint);
  std::cout << *lumbrel_core::ticket::encode_ticket(ticket) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  rt.block_on(lumbrel_core::transport::quay::publisher::publisher_stop(owner.publisher));
  return 0;
}

int preview(const std::string& link, int runs) {
  auto held = std::make_shared<lumbrel_app::receiving::testing::PlainHolder>();
  lumbrel_app::testing::AppFixture f{held};
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto answer = f.run(lumbrel_app::receiving::preview::preview_received_link(*f.app, link, f.dir / "in"));
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (!answer || !std::holds_alternative<lumbrel_app::receiving::tree::link_preview::Seen>(*answer)) {
      std::cerr << "the preview did not see the coffer: " << (answer ? "away or known" : answer.error()) << "\n";
      return 1;
    }
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.0f %.1f\n", ms[ms.size() / 2], static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "serve") return serve(args[1], std::stoul(args[2]));
  if (args.size() == 3 && args[0] == "preview") return preview(args[1], std::stoi(args[2]));
  std::cerr << "usage: bench_preview serve DIR N | preview LINK RUNS\n";
  return 2;
}
