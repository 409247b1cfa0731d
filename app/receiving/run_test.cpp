// A received coffer's run against the real serving side over QUIC on
// 127.0.0.1: its rounds, its following and its waits.
#include "app/receiving/start.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "app/receiving/backoff/backoff.hpp"
#include "app/receiving/testing/recorded_waits.hpp"
#include "app/testing/fakes.hpp"
#include "lumbrel-core/disk/testing/fakes.hpp"
#include "platform/log/testing/capture.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"

namespace lumbrel_app::receiving {
namespace {

namespace owner_fx = lumbrel_core::testing::owner;
using lumbrel_core::transport::quay::handler::testing::write_file;

std::string content_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The real state database, whose listing of landed files can be made to
// fail as a defect of this program would: with an exception; or held until
// the test lets it go, which holds a round that has reached the sender.
class ThrowingListing final : public lumbrel_core::testing::store_faults::FaultyStateStore {
 public:
  using FaultyStateStore::FaultyStateStore;
  std::atomic<bool> throwing{false};
  std::atomic<bool> holding{false};
  std::atomic<int> listings{0};

  lumbrel_core::store::StoreResult<std::vector<lumbrel_core::store::DownloadedFile>> list_downloaded_files(
      const CofferId& id) override {
    ++listings;
    if (throwing) throw std::logic_error("a landed row names no file");
    // On the blocking pool: waiting here holds no network worker.
    while (holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return FaultyStateStore::list_downloaded_files(id);
  }
};

struct Run : ::testing::Test {
  std::shared_ptr<AppReceivers> held = std::make_shared<AppReceivers>();
  std::shared_ptr<ThrowingListing> store;
  lumbrel_app::testing::AppFixture f{held, [this](std::shared_ptr<lumbrel_core::store::StateStore> real) {
                                       store = std::make_shared<ThrowingListing>(std::move(real));
                                       return store;
                                     }};
  std::optional<owner_fx::Owner> owner;
  std::optional<owner_fx::OwnerCoffer> coffer;
  Ticket ticket;
  std::filesystem::path folder = f.dir / "got";

  void serve(std::uint64_t seq) {
    const auto version = owner_fx::make_owner_version(*coffer, "Photos", seq);
    f.run(owner_fx::serve_owner_version(*owner, *coffer, version));
  }
  void SetUp() override {
    write_file(f.dir / "share" / "a.jpg", 70'000, 1);
    write_file(f.dir / "share" / "trip" / "b.jpg", 5000, 2);
    coffer = owner_fx::new_owner_coffer(f.dir / "share", f.dir / "cache");
    owner = f.run([&]() -> asio::awaitable<owner_fx::Owner> {
      co_return owner_fx::start_owner(*coffer, owner_fx::loopback_quic_endpoint(f.runtime));
    }());
    serve(1);
    ticket = owner_fx::owner_ticket(*coffer, owner->endpoint);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(lumbrel_core::download::files::write_received_mark(folder, ticket.coffer_id));
  }
  void TearDown() override {
    f.run(holder::stop_all_receivers(*held, std::chrono::seconds(12)));
    f.run(lumbrel_core::transport::quay::publisher::publisher_stop(owner->publisher));
  }
  void start() {
    f.run(holder::receivers_insert(*held, std::nullopt, ticket.coffer_id));
    f.run(start_receiver(*f.app, ticket.coffer_id, ticket, folder, false));
  }
  holder::ReceivedStatus status_once(std::string_view word) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto s = held->status_snapshot(ticket.coffer_id);
    while (s.state != word && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s = held->status_snapshot(ticket.coffer_id);
    }
    return s;
  }
};

TEST_F(Run, ACofferIsReceivedThenItsNextVersionFollowed) {
  start();
  EXPECT_EQ(status_once("up_to_date").state, "up_to_date");
  EXPECT_EQ(content_of(folder / "a.jpg"), content_of(f.dir / "share" / "a.jpg"));
  EXPECT_EQ(content_of(folder / "trip" / "b.jpg"), content_of(f.dir / "share" / "trip" / "b.jpg"));

  write_file(f.dir / "share" / "c.jpg", 3000, 3);
  held->write_status(ticket.coffer_id, [](holder::ReceivedStatus& s) { s.state = "seen"; });
  serve(2);
  EXPECT_EQ(status_once("up_to_date").state, "up_to_date");
  EXPECT_EQ(content_of(folder / "c.jpg"), content_of(f.dir / "share" / "c.jpg"));
}

// Its mark gone, the folder will not come back by itself: it reads as removed.
TEST_F(Run, AFolderWhoseMarkIsGoneWaitsAsRemoved) {
  std::filesystem::remove(folder / ".lumbrel-received");
  start();
  auto s = status_once("waiting");
  EXPECT_EQ(s.state, "waiting");
  EXPECT_EQ(s.message, "Its folder was removed. Choose a folder to receive it into again.");
  EXPECT_FALSE(std::filesystem::exists(folder / "a.jpg"));
}

TEST_F(Run, ASenderAwayIsWaitedForLongerEachTime) {
  receiving::testing::RecordedWaits recorded;
  recorded.install(*held);
  // The owner's address answers under another device's key: never the owner.
  ticket.owner_node_id = platform::crypto::Ed25519SigningKey::generate().public_key();
  start();
  using std::chrono::seconds;
  EXPECT_EQ(recorded.once(5), (std::vector<std::chrono::nanoseconds>{seconds(15), seconds(30), seconds(60),
                                                                      seconds(120), seconds(240)}));
  auto s = held->status_snapshot(ticket.coffer_id);
  EXPECT_EQ(s.state, "waiting");
  EXPECT_EQ(s.message, backoff::waiting_reason_words(backoff::wait_reason::OtherAnswered{}));
}

// The sender went away during the round, before a file came: the reconnection fails, and
// the sender, reached just now, is tried again soon rather than after the growing waits.
TEST_F(Run, ASenderLostDuringARoundIsTriedAgainSoon) {
  receiving::testing::RecordedWaits recorded;
  recorded.stop_after = 2;
  recorded.install(*held);
  store->holding = true;
  start();
  // The round has the sender's listing and is held at its plan.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (store->listings.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(store->listings.load(), 1);
  owner->endpoint.close();
  store->holding = false;
  EXPECT_EQ(recorded.once(2), (std::vector<std::chrono::nanoseconds>(2, backoff::quick_redial_wait)));
}

TEST_F(Run, ALinkNoLongerSharedWaitsFiveMinutesWithItsSentence) {
  receiving::testing::RecordedWaits recorded;
  recorded.install(*held);
  ticket.coffer_id = lumbrel_app::testing::fresh_coffer_id();  // a coffer this owner does not share
  std::filesystem::remove(folder / ".lumbrel-received");
  ASSERT_TRUE(lumbrel_core::download::files::write_received_mark(folder, ticket.coffer_id));
  start();
  auto s = status_once("waiting");
  EXPECT_EQ(s.message, backoff::waiting_reason_words(backoff::wait_reason::LinkNotShared{}));
  const auto waits = recorded.once(1);
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.front(), std::chrono::seconds(300));
}

TEST_F(Run, NoRoomWaitsFiveMinutesAndGoesOnOnceRoomIsMade) {
  // The received folder's disk: 1 MB, of which a tenth is kept back; the
  // data folder's disk has room for the batches.
  auto disks = std::make_shared<lumbrel_core::disk::testing::FakeDiskProbe>();
  disks->add_disk(f.dir.path(), "data", 100'000'000'000, 200'000'000'000);
  disks->add_disk(folder, "media", 130'000, 1'000'000);
  held->disk_probe = disks;
  receiving::testing::RecordedWaits recorded;
  recorded.gated = true;
  recorded.install(*held);
  start();
  auto s = status_once("waiting");
  EXPECT_EQ(s.state, "waiting");
  EXPECT_EQ(s.message, backoff::waiting_reason_words(backoff::wait_reason::NoRoom{75'000, 30'000}));
  EXPECT_FALSE(std::filesystem::exists(folder / "a.jpg"));
  EXPECT_EQ(recorded.once(1), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(300)});

  disks->set_available(folder, 900'000);
  recorded.release();
  EXPECT_EQ(status_once("up_to_date").state, "up_to_date");
  EXPECT_EQ(content_of(folder / "a.jpg"), content_of(f.dir / "share" / "a.jpg"));
  EXPECT_EQ(content_of(folder / "trip" / "b.jpg"), content_of(f.dir / "share" / "trip" / "b.jpg"));
}

// A coffer that waits for room through several refusals says so in the log
// once, with what it needs and what it saw, not at every try.
TEST_F(Run, WaitingForRoomIsLoggedOnceWithTheBytesNeededAndTheRoomSeen) {
  platform::log::testing::CaptureLog log("lumbrel_app::receiving=info");
  auto disks = std::make_shared<lumbrel_core::disk::testing::FakeDiskProbe>();
  disks->add_disk(f.dir.path(), "data", 100'000'000'000, 200'000'000'000);
  disks->add_disk(folder, "media", 130'000, 1'000'000);
  held->disk_probe = disks;
  receiving::testing::RecordedWaits recorded;
  recorded.stop_after = 3;
  recorded.install(*held);
  start();
  ASSERT_EQ(recorded.once(3).size(), 3u);
  EXPECT_EQ(log.count("the download waits for room on the disk"), 1u);
  EXPECT_TRUE(log.contains("needed=75000 room=30000")) << ::testing::PrintToString(log.lines());
}

TEST_F(Run, ARecordOlderThanTheLinkStopsItWithWords) {
  ticket.seq = 5;  // the link promises a newer version than the owner has
  start();
  auto s = status_once("stopped");
  EXPECT_EQ(s.state, "stopped");
  EXPECT_EQ(s.message,
            "This coffer went back to an older version, which Lumbrel does not take. Ask the sender for a new sharing "
            "link.");
}

// A round that ends with an exception is this program's failure, not the
// sender's absence: logged at ERROR with its cause, the coffer stopped with
// words that say so (not waiting, not tried again by itself), and Try again
// then receives it.
TEST_F(Run, ARoundThatEndsAbnormallyStopsTheCofferWithItsCauseAndTryAgainReceivesIt) {
  platform::log::testing::CaptureLog log("lumbrel_app::receiving=error");
  store->throwing = true;
  start();
  auto s = status_once("stopped");
  ASSERT_EQ(s.state, "stopped") << s.message.value_or("");
  const std::string message = s.message.value_or("");
  EXPECT_TRUE(message.starts_with("Something in Lumbrel failed while receiving it (task ")) << message;
  EXPECT_TRUE(message.ends_with(" failed: a landed row names no file). Use Try again.")) << message;
  EXPECT_EQ(log.count("a received coffer's download ended abnormally"), 1u);
  EXPECT_TRUE(log.contains("a landed row names no file"));
  EXPECT_EQ(store->listings.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(folder / "a.jpg"));
  // Not waited out as an absent sender: it stays stopped, with no round more.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(held->status_snapshot(ticket.coffer_id).state, "stopped");
  EXPECT_EQ(store->listings.load(), 1);

  store->throwing = false;
  start();
  EXPECT_EQ(status_once("up_to_date").state, "up_to_date");
  EXPECT_EQ(content_of(folder / "a.jpg"), content_of(f.dir / "share" / "a.jpg"));
  EXPECT_EQ(content_of(folder / "trip" / "b.jpg"), content_of(f.dir / "share" / "trip" / "b.jpg"));
}

}  // namespace
}  // namespace lumbrel_app::receiving
