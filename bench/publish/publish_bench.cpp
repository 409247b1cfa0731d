// One shared file served whole from the made store (made on demand from the
// file, encrypted, checked against its outboard), beside the same made blob
// exported whole from a file store that holds it, in one process.
//
//   bench_publish <shared file> <work folder>
//
// Prints "made_export_s", "file_store_export_s", "exported" (bytes of leaves,
// the same for both) and "made_bytes" (the made blob's size).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lumbrel-core/blob/made.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/transport/quay/made_store/made_store.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/store/fs/fs.hpp"

namespace {

using namespace quay_blobs;
namespace made_store = lumbrel_core::transport::quay::made_store;
namespace transport = lumbrel_core::transport;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Export {
  // Stays -1 when the export is never reached, as when loading or importing into the file store
  // fails. An empty failure means that no error was reported.
  double seconds = -1;
  std::uint64_t exported = 0;
  std::string failure;
};

// The blob whole, by verified ranges of 16 MiB (16,384 chunks each), as a
// reader fetching a large file asks for it.
asio::awaitable<void> export_all(api::BlobStoreClient client, protocol::Hash hash, Export& out) {
  const auto t = Clock::now();
  std::uint64_t size = 0;
  // A chunk is 1024 bytes, so each step covers 16 MiB. A 40 MiB blob takes three requests, from
  // chunks 0, 16384 and 32768; after the third, 48 MiB is no longer below the size and the loop
  // ends. A blob of exactly 32 MiB stops after two.
  for (std::uint64_t chunk = 0;; chunk += 16384) {
    protocol::ExportBaoRequest req{hash, protocol::ChunkRanges::range(chunk, chunk + 16384)};
    auto items = co_await client.server_streaming(std::move(req), 32);
    if (!items) break;
    // Only a Done item can set this, so a stream that ends with an error or just closes stops the
    // export instead of moving on to the next range.
    bool more = false;
    while (auto item = co_await items->recv()) {
      // The total size is learned from the stream itself and kept across ranges; the test at Done
      // depends on it having been read by then.
      if (auto* s = std::get_if<protocol::export_bao::Size>(&*item)) size = s->size;
      if (auto* l = std::get_if<protocol::export_bao::Leaf>(&*item)) out.exported += l->data.size();
      if (auto* e = std::get_if<protocol::export_bao::Error>(&*item)) out.failure = e->error.message();
      if (std::holds_alternative<protocol::export_bao::Done>(*item)) more = (chunk + 16384) * 1024 < size;
    }
    if (!more) break;
  }
  out.seconds = seconds_since(t);
}

asio::awaitable<void> made_run(api::BlobStoreClient client, protocol::Hash hash, Export& out) {
  co_await export_all(client, hash, out);
  // Sent after export_all has set its seconds, so shutting the store down is not part of the
  // measured time.
  protocol::ShutdownRequest shut;
  (void)co_await client.rpc(std::move(shut));
}

// Imports the made blob's bytes into a file store by copy.
asio::awaitable<void> import_blob(api::BlobStoreClient client, const char* blob, std::optional<protocol::Hash>& got,
                                  Export& out) {
  protocol::ImportPathRequest req{std::filesystem::path(blob), protocol::ImportMode::Copy, protocol::BlobFormat::Raw, 0};
  auto rx = co_await client.server_streaming(std::move(req), 64);
  if (!rx) co_return;
  while (auto item = co_await rx->recv()) {
    // The hash comes from the store's own import, not from the caller. Without a Done item it
    // stays empty, which tells file_store_run that nothing usable was imported.
    if (auto* done = std::get_if<protocol::import_progress::Done>(&*item)) got = done->tag.hash();
    if (auto* e = std::get_if<protocol::import_progress::Error>(&*item)) out.failure = e->error.message();
  }
}

// Imports the made blob's bytes into a file store, then exports them.
asio::awaitable<void> file_store_run(const char* blob, const char* root, protocol::Hash want, Export& out) {
  auto store = co_await store::fs::fs_store_load(std::filesystem::path(root));
  if (!store) {
    out.failure = "load failed";
    co_return;
  }
  std::optional<protocol::Hash> got;
  co_await import_blob(store->client(), blob, got, out);
  // An empty optional never equals a hash, so a failed import skips the export too. Matching
  // hashes mean both stores export the same bytes, which makes their times comparable.
  if (got == want) {
    co_await export_all(store->client(), want, out);
  } else if (out.failure.empty()) {
    // Set only if the import gave no reason of its own, so the first error is not overwritten.
    out.failure = "the file store holds another blob";
  }
  // Reached after a failed import as well; only a store that did not load returns before this.
  protocol::ShutdownRequest shut;
  auto client = store->client();
  (void)co_await client.rpc(std::move(shut));
}

// Writes the made blob of `file` out, in 1 MiB pieces.
bool write_made_blob(const lumbrel_core::blob::MadeBlobReader& reader, const std::filesystem::path& out) {
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<std::uint8_t> buf(1 << 20);
  bool ok = true;
  // The last piece is cut to what remains: a blob of 2.5 MiB is written as 1, 1 and 0.5 MiB. The
  // first failed read or short write ends the loop.
  for (std::uint64_t at = 0; ok && at < reader.size(); at += buf.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), reader.size() - at));
    ok = lumbrel_core::blob::read_made_blob_at(reader, at, std::span(buf).first(n)).has_value() &&
         std::fwrite(buf.data(), 1, n, f) == n;
  }
  // fclose comes first in the condition so that the file is closed even after a failure. Its
  // result counts because buffered bytes may only reach the disk here.
  return std::fclose(f) == 0 && ok;
}

Export stored_export(const std::filesystem::path& blob, const std::filesystem::path& root, protocol::Hash want) {
  Export out;
  platform::runtime::Runtime rt;
  // The coroutine borrows the path strings and writes into out by reference; block_on keeps them
  // all alive until it has finished.
  rt.block_on(file_store_run(blob.c_str(), root.c_str(), want, out));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_publish <shared file> <work folder>\n");
    return 2;
  }
  // Made absolute because the parent folder becomes the served root further down; a bare file name
  // would have an empty parent.
  const std::filesystem::path file = std::filesystem::absolute(argv[1]);
  const std::filesystem::path work = argv[2];
  platform::crypto::SecretKey32 key;
  key.mutable_bytes()[0] = 1;
  const auto cipher = lumbrel_core::blob::make_blob_cipher(lumbrel_core::blob::CipherId::XChaCha20Poly1305, key);
  const auto outboards = lumbrel_core::manifest::outboards_dir(work);
  std::filesystem::create_directories(outboards);
  auto hashed = lumbrel_core::manifest::hash_shared_file(file.filename().string(), file, cipher, nullptr, outboards);
  if (!hashed) {
    std::fprintf(stderr, "bench_publish: hashing failed: %s\n", hashed.error().message().c_str());
    return 1;
  }
  // The hash of the made blob, not of the plain file. Both stores are asked for it, and the
  // imported copy must match it.
  const protocol::Hash hash(hashed->entry.hash);

  // The made store serving the file as its one ready blob.
  auto slot = transport::new_served_version_slot(outboards, cipher);
  {
    auto manifest = std::make_shared<lumbrel_core::manifest::Manifest>();
    manifest->entries.push_back(hashed->entry);
    transport::ServedVersion version;
    version.layout.root.path = file.parent_path();
    version.manifest = std::move(manifest);
    version.blobs[hash] = transport::ServedBlob{hashed->plaintext_hash, 0};
    // The version is built in full first and moved in under the lock, so a reader that takes the
    // same mutex sees no half-filled one. The block ends the lock before the store starts.
    std::lock_guard lock(slot->files_mutex);
    slot->files = std::move(version);
  }
  Export made;
  {
    platform::runtime::RuntimeOptions options;
    options.worker_threads = 4;
    options.max_blocking_threads = 4;
    options.thread_name = options.blocking_thread_name = "made-blobs";
    // Declared before rt and so destroyed after it: the command loop running on rt holds a handle
    // to this runtime, which must outlive it.
    platform::runtime::Runtime made_blobs(options);
    platform::runtime::Runtime rt;
    auto [tx, rx] = platform::runtime::mpsc::channel<api::StoreMessage>(made_store::request_capacity);
    // Started before block_on so that something is receiving from the channel when made_run sends
    // its first request. The task is detached, and made_run ends it with a shutdown request.
    rt.spawn(made_store::made_store_commands(made_store::MadeStore{slot, std::nullopt}, std::move(rx),
                                             made_blobs.handle()))
        .detach();
    rt.block_on(made_run(api::BlobStoreClient(std::move(tx)), hash, made));
  }

  // Written out only after the made store's run, so neither this work nor the import counts
  // towards either export time.
  const std::filesystem::path blob = work / "made.blob";
  auto reader = lumbrel_core::blob::open_made_reader(file, cipher, hashed->entry.size, hashed->plaintext_hash);
  if (!reader || !write_made_blob(*reader, blob)) {
    std::fprintf(stderr, "bench_publish: the made blob could not be written out\n");
    return 1;
  }
  const Export stored = stored_export(blob, work / "store", hash);
  // The leaf bytes must agree as well, since times for different amounts would not compare. This
  // also catches one export that stopped early without reporting an error.
  if (!made.failure.empty() || !stored.failure.empty() || made.exported != stored.exported) {
    std::fprintf(stderr, "bench_publish: the runs failed: made store \"%s\", file store \"%s\"\n", made.failure.c_str(),
                 stored.failure.c_str());
    return 1;
  }
  std::printf("made_export_s %.4f\nfile_store_export_s %.4f\nexported %llu\nmade_bytes %llu\n", made.seconds,
              stored.seconds, static_cast<unsigned long long>(made.exported),
              static_cast<unsigned long long>(reader->size()));
  return 0;
}
