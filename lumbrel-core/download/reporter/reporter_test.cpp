// Reports over real QUIC on 127.0.0.1 to the owner fixture's report server.
#include "lumbrel-core/download/reporter/reporter.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/disk/testing/fakes.hpp"
#include "lumbrel-core/keys/reader_key.hpp"
#include "lumbrel-core/keys/testing/memory_key_store.hpp"
#include "lumbrel-core/report/sealed_report.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "quay-blobs/get/testing/link.hpp"
#include "platform/net/router.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_core::download::reporter {
namespace {

namespace owner_fx = lumbrel_core::testing::owner;
using platform::crypto::Ed25519SigningKey;

// Members are built in the order they stand: the folder first, then the coffer made inside it,
// then the id taken from the coffer's public key. They go away in reverse, so the temporary folder
// outlives the store whose database lies in it.
struct ReportFixture {
  platform::fs::testing::TempDir dir;
  owner_fx::OwnerCoffer coffer = owner_fx::new_owner_coffer(dir / "share", dir / "cache");
  CofferId id = CofferId(coffer.signing_key->public_key());
  std::shared_ptr<disk::testing::FakeClock> clock = std::make_shared<disk::testing::FakeClock>(1'700'000'000'000);
  std::shared_ptr<lumbrel_core::testing::store_faults::FaultyStateStore> store;
  Ed25519SigningKey reader = Ed25519SigningKey::generate();

  ReportFixture() {
    std::filesystem::create_directories(dir / "share");
    auto opened = store::sqlite::open_state_database(dir / "data");
    // A constructor has no result to return an error in, so failed preparation throws and the test
    // ends before its body starts.
    if (!opened) throw std::runtime_error(opened.error().message());
    store = std::make_shared<lumbrel_core::testing::store_faults::FaultyStateStore>(*opened);
    store::JoinedCoffer row;
    row.coffer_id = id;
    row.output_dir = dir / "in";
    if (!store->insert_joined_coffer(row)) throw std::runtime_error("insert");
    if (!store->insert_device(store::Device{})) throw std::runtime_error("device");
  }
  // Needs an owner that is already running, since the ticket is made for its endpoint. The clock
  // is shared, not copied: a later `clock->set` also reaches a context made before it.
  ReporterContext context(const platform::net::Endpoint& owner) const {
    return {owner_fx::owner_ticket(coffer, owner), reader, clock, store::ComputerKind::Linux};
  }
  // Opens with the coffer's own id and cipher key, the owner's side of the sealing. A report that
  // does not open makes `value()` throw, so it fails the test instead of passing unnoticed.
  report::OpenedReport open(const std::vector<std::uint8_t>& sealed) const {
    return report::open_reader_report(sealed, id, coffer.cipher_key).value();
  }
};

// The steps share one store and build on each other's counters, so their order matters: the
// reports take 1'700'000'000'000, then one more, then the refused one takes another.
TEST(Reports, CountersFactsAndSealing) {
  ReportFixture f;
  platform::runtime::Runtime rt(owner_fx::two_workers());
  // The lambda lives until `block_on` returns, so the coroutine may use its captured references
  // throughout.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner = owner_fx::start_owner(f.coffer, owner_fx::loopback_quic_endpoint(rt));
    const auto context = f.context(owner.endpoint);
    const auto from = owner_fx::loopback_quic_endpoint(rt);

    // No name, nothing left out; the counter jumps to the clock.
    CO_ASSERT(f.store->next_report_counter(f.id, 5).has_value());
    CO_ASSERT(co_await send_one_report(3, {store::ReportState::Downloading{42}}, context, f.store, from));
    auto sealed = co_await owner.reports->recv();
    CO_ASSERT(sealed);
    auto opened = f.open(sealed->sealed);
    EXPECT_TRUE(std::ranges::equal(opened.reader, f.reader.public_key()));
    // Exactly the clock's reading: the counter used up with floor 5 was lower, so the clock
    // decided.
    EXPECT_EQ(opened.report.counter, 1'700'000'000'000u);
    EXPECT_EQ(opened.report.seq, 3u);
    EXPECT_EQ(opened.report.state, (store::ReportState{store::ReportState::Downloading{42}}));
    EXPECT_TRUE(opened.report.everything);
    EXPECT_FALSE(opened.report.name.has_value());
    EXPECT_EQ(opened.report.kind, store::ComputerKind::Linux);

    // The clock went back: the counter still rises. A name and a left-out one.
    f.clock->set(1'000);
    CO_ASSERT(f.store->set_receiver_name("Ana"));
    const std::vector<std::string> left{"big"};
    // One left-out entry is enough to turn `everything` false in the next report.
    CO_ASSERT(f.store->set_left_out(f.id, left));
    CO_ASSERT(co_await send_one_report(4, {store::ReportState::UpToDate{}}, context, f.store, from));
    sealed = co_await owner.reports->recv();
    CO_ASSERT(sealed);
    opened = f.open(sealed->sealed);
    // The clock now reads 1'000, far below the last counter, so the next value is the last one
    // plus one.
    EXPECT_EQ(opened.report.counter, 1'700'000'000'001u);
    EXPECT_FALSE(opened.report.everything);
    EXPECT_EQ(opened.report.name, std::optional<std::string>("Ana"));

    // Refused by sealing: nothing goes, the counter was used up.
    auto refused = co_await send_one_report(4, {store::ReportState::Downloading{100}}, context, f.store, from);
    CO_ASSERT(!refused);
    EXPECT_TRUE(refused.error().is<ReportSendError::Report>());
    EXPECT_EQ(refused.error().message(), "a report is cut short or not well formed");
    // The refused report took 1'700'000'000'002, so asking with floor 0 gives the value after it.
    EXPECT_EQ(f.store->next_report_counter(f.id, 0).value(), 1'700'000'000'003u);

    // The left-out list is one of the facts read before sealing, so this failure must come back as
    // `Store`, not as a sending error.
    f.store->fail("list_left_out", f.store->busy(), 1);
    auto failed = co_await send_one_report(4, {store::ReportState::Paused{}}, context, f.store, from);
    CO_ASSERT(!failed);
    EXPECT_TRUE(failed.error().is<ReportSendError::Store>());
    co_await transport::quay::publisher::publisher_stop(owner.publisher);
  }());
}

// An owner that takes the connection and never answers.
struct SilentOwner final : platform::net::AlpnProtocol {
  std::string debug() const override { return "SilentOwner"; }
  asio::awaitable<std::expected<void, platform::net::AcceptError>> accept(platform::net::Connection c) override {
    // An hour is far beyond the 300 ms the test allows, so the sender's limit ends the wait and
    // not the end of this handler.
    co_await platform::runtime::sleep(std::chrono::hours(1));
    (void)c;
    co_return std::expected<void, platform::net::AcceptError>{};
  }
};

TEST(Reports, AnOwnerThatNeverAnswersTimesOut) {
  ReportFixture f;
  platform::runtime::Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto endpoint = owner_fx::loopback_quic_endpoint(rt);
    // The protocol is registered, so the connection is accepted and only the answer is missing. An
    // unknown protocol would be refused and would test another error.
    auto router = platform::net::Router::builder(endpoint)
                      .accept(std::string(transport::quay::report_protocol::report_alpn),
                              std::make_shared<SilentOwner>())
                      .spawn();
    auto late = co_await send_one_report(1, {store::ReportState::UpToDate{}}, f.context(endpoint), f.store,
                                         owner_fx::loopback_quic_endpoint(rt), std::chrono::milliseconds(300));
    CO_ASSERT(!late);
    EXPECT_TRUE(late.error().is<ReportSendError::TimedOut>());
    co_await router.shutdown();
  }());
}

// One entry goes through three conditions in turn: missing, of the wrong length, and usable.
TEST(Reports, LoadReaderKey) {
  keys::testing::MemoryKeyStore keys;
  const CofferId id(Ed25519SigningKey::generate().public_key());
  EXPECT_FALSE(load_reader_key(*keys.store, id).value().has_value());
  // One byte short of the 32 a key needs. It counts as no key, not as a key store error.
  const std::vector<std::uint8_t> short_key(31, 1);
  keys.put(keys::SecretName::reader_key(id), short_key);
  EXPECT_FALSE(load_reader_key(*keys.store, id).value().has_value());
  // The short entry is still stored here, so this also checks that an unusable entry is replaced:
  // otherwise the load below would find none again.
  const auto made = keys::ensure_reader_key(*keys.store, id).value();
  const auto loaded = load_reader_key(*keys.store, id).value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->public_key(), made.public_key());
}

}  // namespace
}  // namespace lumbrel_core::download::reporter
