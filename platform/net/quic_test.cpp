// The endpoint over real UDP on the loopback addresses.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <numeric>

#include "platform/net/endpoint.hpp"
#include "platform/net/test_support.hpp"

namespace platform::net {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using testing::run;
using testing::sleep_for;

constexpr std::string_view echo_alpn = "test/echo/1";

// One row of the test matrix: a loopback address and whether the endpoints batch datagrams. The
// name becomes the suffix of the generated test names.
struct Family {
  const char* name;
  asio::ip::address loopback;
  bool gso_gro;
};

// Port 0 lets the system pick a free port, so tests running side by side do not collide. A fresh
// key per call gives two endpoints in one test different node ids.
EndpointOptions options(const asio::ip::address& bind, std::vector<std::string> alpns = {}, bool batching = true) {
  EndpointOptions o(SecretKey::generate());
  o.bind_addrs = {SocketAddr(bind, 0)};
  o.alpns = std::move(alpns);
  o.transport.gso = o.transport.gro = batching;
  return o;
}

// The ports were chosen by the system at bind time, so this has to read them from an endpoint that
// is already bound; the options still say port 0.
NodeAddr addr_of(const Endpoint& ep) {
  NodeAddr a(ep.node_id());
  for (const auto& s : ep.bound_sockets()) a.addrs.insert(s);
  return a;
}

// Test data that repeats only after 251 bytes, so lost, shifted or swapped pieces are likely to
// show in a comparison. With salt 9 the bytes start 9, 40, 71, and byte 8 is 257 % 251 = 6. The
// same n and salt give the same bytes again, so a test can rebuild what it sent.
Bytes pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + salt) % 251);
  return Bytes::from_vector(std::move(v));
}

using testing::echo_once;
using testing::echo_server;

class QuicTest : public ::testing::TestWithParam<Family> {};

TEST_P(QuicTest, EchoesAndBothSidesKnowEachOther) {
  const auto fam = GetParam();
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    auto server = Endpoint::bind(ex, options(fam.loopback, {std::string(echo_alpn)}, fam.gso_gro));
    auto client = Endpoint::bind(ex, options(fam.loopback, {}, fam.gso_gro));
    // The checks here are EXPECT plus co_return because the ASSERT macros contain a plain return,
    // which a coroutine does not allow.
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    asio::co_spawn(ex, echo_server(*server), asio::detached);

    auto conn = co_await client->connect(addr_of(*server), echo_alpn);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) co_return;
    EXPECT_EQ(conn->remote_node_id(), server->node_id());
    EXPECT_EQ(conn->alpn(), echo_alpn);

    // No bytes, a single byte, about one packet, and 5 MiB, which needs many packets. The salt is
    // the size cut to one byte, so 1200 gives 176 and 5 MiB gives 0.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(1200), std::size_t(5) << 20}) {
      const Bytes data = pattern(size, static_cast<std::uint8_t>(size));
      EXPECT_EQ(co_await echo_once(*conn, data), data) << size;
    }
    // The accepting side learned who dialled.
    EXPECT_EQ(server->remote_addrs(client->node_id()).size(), 1u);
    auto paths = conn->paths();
    EXPECT_EQ(paths.size(), 1u);
    if (!paths.empty()) {
      EXPECT_TRUE(paths[0].selected);
      EXPECT_EQ(paths[0].kind, PathKind::direct);
      // The echoes alone bring back 5,242,880 + 1200 + 1 bytes, so a count of received bytes has
      // to exceed 5 MiB.
      EXPECT_GT(paths[0].rx_bytes, std::uint64_t(5) << 20);
      // The options bind one address per endpoint, so the first bound socket is the one the client
      // dialled.
      EXPECT_EQ(TransportAddr(server->bound_sockets()[0]), paths[0].remote);
    }
    client->close();
    server->close();
  });
}

TEST_P(QuicTest, HundredConcurrentStreams) {
  const auto fam = GetParam();
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    auto server = Endpoint::bind(ex, options(fam.loopback, {std::string(echo_alpn)}, fam.gso_gro));
    auto client = Endpoint::bind(ex, options(fam.loopback, {}, fam.gso_gro));
    asio::co_spawn(ex, echo_server(*server), asio::detached);
    auto conn = co_await client->connect(addr_of(*server), echo_alpn);
    EXPECT_TRUE(conn);
    if (!conn) co_return;

    // Open all hundred first, so that they are open at the same time on both sides.
    std::vector<std::pair<SendStream, RecvStream>> streams;
    for (int i = 0; i < 100; ++i) {
      auto s = co_await conn->open_bi();
      EXPECT_TRUE(s);
      if (!s) co_return;
      streams.push_back(std::move(*s));
    }
    // Lengths run from 1000 to 4663 bytes and the salt is the stream's index, so an echo arriving
    // on the wrong stream fails the comparison below. No echo is read until all 283,150 bytes have
    // been written.
    for (std::size_t i = 0; i < streams.size(); ++i) {
      EXPECT_TRUE(co_await streams[i].first.write_all(pattern(1000 + 37 * i, static_cast<std::uint8_t>(i))));
    }
    // Finishing marks the end of the sent data; read_to_end below waits for the matching end of
    // the echo.
    for (auto& s : streams) EXPECT_TRUE(s.first.finish());
    for (std::size_t i = 0; i < streams.size(); ++i) {
      // The 1 MiB argument is far above the largest echo of 4663 bytes.
      auto back = co_await streams[i].second.read_to_end(1 << 20);
      EXPECT_TRUE(back);
      if (back) {
        EXPECT_EQ(*back, pattern(1000 + 37 * i, static_cast<std::uint8_t>(i)));
      }
    }
    client->close();
    server->close();
  });
}

// Clients with endpoints of their own echo at the same time through one server: the
// server's reads mix their datagrams, and each connection must still get its own bytes,
// in order, to the last.
TEST_P(QuicTest, EightClientsAtOnceEachGetTheirOwnBytesBack) {
  const auto fam = GetParam();
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    auto server = Endpoint::bind(ex, options(fam.loopback, {std::string(echo_alpn)}, fam.gso_gro));
    EXPECT_TRUE(server);
    if (!server) co_return;
    asio::co_spawn(ex, echo_server(*server), asio::detached);
    constexpr int clients = 8;
    // The coroutine reaches the server and fam through references held by this lambda object, so
    // the lambda must outlive the clients it starts. The outer coroutine stays in the receive loop
    // until a result has come in for each.
    auto one_client = [&](int i) -> awaitable<bool> {
      auto client = Endpoint::bind(ex, options(fam.loopback, {}, fam.gso_gro));
      if (!client) co_return false;
      auto conn = co_await client->connect(addr_of(*server), echo_alpn);
      EXPECT_TRUE(conn) << i;
      if (!conn) co_return false;
      bool same = true;
      for (int round = 0; round < 3; ++round) {
        // Salts are 0 to 2 for client 0, 3 to 5 for client 1, up to 21 to 23 for client 7, so no
        // two rounds share one. Lengths differ per client too: client 7 sends 1,048,576 + 28,693
        // bytes.
        const Bytes data = pattern((std::size_t(1) << 20) + 4099 * i, static_cast<std::uint8_t>(i * 3 + round));
        const Bytes back = co_await echo_once(*conn, data);
        same = same && back == data;
      }
      client->close();
      co_return same;
    };
    // There is room for one result per client, so try_send does not find the channel full even if
    // nobody is receiving yet. The concurrent variant allows sends from several threads.
    asio::experimental::concurrent_channel<void(std::error_code, bool)> results(ex, clients);
    for (int i = 0; i < clients; ++i) {
      // This handler also runs when the client throws, with same as false, so a result is still
      // sent and the receive loop does not wait for one that never comes.
      asio::co_spawn(ex, one_client(i), [&results, i](std::exception_ptr e, bool same) {
        EXPECT_FALSE(e) << "client " << i;
        EXPECT_TRUE(same) << "client " << i;
        results.try_send(std::error_code(), same);
      });
    }
    for (int i = 0; i < clients; ++i) (void)co_await results.async_receive(use_awaitable);
    server->close();
  }, 3);
}

// Options with receive windows barely larger than a few packets.
EndpointOptions small_windows(const Family& fam, std::vector<std::string> alpns, std::uint64_t conn_window) {
  auto o = options(fam.loopback, std::move(alpns), fam.gso_gro);
  // Start and maximum are equal, so a window has no room to grow and hide a reader that frees
  // space too late.
  o.transport.stream_receive_window = o.transport.max_stream_receive_window = 24 * 1024;
  o.transport.receive_window = o.transport.max_receive_window = conn_window;
  return o;
}

// Takes the stream and the data by value because it runs detached: its own frame must keep them
// while the caller goes on to read.
awaitable<void> write_and_finish(SendStream tx, Bytes data) {
  EXPECT_TRUE(co_await tx.write_all(data));
  (void)tx.finish();
}

// Reads `n` bytes in pieces of `piece` bytes, every `one_every`-th of them a single byte;
// nullopt when a read fails.
awaitable<std::optional<Bytes>> read_in_pieces(RecvStream& rx, std::size_t n, std::size_t piece,
                                               std::size_t one_every) {
  std::vector<std::uint8_t> back(n);
  for (std::size_t at = 0; at < n;) {
    // The choice goes by offset, not by number of reads. With 97 and 7 the reads start at 0, 1,
    // 98, 99, so they alternate between 1 and 97 bytes; with 331 and 5 one single byte is followed
    // by four full pieces, up to offset 1325. The minimum trims the last piece: 3 MiB read with 97
    // and 7 ends with 25 bytes.
    const std::size_t k = std::min<std::size_t>(at % one_every == 0 ? 1 : piece, n - at);
    auto r = co_await rx.read_exact(std::span(back).subspan(at, k));
    EXPECT_TRUE(r) << at;
    if (!r) co_return std::nullopt;
    at += k;
  }
  co_return Bytes::from_vector(std::move(back));
}

// A reader taking tiny pieces through windows barely larger than a few packets
// must still free room for the sender as it goes, to the last byte.
TEST_P(QuicTest, SmallWindowsReadInTinyPiecesNeverStall) {
  const auto fam = GetParam();
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    // Both ends get the small windows because the data crosses twice, once to the server and once
    // back.
    auto server = Endpoint::bind(ex, small_windows(fam, {std::string(echo_alpn)}, 40 * 1024));
    auto client = Endpoint::bind(ex, small_windows(fam, {}, 40 * 1024));
    asio::co_spawn(ex, echo_server(*server), asio::detached);
    auto conn = co_await client->connect(addr_of(*server), echo_alpn);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto s = co_await conn->open_bi();
    EXPECT_TRUE(s);
    if (!s) co_return;
    const Bytes data = pattern(std::size_t(3) << 20, 9);
    // The writer has to run beside the reader. The 3 MiB are 128 times the stream window, so
    // writing everything before reading would fill the windows with unread echo and neither side
    // could go on.
    asio::co_spawn(ex, write_and_finish(std::move(s->first), data), asio::detached);
    auto back = co_await read_in_pieces(s->second, data.size(), 97, 7);
    EXPECT_TRUE(back && *back == data);
    client->close();
    server->close();
  }, 2, std::chrono::seconds(20));  // a stall shows as waiting for keep-alives
}

// Readers hand freed room over in batches. Streams read side by side in small pieces
// through a connection window shared by all of them must still free enough of it between
// them for the sender to go on, each to its last byte.
TEST_P(QuicTest, ManyStreamsReadInPiecesThroughASmallConnectionWindowNeverStall) {
  const auto fam = GetParam();
  run([&](asio::any_io_executor ex) -> awaitable<void> {
    // 48 KiB is just two full stream windows, shared by 16 streams that could otherwise hold 384
    // KiB between them.
    auto server = Endpoint::bind(ex, small_windows(fam, {std::string(echo_alpn)}, 48 * 1024));
    auto client = Endpoint::bind(ex, small_windows(fam, {}, 48 * 1024));
    asio::co_spawn(ex, echo_server(*server), asio::detached);
    auto conn = co_await client->connect(addr_of(*server), echo_alpn);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    constexpr int streams = 16;
    auto one = [&](int i) -> awaitable<bool> {
      auto s = co_await conn->open_bi();
      EXPECT_TRUE(s) << i;
      if (!s) co_return false;
      const Bytes data = pattern((std::size_t(256) << 10) + 113 * i, static_cast<std::uint8_t>(i));
      // The writer is started on the executor this coroutine itself runs on.
      auto here = co_await asio::this_coro::executor;
      asio::co_spawn(here, write_and_finish(std::move(s->first), data), asio::detached);
      auto back = co_await read_in_pieces(s->second, data.size(), 331, 5);
      // read_in_pieces stops at the expected length and does not see the end of the stream. This
      // further read must succeed and yield nothing; a surplus byte from the server would show
      // here.
      auto end = co_await s->second.read_chunk(1);
      EXPECT_TRUE(end && !*end) << i;
      co_return back && *back == data;
    };
    asio::experimental::concurrent_channel<void(std::error_code, bool)> results(ex, streams);
    for (int i = 0; i < streams; ++i) {
      asio::co_spawn(ex, one(i), [&results, i](std::exception_ptr e, bool same) {
        EXPECT_FALSE(e) << "stream " << i;
        EXPECT_TRUE(same) << "stream " << i;
        results.try_send(std::error_code(), same);
      });
    }
    // Waits for one result per stream, successful or not, before closing: an earlier close would
    // cut off streams still running.
    for (int i = 0; i < streams; ++i) (void)co_await results.async_receive(use_awaitable);
    client->close();
    server->close();
  }, 3, std::chrono::seconds(20));  // a stall shows as waiting for keep-alives
}

// Each test runs three times: IPv4 and IPv6 with batching, then IPv4 without it, which covers the
// one-datagram-at-a-time path. The names must be unique and may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Loopback, QuicTest,
                         ::testing::Values(Family{"v4", asio::ip::address_v4::loopback(), true},
                                           Family{"v6", asio::ip::address_v6::loopback(), true},
                                           Family{"v4_plain", asio::ip::address_v4::loopback(), false}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace platform::net
