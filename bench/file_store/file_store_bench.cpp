// Importing one file into a file store and exporting it by verified ranges,
// beside plain BLAKE3 of the same file, in one process; and the process's
// peak resident memory over the whole run. With --sweep: the sweep a load
// makes of what a crash left, over a store of N rows, each with its own data
// file, and a few leftovers among them.
//
//   bench_file_store <file> <store folder>
//   bench_file_store --sweep <rows> <store folder>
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
#include "quay-blobs/store/fs/meta/actor.hpp"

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

// A store of `rows` complete blobs with owned data files (empty: the sweep
// reads no data), and ten leftovers that no row names; then the sweep's time.
int sweep_run(std::uint64_t rows, const std::filesystem::path& root) {
  namespace meta = store::fs::meta;
  namespace es = store::fs::entry_state;
  auto opts = std::make_shared<const store::fs::options::FsStoreOptions>(store::fs::options::fs_store_options_new(root));
  std::filesystem::create_directories(opts->data_dir);
  std::filesystem::create_directories(opts->temp_dir);
  auto hash_of = [](std::uint64_t i) {
    std::array<std::uint8_t, 8> b{};
    for (int k = 0; k < 8; ++k) b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
    return protocol::Hash(platform::blake3::hash(b));
  };
  auto touch = [](const std::filesystem::path& p) { ::close(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); };
  {
    auto db = platform::kv::Database::open(root / "blobs.db");
    if (!db) return 1;
    auto w = db->begin_write();
    if (!w) return 1;
    auto ds = std::make_shared<store::fs::delete_set::DeleteSet>();
    auto t = meta::open_meta_tables(*w, ds);
    if (!t) return 1;
    for (std::uint64_t i = 0; i < rows; ++i) {
      const auto h = hash_of(i);
      if (!t->blobs.insert(h, es::Complete{es::data_location::Owned{20000}, es::outboard_location::NotNeeded{}})) return 1;
      touch(store::fs::options::data_path(*opts, h));
    }
    for (std::uint64_t i = rows; i < rows + 10; ++i) touch(store::fs::options::data_path(*opts, hash_of(i)));
    if (!std::move(*w).commit()) return 1;
  }
  auto [tx, rx] = platform::runtime::mpsc::channel<meta::MetaCommand>(meta::command_channel_capacity);
  auto actor = meta::MetaActor::meta_actor_new(root / "blobs.db", std::move(rx), std::make_shared<store::fs::delete_set::DeleteSet>(),
                                               opts, {});
  if (!actor) return 1;
  const auto t = Clock::now();
  const auto swept = actor->sweep_leftovers();
  const double ms = seconds_since(t) * 1000;
  if (swept.files != 10) return 1;
  std::printf("load_sweep_ms %.1f\n", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--sweep") return sweep_run(std::stoull(argv[2]), argv[3]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_file_store <file> <store folder> | --sweep <rows> <store folder>\n");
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
