// Serving flows on the loopback network: refusals, files that change after
// their version, version switches under a slow request, connections that go
// away, many streams at once, stopping with requests in flight, and the
// readers' paths.
#include <gtest/gtest.h>

#include <fstream>

#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/transport/quay/activity/activity.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/net/loopback.hpp"

namespace lumbrel_core::transport::quay::handler {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace owner_fx = lumbrel_core::testing::owner;
namespace notice = share::files_keeper::keeper_notice;
using platform::net::LoopbackNetwork;
using platform::net::LoopbackOptions;
using platform::net::SecretKey;

// Drains the notice channel without waiting and returns the Asked notices in the order they came.
// Notices of other kinds are taken out as well, so whatever this call doesn't return or count is
// gone for the next one. The two counters are added to and never reset, which lets a polling loop
// pass the same variable each time and end with the total.
std::vector<notice::Asked> asks(share::files_keeper::KeeperNoticeReceiver& rx, std::size_t* ended = nullptr,
                                std::size_t* forgotten = nullptr) {
  std::vector<notice::Asked> out;
  while (auto n = rx.try_recv()) {
    if (auto* a = std::get_if<notice::Asked>(&*n)) out.push_back(*a);
    if (ended && std::holds_alternative<notice::ConnectionEnded>(*n)) ++*ended;
    if (forgotten && std::holds_alternative<notice::BlobForgotten>(*n)) ++*forgotten;
  }
  return out;
}

// Fixture that writes two files, makes a signed version of them, and has run() serve that version
// to one connected reader. A test body talks to the real handler through the connection, then
// looks at the notices, counters and stores that the owner exposes. Those are changed by tasks on
// other threads, so bodies take the mutexes to read them and poll with eventually() where a change
// has no reply to wait for.
class ServingFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "share" / "small.txt", 100);
    write_file(dir / "share" / "big.bin", 3'000'000);  // more than a stream buffers
    coffer.emplace(owner_fx::new_owner_coffer(dir / "share", dir / "cache"));
    v1 = owner_fx::make_owner_version(*coffer, "Flows", 1);
  }

  // Runs `body` with an owner serving v1 and a reader connected to it.
  void run(const std::function<asio::awaitable<void>(owner_fx::Owner&, platform::net::Connection&)>& body,
           owner_fx::OwnerOptions options = {}, std::optional<platform::net::RelayUrl> relay = std::nullopt) {
    // Two workers let the owner's tasks run beside the test body.
    platform::runtime::RuntimeOptions o;
    o.worker_threads = 2;
    platform::runtime::Runtime rt(o);
    LoopbackNetwork net(rt.executor());
    // The closure is a temporary that lives until block_on returns, so its captures stay valid
    // across every suspension. The same holds for `body`, whose captures live in the caller's
    // function object.
    rt.block_on([&]() -> asio::awaitable<void> {
      auto owner_opts = LoopbackOptions::accepting({std::string(blobs_alpn)});
      // With a window this small, a 3,000,000-byte response can't finish until the reader reads,
      // which is how tests keep a request in flight for as long as they need.
      owner_opts.stream_window = 4096;
      owner_opts.addrs = std::set<platform::net::TransportAddr>{
          platform::net::SocketAddr(asio::ip::make_address("192.168.1.10"), 4000)};
      auto reader_opts = LoopbackOptions{};
      reader_opts.stream_window = 4096;
      reader_opts.addrs = std::set<platform::net::TransportAddr>{
          platform::net::SocketAddr(asio::ip::make_address("192.168.1.20"), 4000)};
      auto owner_ep = *net.bind(SecretKey::generate(), owner_opts);
      auto reader_ep = *net.bind(SecretKey::generate(), reader_opts);
      // The relay path is set before the reader connects, so the connection begins on it.
      if (relay) net.set_relay_path(owner_ep.node_id(), relay);
      // Points at a local of run(), so a body may use it, but nothing may after run() has
      // returned.
      loop = &net;
      auto owner = owner_fx::start_owner(*coffer, owner_ep, options);
      // The version is served before the reader connects, so a body's first request already finds
      // it.
      co_await owner_fx::serve_owner_version(owner, *coffer, v1);
      auto connected = co_await reader_ep.connect(owner_ep.node_addr(), blobs_alpn);
      CO_ASSERT(connected);
      auto conn = *connected;
      co_await body(owner, conn);
      // A body may have closed the connection or stopped the publisher already; both are done here
      // again regardless.
      conn.close(0, "done");
      co_await publisher::publisher_stop(owner.publisher);
      reader_ep.close();
    }());
  }

  // Finds a file of v1 by its exact path. The reference points into v1.files and holds only while
  // v1 is left unchanged; an unknown path throws instead of giving an empty file.
  const owner_fx::OwnerFile& file(const std::string& path) const {
    for (const auto& f : v1.files) {
      if (f.path == path) return f;
    }
    throw std::logic_error("no such file");
  }
  void truncate_after_version(bool made_store);

  // Declared first and so destroyed last: the folder outlives the coffer that works in it.
  platform::fs::testing::TempDir dir;
  // Optional because it can be made only in SetUp, once the files it covers have been written.
  std::optional<owner_fx::OwnerCoffer> coffer;
  owner_fx::OwnerVersion v1;
  LoopbackNetwork* loop = nullptr;
};

// Goes through the answers short of a whole blob: reset 1 for what is refused, reset 2 for a
// served blob that no store has ready, and a partial encoding for a range request. Only the second
// kind of answer may leave an ask and a waiting mark behind.
TEST_F(ServingFlows, RefusesWhatIsNotServedAndSaysWhatIsNotReady) {
  run([this](owner_fx::Owner& owner, platform::net::Connection& conn) -> asio::awaitable<void> {
    const Hash small = file("small.txt").hash;
    auto not_get = get_bytes(small);
    // The first byte of a request is its kind, and the handler serves kind 0 only.
    not_get[0] = 1;  // the same body under another kind
    auto bad_kind = get_bytes(small);
    bad_kind[0] = 5;
    // The hash itself is served, but this request isn't for a single blob, and that alone gets it
    // refused.
    auto hash_seq = quay_blobs::get::encode_get_request(quay_blobs::protocol::GetRequest{
        small, *quay_blobs::protocol::ChunkRangesSeq::from_entries({{0, quay_blobs::protocol::ChunkRanges::all()}})});
    // One kind byte, 1,048,576 bytes of body and one byte too many. The leading zero is the kind
    // of a get, so the kind can't be the reason for the refusal.
    std::vector<std::uint8_t> too_long(1'048'577 + 1, 0);
    struct Case {
      const char* name;
      std::vector<std::uint8_t> request;
    };
    const std::vector<Case> refused = {
        {"nothing", {}},
        {"kind 5", bad_kind},
        {"kind 1", not_get},
        {"a hash sequence with its children", hash_seq},
        {"a hash outside the version", get_bytes(Hash(std::array<std::uint8_t, 32>{9}))},
        {"a body over 1 MiB", too_long},
    };
    for (const auto& c : refused) {
      auto reply = co_await exchange(conn, c.request);
      EXPECT_EQ(reply.reset, 1u) << c.name;
    }
    // A refused stream returns before the handler sends its ask, so the keeper hears of none of
    // the six cases.
    EXPECT_TRUE(asks(owner.notices).empty());

    // Served, but held by no store now: not ready, and asked for.
    quay_blobs::protocol::ChunkRanges first_eight = quay_blobs::protocol::ChunkRanges::from(0) -
                                                    quay_blobs::protocol::ChunkRanges::from(8);
    // Only the store's ready mark goes; the version still lists the hash. That makes the answer
    // "not ready" rather than "not served".
    serving::remove_ready_hash(*owner.publisher.serving.state, owner.fixture_key, small);
    auto reply = co_await exchange(conn, get_bytes(small));
    EXPECT_EQ(reply.reset, 2u);
    auto seen = asks(owner.notices);
    // Must stop the test on failure, since seen[0] is read next.
    CO_ASSERT(seen.size() == 1u);
    EXPECT_FALSE(seen[0].served);
    EXPECT_EQ(seen[0].hash, small);
    {
      // No polling is needed: the handler sets these marks before it resets the stream, and the
      // reset has been seen.
      std::lock_guard lock(owner.activity.counters->mutex);
      EXPECT_TRUE(owner.activity.counters->counters.not_ready_at);
      EXPECT_EQ(owner.activity.counters->counters.waiting_since.size(), 1u);
    }

    // Part of a blob: only those chunks' share of the encoding comes.
    const auto& big = file("big.bin");
    // Everything from chunk 0 minus everything from chunk 8 leaves chunks 0 to 7, which is 8 *
    // 1024 = 8,192 bytes of data. The reply must be longer than that because of the size header
    // and tree hashes, yet stay below 10,192 bytes.
    auto part = co_await exchange(conn, get_bytes(big.hash, first_eight));
    EXPECT_FALSE(part.reset);
    EXPECT_GT(part.bytes.size(), 8u * 1024);
    EXPECT_LT(part.bytes.size(), 8u * 1024 + 2'000);
  });
}

// Shrinks big.bin from 3,000,000 to 1,000 bytes after its hash went into the version, then asks
// for it twice. Both requests must end with reset 2 and no bytes, but for different reasons: the
// first finds a store that claims the blob, the second finds none. The flag selects the owner's
// made store, so both variants run the same checks.
void ServingFlows::truncate_after_version(bool made_store) {
  owner_fx::OwnerOptions options;
  options.made_store = made_store;
  run(
      [this](owner_fx::Owner& owner, platform::net::Connection& conn) -> asio::awaitable<void> {
        const auto& big = file("big.bin");
        std::filesystem::resize_file(coffer->folder / "big.bin", 1000);
        for (int i = 0; i < 2; ++i) {
          auto reply = co_await exchange(conn, get_bytes(big.hash));
          EXPECT_EQ(reply.reset, 2u);
          EXPECT_TRUE(reply.bytes.empty());
        }
        std::size_t forgotten = 0;
        // The handler sends its ask before it probes the store, so the first ask says served
        // although the reply was "not ready".
        auto seen = asks(owner.notices, nullptr, &forgotten);
        CO_ASSERT(seen.size() == 2u);
        EXPECT_TRUE(seen[0].served);   // the store held it; its file did not match
        EXPECT_FALSE(seen[1].served);  // since then no store holds it
        // Two failed requests, one BlobForgotten: the second found nothing left to forget.
        EXPECT_EQ(forgotten, 1u);
      },
      options);
}

TEST_F(ServingFlows, FileTruncatedAfterItsVersionIsNotReadyAndNotedOnce) { truncate_after_version(false); }
TEST_F(ServingFlows, FileTruncatedAfterItsVersionIsNotReadyAndNotedOnceByTheMadeStore) {
  truncate_after_version(true);
}

// A store that is no longer current must live on while a request still reads from it, and go once
// that request ends. The slow reader pins the old manifest's store, a new version is served
// meanwhile, and the number of stores goes from 3 to 2 when the slow response is read out.
TEST_F(ServingFlows, SwitchWhileASlowRequestHoldsTheOldStore) {
  run([this](owner_fx::Owner& owner, platform::net::Connection& conn) -> asio::awaitable<void> {
    // A version whose manifest blob is larger than a stream buffers, so that
    // a reader who stops reading holds its store.
    std::vector<std::uint8_t> large(3'000'000);
    platform::crypto::random_bytes(large);
    // The record signs the BLAKE3 hash of the random bytes, and that hash is what the slow reader
    // asks for.
    const auto large_record = manifest::sign_manifest_record(*coffer->signing_key, 1, platform::blake3::hash(large));
    auto served = co_await publisher::publisher_serve_version(owner.publisher, large, v1.manifest, large_record);
    CO_ASSERT(served);
    const Hash old_manifest(large_record.record.manifest_hash);

    auto slow = co_await send_request(conn, get_bytes(old_manifest));
    CO_ASSERT(slow);
    std::array<std::uint8_t, 8> size{};
    // Having eight bytes of the response proves that the transfer has begun and its store is held
    // before the switch starts.
    auto header = co_await slow->second.read_exact(size);
    CO_ASSERT(header);

    // Only small.txt is written anew, so big.bin is common to both versions and has to stay
    // available through the switch.
    write_file(coffer->folder / "small.txt", 100, 7);
    auto v2 = owner_fx::make_owner_version(*coffer, "Flows", 2);
    co_await owner_fx::serve_owner_version(owner, *coffer, v2);
    auto& st = *owner.publisher.serving.state;
    auto stores = [&] {
      std::lock_guard lock(st.mutex);
      return st.state.stores.size();
    };
    // The fixture store, the held old manifest store (leaving) and the new one.
    const bool only_held_one_left = co_await eventually([&] { return stores() == 3; });
    EXPECT_TRUE(only_held_one_left);

    // The old store still exists here, but new requests are judged by the version served now, so
    // its manifest is refused. Only the request begun earlier may go on reading.
    EXPECT_EQ((co_await exchange(conn, get_bytes(old_manifest))).reset, 1u);
    auto common = co_await fetch(conn, file("big.bin").hash);
    EXPECT_TRUE(common && *common == file("big.bin").blob);
    auto fresh = co_await fetch(conn, Hash(v2.record.record.manifest_hash));
    EXPECT_TRUE(fresh && *fresh == v2.manifest_blob);
    // The three requests just made neither freed the held store nor left another one behind.
    EXPECT_EQ(stores(), 3u);

    // The slow request ends: then the old store goes.
    auto rest = co_await slow->second.read_to_end(8u << 20);
    CO_ASSERT(rest);
    // The eight bytes read earlier are missing from `rest`, but the tree hashes in the encoding
    // still make it longer than the 3,000,000 bytes of data.
    EXPECT_GT(rest->size(), large.size());
    const bool retired = co_await eventually([&] { return stores() == 2; });
    EXPECT_TRUE(retired);
  });
}

// Closes the connection while big.bin is half sent and checks that one end notice comes and that
// no counter or store hold for the connection remains.
TEST_F(ServingFlows, DroppedConnectionMidBlobIsForgotten) {
  run([this](owner_fx::Owner& owner, platform::net::Connection& conn) -> asio::awaitable<void> {
    auto stream = co_await send_request(conn, get_bytes(file("big.bin").hash));
    CO_ASSERT(stream);
    std::array<std::uint8_t, 1024> some{};
    auto got = co_await stream->second.read_exact(some);
    CO_ASSERT(got);
    auto& counters = *owner.activity.counters;
    // Waits for the stream to be counted, so that the close surely hits a transfer in progress.
    const bool serving_it = co_await eventually([&] {
      std::lock_guard lock(counters.mutex);
      return counters.counters.active.size() == 1;
    });
    EXPECT_TRUE(serving_it);
    conn.close(1, "gone");
    std::size_t ended = 0;
    // Each poll empties the channel, and `ended` adds up over the polls.
    const bool over = co_await eventually([&] {
      (void)asks(owner.notices, &ended);
      return ended > 0;
    });
    EXPECT_TRUE(over);
    EXPECT_EQ(ended, 1u);
    {
      // Read once, without polling: the handler joins its streams and forgets the counters before
      // it sends the end notice, so a notice received means all of this is done.
      std::lock_guard lock(counters.mutex);
      EXPECT_TRUE(counters.counters.active.empty());
      EXPECT_TRUE(counters.counters.idle_since.empty());
      EXPECT_TRUE(counters.counters.waiting_since.empty());
    }
    auto& st = *owner.publisher.serving.state;
    std::lock_guard lock(st.mutex);
    for (const auto& [key, held] : st.state.stores) EXPECT_EQ(held.in_flight, 0u) << key;
  });
}

// Stopping one stream must end its transfer without harming the connection, which moves from
// active to idle and then serves another blob.
TEST_F(ServingFlows, AReaderStoppingMidBlobLeavesNothingRaised) {
  run([this](owner_fx::Owner& owner, platform::net::Connection& conn) -> asio::awaitable<void> {
    auto stream = co_await send_request(conn, get_bytes(file("big.bin").hash));
    CO_ASSERT(stream);
    std::array<std::uint8_t, 1024> some{};
    auto got = co_await stream->second.read_exact(some);
    CO_ASSERT(got);
    (void)stream->second.stop(9);
    auto& counters = *owner.activity.counters;
    auto& st = *owner.publisher.serving.state;
    // The owner learns of the stop only while sending, so the result is polled. The store mutex is
    // taken before the counters mutex, as in the stop test below; keep that order wherever both
    // are held.
    const bool settled = co_await eventually([&] {
      std::lock_guard lock(st.mutex);
      for (const auto& [key, held] : st.state.stores) {
        if (held.in_flight != 0) return false;
      }
      std::lock_guard counters_lock(counters.mutex);
      return counters.counters.active.empty() && counters.counters.idle_since.size() == 1;
    });
    EXPECT_TRUE(settled);
    // The connection goes on serving.
    auto small = co_await fetch(conn, file("small.txt").hash);
    EXPECT_TRUE(small && *small == file("small.txt").blob);
  });
}

// A connection that opened no stream still gets its one end notice, and leaves no asks and no
// counters.
TEST_F(ServingFlows, AReaderWithoutRequestsEndsOnce) {
  run([](owner_fx::Owner& owner, platform::net::Connection& conn) -> asio::awaitable<void> {
    conn.close(0, "done");
    std::size_t ended = 0;
    std::vector<notice::Asked> asked;
    const bool over = co_await eventually([&] {
      auto more = asks(owner.notices, &ended);
      // Asks are kept from each poll, since a drained notice can't be read again.
      asked.insert(asked.end(), more.begin(), more.end());
      return ended > 0;
    });
    EXPECT_TRUE(over);
    EXPECT_EQ(ended, 1u);
    EXPECT_TRUE(asked.empty());
    std::lock_guard lock(owner.activity.counters->mutex);
    const auto& c = owner.activity.counters->counters;
    EXPECT_TRUE(c.active.empty() && c.idle_since.empty() && c.waiting_since.empty() && c.declined.empty());
  });
}

// Fills the keeper's channel to its limit and checks that a request is still served while both its
// ask and the connection's end notice are dropped.
TEST_F(ServingFlows, EndedConnectionsAreCappedAsAsksAre) {
  run([this](owner_fx::Owner& owner, platform::net::Connection& conn) -> asio::awaitable<void> {
    // Sending on the handler's own sender skips its check for room, so exactly 1,024 notices wait
    // before the reader asks for anything.
    auto demand = owner.handler->parts().demand;
    for (std::size_t i = 0; i < max_waiting_asks; ++i) (void)demand.send(notice::ConnectionEnded{0});
    auto small = co_await fetch(conn, file("small.txt").hash);
    EXPECT_TRUE(small);
    conn.close(0, "done");
    auto& counters = *owner.activity.counters;
    // The end notice is expected to be dropped, so the cleared counters are the sign to wait for.
    const bool forgotten = co_await eventually([&] {
      std::lock_guard lock(counters.mutex);
      return counters.counters.active.empty() && counters.counters.idle_since.empty();
    });
    EXPECT_TRUE(forgotten);
    // The connection's end is noted right after its counters are forgotten.
    co_await platform::runtime::sleep(50ms);
    std::size_t ended = 0;
    const auto asked = asks(owner.notices, &ended);
    EXPECT_TRUE(asked.empty());
    // Exactly the 1,024 notices put in above; 1,025 would mean that the handler added its own to a
    // full channel.
    EXPECT_EQ(ended, max_waiting_asks);
  });
}

// Opens 40 streams and reads none of them, so the first 16 fill the connection's set and the other
// 24 wait to be accepted.
TEST_F(ServingFlows, AtMostSixteenStreamsOfOneConnectionAreServed) {
  run([this](owner_fx::Owner& owner, platform::net::Connection& conn) -> asio::awaitable<void> {
    std::vector<std::pair<platform::net::SendStream, platform::net::RecvStream>> streams;
    auto request = get_bytes(file("big.bin").hash);
    for (int i = 0; i < 40; ++i) {
      auto s = co_await send_request(conn, request);
      CO_ASSERT(s);
      streams.push_back(std::move(*s));
    }
    auto& counters = *owner.activity.counters;
    auto active = [&] {
      std::lock_guard lock(counters.mutex);
      // The map is keyed by connection and there is just one, so its first entry is the count
      // wanted.
      return counters.counters.active.empty() ? 0u : counters.counters.active.begin()->second;
    };
    const bool sixteen = co_await eventually([&] { return active() == 16; });
    EXPECT_TRUE(sixteen);
    std::size_t answering = 0;
    // A stream that hasn't been accepted can have no response bytes buffered.
    for (auto& s : streams) answering += s.second.buffered() > 0 ? 1 : 0;
    EXPECT_LE(answering, 16u);
    // Reading them all lets every one be served in turn.
    std::size_t complete = 0;
    // Read in the order they were opened: finishing a stream that is being served frees a place
    // for a waiting one. Beginning with a waiting stream would block, as none of the 16 ahead
    // could end.
    for (auto& s : streams) {
      auto body = co_await s.second.read_to_end(8u << 20);
      // A full encoding is longer than the blob, by its header and hashes.
      if (body && body->size() > file("big.bin").blob.size()) ++complete;
    }
    EXPECT_EQ(complete, 40u);
    EXPECT_LE(active(), 16u);
  });
}

// Stops the publisher while a transfer is blocked on its reader, and checks that the store hold
// and the active mark are both let go.
TEST_F(ServingFlows, StopWithRequestsInFlight) {
  run([this](owner_fx::Owner& owner, platform::net::Connection& conn) -> asio::awaitable<void> {
    auto stream = co_await send_request(conn, get_bytes(file("big.bin").hash));
    CO_ASSERT(stream);
    std::array<std::uint8_t, 8> header{};
    // The first bytes show that the transfer holds its store before the stop begins.
    auto got = co_await stream->second.read_exact(header);
    CO_ASSERT(got);
    co_await publisher::publisher_stop(owner.publisher);
    // The router's stop aborts the connection's stream tasks; each lets go of
    // its store and its marks as it unwinds.
    auto& st = *owner.publisher.serving.state;
    auto& counters = *owner.activity.counters;
    const bool released = co_await eventually([&] {
      std::lock_guard lock(st.mutex);
      for (const auto& [key, held] : st.state.stores) {
        if (held.in_flight != 0) return false;
      }
      std::lock_guard counters_lock(counters.mutex);
      return counters.counters.active.empty();
    });
    EXPECT_TRUE(released);
    EXPECT_TRUE(owner.publisher.router.is_shut_down());
    EXPECT_TRUE(owner.publisher.made_disks.is_closed());
    EXPECT_FALSE(owner.publisher.current_store->value);
    EXPECT_FALSE(owner.publisher.made_store->value);
    // A second stop finds everything stopped.
    co_await publisher::publisher_stop(owner.publisher);
  });
}

// Follows one connection from a relay to a direct path, and checks that the relay-only and local
// network marks are set and then cleared, in the counters and in what the ticker reports.
TEST_F(ServingFlows, RelayThenDirectAndTheLocalNetworkMark) {
  owner_fx::OwnerOptions options;
  // Short timings replace the defaults, among them 30 seconds for relay-only, so that the marks
  // appear within the polling time.
  options.relay_only_after = 20ms;
  options.local_network_timing = {20ms, 20ms};
  options.probe = std::make_shared<::lumbrel_core::local_network::declined::SharedProbe>([]() -> std::uint8_t { return 0; });
  auto relay = *platform::net::RelayUrl::parse("https://relay.example.test/");
  run(
      [this](owner_fx::Owner& owner, platform::net::Connection& conn) -> asio::awaitable<void> {
        // A first request makes the connection a reader.
        auto got = co_await fetch(conn, file("small.txt").hash);
        EXPECT_TRUE(got);
        auto& counters = *owner.activity.counters;
        activity::ActivityTicker ticker(owner.activity.counters, owner.activity.sender, [] { return false; });
        // The two marks come from separate companion tasks, so either may be first; the test waits
        // until both are there.
        const bool relayed = co_await eventually([&] {
          std::lock_guard lock(counters.mutex);
          return counters.counters.relay_only && !counters.counters.declined.empty();
        });
        EXPECT_TRUE(relayed);
        // The ticker is driven by hand, so its report is made from the counters just seen.
        auto seen = ticker.tick(activity::Clock::now());
        EXPECT_TRUE(seen.only_relayed);
        EXPECT_TRUE(seen.local_network_declined);

        // The connection and its id stay the same, so the companion tasks already running must
        // notice the change themselves.
        EXPECT_TRUE(loop->switch_to_direct(conn.stable_id()));
        const bool direct = co_await eventually([&] {
          std::lock_guard lock(counters.mutex);
          return counters.counters.direct && counters.counters.declined.empty();
        });
        EXPECT_TRUE(direct);
        seen = ticker.tick(activity::Clock::now());
        EXPECT_FALSE(seen.only_relayed);
        EXPECT_FALSE(seen.local_network_declined);
      },
      options, relay);
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::handler
