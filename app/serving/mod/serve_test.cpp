// Serving one coffer in-process over real QUIC on 127.0.0.1: a reader with
// the landed fetcher gets the record and the blobs of a real folder, the
// start again from the latest manifest file, the share lock, a first pass
// that fails and the link that comes later, polling in place of a watch.
#include "app/serving/mod/serve.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/problems/problems.hpp"
#include "app/serving/mod/tasks.hpp"
#include "app/serving/mod/counting_awake_test_util.hpp"
#include "app/serving/mod/fetch_test_util.hpp"
#include "app/serving/mod/serve_fixture_test_util.hpp"
#include "app/testing/fakes.hpp"
#include "lumbrel-core/blob/format.hpp"
#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/coffer_life/coffer_life.hpp"
#include "lumbrel-core/download/reporter/reporter.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "lumbrel-core/keys/testing/memory_key_store.hpp"
#include "lumbrel-core/manifest/format/format.hpp"
#include "lumbrel-core/share/latest/latest.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"
#include "platform/log/testing/capture.hpp"
#include "platform/runtime/time.hpp"
#include "quay-blobs/get/testing/link.hpp"

namespace lumbrel_app::serving {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace fetcher = lumbrel_core::transport::quay::fetcher;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using platform::shell::Json;
using serving::testing::fetch_everything;
using serving::testing::read_file;
using serving::testing::ServeFixture;
using serving::testing::write_file;

// One folder goes through a first start, a restart and a change. The captured log tells the two
// starts apart, and the version's `seq` shows whether a pass published anything in between.
TEST(ServeCoffer, AReaderGetsARealFolderAndTheStartAgainServesTheStoredVersion) {
  ServeFixture s;
  write_file(s.root() / "a.txt", 13);
  write_file(s.root() / "docs" / "big.bin", 300'000, 'b');
  platform::log::testing::CaptureLog log("lumbrel_app=info");
  s.f.run([&]() -> asio::awaitable<void> {
    auto served = co_await s.serve(s.options());
    CO_ASSERT(served);
    auto link = (*served)->link();
    CO_ASSERT(link);
    EXPECT_FALSE(log.contains("serving the latest version again"));
    const auto manifest = s.latest_manifest();
    EXPECT_EQ(manifest.entries.size(), 2u);
    std::uint64_t seq = 0;
    co_await fetch_everything(s.f.dir / "reader", *link, manifest, &seq);
    EXPECT_GE(seq, 1u);
    EXPECT_FALSE(s.share_lock_free());
    co_await (*served)->stop();
    // The lock has to be free as soon as `stop` returns: the second `serve` below takes it again,
    // and a lock still held would refuse it.
    EXPECT_TRUE(s.share_lock_free());

    // Again: the stored version, no pass, the link at the same seq.
    auto again = co_await s.serve(s.options());
    CO_ASSERT(again);
    EXPECT_TRUE(log.contains("serving the latest version again"));
    auto ticket = lumbrel_core::ticket::parse_ticket(*(*again)->link());
    CO_ASSERT(ticket);
    // An equal `seq` shows that the restart published nothing: the link names the version the
    // first reader already got.
    EXPECT_EQ(ticket->seq, seq);
    std::uint64_t seq_again = 0;
    // A second reader folder, so that nothing the first reader stored can stand in for what the
    // restarted serving should send.
    co_await fetch_everything(s.f.dir / "reader2", *(*again)->link(), manifest, &seq_again);
    EXPECT_EQ(seq_again, seq);

    // A changed file makes a pass publish a newer version.
    const auto changes = s.f.shell->count("coffer-changed");
    write_file(s.root() / "a.txt", 20, 'c');
    (*again)->notify();
    // The count was taken before the write, because the watch may notice the file before `notify`
    // is called. With 1 event counted earlier the test waits for the 2nd, whichever of the two
    // woke the pass.
    EXPECT_TRUE(s.f.shell->wait_for("coffer-changed", changes + 1));
    co_await (*again)->stop();
    EXPECT_TRUE(s.share_lock_free());
    // Stopping twice returns at once.
    co_await (*again)->stop();
  }());
}

// Tells by its temporary file whether a hashing run is under way. The error code keeps a folder
// that does not exist yet from throwing: the iterator is then at its end and the answer is false,
// so the caller can poll before the first outboard is begun.
bool partial_outboard_in(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().ends_with(".obao.partial")) return true;
  }
  return false;
}

// A stop while a pass hashes a large file and a reader is connected: when
// it returns, the hashing has ended (its temporary outboard is gone) and
// the share lock is free.
TEST(ServeCoffer, AStopMidPassEndsTheHashingBeforeTheLockGoes) {
  ServeFixture s;
  write_file(s.root() / "a.txt", 3);
  s.f.run([&]() -> asio::awaitable<void> {
    auto served = co_await s.serve(s.options());
    CO_ASSERT(served);
    auto ticket = lumbrel_core::ticket::parse_ticket(*(*served)->link());
    CO_ASSERT(ticket);
    // This reader's connection is closed after the stop, so the teardown has to get through
    // without waiting for the reader to leave.
    auto opened = co_await fetcher::open_fetcher(s.f.dir / "reader", lumbrel_core::testing::owner::reader_settings());
    CO_ASSERT(opened);
    auto connected = co_await fetcher::fetcher_connect(*opened, *ticket);
    CO_ASSERT(connected);

    {
      std::ofstream big(s.root() / "big.bin", std::ios::binary);
    }
    // 512 << 20 is 536,870,912 bytes, which read as zeros and need not be written out here.
    // Hashing still has to go through the whole length, which gives the stop time to land in the
    // middle of the pass.
    fs::resize_file(s.root() / "big.bin", std::uintmax_t{512} << 20);
    (*served)->notify();
    const fs::path outboards = coffer_cache_folder(s.f.data_dir, s.id()) / "outboards";
    // The 2 ms sleep is there to catch the partial file while it exists; the 30 s limit turns a
    // pass that does not start into a failed assertion and not a hang.
    const auto deadline = rt::Clock::now() + 30s;
    while (!partial_outboard_in(outboards) && rt::Clock::now() < deadline) co_await rt::sleep(2ms);
    CO_ASSERT(partial_outboard_in(outboards));
    co_await (*served)->stop();
    // Looked at once, with no polling: hashing that outlived the stop would still show its partial
    // file here. The folder task ensures this by waiting on its work gate before it lets the locks
    // go.
    EXPECT_FALSE(partial_outboard_in(outboards));
    EXPECT_TRUE(s.share_lock_free());
    fetcher::close_owner_connection(*connected);
    (void)co_await fetcher::fetcher_close(std::move(*opened), false);
  }());
}

TEST(ServeCoffer, TheSecretStoresSelfTestRefusesALosingStoreAndPassesOncePerRun) {
  ServeFixture s;
  const auto open = s.options().open_secrets;
  // Stands for one run of the program: the flag is handed to several calls and remembers that the
  // store has passed its test.
  auto tested = std::make_shared<std::atomic<bool>>(false);
  s.keys.credentials->drop_writes(true);
  auto refused = take_keys_and_share_lock(s.f.data_dir, s.f.state->store, s.id(), open, tested);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(),
            "the test store did not give back what was written to it: a test entry was written but could not be found");
  // A failed test must leave the flag false, or the next attempt would skip the test and accept
  // the losing store.
  EXPECT_FALSE(tested->load());
  EXPECT_TRUE(s.share_lock_free());

  s.keys.credentials->drop_writes(false);
  {
    // `taken` owns the share lock, so the block matters: at its end the lock is freed for the
    // calls that follow.
    auto taken = take_keys_and_share_lock(s.f.data_dir, s.f.state->store, s.id(), open, tested);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->keys.coffer.coffer_id, s.id());
    EXPECT_FALSE(s.share_lock_free());
  }
  EXPECT_TRUE(tested->load());
  // Passed once in this run: not tested again.
  s.keys.credentials->drop_writes(true);
  // Writes are dropped again, yet the call succeeds because the flag is true. Its result is a
  // temporary that dies with the statement, so the lock is free for the next line.
  EXPECT_TRUE(take_keys_and_share_lock(s.f.data_dir, s.f.state->store, s.id(), open, tested));
  // Without the flag the store is tested afresh and refused, so the success above did come from
  // the flag.
  EXPECT_FALSE(take_keys_and_share_lock(s.f.data_dir, s.f.state->store, s.id(), open));
}

// A receiver's report, sealed and sent by the landed reporter, reaches the
// served coffer's reports keeper: kept and announced.
TEST(ServeCoffer, AReadersReportIsKeptAndAnnounced) {
  ServeFixture s;
  write_file(s.root() / "a.txt", 3);
  auto receiver = lumbrel_core::store::sqlite::open_state_database(s.f.dir / "receiver").value();
  s.f.run([&]() -> asio::awaitable<void> {
    auto served = co_await s.serve(s.options());
    CO_ASSERT(served);
    auto ticket = lumbrel_core::ticket::parse_ticket(*(*served)->link());
    CO_ASSERT(ticket);
    lumbrel_core::store::JoinedCoffer row;
    row.coffer_id = s.id();
    row.output_dir = s.f.dir / "in";
    CO_ASSERT(receiver->insert_joined_coffer(row));
    CO_ASSERT(receiver->insert_device(lumbrel_core::store::Device{}));
    const auto reader = platform::crypto::Ed25519SigningKey::generate();
    lumbrel_core::download::reporter::ReporterContext context{
        *ticket, reader, std::make_shared<lumbrel_core::disk::SystemClock>(), lumbrel_core::store::ComputerKind::Linux};
    platform::net::EndpointOptions eo(platform::net::SecretKey::generate());
    // Port 0 lets the system pick a free port, so the sending endpoint does not collide with the
    // serving one on 127.0.0.1.
    eo.bind_addrs = {platform::net::SocketAddr(asio::ip::address_v4::loopback(), 0)};
    auto from = platform::net::Endpoint::bind(rt::Handle::current().executor(), std::move(eo));
    CO_ASSERT(from);
    auto sent = co_await lumbrel_core::download::reporter::send_one_report(
        ticket->seq, {lumbrel_core::store::ReportState::Downloading{42}}, context, receiver, *from);
    CO_ASSERT(sent);
    EXPECT_TRUE(s.f.shell->wait_for("readers-changed"));
    const auto events = s.f.shell->events();
    const auto it = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.event == "readers-changed"; });
    CO_ASSERT(it != events.end());
    // The event names the coffer and carries nothing of the report itself, neither the state nor
    // the 42. Comparing the dumped text makes an added key fail the test.
    EXPECT_EQ(it->payload.dump(), Json({{"coffer_id", s.id().to_hex()}}).dump());
    from->close();
    co_await (*served)->stop();
  }());
}

TEST(ServeCoffer, ACofferAnotherProgramServesIsRefusedWithNoLockLeft) {
  ServeFixture s;
  // The test holds the lock itself in place of the other program. The outer value tells whether
  // the attempt worked, the inner one whether the lock was obtained; without both, the refusal
  // below would prove nothing.
  auto held = lumbrel_core::locks::try_lock_file(lumbrel_core::locks::share_lock_path(s.f.data_dir, s.id()));
  ASSERT_TRUE(held && held->has_value());
  s.f.run([&]() -> asio::awaitable<void> {
    auto served = co_await s.serve(s.options());
    CO_ASSERT(!served);
    EXPECT_EQ(served.error().full_text(),
              "the coffer “Holiday” is already being shared on this device (by another `lumbrel share` or the app)");
  }());
  // The refusal has to come before the coffer's cache folder is made, so that a refused start
  // leaves none behind.
  EXPECT_FALSE(fs::exists(coffer_cache_folder(s.f.data_dir, s.id())));
}

TEST(ServeCoffer, AFirstPassThatFailsShowsItAndTheLinkComesWithTheFirstVersion) {
  ServeFixture s;
  // With its folder gone the first pass cannot succeed; `serve` must still return a running
  // coffer, with an empty link.
  fs::remove_all(s.root());
  s.f.run([&]() -> asio::awaitable<void> {
    auto served = co_await s.serve(s.options());
    CO_ASSERT(served);
    EXPECT_EQ((*served)->link(), std::nullopt);
    // The failure was shown before serving answered (the watch may clear it since).
    EXPECT_GE(s.f.shell->count("problems-changed"), 1u);
    const auto changed = s.f.shell->count("sharing-changed");
    // The folder comes back whole: no pass may see it without its file, or
    // the file half written, and serve a version the test does not expect.
    write_file(s.f.dir / "coming" / "late.txt", 5);
    fs::rename(s.f.dir / "coming", s.root());
    (*served)->notify();
    EXPECT_TRUE(s.f.shell->wait_for("sharing-changed", changed + 1));
    auto link = (*served)->link();
    CO_ASSERT(link);
    std::uint64_t seq = 0;
    co_await fetch_everything(s.f.dir / "reader", *link, s.latest_manifest(), &seq);
    EXPECT_GE(seq, 1u);
    co_await (*served)->stop();
  }());
  EXPECT_TRUE(s.share_lock_free());
}

// A store whose linked entries differ at every read while `shifting`, as
// when the user keeps changing the coffer's entries during its passes.
class ShiftingLayoutStore final : public lumbrel_core::testing::store_faults::FaultyStateStore {
 public:
  using FaultyStateStore::FaultyStateStore;
  std::atomic<bool> shifting{true};
  std::atomic<int> passes{0};  // each pass lists the recorded files once, first

  lumbrel_core::store::StoreResult<std::vector<lumbrel_core::store::LinkedEntry>> list_linked_entries(
      const CofferId& id) override {
    auto entries = FaultyStateStore::list_linked_entries(id);
    if (entries && shifting.load()) {
      lumbrel_core::store::LinkedEntry moving;
      // The counter grows with each read: the first adds `moving-1`, the next `moving-2`, so two
      // reads do not compare equal while `shifting` is set. An error from the underlying list goes
      // back unchanged.
      moving.name = "moving-" + std::to_string(++reads_);
      moving.path = "/nonexistent/" + moving.name;
      entries->push_back(moving);
    }
    return entries;
  }
  lumbrel_core::store::StoreResult<std::vector<lumbrel_core::store::OwnedFile>> list_owned_files(
      const CofferId& id) override {
    ++passes;
    return FaultyStateStore::list_owned_files(id);
  }

 private:
  std::atomic<int> reads_{0};
};

TEST(ServeCoffer, FoldersThatKeepChangingFailTheFirstPassAfterFiveRunsAndTheLinkComesLater) {
  ServeFixture s;
  write_file(s.root() / "a.txt", 3);
  auto store = std::make_shared<ShiftingLayoutStore>(s.f.state->store);
  s.f.run([&]() -> asio::awaitable<void> {
    auto served = co_await serve_coffer(*s.f.app, s.f.data_dir, store, s.id(), s.options());
    CO_ASSERT(served);
    // Exactly five: the runs are bounded and have ended before `serve_coffer` answers, so a layout
    // that does not settle delays the start without blocking it for good.
    EXPECT_EQ(store->passes.load(), 5);
    EXPECT_EQ((*served)->link(), std::nullopt);
    EXPECT_GE(s.f.shell->count("problems-changed"), 1u);
    const auto changed = s.f.shell->count("sharing-changed");
    // From here two reads agree, so the pass that `notify` wakes can finish and give the coffer
    // its first link.
    store->shifting = false;
    (*served)->notify();
    EXPECT_TRUE(s.f.shell->wait_for("sharing-changed", changed + 1));
    EXPECT_TRUE((*served)->link().has_value());
    co_await (*served)->stop();
  }());
}

TEST(ServeCoffer, AFolderThatCannotBeWatchedIsPolled) {
  ServeFixture s;
  write_file(s.root() / "a.txt", 3);
  platform::log::testing::CaptureLog log("lumbrel_app=warn");
  auto options = s.options();
  // ENOSPC is what Linux reports when the limit on inotify watches is reached. The return type is
  // spelled out because a lambda returning `std::unexpected` would otherwise deduce that type and
  // not the one `open_watch` returns; the call inside `decltype` is not evaluated.
  options.open_watch = [](const fs::path&) -> decltype(options.open_watch(fs::path())) {
    return std::unexpected(platform::error::IoError::from_errno(ENOSPC));
  };
  // 200 ms in place of the usual minute, so that the rescan that finds `b.txt` comes soon.
  options.poll_period = 200ms;
  s.f.run([&]() -> asio::awaitable<void> {
    auto served = co_await s.serve(options);
    CO_ASSERT(served);
    EXPECT_TRUE((*served)->link().has_value());
    EXPECT_EQ(log.count("the folder cannot be watched; checking it now and then"), 1u);
    // The rescan finds a change without being told of it...
    const auto changes = s.f.shell->count("coffer-changed");
    write_file(s.root() / "b.txt", 4);
    EXPECT_TRUE(s.f.shell->wait_for("coffer-changed", changes + 1));
    // ...and a wake-up still reaches it.
    write_file(s.root() / "c.txt", 5);
    (*served)->notify();
    // Still counted from before `b.txt`: that file accounts for the first event and `c.txt` for
    // the second.
    EXPECT_TRUE(s.f.shell->wait_for("coffer-changed", changes + 2));
    co_await (*served)->stop();
  }());
  EXPECT_TRUE(s.share_lock_free());
}

}  // namespace
}  // namespace lumbrel_app::serving
