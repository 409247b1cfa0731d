#include "lumbrel-core/share/files_keeper/keeper.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "lumbrel-core/transport/quay/made_store/install.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::share::files_keeper {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace owner_fx = lumbrel_core::testing::owner;
using namespace std::chrono_literals;
using transport::quay::publisher::CurrentManifest;

// A keeper over the real publisher and made store of an owned coffer; the
// test holds the notice channel's only sender.
struct KeeperFixture {
  testing::CofferDb db;
  fs::path shared = db.coffer.root_path;
  rt::Runtime runtime{[] {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }()};
  std::optional<owner_fx::Owner> owner;
  std::optional<KeeperNoticeSender> notices;
  std::shared_ptr<NoticeSlot> slot = std::make_shared<NoticeSlot>();
  std::shared_ptr<std::atomic<int>> rescans = std::make_shared<std::atomic<int>>(0);

  KeeperFixture() { fs::create_directories(shared); }

  void write(const std::string& name, std::size_t size, char fill) {
    std::ofstream(shared / name, std::ios::binary) << std::string(size, fill);
  }

  // Starts the serving; call inside the runtime.
  KeeperServing serving() {
    if (!owner) {
      owner_fx::OwnerCoffer coffer{shared, db.cache, db.cipher, db.secret, db.key};
      owner_fx::OwnerOptions options;
      options.made_store = true;
      owner = owner_fx::start_owner(
          coffer, transport::quay::handler::testing::quic_endpoint(runtime, {std::string(transport::quay::handler::blobs_alpn)}),
          options);
      auto [tx, rx] = keeper_notice_channel();
      notices.emplace(std::move(tx));
      slot->receiver.emplace(std::move(rx));
    }
    return KeeperServing{owner->publisher, owner->activity.counters, slot, notices->downgrade()};
  }

  rt::JoinHandle<std::expected<void, error::ShareError>> start(const std::function<void(KeeperOptions&)>& adjust = {}) {
    KeeperOptions options;
    options.tick = 10ms;
    options.rescan = [r = rescans] { ++*r; };
    if (adjust) adjust(options);
    return rt::Handle::current().spawn(files_keeper_run(serving(), db.store, db.coffer.coffer_id, db.secret, options));
  }

  // A version of every file of the folder, in path order.
  std::shared_ptr<const manifest::Manifest> version_now() {
    auto m = std::make_shared<manifest::Manifest>();
    m->name = "Holiday";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(shared)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
      auto hashed = manifest::hash_shared_file(p.filename().string(), p, db.cipher, nullptr, std::nullopt);
      m->entries.push_back(hashed->entry);
    }
    return m;
  }
  void send(std::shared_ptr<const manifest::Manifest> m, std::uint8_t id) {
    CurrentManifest current{std::move(m), {}};
    current.hash[0] = id;
    owner->publisher.current_manifest->send_modify([&](std::optional<CurrentManifest>& v) { v = current; });
  }
  std::shared_ptr<const manifest::Manifest> publish(std::uint8_t id) {
    auto m = version_now();
    send(m, id);
    return m;
  }

  std::vector<store::OwnedFile> rows() { return *db.store->list_owned_files(db.coffer.coffer_id); }

  // Waits (polling the database) until `done` holds, at most 30 s.
  asio::awaitable<bool> until(const std::function<bool()>& done) {
    const auto deadline = rt::Clock::now() + 30s;
    while (!done()) {
      if (rt::Clock::now() > deadline) co_return false;
      co_await rt::sleep(5ms);
    }
    co_return true;
  }

  // Closes the notice channel; true when the keeper then ends cleanly.
  asio::awaitable<bool> closed(rt::JoinHandle<std::expected<void, error::ShareError>>& keeper) {
    notices.reset();
    co_return (co_await keeper.join()).has_value();
  }

  transport::ServedVersionSlot& served() {
    return *transport::quay::made_store::made_store_of(*owner->publisher.made_store->value).served;
  }
};

// The keeper's decision clock, moved by the test; it starts an hour in.
struct SteeredClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  void set(std::chrono::nanoseconds at) const { ns->store(at.count()); }
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(ns->load()); }
  std::function<Instant()> now() const {
    return [n = ns] { return Instant(std::chrono::hours(1)) + std::chrono::nanoseconds(n->load()); };
  }
};

// Stands in for the make step: notes each make's file and the steered time it
// began. The file `fails` always fails, `throws` throws at its first make;
// every other file is made for real.
struct StandIn {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> begun;

  std::vector<std::chrono::nanoseconds> begun_of(const std::string& path) {
    std::lock_guard lock(mutex);
    std::vector<std::chrono::nanoseconds> at;
    for (const auto& [p, t] : begun) {
      if (p == path) at.push_back(t);
    }
    return at;
  }
};

std::function<MakeOutcome(MakeInputs)> stand_in(std::shared_ptr<StandIn> log, SteeredClock clock, std::string fails,
                                                std::string throws) {
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  return [=](MakeInputs in) -> MakeOutcome {
    const std::string path = in.job.paths.at(0);
    {
      std::lock_guard lock(log->mutex);
      log->begun.emplace_back(path, clock.elapsed());
    }
    if (path == fails) return make_outcome::Failed{in.job.hash, "refused by the test"};
    if (path == throws && !thrown->exchange(true)) throw std::runtime_error("a fault in the make step");
    return make_file_blob(std::move(in));
  };
}

TEST(FilesKeeper, MakesRecordsAndServesEachFileThenStopsWhenItsChannelCloses) {
  KeeperFixture f;
  f.write("a", 100, 'a');
  f.write("b", 300'000, 'b');
  f.write("c", 100, 'a');  // the content of a
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto keeper = f.start();
    auto m = f.publish(1);
    CO_ASSERT(co_await f.until([&] { return f.rows().size() == 2; }));
    const auto rows = f.rows();
    EXPECT_EQ(rows[0].path, "a");
    EXPECT_EQ(rows[1].path, "b");
    for (const auto& r : rows) EXPECT_TRUE(r.plaintext_hash);
    EXPECT_TRUE(fs::exists(manifest::outboard_file_path(manifest::outboards_dir(f.db.cache), m->entries[1].hash)));
    CO_ASSERT(co_await f.until([&] {
      std::lock_guard lock(f.served().files_mutex);
      return f.served().files && f.served().files->blobs.size() == 2;
    }));
    {
      auto& state = *f.owner->publisher.serving.state;
      std::lock_guard lock(state.mutex);
      const auto& ready = state.state.stores.at(f.owner->publisher.made_store->value->key).ready;
      EXPECT_TRUE(ready.contains(Hash(m->entries[0].hash)));
      EXPECT_TRUE(ready.contains(Hash(m->entries[1].hash)));
    }
    f.notices.reset();
    auto ended = co_await keeper.wait();
    CO_ASSERT(ended);
    EXPECT_TRUE(ended->has_value());
  }());
}

TEST(FilesKeeper, ASecondKeeperOrAnUnownedCofferFailsAtOnce) {
  KeeperFixture f;
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto first = f.start();
    // The first keeper must hold the notices before the second asks, or the
    // second would become the keeper and wait for notices forever.
    CO_ASSERT(co_await f.until([&] {
      std::lock_guard lock(f.slot->mutex);
      return !f.slot->receiver;
    }));
    auto second = co_await f.start().join();
    CO_ASSERT(!second);
    EXPECT_EQ(second.error().message(), "the coffer's files already have a keeper");
    KeeperFixture other;
    other.serving();
    auto unowned = co_await files_keeper_run(other.serving(), other.db.store, CofferId(CofferId::Bytes{7}), other.db.secret);
    CO_ASSERT(!unowned);
    EXPECT_EQ(unowned.error().message(), "this device does not own that coffer");
    f.notices.reset();
    auto ended = co_await first.join();
    EXPECT_TRUE(ended.has_value());
  }());
}

TEST(FilesKeeper, AFileEditedUnderItsVersionIsReadOnceUntilANewVersion) {
  KeeperFixture f;
  f.write("a", 300'000, 'a');
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto keeper = f.start();
    (void)f.serving();
    auto m1 = f.version_now();
    f.write("a", 300'000, 'z');  // edited after the version was built
    f.send(m1, 1);
    CO_ASSERT(co_await f.until([&] { return f.rescans->load() == 1; }));
    // Readers asking for it and an hour's worth of retries bring nothing back.
    for (int i = 0; i < 3; ++i) {
      (void)f.notices->send(KeeperNotice(keeper_notice::Asked{false, 1, Hash(m1->entries[0].hash)}));
      (void)f.notices->send(KeeperNotice(keeper_notice::BlobForgotten{Hash(m1->entries[0].hash), false}));
    }
    co_await rt::sleep(100ms);  // ten ticks
    EXPECT_EQ(f.rescans->load(), 1);
    EXPECT_TRUE(f.rows().empty());
    // The next version names the new content: it is made.
    auto m2 = f.publish(2);
    CO_ASSERT(co_await f.until([&] { return f.rows().size() == 1; }));
    EXPECT_EQ(f.rows()[0].blob_hash, m2->entries[0].hash);
    EXPECT_EQ(f.rescans->load(), 1);
    f.notices.reset();
    EXPECT_TRUE((co_await keeper.join()).has_value());
  }());
}

// A file whose reads fail while its stamp stays (an I/O error) is forgotten
// and the folder read again, as a changed one: the pass then leaves it out
// with its words. It is not made again under the same version.
TEST(FilesKeeper, AFileThatCannotBeReadIsForgottenAndTheFolderReadAgain) {
  KeeperFixture f;
  f.write("a", 300'000, 'a');
  f.write("b", 100, 'b');
  const SteeredClock clock;
  auto makes = std::make_shared<StandIn>();
  auto work = std::make_shared<int>(0);
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto keeper = f.start([&](KeeperOptions& o) {
      o.now = clock.now();
      o.work = work;
      o.make = [makes, clock](MakeInputs in) -> MakeOutcome {
        {
          std::lock_guard lock(makes->mutex);
          makes->begun.emplace_back(in.job.paths.at(0), clock.elapsed());
        }
        if (in.job.paths.at(0) == "a") return make_outcome::Unreadable{in.job.hash, "Input/output error"};
        return make_file_blob(std::move(in));
      };
    });
    auto m = f.publish(1);
    CO_ASSERT(co_await f.until([&] { return f.rescans->load() == 1 && f.rows().size() == 1; }));
    EXPECT_EQ(f.rows()[0].path, "b");
    // An hour's worth of retries and asks bring it back no more. Behind the
    // ask, a notice whose handling shows (see the test below).
    clock.set(1h);
    (void)f.notices->send(KeeperNotice(keeper_notice::Asked{false, 1, Hash(m->entries[0].hash)}));
    (void)f.notices->send(KeeperNotice(keeper_notice::BlobForgotten{Hash(m->entries[1].hash), true}));
    CO_ASSERT(co_await f.until([&] { return f.rescans->load() == 2; }));
    CO_ASSERT(co_await f.until([&] { return work.use_count() == 2; }));
    EXPECT_EQ(makes->begun_of("a").size(), 1u);
    EXPECT_TRUE(co_await f.closed(keeper));
  }());
}

// A served file whose reads fail is made again at once, not after a failed
// make's back-off: found unreadable, it is forgotten and the folder read
// again. Only the first such failure of a blob under a version is made again
// at once.
TEST(FilesKeeper, AServedFileThatCouldNotBeReadIsMadeAgainAtOnce) {
  KeeperFixture f;
  f.write("a", 300'000, 'a');
  f.write("b", 100, 'b');
  const SteeredClock clock;
  auto makes = std::make_shared<StandIn>();
  auto work = std::make_shared<int>(0);
  auto a_fails = std::make_shared<std::atomic<bool>>(false);
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto keeper = f.start([&](KeeperOptions& o) {
      o.tick = 1h;  // one tick, at once: no retry comes of the clock
      o.now = clock.now();
      o.work = work;
      o.make = [makes, clock, a_fails](MakeInputs in) -> MakeOutcome {
        {
          std::lock_guard lock(makes->mutex);
          makes->begun.emplace_back(in.job.paths.at(0), clock.elapsed());
        }
        if (in.job.paths.at(0) == "a" && a_fails->load()) {
          return make_outcome::Unreadable{in.job.hash, "Input/output error"};
        }
        return make_file_blob(std::move(in));
      };
    });
    auto m = f.publish(1);
    CO_ASSERT(co_await f.until([&] { return f.rows().size() == 2; }));
    const Hash a(m->entries[0].hash), b(m->entries[1].hash);
    a_fails->store(true);
    (void)f.notices->send(KeeperNotice(keeper_notice::BlobForgotten{a, false}));
    CO_ASSERT(co_await f.until([&] { return f.rescans->load() == 1; }));
    EXPECT_EQ(makes->begun_of("a"), (std::vector<std::chrono::nanoseconds>{0s, 0s}));

    (void)f.notices->send(KeeperNotice(keeper_notice::BlobForgotten{b, false}));
    CO_ASSERT(co_await f.until([&] { return makes->begun_of("b").size() == 2; }));
    CO_ASSERT(co_await f.until([&] { return work.use_count() == 2; }));
    // Behind the second, a notice whose handling shows.
    (void)f.notices->send(KeeperNotice(keeper_notice::BlobForgotten{b, false}));
    (void)f.notices->send(KeeperNotice(keeper_notice::BlobForgotten{a, true}));
    CO_ASSERT(co_await f.until([&] { return f.rescans->load() == 2; }));
    CO_ASSERT(co_await f.until([&] { return work.use_count() == 2; }));
    EXPECT_EQ(makes->begun_of("b").size(), 2u);
    clock.set(30s);
    (void)f.notices->send(KeeperNotice(keeper_notice::Asked{false, 1, b}));
    CO_ASSERT(co_await f.until([&] { return makes->begun_of("b").size() == 3; }));
    EXPECT_EQ(makes->begun_of("b"), (std::vector<std::chrono::nanoseconds>{0s, 0s, 30s}));
    EXPECT_TRUE(co_await f.closed(keeper));
  }());
}

TEST(FilesKeeper, AnUnreadableVersionIsWarnedAboutOnceThenReadAtEachTick) {
  KeeperFixture f;
  platform::log::testing::CaptureLog log("lumbrel_core=debug");
  f.write("a", 10, 'a');
  f.db.store->fail("for_each_owned_file", lumbrel_core::testing::store_faults::FaultyStateStore::busy(), 3);
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    (void)f.serving();
    f.publish(1);
    auto keeper = f.start();
    CO_ASSERT(co_await f.until([&] { return f.rows().size() == 1; }));
    EXPECT_EQ(log.count("the current version could not be read"), 1u);
    EXPECT_EQ(log.count("the current version still could not be read"), 2u);
    f.notices.reset();
    EXPECT_TRUE((co_await keeper.join()).has_value());
  }());
}

TEST(FilesKeeper, ClosingTheChannelMidMakeReturnsAtOnceAndStopsTheMake) {
  KeeperFixture f;
  {
    std::ofstream(f.shared / "large", std::ios::binary) << "head";
  }
  fs::resize_file(f.shared / "large", 256ull << 20);  // sparse
  const fs::path outboards = manifest::outboards_dir(f.db.cache);
  auto partials = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(outboards, ec), end; !ec && it != end; it.increment(ec)) {
      n += it->path().filename().string().ends_with(".obao.partial") ? 1 : 0;
    }
    return n;
  };
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto keeper = f.start();
    // Any blob hash will do: the make is stopped before it compares.
    auto m = std::make_shared<manifest::Manifest>();
    m->entries.push_back({"large", 256ull << 20, 0, {}});
    f.send(m, 1);
    CO_ASSERT(co_await f.until([&] { return partials() == 1; }));
    f.notices.reset();
    EXPECT_TRUE((co_await keeper.join()).has_value());
    // The make ends at its next read and removes its temporary outboard.
    CO_ASSERT(co_await f.until([&] { return partials() == 0; }));
    EXPECT_TRUE(fs::is_empty(outboards));
  }());
}

// Files are made in manifest order, one at a time: once "c" (after "a") is
// recorded, the keeper has taken a's outcome and waits.
TEST(FilesKeeper, AnAskBringsAFailedFileBackOnly30SecondsAfterItsLastAttempt) {
  KeeperFixture f;
  f.write("a", 100, 'a');
  f.write("c", 100, 'c');
  const SteeredClock clock;
  auto makes = std::make_shared<StandIn>();
  auto work = std::make_shared<int>(0);
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto keeper = f.start([&](KeeperOptions& o) {
      o.tick = 1h;  // one tick, at once: only asks bring a file back
      o.now = clock.now();
      o.make = stand_in(makes, clock, "a", "");
      o.work = work;
    });
    auto m = f.publish(1);
    CO_ASSERT(co_await f.until([&] { return f.rows().size() == 1; }));
    const Hash a(m->entries[0].hash), c(m->entries[1].hash);

    clock.set(10s);
    (void)f.notices->send(KeeperNotice(keeper_notice::Asked{false, 1, a}));
    // Behind the ask, a notice whose handling shows: once its pass is asked
    // for, the ask was taken, and once the work token is back to the test's
    // and the keeper's, any make the ask started has run.
    (void)f.notices->send(KeeperNotice(keeper_notice::BlobForgotten{c, true}));
    CO_ASSERT(co_await f.until([&] { return f.rescans->load() == 1; }));
    CO_ASSERT(co_await f.until([&] { return work.use_count() == 2; }));

    clock.set(40s);
    (void)f.notices->send(KeeperNotice(keeper_notice::Asked{false, 1, a}));
    CO_ASSERT(co_await f.until([&] { return makes->begun_of("a").size() == 2; }));
    EXPECT_EQ(makes->begun_of("a"), (std::vector<std::chrono::nanoseconds>{0s, 40s}));
    EXPECT_TRUE(co_await f.closed(keeper));
  }());
}

TEST(FilesKeeper, AMakeStepThatThrowsIsWarnedAboutAndComesBackAfter30Seconds) {
  KeeperFixture f;
  platform::log::testing::CaptureLog log("lumbrel_core=debug");
  f.write("a", 100, 'a');
  f.write("c", 100, 'c');
  const SteeredClock clock;
  auto makes = std::make_shared<StandIn>();
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto keeper = f.start([&](KeeperOptions& o) {
      o.now = clock.now();
      o.make = stand_in(makes, clock, "", "a");
    });
    auto m = f.publish(1);
    // c is made after a's outcome was taken.
    CO_ASSERT(co_await f.until([&] { return f.rows().size() == 1; }));
    EXPECT_EQ(log.count("making a file ready failed"), 1u);
    EXPECT_EQ(f.rows()[0].path, "c");

    clock.set(30s);  // the next tick retries it
    CO_ASSERT(co_await f.until([&] { return f.rows().size() == 2; }));
    EXPECT_EQ(f.rows()[0].path, "a");
    EXPECT_EQ(makes->begun_of("a"), (std::vector<std::chrono::nanoseconds>{0s, 30s}));
    EXPECT_EQ(log.count("making a file ready failed"), 1u);
    EXPECT_TRUE(co_await f.closed(keeper));
  }());
}

}  // namespace
}  // namespace lumbrel_core::share::files_keeper
