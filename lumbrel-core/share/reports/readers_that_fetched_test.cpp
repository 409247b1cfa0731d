// Who counts as a receiver that fetched, over real QUIC on 127.0.0.1: the
// serving side's record server notes the peers it answers, and the keeper
// keeps a report as from a reader that fetched only when its sender is such
// a peer and speaks for the report's signer.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>

#include "lumbrel-core/base/hex.hpp"
#include "lumbrel-core/report/sealed_report.hpp"
#include "lumbrel-core/share/reports/reports.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/sqlite/connection.hpp"

namespace lumbrel_core::share::reports {
namespace {

namespace owner_fx = lumbrel_core::testing::owner;
namespace fetcher = transport::quay::fetcher;
namespace report_protocol = transport::quay::report_protocol;
using platform::crypto::Ed25519SigningKey;

// Three keys over two endpoints separate the two conditions: `holder` reports from an endpoint
// that never read, while `receiver` and `borrower` both report from the one that did. Those two
// differ only in order, so which of them sends first decides which row is marked as fetched.
TEST(ReadersThatFetched, AReceiverThatReadTheCofferAndReportedIsListedAsOne) {
  testing::CofferDb db;
  { std::ofstream(db.coffer.root_path / "a.txt") << "hello"; }
  const owner_fx::OwnerCoffer coffer{db.coffer.root_path, db.root / "owner-cache", db.cipher, db.secret, db.key};
  const auto version = owner_fx::make_owner_version(coffer, "x", 1);
  const auto receiver = Ed25519SigningKey::generate();
  const auto holder = Ed25519SigningKey::generate();    // holds the link, never reads the coffer
  const auto borrower = Ed25519SigningKey::generate();  // a second key on the receiver's endpoint
  std::vector<report_protocol::ArrivedReport> arrived;
  std::string receiver_from;

  platform::runtime::Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner = owner_fx::start_owner(coffer, owner_fx::loopback_quic_endpoint(rt));
    co_await owner_fx::serve_owner_version(owner, coffer, version);
    const auto ticket = owner_fx::owner_ticket(coffer, owner.endpoint, 1, version.record.record.manifest_hash);
    // The peer the server sees comes from `from`, the signer from `key`; taking them apart lets
    // one endpoint send for two signers.
    const auto send = [&](const platform::net::Endpoint& from,
                          const Ed25519SigningKey& key) -> asio::awaitable<bool> {
      store::ReaderReport r;
      // 1 is enough as the counter for all three, since each signer is new to the store.
      r.counter = 1;
      r.seq = 1;
      r.state.value = store::ReportState::UpToDate{};
      auto sealed = report::seal_reader_report(r, key, ticket.coffer_id, ticket.key).value();
      co_return (co_await report_protocol::send_reader_report(from, ticket, std::move(sealed))).has_value();
    };

    auto opened = co_await fetcher::open_fetcher(db.root / "reader", owner_fx::reader_settings());
    EXPECT_TRUE(opened);
    // An ASSERT macro expands to a plain `return`, which a coroutine may not contain, so failures
    // are noted with EXPECT and left by `co_return`.
    if (!opened) co_return;
    auto connection = co_await fetcher::fetcher_connect(*opened, ticket);
    EXPECT_TRUE(connection);
    if (!connection) co_return;
    // Must come before the sends: answering this read is what makes the server note the endpoint
    // as a peer that read.
    EXPECT_TRUE(co_await fetcher::fetch_record(*connection, ticket.coffer_id));
    EXPECT_TRUE(co_await send(opened->endpoint, receiver));
    EXPECT_TRUE(co_await send(opened->endpoint, borrower));
    auto other = owner_fx::loopback_quic_endpoint(rt);
    EXPECT_TRUE(co_await send(other, holder));
    while (auto a = owner.reports->try_recv()) arrived.push_back(std::move(*a));

    // The keeper takes what the server queued.
    auto [tx, rx] = platform::runtime::mpsc::channel<report_protocol::ArrivedReport>(arrived.size() + 1);
    // The reports are copied into the new queue, since `arrived` is counted after the runtime is
    // done.
    for (const auto& a : arrived) {
      if (a.peer == opened->endpoint.node_id().bytes()) receiver_from = a.from;
      (void)tx.try_send(a);
    }
    { auto closing = std::move(tx); }
    std::function<std::uint64_t()> clock = [] { return std::uint64_t{1'000'000}; };
    std::function<void()> on_kept = [] {};
    // `owner.readers` is the object the record server notes its peers in. The sending end is
    // already gone, so the keeper returns once it has taken the queued reports.
    co_await keep_reader_reports(std::move(rx), db.store, db.coffer.coffer_id, db.secret, owner.readers,
                                 std::move(clock), std::move(on_kept));
    fetcher::close_owner_connection(*connection);
    (void)co_await fetcher::fetcher_close(std::move(*opened), false);
    co_await transport::quay::publisher::publisher_stop(owner.publisher);
  }());
  ASSERT_EQ(arrived.size(), 3u);
  EXPECT_EQ(receiver_from, "127.0.0.1");

  const auto rows = readers_step(*db.store, db.coffer.coffer_id, 1'000'000).value();
  EXPECT_EQ(rows.size(), 3u);  // with room to spare, every reader is listed
  // `ReaderRow` does not carry the fetched mark, so it is read straight from the table.
  auto raw = platform::sqlite::Connection::open(db.data / "state.sqlite").value();
  auto s = raw.prepare("SELECT hex(reader_id), fetched FROM reader_reports").value();
  std::map<std::string, std::int64_t> fetched;
  while (s.step().value()) fetched[std::string(s.column_text(0))] = s.column_int64(1);
  // SQLite's `hex()` gives capital letters, so the keys are brought to the same form. The cast to
  // unsigned char is needed because `toupper` is undefined for negative values.
  const auto upper_hex = [](const Ed25519SigningKey& k) {
    auto h = base::to_hex(k.public_key());
    for (auto& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return h;
  };
  // A map compares whole, so a missing or extra signer fails too, whatever order the rows came in.
  EXPECT_EQ(fetched, (std::map<std::string, std::int64_t>{
                         {upper_hex(receiver), 1}, {upper_hex(holder), 0}, {upper_hex(borrower), 0}}));
}

}  // namespace
}  // namespace lumbrel_core::share::reports
