// The memory store on the serving road: importing a blob and exporting its
// verified encoding through the store client, against the bare outboard
// computation and range encoder over the same bytes in the same run; and
// how many whole exports of a small (manifest-sized) blob it serves a second.
//
//   bench_mem_store <size in MiB> <runs>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/bao/encoder.hpp"
#include "platform/bao/outboard.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/store/mem/mem.hpp"

namespace {

using namespace quay_blobs;
using Clock = std::chrono::steady_clock;

// Times importing and exporting random bytes, first with the bare outboard and encoder code, then
// through the store's client on a runtime. The bytes come from a generator with a fixed seed, so a
// given size always yields the same data. Each of the four timings keeps its lowest value over the
// runs, and the ratios are formed from those. An export whose leaf bytes don't add up to the input
// size ends the process with status 1 before the rates are printed.
protocol::Bytes random_bytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return protocol::Bytes(std::move(v));
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Drains the progress stream to its end and takes the hash from the Done item; without one, the
// default-constructed hash is returned.
asio::awaitable<protocol::Hash> import(api::BlobStoreClient client, protocol::Bytes data) {
  protocol::ImportBytes request{std::move(data), protocol::BlobFormat::Raw, 0};
  api::AddProgress add = api::blobs_import_bytes(client, std::move(request));
  protocol::Hash hash;
  while (auto item = co_await add.next()) {
    if (auto* done = std::get_if<protocol::import_progress::Done>(&*item)) hash = done->tag.hash();
  }
  co_return hash;
}

// Counts leaf data only, so the result can be compared with the blob's size. A request that fails
// gives 0.
asio::awaitable<std::size_t> export_all(api::BlobStoreClient client, protocol::Hash hash) {
  protocol::ExportBaoRequest request{hash, protocol::ChunkRanges::all()};
  auto rx = co_await api::blobs_export_bao(client, std::move(request), api::reply_capacity);
  std::size_t bytes = 0;
  if (!rx) co_return bytes;
  while (auto item = co_await rx->recv()) {
    if (auto* leaf = std::get_if<protocol::export_bao::Leaf>(&*item)) bytes += leaf->data.size();
  }
  co_return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_mem_store <size in MiB> <runs>\n");
    return 2;
  }
  const std::size_t size = std::strtoull(argv[1], nullptr, 10) << 20;
  const int runs = std::atoi(argv[2]);
  const protocol::Bytes data = random_bytes(size);
  platform::runtime::Runtime runtime;

  // Starting values far above a real timing, so the first run replaces them.
  double ref_import = 1e9, store_import = 1e9, ref_export = 1e9, store_export = 1e9;
  platform::bao::Outboard ob;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    // Feeds the export below too, which needs both its root and its data.
    ob = platform::bao::compute_outboard(data.span());
    ref_import = std::min(ref_import, seconds_since(t));

    t = Clock::now();
    platform::bao::MemReader d(data.span()), o(ob.data);
    platform::bao::RangeEncoder enc(ob.root, data.size(), platform::bao::ChunkRanges::all());
    std::size_t n = 0;
    while (auto item = enc.next(d, o)) {
      if (auto* leaf = std::get_if<platform::bao::LeafItem>(&**item)) n += leaf->data.size();
    }
    ref_export = std::min(ref_export, seconds_since(t));
    if (n != data.size()) return 1;
  }
  runtime.block_on([&]() -> asio::awaitable<void> {
    for (int r = 0; r < runs; ++r) {
      // A fresh store for each run, so an import never meets the blob left by the run before.
      store::mem::MemStore store = store::mem::mem_store_create();
      auto t = Clock::now();
      const protocol::Hash hash = co_await import(store, data);
      store_import = std::min(store_import, seconds_since(t));
      t = Clock::now();
      const std::size_t n = co_await export_all(store, hash);
      store_export = std::min(store_export, seconds_since(t));
      // A co_return would only end this coroutine and let main go on to print rates.
      if (n != data.size()) std::exit(1);
    }
    // A manifest-sized blob served whole, again and again.
    store::mem::MemStore store = store::mem::mem_store_create();
    // The minimum keeps the slice within the data when the size given is 0.
    const protocol::Bytes small = data.slice(0, std::min<std::size_t>(data.size(), 100 * 1024));
    const protocol::Hash hash = co_await import(store, small);
    const int exports = 2000;
    auto t = Clock::now();
    for (int i = 0; i < exports; ++i) (void)co_await export_all(store, hash);
    std::printf("small_exports_per_second: %.0f\n", exports / seconds_since(t));
  }());
  // Sizes are given in MiB but rates in units of 10^6 bytes: 64 MiB counts as 67.1.
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("import_mb_per_s: %.0f\n", mb / store_import);
  // Bare time over store time: 0.20 s against 0.25 s gives 0.800, and 1.0 would mean the store
  // adds no cost.
  std::printf("import_ratio: %.3f\n", ref_import / store_import);
  std::printf("export_bao_mb_per_s: %.0f\n", mb / store_export);
  std::printf("export_bao_ratio: %.3f\n", ref_export / store_export);
  return 0;
}
