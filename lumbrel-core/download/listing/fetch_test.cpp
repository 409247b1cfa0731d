// The listing against the real serving side over QUIC on 127.0.0.1.
#include "lumbrel-core/download/listing/fetch.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::download::listing {
namespace {

namespace owner_fx = lumbrel_core::testing::owner;
namespace qf = transport::quay::fetcher;
using transport::quay::handler::testing::write_file;

// Calls `fetch_listing` three times over one connection: with no floor, with the floor the first
// call wrote, and with a higher one. The counting store tells them apart: the number of floor
// writes reaches 1 in the first call and stays there.
TEST(FetchListing, RaisesTheFloorOnceAndAnUnchangedVersionWritesNothing) {
  platform::fs::testing::TempDir dir;
  write_file(dir / "share" / "a.txt", 1000);
  write_file(dir / "share" / "sub" / "b.bin", 70'000);
  const auto coffer = owner_fx::new_owner_coffer(dir / "share", dir / "cache");
  // This version is never served; only its record is used, to give the ticket an older sequence
  // number and hash.
  const auto first = owner_fx::make_owner_version(coffer, "Notes", 1);
  const auto version = owner_fx::make_owner_version(coffer, "Notes", 2);
  auto opened = store::sqlite::open_state_database(dir / "data");
  ASSERT_TRUE(opened) << opened.error().message();
  auto state = std::make_shared<lumbrel_core::testing::store_faults::FaultyStateStore>(*opened);

  platform::runtime::Runtime rt(owner_fx::two_workers());
  // The closure is a temporary that lives until `block_on` returns, which keeps its by-reference
  // captures valid for the coroutine's whole run. Spawning the same coroutine without waiting for
  // it would leave them dangling.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner = owner_fx::start_owner(coffer, owner_fx::loopback_quic_endpoint(rt));
    co_await owner_fx::serve_owner_version(owner, coffer, version);

    // The ticket names version 1 while the owner serves version 2. The link is thus a lower bound,
    // not an exact match: the later version is accepted.
    const auto t = owner_fx::owner_ticket(coffer, owner.endpoint, first.record.record.seq, first.record.record.manifest_hash);

    auto fetcher = co_await qf::open_fetcher(dir / "reader", owner_fx::reader_settings());
    // GoogleTest's ASSERT macros contain a plain `return`, which a coroutine may not have, hence
    // `CO_ASSERT` in here.
    CO_ASSERT(fetcher);
    auto conn = co_await qf::fetcher_connect(*fetcher, t);
    CO_ASSERT(conn);
    // Makes another batch current first, so the listing has to switch to its own batch and cannot
    // lean on a fresh connection.
    CO_ASSERT(co_await qf::renew_batch(*conn, "files-1"));

    auto listing = co_await fetch_listing(std::nullopt, *fetcher, *conn, state, t);
    CO_ASSERT(listing);
    EXPECT_EQ(listing->seq, 2u);
    EXPECT_EQ(listing->manifest, *version.manifest);
    EXPECT_EQ(listing->manifest_hash, version.record.record.manifest_hash);
    EXPECT_EQ(state->calls("raise_record_floor"), 1);

    auto floor = state->get_record_floor(t.coffer_id);
    // Two checks in one: the store call succeeded, and it found a floor.
    CO_ASSERT(floor && *floor);
    EXPECT_EQ((*floor)->highest_seq, 2u);
    // The floor now holds sequence 2 and the hash of the served record, so the version counts as
    // known. The listing still comes back in full.
    auto again = co_await fetch_listing(*floor, *fetcher, *conn, state, t);
    CO_ASSERT(again);
    EXPECT_EQ(again->seq, 2u);
    EXPECT_EQ(state->calls("raise_record_floor"), 1);  // the same version writes nothing

    // A floor above what the owner serves: refused, nothing written.
    store::RecordFloor higher = **floor;
    // Only the number changes; the hash still equals the served one. The refusal therefore comes
    // from 2 being below 3, before hashes are compared.
    higher.highest_seq = 3;
    auto older = co_await fetch_listing(higher, *fetcher, *conn, state, t);
    CO_ASSERT(!older);
    EXPECT_EQ(older.error().message(),
              "the owner's manifest record was rejected: manifest record 2 is not newer than 3, the latest already "
              "accepted");
    EXPECT_EQ(state->calls("raise_record_floor"), 1);

    (void)co_await qf::fetcher_close(std::move(*fetcher), false);
    co_await transport::quay::publisher::publisher_stop(owner.publisher);
  }());
}

// The served blob is larger than the limit but otherwise matches its signed record, so
// verification passes and the fetch is the step that has to refuse it.
TEST(FetchListing, RefusesAManifestOver64MiBAsSoonAsItsSizeIsKnown) {
  platform::fs::testing::TempDir dir;
  write_file(dir / "share" / "a.txt", 100);
  const auto coffer = owner_fx::new_owner_coffer(dir / "share", dir / "cache");
  auto version = owner_fx::make_owner_version(coffer, "Notes", 1);
  // 100 MiB of filler is well over 64 MiB and is no manifest at all. If the size were not caught,
  // opening the blob would fail with a different message.
  version.manifest_blob.assign(100 * 1024 * 1024, 0x11);
  // The record carries the blob's hash, so it must be signed again after the blob is replaced; the
  // old one would still name the real manifest.
  version.record = manifest::sign_manifest_record(*coffer.signing_key, 1, platform::blake3::hash(version.manifest_blob));
  auto opened = store::sqlite::open_state_database(dir / "data");
  ASSERT_TRUE(opened) << opened.error().message();
  auto state = std::make_shared<lumbrel_core::testing::store_faults::FaultyStateStore>(*opened);

  platform::runtime::Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner = owner_fx::start_owner(coffer, owner_fx::loopback_quic_endpoint(rt));
    co_await owner_fx::serve_owner_version(owner, coffer, version);
    // No sequence number or hash is given here, unlike in the test above.
    const auto t = owner_fx::owner_ticket(coffer, owner.endpoint);
    auto fetcher = co_await qf::open_fetcher(dir / "reader", owner_fx::reader_settings());
    CO_ASSERT(fetcher);
    auto conn = co_await qf::fetcher_connect(*fetcher, t);
    CO_ASSERT(conn);
    auto listing = co_await fetch_listing(std::nullopt, *fetcher, *conn, state, t);
    CO_ASSERT(!listing);
    // The part after the colon is the text `fetch_listing` puts in for a protocol error with a
    // size, so this also checks that replacement.
    EXPECT_EQ(listing.error().message(), "the peer sent an invalid response: the manifest is larger than 64 MiB");
    // The refused version must not count as accepted, or the floor would record a version this
    // device never opened.
    EXPECT_EQ(state->calls("raise_record_floor"), 0);
    qf::close_owner_connection(*conn);
    (void)co_await qf::fetcher_close(std::move(*fetcher), false);
    co_await transport::quay::publisher::publisher_stop(owner.publisher);
  }());
}

}  // namespace
}  // namespace lumbrel_core::download::listing
