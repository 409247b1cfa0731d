// The owner connection's paths on the loopback network: a relayed start
// that goes direct, bytes counted per path kind, an answer by another
// key than the ticket's, and an owner of another protocol version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/net/loopback.hpp"

namespace lumbrel_core::transport::quay::fetcher::fetcher_paths_test {
namespace {

namespace owner_fx = lumbrel_core::testing::owner;
using handler::testing::eventually;
using handler::testing::write_file;
using platform::net::LoopbackNetwork;
using platform::net::LoopbackOptions;
using platform::net::SecretKey;

// Puts only the owner's direct addresses in the hints. The version floor stays at its defaults,
// which is enough here because these tests connect and fetch blobs but verify no record.
ticket::Ticket loop_ticket(const CofferId& coffer, const platform::net::Endpoint& owner) {
  ticket::Ticket t;
  t.coffer_id = coffer;
  t.owner_node_id = owner.node_id().bytes();
  for (const auto& a : owner.node_addr().direct_addrs()) {
    // The hint holds the address as IPv4 bytes, so an owner bound to an IPv6 address cannot be put
    // in a ticket this way.
    t.hints.push_back(ticket::address_hint::Ipv4{a.address().to_v4().to_bytes(), a.port()});
  }
  return t;
}

// A progress callback that lets every fetch run to its end.
FetchPace go_on(std::uint64_t) { return Continue{}; }

// Fetches one file before the switch and another after it, so each path kind has a blob of its own
// as the lower bound for its byte count.
TEST(FetcherPaths, ARelayedStartThatGoesDirectIsSeenAndBytesAreCountedPerKind) {
  platform::fs::testing::TempDir dir;
  write_file(dir / "share" / "a.bin", 200'000);
  write_file(dir / "share" / "b.bin", 300'000);
  const auto coffer = owner_fx::new_owner_coffer(dir / "share", dir / "cache");
  const auto version = owner_fx::make_owner_version(coffer, "Paths", 1);
  const CofferId id(coffer.signing_key->public_key());
  platform::runtime::Runtime rt;
  LoopbackNetwork net(rt.executor());
  // The captures live in the temporary lambda, which lasts until the end of this full expression.
  // The coroutine may use them only because block_on finishes it within that expression.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner_ep = *net.bind(SecretKey::generate(), LoopbackOptions::accepting({std::string(blobs_alpn)}));
    // Has to be set before the reader connects, or the connection would not start on the relay.
    net.set_relay_path(owner_ep.node_id(), *platform::net::RelayUrl::parse("https://relay.example.net/"));
    auto owner = owner_fx::start_owner(coffer, owner_ep);
    co_await owner_fx::serve_owner_version(owner, coffer, version);
    auto opened = co_await open_fetcher_on(dir / "reader", *net.bind(SecretKey::generate()), "loopback");
    CO_ASSERT(opened);
    auto conn = co_await fetcher_connect(*opened, loop_ticket(id, owner_ep));
    CO_ASSERT(conn);
    EXPECT_EQ(*conn->relay_path.borrow(), selected_relay);
    // Noted while the relay is the single path, because its id is needed later to end that path
    // and to find its count.
    const auto relay_paths = conn->connection.paths();
    CO_ASSERT(relay_paths.size() == 1u);

    const auto& a = version.files[0];
    auto got_a = co_await fetch_blobs(*conn, a.hash, BlobSize::exactly(a.blob.size()), go_on);
    CO_ASSERT(got_a);
    auto watch = conn->relay_path;
    // Marks the present value as seen, so that changed() below waits for the switch and not for
    // something older.
    watch.mark_unchanged();
    // Switched only after a.bin has arrived, so all of its blob counts as relayed.
    EXPECT_TRUE(net.switch_to_direct(conn->connection.stable_id()));
    const bool changed = co_await watch.changed();
    EXPECT_TRUE(changed);
    EXPECT_EQ(*watch.borrow(), selected_direct);
    EXPECT_FALSE(watch.has_changed());  // woken once for the one change

    const auto& b = version.files[1];
    auto got_b = co_await fetch_blobs(*conn, b.hash, BlobSize::exactly(b.blob.size()), go_on);
    CO_ASSERT(got_b);
    EXPECT_TRUE(net.end_path(conn->connection.stable_id(), relay_paths[0].id));
    // The ended relay path's bytes stay counted once its end is seen.
    const bool ended = co_await eventually([&] {
      // Entries are keyed by the path id in decimal. The lock is taken inside the condition, so it
      // is free again between two tries and the count can be entered meanwhile.
      std::lock_guard lock(conn->path_bytes->mutex);
      return conn->path_bytes->entries.count(std::to_string(relay_paths[0].id)) == 1;
    });
    EXPECT_TRUE(ended);
    const auto totals = owner_path_totals(*conn);
    // Lower bounds, since a path may carry more than the blob itself.
    EXPECT_GE(totals.relay, a.blob.size());
    EXPECT_GE(totals.direct, b.blob.size());
    EXPECT_EQ(totals.other, 0u);

    close_owner_connection(*conn);
    (void)co_await fetcher_close(std::move(*opened), false);
    co_await publisher::publisher_stop(owner.publisher);
  }());
}

TEST(FetcherPaths, AnOwnerWithAnotherKeyThanTheTicketsIsNeverConnected) {
  platform::fs::testing::TempDir dir;
  platform::runtime::Runtime rt;
  LoopbackNetwork net(rt.executor());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner_ep = *net.bind(SecretKey::generate(), LoopbackOptions::accepting({std::string(blobs_alpn)}));
    auto impostor = *net.bind(SecretKey::generate(), LoopbackOptions::accepting({std::string(blobs_alpn)}));
    // Whoever dials the owner's id now reaches an endpoint that holds another key.
    net.answer_for(owner_ep.node_id(), impostor.node_id());
    auto opened = co_await open_fetcher_on(dir / "reader", *net.bind(SecretKey::generate()), "loopback");
    CO_ASSERT(opened);
    // Any coffer id will do, as no connection gets far enough to ask for a coffer.
    const CofferId id(platform::crypto::Ed25519SigningKey::generate().public_key());
    auto conn = co_await fetcher_connect(*opened, loop_ticket(id, owner_ep));
    CO_ASSERT(!conn);
    // rfind with position 0 tests for a prefix, because the words after it depend on the cause.
    EXPECT_EQ(conn.error().message().rfind("could not reach the owner of this coffer: ", 0), 0u);
    using Answer = errors::fetch_error::OwnerAnswer;
    // An error of another kind gives nullopt, which equals none of the expected answers and so
    // fails the comparison.
    const auto answer_of = [](const errors::FetchError& e) {
      const auto* u = e.get_if<errors::FetchError::Unreachable>();
      return u ? std::optional(u->answer) : std::nullopt;
    };
    EXPECT_EQ(answer_of(conn.error()), Answer::OtherKey);

    // An owner that speaks none of this program's protocols: which program is
    // the later is told when it speaks another version of the same one.
    const std::string stem = std::string(blobs_alpn.substr(0, blobs_alpn.rfind('/') + 1));
    // The number after the last slash is the version: "x/y/4" would give the stem "x/y/" and 4.
    // stoi throws if no number stands there.
    const int ours = std::stoi(std::string(blobs_alpn.substr(blobs_alpn.rfind('/') + 1)));
    struct Apart {
      std::vector<std::string> speaks;
      Answer answer;
    };
    // With ours at 3 the rows speak 4, 5, 2, 1 and 43. The nearby ones are told as newer or older,
    // while 43 is too far off to count as a later version. The row with "1" needs ours to be at
    // least 2, since at 1 it would be the reader's own protocol.
    const std::vector<Apart> aparts = {
        {{"lumbrel/blobs/99"}, Answer::ProtocolNotSpoken},
        {{stem + std::to_string(ours + 1)}, Answer::NewerProtocol},
        {{stem + std::to_string(ours + 2), "lumbrel/blobs/99"}, Answer::NewerProtocol},
        {{stem + std::to_string(ours - 1)}, Answer::OlderProtocol},
        {{stem + "1"}, Answer::OlderProtocol},
        {{stem + std::to_string(ours + 40)}, Answer::ProtocolNotSpoken},
    };
    for (const auto& a : aparts) {
      auto other = *net.bind(SecretKey::generate(), LoopbackOptions::accepting(a.speaks));
      auto apart = co_await fetcher_connect(*opened, loop_ticket(id, other));
      CO_ASSERT(!apart);
      EXPECT_EQ(answer_of(apart.error()), a.answer) << a.speaks[0] << ": " << apart.error().message();
      EXPECT_EQ(apart.error().message().rfind("could not reach the owner of this coffer: ", 0), 0u);
    }

    ticket::Ticket bad = loop_ticket(id, owner_ep);
    bad.owner_node_id.fill(0xff);  // not a curve point
    auto refused = co_await fetcher_connect(*opened, bad);
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().message(), "could not reach the owner of this coffer: the ticket has an invalid node id");
    // The id fails by itself, so there is no answer from an owner to report.
    EXPECT_EQ(answer_of(refused.error()), Answer::None);
    (void)co_await fetcher_close(std::move(*opened), false);
  }());
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::fetcher::fetcher_paths_test
