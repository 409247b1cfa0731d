// The files keeper taking up a version of a large folder with one new file,
// over a real state database, the real publisher and the real made store
// (on a loopback QUIC endpoint), with the XChaCha20-Poly1305 cipher.
//
//   bench_keeper <folder> <work folder> <new file>
//       a first pass over the folder (which records every file), then the
//       new file is written and a version of every file plus it is handed to
//       a keeper started afresh; prints "take_up_s" (keeper start to the new
//       file's blob being served) and "made" (files the keeper made).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/publish/bench_coffer.hpp"
#include "lumbrel-core/blob/format.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/share/files_keeper/keeper.hpp"
#include "lumbrel-core/share/pass/pass.hpp"
#include "lumbrel-core/share/version/publisher_server.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/transport/quay/made_store/install.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace keeper = lumbrel_core::share::files_keeper;
namespace pass = lumbrel_core::share::pass;
namespace owner_fx = lumbrel_core::testing::owner;
namespace rt = platform::runtime;
using Clock = std::chrono::steady_clock;

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_keeper: %s\n", what.c_str());
  return 1;
}

// Whether the made store serves `hash` under the version installed now.
bool served(const lumbrel_core::transport::quay::publisher::Publisher& p, const keeper::Hash& hash) {
  std::lock_guard made_lock(p.made_store->mutex);
  if (!p.made_store->value) return false;
  auto& slot = *lumbrel_core::transport::quay::made_store::made_store_of(*p.made_store->value).served;
  std::lock_guard lock(slot.files_mutex);
  return slot.files && slot.files->blobs.contains(hash);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: <folder> <work folder> <new file>");
  const fs::path folder = fs::canonical(argv[1]);
  const fs::path work = argv[2];
  const fs::path new_file = argv[3];
  auto opened = bench::open_bench_coffer(folder, work);
  if (!opened) return fail(opened.error());
  const bench::BenchCoffer& b = *opened;
  const auto& coffer = b.coffer;
  const auto cipher = lumbrel_core::blob::make_blob_cipher(*lumbrel_core::blob::cipher_id_from_byte(coffer.cipher), b.secret);

  rt::Runtime runtime;
  int status = 0;
  runtime.block_on([&]() -> asio::awaitable<void> {
    owner_fx::OwnerOptions options;
    options.made_store = true;
    auto owner = owner_fx::start_owner(owner_fx::OwnerCoffer{folder, b.cache, cipher, b.secret, b.key},
                                       owner_fx::loopback_quic_endpoint(runtime), options);
    auto context = b.sharing(owner.publisher,
                             lumbrel_core::disk::new_disk_registry(std::make_shared<lumbrel_core::disk::SystemSteadyClock>()));
    auto first = co_await pass::start_pass(std::nullopt, false, context, [](const pass::PassEvent&) {});
    if (!first) {
      status = fail(first.error().message());
      co_return;
    }
    {
      std::ofstream out(new_file, std::ios::binary);
      out << std::string(1 << 20, 'n');
    }
    auto hashed = lumbrel_core::manifest::hash_shared_file(fs::relative(new_file, folder).string(), new_file, cipher,
                                                           nullptr, std::nullopt);
    if (!hashed) {
      status = fail(hashed.error().message());
      co_return;
    }
    auto next = std::make_shared<lumbrel_core::manifest::Manifest>(*first->version.manifest);
    next->entries.push_back(hashed->entry);
    std::sort(next->entries.begin(), next->entries.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
    lumbrel_core::transport::quay::publisher::CurrentManifest current{next, first->version.manifest_hash};
    current.hash[0] ^= 1;
    owner.publisher.current_manifest->send_modify(
        [&](std::optional<lumbrel_core::transport::quay::publisher::CurrentManifest>& v) { v = current; });

    auto made = std::make_shared<std::atomic<int>>(0);
    keeper::KeeperOptions keeper_options;
    keeper_options.make = [made](keeper::MakeInputs in) {
      ++*made;
      return keeper::make_file_blob(std::move(in));
    };
    auto slot = std::make_shared<keeper::NoticeSlot>();
    slot->receiver.emplace(std::move(owner.notices));
    keeper::KeeperServing serving{owner.publisher, owner.activity.counters, slot,
                                  owner.handler->parts().demand.downgrade()};
    const keeper::Hash wanted(hashed->entry.hash);
    const auto t = Clock::now();
    auto running = rt::Handle::current().spawn(
        keeper::files_keeper_run(serving, b.store, coffer.coffer_id, b.secret, std::move(keeper_options)));
    while (!served(owner.publisher, wanted)) {
      if (Clock::now() - t > std::chrono::seconds(60)) {
        status = fail("the new file was not served within a minute");
        break;
      }
      co_await rt::sleep(std::chrono::milliseconds(1));
    }
    const double take_up_s = std::chrono::duration<double>(Clock::now() - t).count();
    if (status == 0) std::printf("take_up_s %.6f\nmade %d\n", take_up_s, made->load());
    running.abort();
    (void)co_await running.wait();
    co_await lumbrel_core::transport::quay::publisher::publisher_stop(owner.publisher);
  }());
  return status;
}
