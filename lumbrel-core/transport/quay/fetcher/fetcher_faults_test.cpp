// The receiving side against owners that misbehave or change under it: a
// damaged copy, a dropped connection, a paused transfer, a version switch,
// and record answers that are forged, foreign, too old or too long.
#include <gtest/gtest.h>

#include <atomic>

#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "lumbrel-core/transport/quay/record_protocol/record_protocol.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/api/remote.hpp"
#include "quay-blobs/get/local_info.hpp"
#include "platform/runtime/notify.hpp"

namespace lumbrel_core::transport::quay::fetcher::fetcher_faults_test {
namespace {

using namespace std::chrono_literals;
namespace owner_fx = lumbrel_core::testing::owner;
using handler::testing::write_file;
using platform::runtime::Runtime;
using Result = std::pair<std::uint64_t, std::uint64_t>;

// Only the port comes from the owner's endpoint, from its first bound socket; the address is fixed
// to loopback. The owner must therefore be bound before a ticket is made. With the default
// `floor_seq` of 0 the ticket sets no useful lower limit on the record's seq.
ticket::Ticket ticket_to(const CofferId& coffer, const platform::net::Endpoint& owner, std::uint64_t floor_seq = 0) {
  ticket::Ticket t;
  t.coffer_id = coffer;
  t.owner_node_id = owner.node_id().bytes();
  t.seq = floor_seq;
  t.hints.push_back(ticket::address_hint::Ipv4{{127, 0, 0, 1}, owner.bound_sockets().front().port()});
  return t;
}

// Throws instead of returning the error, so a failed setup ends the test's coroutine at once and
// no caller has to check.
asio::awaitable<Fetcher> reader_fetcher(const std::filesystem::path& root) {
  auto opened = co_await open_fetcher(root, owner_fx::reader_settings());
  if (!opened) throw std::runtime_error(opened.error().message());
  co_return std::move(*opened);
}

FetchPace go_on(std::uint64_t) { return Continue{}; }

// Waits until the batch holds at least `chunks` chunks of `hash` from its start.
asio::awaitable<bool> holds_chunks(const FetcherConnection& conn, const Hash& hash, std::uint64_t chunks) {
  auto store = co_await batch_current_store(conn);
  // The range must be held from chunk 0 without a hole, and its end is exclusive: 160 chunks of 1
  // KiB mean bytes 0 to 163,839. The count is a lower bound, so a caller that needs an exact
  // amount has to look at the local byte count as well.
  std::function<bool(const quay_blobs::protocol::Bitfield&)> enough = [chunks](const auto& b) {
    return b.ranges.contains_range(0, chunks);
  };
  auto held = co_await quay_blobs::api::observe_progress_wait(quay_blobs::api::blobs_observe(store.client(), hash),
                                                              std::move(enough));
  // False means the observation ended in an error before enough chunks were there. There is no
  // timeout, so chunks that never come keep the test waiting.
  co_return held.has_value();
}

// A coffer with one large and one small file, made into version 1. The files are written before
// the coffer and version are built from them, which is why both are filled in the constructor's
// body. `dir` is declared first and so is destroyed last, after everything that may refer to its
// folders.
struct OneFileOwner {
  platform::fs::testing::TempDir dir;
  owner_fx::OwnerCoffer coffer;
  owner_fx::OwnerVersion version;
  explicit OneFileOwner(std::size_t size) {
    write_file(dir / "share" / "big.bin", size);
    write_file(dir / "share" / "small.txt", 100);
    coffer = owner_fx::new_owner_coffer(dir / "share", dir / "cache");
    version = owner_fx::make_owner_version(coffer, "Faults", 1);
  }
  CofferId id() const { return CofferId(coffer.signing_key->public_key()); }
  // Relies on big.bin being the version's first file; the version switch test likewise takes
  // small.txt as `files[1]`. Another file in the share could shift both.
  const owner_fx::OwnerFile& big() const { return version.files[0]; }
};

// An owner serving a `OneFileOwner`'s version and a reader connected to it.
struct Served {
  owner_fx::Owner owner;
  Fetcher fetcher;
  ticket::Ticket ticket;
  FetcherConnection conn;

  // Moves the fetcher out, so call it once, as the last use of this object; `conn` shares the
  // fetcher's endpoint and batch and is of no use afterwards. The reader goes first, while its
  // owner is still running.
  asio::awaitable<void> close() {
    (void)co_await fetcher_close(std::move(fetcher), false);
    co_await publisher::publisher_stop(owner.publisher);
  }
};

// The version is served before the reader connects, so a fetch can start as soon as this returns.
// The reader's folder lies inside `f.dir`, so `f` must outlive the result.
asio::awaitable<Served> serve_and_connect(const OneFileOwner& f, Runtime& rt, owner_fx::OwnerOptions options = {}) {
  auto owner = owner_fx::start_owner(f.coffer, owner_fx::loopback_quic_endpoint(rt), std::move(options));
  co_await owner_fx::serve_owner_version(owner, f.coffer, f.version);
  auto fetcher = co_await reader_fetcher(f.dir / "reader");
  auto ticket = ticket_to(f.id(), owner.endpoint);
  auto conn = co_await fetcher_connect(fetcher, ticket);
  if (!conn) throw std::runtime_error(conn.error().message());
  co_return Served{std::move(owner), std::move(fetcher), std::move(ticket), std::move(*conn)};
}

TEST(FetcherFaults, ADamagedCopyIsRefusedInWordsAndOnlyTheRestIsAskedAfterwards) {
  OneFileOwner f(1u << 20);
  Runtime rt(owner_fx::two_workers());
  // The closure captures by reference and is a temporary that lives until the end of this
  // statement. That is enough because `block_on` runs the coroutine to its end before it returns.
  rt.block_on([&]() -> asio::awaitable<void> {
    owner_fx::OwnerOptions options;
    // Byte 163,840 is the start of the eleventh 16 KiB group, so groups 0 to 9 arrive intact: 160
    // chunks of 1 KiB.
    options.corrupt_leaf_at = 10 * 16'384;
    auto served = co_await serve_and_connect(f, rt, options);
    const auto& conn = served.conn;
    const auto& big = f.big();
    auto damaged = co_await fetch_blobs(conn, big.hash, BlobSize::exactly(big.blob.size()), go_on);
    CO_ASSERT(!damaged);
    EXPECT_EQ(damaged.error().message(), "received data does not match its hash; the owner's copy is damaged");
    // The ten verified groups before the flipped leaf stay, nothing after.
    EXPECT_TRUE(co_await holds_chunks(conn, big.hash, 160));
    auto store = co_await batch_current_store(conn);
    auto present = co_await quay_blobs::get::remote_local_info(store.client(),
                                                               quay_blobs::hash::HashAndFormat::raw(big.hash));
    CO_ASSERT(present);
    // The wait above proves at least 160 chunks; this equality adds that nothing from the damaged
    // group or after it was kept.
    EXPECT_EQ(quay_blobs::api::local_info_local_bytes(*present), 160u * 1024);

    // The fault is lifted in the running owner and the same connection is used again, so the test
    // also shows that damaged data does not cost the reader its connection.
    served.owner.faulty_store->faults().corrupt_leaf_at.reset();
    auto rest = co_await fetch_blobs(conn, big.hash, BlobSize::exactly(big.blob.size()), go_on);
    CO_ASSERT(rest);
    // Of 1,048,576 bytes, 163,840 were already held, so exactly 884,736 are read from the owner.
    EXPECT_EQ(*rest, (Result{160u * 1024, big.blob.size() - 160u * 1024}));
    co_await served.close();
  }());
}

TEST(FetcherFaults, ADroppedConnectionIsAnInterruptionAndAReconnectAsksOnlyWhatIsMissing) {
  OneFileOwner f(4u << 20);
  Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto served = co_await serve_and_connect(f, rt);
    const auto& conn = served.conn;
    const auto& big = f.big();
    auto shared = conn;
    // Dropped once a chunk group is reported: the get is then at most a few
    // runs ahead, far from the end of the blob.
    bool closed = false;
    // `closed` is exchanged only once 16 KiB are reported, so the connection is closed a single
    // time. The callback still answers `Continue`, so the failure has to come from the lost
    // connection and not from a cancel.
    OnProgress drop_after_some = [&shared, &closed](std::uint64_t read) -> FetchPace {
      if (read >= 16 * 1024 && !std::exchange(closed, true)) close_owner_connection(shared);
      return Continue{};
    };
    auto dropped = co_await fetch_blobs(conn, big.hash, BlobSize::exactly(big.blob.size()), drop_after_some);
    CO_ASSERT(!dropped);
    // Only the start of the message is compared, since the rest carries the underlying cause.
    EXPECT_EQ(dropped.error().message().rfind("the transfer was interrupted: ", 0), 0u) << dropped.error().message();
    EXPECT_TRUE(co_await holds_chunks(conn, big.hash, 16));

    // The same fetcher is connected again, so the new connection works on the same batch and finds
    // the chunks the first one left there.
    auto again = co_await fetcher_connect(served.fetcher, served.ticket);
    CO_ASSERT(again);
    auto rest = co_await fetch_blobs(*again, big.hash, BlobSize::exactly(big.blob.size()), go_on);
    CO_ASSERT(rest);
    // How far the get ran before the close took effect varies, so only the reported 16 KiB are a
    // sure minimum. The sum is exact: with 48 KiB held, for example, the other 4,145,152 of
    // 4,194,304 bytes are read.
    EXPECT_GE(rest->first, 16u * 1024);
    EXPECT_EQ(rest->first + rest->second, big.blob.size());
    co_await served.close();
  }());
}

TEST(FetcherFaults, APauseHoldsTheTransferThenItCompletes) {
  OneFileOwner f(300'000);
  Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto served = co_await serve_and_connect(f, rt);
    const auto& conn = served.conn;
    bool paused = false;
    OnProgress pause_once = [&paused](std::uint64_t) -> FetchPace {
      // `exchange` gives the old value: false on the first call, which pauses, and true on later
      // ones, which go on.
      if (std::exchange(paused, true)) return Continue{};
      return Pause{2s};
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto got = co_await fetch_blobs(conn, f.big().hash, BlobSize::exactly(f.big().blob.size()), pause_once);
    CO_ASSERT(got);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    // The batch was empty at the start, so the whole blob counts as read; a pause neither loses
    // bytes nor asks for them twice.
    EXPECT_EQ(got->second, f.big().blob.size());
    co_await served.close();
  }());
}

// A fetch into a caller's write that is aborted (as at shutdown) while a
// window is being written: the write runs on to its end after the fetch is
// gone, so what it runs in (the caller's callback) must still be alive then,
// and is let go once it returns.
TEST(FetcherFaults, AFetchAbortedWhileAWindowIsWrittenKeepsThatWriteAliveToItsEnd) {
  OneFileOwner f(3u << 20);
  Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto served = co_await serve_and_connect(f, rt);
    const auto& conn = served.conn;
    // `entered` tells the test that a write has begun, `release` lets that write finish. The gate
    // is shared because the write outlives the fetch, and `returned` is atomic because the two
    // sides may run on different workers.
    struct Gate {
      platform::runtime::Notify entered;
      platform::runtime::Notify release;
      std::atomic<bool> returned{false};
    };
    auto gate = std::make_shared<Gate>();
    // A probe for the callback's lifetime: the closure holds `owned`, the test only the weak
    // pointer, so `alive` expires when the last copy of the closure is destroyed.
    auto owned = std::make_shared<int>(0);
    const std::weak_ptr<int> alive = owned;
    BlobWrite write = [gate, owned](std::uint64_t, std::span<std::uint8_t>) -> asio::awaitable<bool> {
      // Nothing of the closure is touched after the wait but through locals.
      const auto g = gate;
      g->entered.notify_one();
      co_await g->release.notified();
      g->returned = true;
      co_return true;
    };
    // Without this the test's own reference would keep `alive` valid: the check after the abort
    // would prove nothing and the wait for expiry would never end.
    owned.reset();
    auto task = platform::runtime::spawn(fetch_blob_into(conn, f.big().hash, BlobSize::exactly(f.big().blob.size()),
                                                         platform::bao::ChunkRanges::all(), std::move(write), go_on));
    // Aborting before the write has been entered would end the fetch with no window under way, and
    // the case would go untested.
    co_await gate->entered.notified();
    task.abort();
    auto ended = co_await task.wait();
    EXPECT_FALSE(ended.has_value());
    // The fetch's frame is gone; the write it left is still under way.
    EXPECT_FALSE(alive.expired()) << "the write's callback was freed while it still ran";
    if (!alive.expired()) {
      gate->release.notify_one();
      while (!alive.expired()) co_await platform::runtime::sleep(1ms);
      // The flag is set after the wait inside the write, so true here means the callback was let
      // go only after the write had run on past its release.
      EXPECT_TRUE(gate->returned);
    }
    co_await served.close();
  }());
}

// Nothing more of the blob is read while the transfer is held: what the store
// holds during the pause is at most what was reported when it began.
TEST(FetcherFaults, APauseHoldsTheGetAtOnce) {
  OneFileOwner f(8u << 20);
  Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto served = co_await serve_and_connect(f, rt);
    const auto& conn = served.conn;
    const auto& big = f.big();
    auto at_pause = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto paused = std::make_shared<platform::runtime::Notify>();
    OnProgress pause_once = [at_pause, paused](std::uint64_t read) -> FetchPace {
      // `at_pause` also serves as the "already paused" flag. Zero can mean "not yet" because a
      // stored value is at least 65,536.
      if (read < 64 * 1024 || at_pause->load() != 0) return Continue{};
      // Stored before the wake-up and the pause, so the value is the progress reported at the
      // moment the transfer was held.
      at_pause->store(read);
      paused->notify_one();
      return Pause{1500ms};
    };
    auto shared = conn;
    // The closure captures nothing and takes its values as parameters, which are copied into the
    // coroutine's frame. Captures would belong to the temporary closure, which is gone after this
    // statement while the task still runs.
    auto look = platform::runtime::spawn([](FetcherConnection c, Hash hash,
                                            std::shared_ptr<platform::runtime::Notify> began)
                                             -> asio::awaitable<std::uint64_t> {
      co_await began->notified();
      // Looks 700 ms into a pause of 1,500 ms: late enough for a get that had not stopped to store
      // more of the 8 MiB, early enough to be done before the transfer resumes.
      co_await platform::runtime::sleep(700ms);
      auto store = co_await batch_current_store(c);
      auto local = co_await quay_blobs::get::remote_local_info(store.client(),
                                                               quay_blobs::hash::HashAndFormat::raw(hash));
      // A failed lookup gives the largest value, so the upper bound checked below fails instead of
      // passing by accident.
      co_return local ? quay_blobs::api::local_info_local_bytes(*local) : ~std::uint64_t{0};
    }(shared, big.hash, paused));
    auto got = co_await fetch_blobs(conn, big.hash, BlobSize::exactly(big.blob.size()), pause_once);
    CO_ASSERT(got);
    EXPECT_EQ(got->second, big.blob.size());
    const std::uint64_t held_while_paused = co_await look.join();
    EXPECT_GT(at_pause->load(), 0u);
    EXPECT_LE(held_while_paused, at_pause->load());
    co_await served.close();
  }());
}

TEST(FetcherFaults, AfterAVersionSwitchOldOnlyBlobsAreRefusedAndTheNewRecordComes) {
  OneFileOwner f(200'000);
  Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto served = co_await serve_and_connect(f, rt);
    const auto& conn = served.conn;
    write_file(f.dir / "share" / "big.bin", 200'000);  // new content, new blob
    const auto newer = owner_fx::make_owner_version(f.coffer, "Faults", 2);
    co_await owner_fx::serve_owner_version(served.owner, f.coffer, newer);

    // `f.version` still describes version 1, so this asks for the blob of the old big.bin, which
    // the version now served no longer contains.
    auto old_only = co_await fetch_blobs(conn, f.big().hash, BlobSize::exactly(f.big().blob.size()), go_on);
    CO_ASSERT(!old_only);
    EXPECT_EQ(old_only.error().message(), "the owner refused to send this data");
    auto record = co_await fetch_record(conn, served.ticket.coffer_id);
    CO_ASSERT(record);
    // The floor is the version the reader already knows, seq 1 with its manifest hash; the record
    // with seq 2 lies above it and passes.
    auto checked = record->verify(manifest::TicketFloor{1, f.version.record.record.manifest_hash});
    CO_ASSERT(checked);
    EXPECT_EQ(checked->record.seq, 2u);
    const auto& common = f.version.files[1];
    // small.txt was not rewritten, so its blob has the same hash in both versions and must stay
    // available across the switch.
    EXPECT_EQ(newer.files[1].hash, common.hash);
    auto kept = co_await fetch_blobs(conn, common.hash, BlobSize::exactly(common.blob.size()), go_on);
    CO_ASSERT(kept);
    co_await served.close();
  }());
}

// An owner whose record protocol answers fixed bytes, and whose blob
// protocol only holds the connection; it notes how each requester closed.
class FixedAnswer final : public platform::net::AlpnProtocol {
 public:
  std::vector<std::uint8_t> answer;
  // Guarded by `mutex`, since `accept` runs once per connection and may do so on several workers.
  std::shared_ptr<std::vector<std::string>> closes = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::string debug() const override { return "FixedAnswer"; }
  asio::awaitable<std::expected<void, platform::net::AcceptError>> accept(platform::net::Connection c) override {
    // The same object serves both protocols. Only a record connection gets an answer; a blob
    // connection goes straight to the wait for its close.
    if (c.alpn() == record_protocol::record_alpn) {
      auto bi = co_await c.accept_bi();
      if (bi) {
        (void)co_await bi->second.read_to_end(32);
        (void)co_await bi->first.write_all(std::span<const std::uint8_t>(answer));
        (void)bi->first.finish();
      }
    }
    // Keeps the connection open until it ends, so that the requester is the one to close it and
    // its reason can be noted. Only a close by the application carries such a reason; other
    // endings are left out of `closes`.
    auto why = co_await c.closed();
    std::lock_guard lock(*mutex);
    if (const auto* app = why.get<platform::net::ConnectionError::ApplicationClosed>()) closes->push_back(app->reason);
    co_return std::expected<void, platform::net::AcceptError>{};
  }
};

TEST(FetcherFaults, RecordsThatAreForgedForeignOldOrTooLongAreRefused) {
  platform::fs::testing::TempDir dir;
  const auto coffer_key = platform::crypto::Ed25519SigningKey::generate();
  const CofferId coffer(coffer_key.public_key());
  const auto stranger = platform::crypto::Ed25519SigningKey::generate();
  // Seq 5 is the lowest the caller accepts: the cases signed with seq 9 pass this limit, the one
  // with seq 4 falls below it.
  const manifest::TicketFloor floor{5, {}};

  // The coffer id is replaced after signing, so the record names the coffer asked for while its
  // signature comes from the stranger's key.
  auto forged = manifest::sign_manifest_record(stranger, 9, manifest::Hash{1});
  forged.record.coffer_id = coffer;  // claims our coffer, signed by another key
  struct Case {
    const char* what;
    std::vector<std::uint8_t> answer;
    std::string fetch_error;  // empty: the record comes, and its check fails
  };
  // An answer is a zero byte followed by the record's bytes.
  auto answer_of = [](const manifest::SignedManifestRecord& r) {
    std::vector<std::uint8_t> a{0};
    const auto bytes = manifest::record_to_bytes(r);
    a.insert(a.end(), bytes.begin(), bytes.end());
    return a;
  };
  // Signed by the right key and above the floor, so the one extra byte is the only thing wrong
  // with it. It must be refused while being read, before any check of the record.
  auto long_answer = answer_of(manifest::sign_manifest_record(coffer_key, 9, manifest::Hash{1}));
  long_answer.push_back(0);
  const std::vector<Case> cases = {
      {"forged", answer_of(forged), ""},
      {"another coffer", answer_of(manifest::sign_manifest_record(stranger, 9, manifest::Hash{1})), ""},
      {"below the floor", answer_of(manifest::sign_manifest_record(coffer_key, 4, manifest::Hash{1})), ""},
      {"139 bytes", long_answer, "the peer sent an invalid response: stream too long"},
  };
  Runtime rt(owner_fx::two_workers());
  for (const auto& c : cases) {
    rt.block_on([&]() -> asio::awaitable<void> {
      // Each case gets its own endpoint, router and answering object, so the closes counted at the
      // end belong to this case alone.
      auto endpoint = owner_fx::loopback_quic_endpoint(rt);
      auto fake = std::make_shared<FixedAnswer>();
      fake->answer = c.answer;
      auto router = platform::net::Router::builder(endpoint)
                        .accept(std::string(blobs_alpn), fake)
                        .accept(std::string(record_protocol::record_alpn), fake)
                        .spawn();
      auto fetcher = co_await reader_fetcher(dir / "reader");
      // The ticket names the real coffer in each case, and so does the fetch below; "another
      // coffer" is a record validly signed by the stranger for its own coffer, and it fails
      // because that is not the one asked for.
      auto conn = co_await fetcher_connect(fetcher, ticket_to(coffer, endpoint, floor.seq));
      CO_ASSERT(conn);
      auto got = co_await fetch_record(*conn, coffer);
      // The first three answers are well formed, so the fetch succeeds and `verify` has to refuse
      // them; the overlong one already fails the fetch.
      if (c.fetch_error.empty()) {
        CO_ASSERT(got);
        EXPECT_FALSE(got->verify(floor)) << c.what;
      } else {
        CO_ASSERT(!got);
        EXPECT_EQ(got.error().message(), c.fetch_error) << c.what;
      }
      (void)co_await fetcher_close(std::move(fetcher), false);
      co_await router.shutdown();
      // The handlers write this list from the runtime's workers, so it is read under their lock.
      std::lock_guard lock(*fake->mutex);
      // The record exchange's connection was closed by the reader with "done".
      EXPECT_EQ(std::count(fake->closes->begin(), fake->closes->end(), "done"), 1) << c.what;
    }());
  }
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::fetcher::fetcher_faults_test
