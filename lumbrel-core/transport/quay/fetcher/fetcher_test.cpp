// The receiving side against the real serving side: record and report
// exchanges, the fetcher's connection and batches, and blobs fetched into
// the current batch, over real QUIC on 127.0.0.1.
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/report/sealed_report.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "lumbrel-core/transport/quay/record_protocol/record_protocol.hpp"
#include "lumbrel-core/transport/quay/report_protocol/report_protocol.hpp"
#include "platform/crypto/random.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "quay-blobs/get/store_calls.hpp"

namespace lumbrel_core::transport::quay::fetcher {
namespace {

namespace owner_fx = lumbrel_core::testing::owner;
using handler::testing::write_file;
using platform::runtime::Runtime;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector, just as
// an empty file does.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using owner_fx::loopback_quic_endpoint;
using owner_fx::reader_settings;

// The owner's ticket, with a relay hint that does not parse besides its address.
ticket::Ticket ticket_for(const owner_fx::OwnerCoffer& coffer, const platform::net::Endpoint& owner,
                          const manifest::SignedManifestRecord& floor) {
  // The floor's sequence number and manifest hash go into the ticket, and a fetched record is
  // later verified against them.
  auto t = owner_fx::owner_ticket(coffer, owner, floor.record.seq, floor.record.manifest_hash);
  // Placed in front, so the usable address is found only if a hint that fails to parse does not
  // stop the search.
  t.hints.insert(t.hints.begin(), ticket::address_hint::Relay{"not a url"});
  return t;
}

// Never cancels, for fetches that should run to their end or fail for another reason.
FetchPace go_on(std::uint64_t) { return Continue{}; }

// The first byte tells the outcome: 0 is followed by the record, 1 refuses the request, and 2
// means there is no record yet.
TEST(RecordAnswer, AnswersTheRecordOnlyForExactlyThisCoffersId) {
  const auto key = platform::crypto::Ed25519SigningKey::generate();
  const CofferId id(key.public_key());
  auto slot = std::make_shared<publisher::RecordSlot>();
  record_protocol::RecordServer server(id, slot);
  const std::vector<std::uint8_t> exact(id.bytes().begin(), id.bytes().end());
  // The id is right but the slot is still empty, which is answered differently from a wrong id.
  EXPECT_EQ(record_answer(server, exact), std::vector<std::uint8_t>{2});

  slot->record = manifest::sign_manifest_record(key, 1, manifest::Hash{7});
  auto answer = record_answer(server, exact);
  // One status byte and 137 bytes of record.
  ASSERT_EQ(answer.size(), 138u);
  EXPECT_EQ(answer[0], 0);
  // The sequence number takes eight bytes, highest first, so 1 ends in a single 1. A sequence
  // number of 258 would end in 1, 2.
  EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 34, answer.begin() + 42),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(manifest::parse_record_response(answer).value(), *slot->record);

  auto other = exact;
  // A single flipped bit is enough to make it another coffer's id.
  other[5] ^= 1;
  // One byte short, one bit off, and empty. The slot holds a record by now, so these refusals come
  // from the request alone.
  const std::vector<std::vector<std::uint8_t>> refused = {
      std::vector<std::uint8_t>(exact.begin(), exact.end() - 1), other, {}};
  for (const auto& request : refused) EXPECT_EQ(record_answer(server, request), std::vector<std::uint8_t>{1});
}

// Gives -1 when the channel ends without a value, so a sender that went away can be told from the
// 7 sent below.
asio::awaitable<int> wait_for(platform::runtime::oneshot::Receiver<int> rx) {
  auto v = co_await rx.recv();
  co_return v ? *v : -1;
}

// The limit behind the owner's 10 seconds and the requester's 30: a step
// that does not end in time is given up and aborted.
TEST(Exchange, AStepPastItsLimitIsGivenUpAndOneInTimeGivesItsValue) {
  Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    // The sender has to stay alive here. If it were dropped, the receiver could end early with no
    // value, and wait_for would return -1 in time instead of running past its limit.
    auto [never_tx, never_rx] = platform::runtime::oneshot::channel<int>();
    (void)never_tx;
    auto late = co_await report_protocol::within(std::chrono::milliseconds(20), wait_for(std::move(never_rx)));
    EXPECT_FALSE(late.has_value());
    auto [tx, rx] = platform::runtime::oneshot::channel<int>();
    (void)tx.send(7);
    // The value is sent before the wait begins, so the step ends at once and the 10 seconds are
    // never used up.
    auto in_time = co_await report_protocol::within(std::chrono::seconds(10), wait_for(std::move(rx)));
    EXPECT_EQ(in_time, std::optional<int>(7));
    // The words name the limit, so a change of the requester's 30 seconds has to reach this
    // message too.
    EXPECT_EQ(report_protocol::owner_silent().message(),
              "the transfer was interrupted: the owner did not answer within 30 seconds");
  }());
}

TEST(Batches, NamesOutsideLettersDigitsAndDashAreRefusedBeforeAnythingIsTouched) {
  // A batch name becomes a directory under the fetcher's root, so "../x" would lead out of it. The
  // last name fails because its first letter is not ASCII.
  for (const std::string name : {"", "a b", "../x", "dot.dot", "ümlaut"}) EXPECT_FALSE(batches::is_batch_name(name)) << name;
  for (const std::string name : {"manifest", "files-0-ab12CD"}) EXPECT_TRUE(batches::is_batch_name(name)) << name;
}

// A reader downloads a version made from a real folder, reports back and
// closes, against the serving side on real QUIC.
TEST(FetcherEndToEnd, FetchesVerifiesReportsAndCloses) {
  platform::fs::testing::TempDir dir;
  write_file(dir / "share" / "a.txt", 13);
  write_file(dir / "share" / "empty", 0);
  write_file(dir / "share" / "docs" / "b.bin", 100'000);
  write_file(dir / "share" / "docs" / "deep" / "c.bin", 700'000);
  const auto coffer = owner_fx::new_owner_coffer(dir / "share", dir / "cache");
  const auto version = owner_fx::make_owner_version(coffer, "Holiday", 3);
  // The ticket is made from version 2 while the owner serves version 3. The fetched record
  // therefore passes the ticket's own floor of 2, and fails a floor of 4.
  const auto older = owner_fx::make_owner_version(coffer, "Holiday", 2);

  Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    // Started with nothing to serve, so that the first record request meets an owner without a
    // version.
    auto owner = owner_fx::start_owner(coffer, loopback_quic_endpoint(rt));
    const auto ticket = ticket_for(coffer, owner.endpoint, older.record);

    auto opened = co_await open_fetcher(dir / "reader", reader_settings());
    CO_ASSERT(opened);
    Fetcher fetcher = std::move(*opened);
    EXPECT_EQ(fetcher.relay_label, "no relay (local only)");
    auto connected = co_await fetcher_connect(fetcher, ticket);
    CO_ASSERT(connected);
    FetcherConnection conn = std::move(*connected);
    EXPECT_EQ(conn.owner.addrs.size(), 1u);  // the bad relay hint was skipped

    // No version yet.
    auto none = co_await fetch_record(conn, ticket.coffer_id);
    CO_ASSERT(!none);
    EXPECT_EQ(none.error().message(), "the owner has no manifest to offer for this coffer yet");

    co_await owner_fx::serve_owner_version(owner, coffer, version);
    // The same connection is used again: the earlier answer that there was no manifest did not end
    // it.
    auto fetched = co_await fetch_record(conn, ticket.coffer_id);
    CO_ASSERT(fetched);
    const manifest::TicketFloor floor{ticket.seq, ticket.manifest_hash};
    // What fetch_record returns is still unchecked. The record inside is handed out only by
    // verify, which needs the ticket's floor.
    auto record = fetched->verify(floor);
    CO_ASSERT(record);
    EXPECT_EQ(*record, version.record);
    // Above the floor of a later ticket, or asked for another coffer: refused.
    EXPECT_FALSE(fetched->verify(manifest::TicketFloor{4, {}}));
    auto other_coffer = CofferId(platform::crypto::Ed25519SigningKey::generate().public_key());
    EXPECT_FALSE(UncheckedRecord(*record, other_coffer).verify(floor));

    const Hash manifest_hash(record->record.manifest_hash);
    // The record gives the manifest's hash but not its size, so the fetch gets an upper limit of
    // 64 MiB (67,108,864 bytes). Files are asked for at their exact size instead.
    auto got = co_await fetch_blobs(conn, manifest_hash, BlobSize::at_most(64u << 20), go_on);
    CO_ASSERT(got);
    // The pair holds the bytes the batch already had and the bytes fetched now. A first fetch
    // gives 0 and the full size, and the repeat below gives the full size and 0.
    EXPECT_EQ(got->first, 0u);
    EXPECT_EQ(got->second, version.manifest_blob.size());
    // Already complete in the batch: nothing is asked.
    auto again = co_await fetch_blobs(conn, manifest_hash, BlobSize::at_most(64u << 20), [](std::uint64_t) -> FetchPace {
      ADD_FAILURE() << "no progress expected";
      return Continue{};
    });
    CO_ASSERT(again);
    EXPECT_EQ(*again, (std::pair<std::uint64_t, std::uint64_t>{version.manifest_blob.size(), 0}));
    // Each batch has its own directory with its own database. The first one is named "manifest"
    // and is in use without a call to renew_batch.
    EXPECT_TRUE(std::filesystem::exists(fetcher.root / "manifest" / "blobs.db"));

    // A refused name leaves the connection usable, as the renewal right after it shows.
    auto bad = co_await renew_batch(conn, "files 1");
    CO_ASSERT(!bad);
    EXPECT_EQ(bad.error().message(), "local blob storage failed: not a batch name: files 1");
    auto renewed = co_await renew_batch(conn, "files-1");
    CO_ASSERT(renewed);

    // Every file at once on the shared connection.
    std::vector<platform::runtime::JoinHandle<std::expected<std::pair<std::uint64_t, std::uint64_t>, FetchError>>> all;
    for (const auto& f : version.files) {
      all.push_back(platform::runtime::spawn(fetch_blobs(conn, f.hash, BlobSize::exactly(f.blob.size()), go_on)));
    }
    // All fetches are joined before the store is read, since a blob still on its way would be
    // missing from it.
    for (auto& h : all) {
      auto r = co_await h.join();
      CO_ASSERT(r);
    }
    // The store of the batch renewed last, here files-1.
    auto store = co_await batch_current_store(conn);
    for (const auto& f : version.files) {
      // The store holds blobs as the owner serves them, still encrypted. Each is decrypted with
      // the coffer's cipher and compared with the file in the owner's folder.
      auto bytes = co_await quay_blobs::get::blobs_get_bytes(store.client(), f.hash);
      CO_ASSERT(bytes);
      auto plain = blob::decrypt_blob(*coffer.cipher, bytes->span());
      CO_ASSERT(plain);
      EXPECT_EQ(*plain, read_file(coffer.folder / f.path)) << f.path;
    }

    // A file's blob announced at another size stops at once, keeping both.
    auto renewed2 = co_await renew_batch(conn, "files-2");
    CO_ASSERT(renewed2);
    const auto& big = version.files.back();
    auto wrong = co_await fetch_blobs(conn, big.hash, BlobSize::exactly(big.blob.size() - 1), go_on);
    CO_ASSERT(!wrong);
    const auto* protocol = wrong.error().get_if<FetchError::Protocol>();
    CO_ASSERT(protocol && protocol->size);
    // The announced size comes first and the real one second: a blob of 700 bytes announced as 699
    // would give 699 and 700.
    EXPECT_EQ(*protocol->size, (FetchError::SizeMismatch{big.blob.size() - 1, big.blob.size()}));
    // Not served: refused in words.
    auto unknown = co_await fetch_blobs(conn, Hash(std::array<std::uint8_t, 32>{9}), BlobSize::at_most(1000), go_on);
    CO_ASSERT(!unknown);
    EXPECT_EQ(unknown.error().message(), "the owner refused to send this data");

    // A report sealed by the reader's key reaches the owner's queue and opens there.
    platform::crypto::SecretKey32 coffer_key;
    platform::crypto::random_bytes(coffer_key.mutable_bytes());
    const auto reader_key = platform::crypto::Ed25519SigningKey::generate();
    store::ReaderReport report;
    report.name = "laptop";
    report.seq = 3;
    report.state.value = store::ReportState::UpToDate{};
    auto sealed = report::seal_reader_report(report, reader_key, ticket.coffer_id, coffer_key);
    CO_ASSERT(sealed);
    // Takes the endpoint and the ticket, not the fetcher's connection, since reports travel over
    // their own protocol.
    auto sent = co_await report_protocol::send_reader_report(fetcher.endpoint, ticket, *sealed);
    CO_ASSERT(sent);
    // try_recv does not wait, so this relies on the report being queued before the sender gets its
    // answer.
    auto queued = owner.reports->try_recv();
    CO_ASSERT(queued);
    auto opened_report = report::open_reader_report(queued->sealed, ticket.coffer_id, coffer_key);
    CO_ASSERT(opened_report);
    EXPECT_EQ(opened_report->report.name, report.name);

    // Cancel at the first progress value: the connection closes with
    // "cancelled", and a fetch after it fails too.
    auto renewed3 = co_await renew_batch(conn, "files-3");
    CO_ASSERT(renewed3);
    auto cancelled = co_await fetch_blobs(conn, big.hash, BlobSize::exactly(big.blob.size()),
                                          [](std::uint64_t) -> FetchPace { return Cancel{}; });
    CO_ASSERT(!cancelled);
    EXPECT_EQ(cancelled.error().message(), "the transfer was cancelled");
    // Either form is accepted: a close recorded as local, or a reason that carries the word.
    auto reason = co_await conn.connection.closed();
    const auto* app = reason.get<platform::net::ConnectionError::LocallyClosed>();
    EXPECT_TRUE(app != nullptr || reason.message().find("cancelled") != std::string::npos) << reason.message();
    // This blob is not in files-3, so the fetch cannot be met from the batch and has to use the
    // closed connection.
    auto after = co_await fetch_blobs(conn, version.files[1].hash, BlobSize::exactly(version.files[1].blob.size()), go_on);
    EXPECT_FALSE(after);

    // Copied first, because the fetcher is moved into fetcher_close.
    const auto root = fetcher.root;
    // With true the batches stay on disk. With false, as at the end of the next test, the whole
    // directory is removed.
    auto closed = co_await fetcher_close(std::move(fetcher), true);
    CO_ASSERT(closed);
    EXPECT_TRUE(std::filesystem::exists(root / "files-3"));
    co_await publisher::publisher_stop(owner.publisher);
  }());
}

// Report sizes and the owner's refusals, on raw exchanges.
TEST(ReportProtocol, SizesAndRefusals) {
  platform::fs::testing::TempDir dir;
  write_file(dir / "share" / "a.txt", 10);
  const auto coffer = owner_fx::new_owner_coffer(dir / "share", dir / "cache");
  Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner = owner_fx::start_owner(coffer, loopback_quic_endpoint(rt));
    auto version = owner_fx::make_owner_version(coffer, "x", 1);
    const auto ticket = ticket_for(coffer, owner.endpoint, version.record);
    auto opened = co_await open_fetcher(dir / "reader", reader_settings());
    CO_ASSERT(opened);

    // 480 bytes is the longest report that is taken.
    auto taken = co_await report_protocol::send_reader_report(opened->endpoint, ticket, std::vector<std::uint8_t>(480, 1));
    EXPECT_TRUE(taken);
    // One byte more fails on the sending side. The queue below holds just the report of 480 bytes,
    // so nothing of this one reached it.
    auto too_long = co_await report_protocol::send_reader_report(opened->endpoint, ticket, std::vector<std::uint8_t>(481, 1));
    CO_ASSERT(!too_long);
    EXPECT_EQ(too_long.error().message(), "the peer sent an invalid response: a report is too long");
    auto first = owner.reports->try_recv();
    CO_ASSERT(first);
    EXPECT_EQ(first->sealed.size(), 480u);
    EXPECT_FALSE(owner.reports->try_recv());

    const auto& id = ticket.coffer_id.bytes();
    // Requests written by hand, to get past the sender's own length check and see the owner's.
    // Code 2 stands for a report that is too long, and code 1 for an empty report or another
    // coffer's id.
    struct Case {
      std::size_t report_bytes;
      bool other_coffer;
      std::uint64_t code;
    };
    for (const Case c : {Case{0, false, 1}, Case{481, false, 2}, Case{10, true, 1}}) {
      auto conn = co_await opened->endpoint.connect(owner.endpoint.node_addr(), report_protocol::report_alpn);
      CO_ASSERT(conn);
      std::vector<std::uint8_t> request(id.begin(), id.end());
      if (c.other_coffer) request[0] ^= 1;
      // Keeps the id in the first 32 bytes and fills the rest with report bytes. The three
      // requests are 32, 513 and 42 bytes long.
      request.resize(32 + c.report_bytes, 2);
      auto reply = co_await handler::testing::exchange(*conn, request);
      EXPECT_EQ(reply.reset, std::optional<std::uint64_t>(c.code)) << request.size();
      conn->close(0, "done");
    }
    // None of the refused requests left anything in the queue, which also means the flood below
    // starts with it empty.
    EXPECT_FALSE(owner.reports->try_recv());

    // A flood: 32 wait, the 33rd is refused.
    for (int i = 0; i < 32; ++i) {
      // Nothing takes reports out during this loop, so each one uses up a place.
      auto r = co_await report_protocol::send_reader_report(opened->endpoint, ticket, std::vector<std::uint8_t>(5, 1));
      CO_ASSERT(r);
    }
    auto flood = co_await report_protocol::send_reader_report(opened->endpoint, ticket, std::vector<std::uint8_t>(5, 1));
    CO_ASSERT(!flood);
    // The sender learns of the refusal only as a failed read, so just the start of the message is
    // fixed.
    EXPECT_EQ(flood.error().message().rfind("the transfer was interrupted: read error: ", 0), 0u) << flood.error().message();

    (void)co_await fetcher_close(std::move(*opened), false);
    EXPECT_FALSE(std::filesystem::exists(dir / "reader"));
    co_await publisher::publisher_stop(owner.publisher);
  }());
}

// A requester that never sends, and one that never closes: the owner closes
// each with "done" after 10 seconds.
TEST(RecordProtocol, OwnerClosesSilentAndLingeringRequesters) {
  platform::fs::testing::TempDir dir;
  write_file(dir / "share" / "a.txt", 10);
  const auto coffer = owner_fx::new_owner_coffer(dir / "share", dir / "cache");
  Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner = owner_fx::start_owner(coffer, loopback_quic_endpoint(rt));
    // A bare endpoint instead of a fetcher. The test keeps its own side of each connection open,
    // so the close has to come from the owner.
    auto reader = loopback_quic_endpoint(rt);
    const CofferId coffer_id(coffer.signing_key->public_key());
    const auto& id = coffer_id.bytes();
    // Connected, but no request is ever sent on it.
    auto silent = co_await reader.connect(owner.endpoint.node_addr(), record_protocol::record_alpn);
    CO_ASSERT(silent);
    auto lingering = co_await reader.connect(owner.endpoint.node_addr(), record_protocol::record_alpn);
    CO_ASSERT(lingering);
    auto reply = co_await handler::testing::exchange(*lingering, std::vector<std::uint8_t>(id.begin(), id.end()));
    // The id is right and the owner has no version, hence 2. After that the connection is left
    // open.
    EXPECT_EQ(reply.bytes, std::vector<std::uint8_t>{2});
    // A request of 33 bytes (or far more) is refused as one naming another
    // coffer, and waits for the requester's close as any answer does.
    auto long_one = co_await reader.connect(owner.endpoint.node_addr(), record_protocol::record_alpn);
    CO_ASSERT(long_one);
    auto refused = co_await handler::testing::exchange(*long_one, std::vector<std::uint8_t>(33, 1));
    EXPECT_EQ(refused.bytes, std::vector<std::uint8_t>{1});
    auto longer_one = co_await reader.connect(owner.endpoint.node_addr(), record_protocol::record_alpn);
    CO_ASSERT(longer_one);
    auto refused_too = co_await handler::testing::exchange(*longer_one, std::vector<std::uint8_t>(100'000, 1));
    EXPECT_EQ(refused_too.bytes, std::vector<std::uint8_t>{1});
    // All four connections are open already, so their limits run side by side, and waiting for
    // them in turn takes about one limit, not four.
    for (auto* c : {&*silent, &*lingering, &*long_one, &*longer_one}) {
      auto why = co_await c->closed();
      // ApplicationClosed means the other side closed with a code and a reason. A timeout or a
      // lost connection would be another kind and fail here.
      const auto* closed = why.get<platform::net::ConnectionError::ApplicationClosed>();
      CO_ASSERT(closed);
      EXPECT_EQ(closed->code, 0u);
      EXPECT_EQ(closed->reason, "done");
    }
    reader.close();
    co_await publisher::publisher_stop(owner.publisher);
  }());
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::fetcher
