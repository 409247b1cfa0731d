// A receiver playing the received-coffer runner, for the two-process checks
// and the bench: opens its own state database and fetcher in a data folder,
// marks and claims the receiving folder as the app does, holds the coffer's
// download lock, and runs one receive of the link into the folder. Prints
// one line per event ("event <kind> <bytes> <path>"), then "done seq=<n>
// bytes=<n> received=<n>", the peak resident memory as "peak_rss_kib: <n>",
// the time until the last file was placed as "landed_seconds: <s>" and the
// whole call's as "seconds: <s>"; exits 0, or 1 with "error: ...".
// With --die-after N it kills itself with SIGKILL once a large file has N
// bytes in this attempt and the batch store has made what it holds durable
// (its flush step): a crash at a known place.
//
//   download_receiver <link> <folder> <data folder> [--quiet | --die-after N]
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>

#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/disk/disk_probe.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/receive/receive.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/space/download_room.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "lumbrel-core/ticket/ticket.hpp"

namespace ev = lumbrel_core::download::events::event;
using lumbrel_core::download::events::DownloadEvent;

namespace {

// The bytes and path an event carries, for its line.
std::pair<std::uint64_t, std::string> bytes_and_path(const DownloadEvent& e) {
  if (const auto* x = std::get_if<ev::LargeFileStarted>(&e)) return {x->present, x->saved_path};
  if (const auto* x = std::get_if<ev::LargeFileProgress>(&e)) return {x->received, x->saved_path};
  if (const auto* x = std::get_if<ev::FileLanded>(&e)) return {x->figures.read, x->saved_path};
  if (const auto* x = std::get_if<ev::FilePlaced>(&e)) return {x->figures.read, x->saved_path};
  if (const auto* x = std::get_if<ev::FileAlreadyThere>(&e)) return {x->size, x->saved_path};
  if (const auto* x = std::get_if<ev::FileOccupied>(&e)) return {x->size, x->saved_path};
  if (const auto* x = std::get_if<ev::FileCopiedLocally>(&e)) return {x->size, x->saved_path};
  if (const auto* x = std::get_if<ev::BytesToFetch>(&e)) return {x->bytes, ""};
  if (const auto* x = std::get_if<ev::KeptFromEarlier>(&e)) return {x->count, ""};
  if (const auto* x = std::get_if<ev::SavedUnderOtherName>(&e)) return {x->line.files, x->line.saved_as};
  return {0, ""};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: download_receiver <link> <folder> <data folder> [--quiet]\n");
    return 2;
  }
  const bool quiet = argc > 4 && std::string(argv[4]) == "--quiet";
  std::optional<std::uint64_t> die_after;
  if (argc > 5 && std::string(argv[4]) == "--die-after") die_after = std::stoull(argv[5]);
  auto ticket = lumbrel_core::ticket::parse_ticket(argv[1]);
  if (!ticket) {
    std::cout << "error: " << ticket.error().message() << std::endl;
    return 1;
  }
  const std::filesystem::path folder = argv[2];
  const std::filesystem::path data = argv[3];
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(data);
  if (!lumbrel_core::download::files::write_received_mark(folder, ticket->coffer_id)) {
    std::cout << "error: the folder cannot be marked" << std::endl;
    return 1;
  }
  auto store = lumbrel_core::store::sqlite::open_state_database(data);
  if (!store) {
    std::cout << "error: " << store.error().message() << std::endl;
    return 1;
  }
  auto lock = lumbrel_core::locks::take_download_lock(data, ticket->coffer_id);
  if (!lock) {
    std::cout << "error: " << lock.error().message() << std::endl;
    return 1;
  }
  auto room = std::make_shared<lumbrel_core::space::DownloadRoom>(
      *store, std::make_shared<lumbrel_core::disk::SystemDisks>(), data, folder, ticket->coffer_id);

  const auto started = std::chrono::steady_clock::now();
  int code = 1;
  // The round goes on after its last placement (rows, clean-up); the time a
  // user waits for their files ends at that placement.
  std::atomic<std::chrono::steady_clock::rep> last_placed{0};
  platform::runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto fetcher = co_await lumbrel_core::transport::quay::fetcher::open_fetcher(
        data / "joined" / ticket->coffer_id.to_hex() / "batches", lumbrel_core::testing::owner::reader_settings());
    if (!fetcher) {
      std::cout << "error: " << fetcher.error().message() << std::endl;
      co_return;
    }
    lumbrel_core::download::receive::ReceiveContext context{
        *fetcher, *store, std::make_shared<lumbrel_core::disk::SystemClock>(), *ticket, folder, std::nullopt, room,
        lumbrel_core::store::CofferKind::App, {}};
    lumbrel_core::download::events::StopSignal stop;
    bool dying = false;
    const auto batch = context.fetcher.batch;
    const lumbrel_core::download::events::NoticeCallback callback =
        [quiet, die_after, &dying, &last_placed, batch](lumbrel_core::download::events::ReceiverNotice n) {
      if (const auto* e = std::get_if<DownloadEvent>(&n); e && std::holds_alternative<ev::FilePlaced>(*e)) {
        last_placed.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      }
      if (quiet) return false;
      if (const auto* e = std::get_if<DownloadEvent>(&n)) {
        const auto* progress = std::get_if<ev::LargeFileProgress>(e);
        const bool cut_now = die_after && progress && progress->received >= *die_after && !dying;
        if (cut_now) {
          dying = true;
          platform::runtime::spawn([](lumbrel_core::transport::quay::batches::SharedBatch b) -> asio::awaitable<void> {
            const auto current = co_await lumbrel_core::transport::quay::batches::batch_current_store(b);
            (void)co_await quay_blobs::api::blobs_sync_db(current.client());
            std::cout << "cut" << std::endl;
            ::raise(SIGKILL);
          }(batch));
        }
        const auto [bytes, path] = bytes_and_path(*e);
        std::cout << "event " << e->index() << ' ' << bytes << ' ' << path << '\n' << std::flush;
        // The large file's progress is held here until the kill, on this
        // worker only, so the file cannot end before it is cut however
        // slowly the flush step runs.
        if (cut_now) std::promise<void>().get_future().wait();
      }
      return false;
    };
    auto done = co_await lumbrel_core::download::receive::receive_and_follow(context, stop, callback);
    lumbrel_core::space::give_back_download_room(*room);
    if (done) {
      std::cout << "done seq=" << done->seq << " bytes=" << done->bytes << " received=" << done->bytes_received
                << std::endl;
      code = 0;
    } else {
      std::cout << "error: " << done.error().message() << std::endl;
    }
    (void)co_await lumbrel_core::transport::quay::fetcher::fetcher_close(std::move(context.fetcher), true);
  }());
  const auto ended = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(ended - started).count();
  const auto placed = last_placed.load(std::memory_order_relaxed);
  const double landed_seconds =
      placed == 0 ? seconds
                  : std::chrono::duration<double>(std::chrono::steady_clock::time_point(
                                                      std::chrono::steady_clock::duration(placed)) -
                                                  started)
                        .count();
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::cout << "peak_rss_kib: " << ru.ru_maxrss << "\nlanded_seconds: " << landed_seconds << "\nseconds: " << seconds
            << std::endl;
  return code;
}
