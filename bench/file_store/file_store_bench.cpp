// Importing one file into a file store and exporting it by verified ranges,
// beside plain BLAKE3 of the same file, in one process; and the process's
// peak resident memory over the whole run.
//
//   bench_file_store <file> <store folder>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/blake3/blake3.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/store/fs/fs.hpp"

namespace {

using namespace quay_blobs;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Plain BLAKE3 of the file, single-threaded, 1 MiB reads.
std::pair<double, protocol::Hash> plain_blake3(const char* path) {
  const auto t = Clock::now();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> buf(1 << 20);
  platform::blake3::Hasher h;
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    h.update(std::span(buf).first(static_cast<std::size_t>(n)));
  }
  if (fd >= 0) ::close(fd);
  const protocol::Hash hash(h.finalize());
  return {seconds_since(t), hash};
}

struct Figures {
  double import_s = -1;
  double export_s = -1;
  std::uint64_t exported = 0;
  std::optional<protocol::Hash> hash;
  std::string failure;
};

// Imports the file by copy; its hash and time go into `out`.
asio::awaitable<void> import_file(api::BlobStoreClient client, const char* file, Figures& out) {
  const auto t = Clock::now();
  protocol::ImportPathRequest req{std::filesystem::path(file), protocol::ImportMode::Copy, protocol::BlobFormat::Raw, 0};
  auto rx = co_await client.server_streaming(std::move(req), 64);
  if (!rx) co_return;
  while (auto item = co_await rx->recv()) {
    if (auto* done = std::get_if<protocol::import_progress::Done>(&*item)) out.hash = done->tag.hash();
    if (auto* e = std::get_if<protocol::import_progress::Error>(&*item)) out.failure = e->error.message();
  }
  out.import_s = seconds_since(t);
}

// Exports the blob whole by verified ranges of 16 MiB (16,384 chunks each).
asio::awaitable<void> export_all(api::BlobStoreClient client, Figures& out) {
  const auto t = Clock::now();
  std::uint64_t size = 0;
  for (std::uint64_t chunk = 0;; chunk += 16384) {
    protocol::ExportBaoRequest req{*out.hash, protocol::ChunkRanges::range(chunk, chunk + 16384)};
    auto items = co_await client.server_streaming(std::move(req), 32);
    if (!items) break;
    bool more = false;
    while (auto item = co_await items->recv()) {
      if (auto* s = std::get_if<protocol::export_bao::Size>(&*item)) size = s->size;
      if (auto* l = std::get_if<protocol::export_bao::Leaf>(&*item)) out.exported += l->data.size();
      if (auto* e = std::get_if<protocol::export_bao::Error>(&*item)) out.failure = e->error.message();
      if (std::holds_alternative<protocol::export_bao::Done>(*item)) more = (chunk + 16384) * 1024 < size;
    }
    if (!more) break;
  }
  out.export_s = seconds_since(t);
}

asio::awaitable<void> store_run(const char* file, const char* root, Figures& out) {
  auto store = co_await store::fs::fs_store_load(std::filesystem::path(root));
  if (!store) {
    out.failure = "load failed";
    co_return;
  }
  co_await import_file(store->client(), file, out);
  if (out.hash) co_await export_all(store->client(), out);
  protocol::ShutdownRequest shut;
  auto client = store->client();
  (void)co_await client.rpc(std::move(shut));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_file_store <file> <store folder>\n");
    return 2;
  }
  const auto [blake3_s, want] = plain_blake3(argv[1]);
  Figures f;
  {
    platform::runtime::Runtime rt;
    rt.block_on(store_run(argv[1], argv[2], f));
  }
  if (!f.failure.empty() || !f.hash || *f.hash != want) {
    std::fprintf(stderr, "bench_file_store: the store run failed: %s\n", f.failure.c_str());
    return 1;
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("blake3_s %.4f\nimport_s %.4f\nexport_s %.4f\nexported %llu\npeak_rss_kib %ld\n", blake3_s, f.import_s,
              f.export_s, static_cast<unsigned long long>(f.exported), ru.ru_maxrss);
  return 0;
}
