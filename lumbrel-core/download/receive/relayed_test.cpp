// A whole receive whose connection goes through a real relay server on 127.0.0.1 (the owner
// reached only by its relay, no hole punched): the receive loop's relay limit holds the
// relayed rate to it and says so.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/receive/receive.hpp"
#include "lumbrel-core/disk/testing/fakes.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "quay-blobs/get/testing/link.hpp"
#include "relay/test_support.hpp"

namespace lumbrel_core::download::receive {
namespace {

namespace fs = std::filesystem;
namespace owner_fx = lumbrel_core::testing::owner;
namespace qf = transport::quay::fetcher;
namespace ev = events::event;
using namespace std::chrono_literals;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What one receive through the relay saw.
struct Seen {
  bool received = false;
  double secs = 0;
  std::vector<std::uint64_t> paced;  // RelayPaced, in order
  std::vector<bool> mostly_relay;    // MostlyRelayChanged, in order
  std::size_t rounds = 0;
  std::size_t looked_for_direct = 0;
};

// Serves one file of `size` bytes from an owner that keeps the relay as its home and punches
// no hole (the link names only the relay), and receives it with `limit_bits` as the relay limit.
Seen receive_through_relay(std::size_t size, std::uint64_t limit_bits) {
  Seen seen;
  platform::fs::testing::TempDir dir;
  const auto share = dir.path() / "share";
  const auto out = dir.path() / "out";
  fs::create_directories(share);
  transport::quay::handler::testing::write_file(share / "big.bin", size, 0x5a);
  auto coffer = owner_fx::new_owner_coffer(share, dir.path() / "cache");
  auto store = *store::sqlite::open_state_database(dir.path() / "data");
  fs::create_directories(out);
  EXPECT_TRUE(files::write_received_mark(out, CofferId(coffer.signing_key->public_key())));
  const auto version = owner_fx::make_owner_version(coffer, "Photos", 1);

  relay::testing::Relay relay{relay::RelayLimits{}};
  const std::string url = relay.url();
  platform::runtime::Runtime rt(owner_fx::two_workers());
  events::StopSignal stop;
  events::NoticeCallback callback = [&](events::ReceiverNotice n) {
    const auto& e = std::get<0>(n);
    if (const auto* p = std::get_if<ev::RelayPaced>(&e)) seen.paced.push_back(p->bits_per_second);
    if (const auto* m = std::get_if<ev::MostlyRelayChanged>(&e)) seen.mostly_relay.push_back(m->relay);
    if (std::holds_alternative<ev::RoundStarted>(e)) ++seen.rounds;
    if (std::holds_alternative<ev::LookingForDirectPath>(e)) ++seen.looked_for_direct;
    return false;
  };
  rt.block_on([&]() -> asio::awaitable<void> {
    platform::net::EndpointOptions eo(platform::net::SecretKey::generate());
    eo.bind_addrs = {platform::net::SocketAddr(asio::ip::address_v4::loopback(), 0)};
    eo.transport.hole_punching = false;
    eo.relay_mode.kind = platform::net::RelayMode::Kind::custom;
    eo.relay_mode.extra.push_back(*platform::net::RelayUrl::parse(url));
    auto endpoint = *platform::net::Endpoint::bind(rt.executor(), std::move(eo));
    const platform::net::TransportAddr home(*platform::net::RelayUrl::parse(url));
    for (int i = 0; i < 3000 && !endpoint.local_addrs().contains(home); ++i) {
      co_await platform::runtime::sleep(10ms);
    }
    CO_ASSERT(endpoint.local_addrs().contains(home));
    auto owner = owner_fx::start_owner(coffer, std::move(endpoint));
    co_await owner_fx::serve_owner_version(owner, coffer, version);

    auto settings = owner_fx::reader_settings();
    settings.relay_mode = 0;
    settings.relays = std::vector<std::string>{url};
    auto fetcher = co_await qf::open_fetcher(dir.path() / "reader", settings);
    CO_ASSERT(fetcher);
    auto ticket = owner_fx::owner_ticket(coffer, owner.endpoint);
    ticket.hints = {ticket::address_hint::Relay{url}};
    ReceiveContext context{*fetcher, store, std::make_shared<disk::testing::FakeClock>(), ticket, out,
                           limit_bits, nullptr, store::CofferKind::App, {1ms, 1ms, 1ms, 1ms}};
    const auto started = std::chrono::steady_clock::now();
    auto got = co_await receive_and_follow(context, stop, callback);
    seen.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!got) ADD_FAILURE() << got.error().message();
    seen.received = got.has_value() && file_bytes(out / "big.bin") == file_bytes(share / "big.bin");
    (void)co_await qf::fetcher_close(std::move(context.fetcher), false);
    co_await transport::quay::publisher::publisher_stop(owner.publisher);
  }());
  return seen;
}

TEST(RelayedReceive, TheRelayLimitHoldsTheRelayedRateAndIsAnnounced) {
  constexpr std::uint64_t limit_bits = 32'000'000;  // 4 MB/s
  constexpr double limit_bytes = limit_bits / 8.0;
  constexpr std::size_t size = 48u << 20;
  const auto seen = receive_through_relay(size, limit_bits);
  EXPECT_TRUE(seen.received) << "the file arrives byte-identical";
  // The relay carried it all, and the limit was announced once for that stretch.
  EXPECT_EQ(seen.mostly_relay, std::vector<bool>{true});
  EXPECT_EQ(seen.paced, std::vector<std::uint64_t>{limit_bits});
  // Held to the limit: what the fetches asked for before a pause (the connection's
  // windows) and the bucket's half second can come above it, never the whole file.
  const double slack = static_cast<double>(16u << 20) + 0.5 * limit_bytes;
  EXPECT_GE(seen.secs, (static_cast<double>(size) - slack) / limit_bytes) << "the relayed rate ran over its limit";
}

// Relays carrying most for longer than the first patience (60 s): the receiver looks for a
// direct path once, on a new connection, and the round goes on there to the end.
TEST(RelayedReceive, RelayPatienceRunsOutOnceAndTheReceiveGoesOnOnANewConnection) {
  constexpr std::uint64_t limit_bits = 16'000'000;  // 2 MB/s: some 75 s for the file
  const auto seen = receive_through_relay(150'000'000, limit_bits);
  EXPECT_TRUE(seen.received) << "the file arrives byte-identical";
  EXPECT_EQ(seen.looked_for_direct, 1u);
  EXPECT_EQ(seen.rounds, 2u) << "the round connects again once";
  EXPECT_GE(seen.secs, 60.0);
}

}  // namespace
}  // namespace lumbrel_core::download::receive
