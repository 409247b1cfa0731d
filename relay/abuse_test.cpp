// Bad input to the relay, one case at a time against one relay: after each,
// the relay still serves the clients that behave and its memory stays bounded.
#include <gtest/gtest.h>

#include <fstream>

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/relay/auth.hpp"
#include "relay/test_support.hpp"

namespace relay {
namespace {

using namespace testing;
using namespace platform::relay;
using platform::crypto::Ed25519SigningKey;

// Hand-made connections bind to this address, so a limit per address meets them and not the two
// regular clients.
const auto other_address = asio::ip::make_address("127.0.0.2");

// A connection made by hand, from another loopback address, up to the challenge.
struct Raw {
  std::unique_ptr<TlsStream> tls;
  // Holds bytes received beyond the last message, so reads on one connection must keep using the
  // same reader.
  FrameReader reader;
  Challenge challenge;
  // Filled from the TLS session after the handshake. The proof is made over it as well as the
  // nonce, which ties the proof to one connection.
  Exporter exporter{};
};

// Returns the next whole message, or an error text for a bad frame, a failed read or a closed
// connection. The tests take any of these errors as the end of the connection.
asio::awaitable<std::expected<Message, std::string>> raw_read(Raw& raw) {
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    // Buffered frames are taken before the socket is read: one read may bring two messages, and
    // reading first could wait for bytes that never come.
    auto next = raw.reader.next();
    if (!next) co_return std::unexpected(frame_error_text(next.error()));
    // The inner value is empty while a frame is still incomplete; the loop then reads more.
    if (*next) co_return std::move(**next);
    auto n = co_await raw.tls->read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    // Zero bytes mean the end of the stream. Without this check the loop would spin on a closed
    // connection.
    if (*n == 0) co_return std::unexpected(std::string("connection closed"));
    raw.reader.append(std::span<const std::uint8_t>(buf.data(), *n));
  }
}

// The bytes are taken by value, so they live in the coroutine's frame while the write is
// suspended.
asio::awaitable<void> raw_write(Raw& raw, std::vector<std::uint8_t> bytes) {
  auto wrote = co_await raw.tls->write(bytes);
  EXPECT_TRUE(wrote) << (wrote ? "" : wrote.error());
}

asio::awaitable<Raw> raw_connect(const Relay& relay) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  sock.open(asio::ip::tcp::v4());
  // The source address must be bound before connecting; port 0 lets the system pick a free port.
  sock.bind({other_address, 0});
  co_await sock.async_connect(relay.server->local_endpoint(), asio::use_awaitable);
  auto cred = ClientCredentials::make(relay.credentials.pin());
  auto tls = TlsStream::client(std::move(sock), *cred, "127.0.0.1");
  // The coroutines here use EXPECT, since a failed ASSERT does a plain return, which a coroutine
  // may not contain.
  EXPECT_TRUE(tls);
  Raw raw;
  raw.tls = std::move(*tls);
  auto shaken = co_await raw.tls->handshake();
  EXPECT_TRUE(shaken) << (shaken ? "" : shaken.error());
  // The relay speaks first, so the challenge is read before anything is sent.
  auto first = co_await raw_read(raw);
  EXPECT_TRUE(first && std::holds_alternative<Challenge>(*first));
  if (first && std::holds_alternative<Challenge>(*first)) raw.challenge = std::get<Challenge>(*first);
  raw.exporter = *raw.tls->exporter();
  co_return raw;
}

// Connects and proves `key`, up to the welcome.
asio::awaitable<Raw> raw_client(const Relay& relay, const Ed25519SigningKey& key) {
  Raw raw = co_await raw_connect(relay);
  co_await raw_write(raw, encode(make_auth(key, raw.challenge.nonce, raw.exporter)));
  // The welcome is consumed here, so a caller's next read sees only what follows it.
  auto welcome = co_await raw_read(raw);
  EXPECT_TRUE(welcome && std::holds_alternative<Welcome>(*welcome));
  co_return raw;
}

// The relay's answer to a refused proof: a refusal, then the end.
asio::awaitable<void> expect_refused(Raw& raw) {
  auto answer = co_await raw_read(raw);
  EXPECT_TRUE(answer && std::holds_alternative<Refused>(*answer) &&
              std::get<Refused>(*answer).reason == wire::RefusedReason::bad_auth);
  // A clean close and a reset both pass; another message would not.
  auto after = co_await raw_read(raw);
  EXPECT_FALSE(after);
}

// Resident memory of this process, from the second field of statm, a count of pages: 5,000 pages
// of 4,096 bytes give 20,480,000. If the file cannot be read the result is 0.
std::size_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

using World = TwoClients;

// Skips packets that do not match, such as late copies from an earlier case. It has no time limit
// of its own and gives false only when recv ends. The sender's key is held by reference and must
// outlive the coroutine.
asio::awaitable<bool> received_from(RelayClient& c, const PublicKey& from, std::vector<std::uint8_t> want) {
  for (;;) {
    auto p = co_await c.recv();
    if (!p) co_return false;
    if (p->from == from && p->data == want) co_return true;
  }
}

// A packet from a to b arrives, and what the relay holds is within its limits.
void expect_serving(World& w) {
  ASSERT_TRUE(wait_until([&] { return w.connected(); }));
  const auto packet = packet_of(300, 9);
  // Resend until one arrives: packets are datagrams and the relay may still be shedding a flood.
  std::atomic<bool> got{false};
  // The test thread is busy waiting for the packet below, so the resending needs a thread of its
  // own.
  std::thread sender([&] {
    while (!got) {
      w.a.send(w.kb.public_key(), packet);
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool arrived = w.threads.run(received_from(w.b, w.ka.public_key(), packet));
  // Set even if nothing arrived, or the sender would loop on and the join would never return.
  got = true;
  sender.join();
  EXPECT_TRUE(arrived);
  // Only the two clients that behave stay.
  EXPECT_TRUE(wait_until([&] { return w.relay.server->stats().connections == 2; }))
      << w.relay.server->stats().connections;
  // Two connections are left, so the bound is one full queue for each.
  EXPECT_LE(w.relay.server->stats().queued_bytes, 2 * test_limits().queue_bytes);
}

TEST(RelayAbuse, RelayKeepsServingOthersAfterBadInput) {
  struct Case {
    const char* name;
    std::function<void(World&)> run;
  };
  const std::vector<Case> cases = {
      {"a client that signs another's key",
       [](World& w) {
         // The relay's counters run on across the cases, so each case compares against a reading
         // taken at its start.
         const auto before = w.relay.server->stats().refused_auth;
         // The closure is a temporary and captures by reference. This holds because run() returns
         // only when the coroutine has ended; started without waiting, it would use a destroyed
         // closure.
         w.threads.run([&]() -> asio::awaitable<void> {
           Raw raw = co_await raw_connect(w.relay);
           // Nonce and session are the right ones and the signature fits the generated key. Only
           // the key field is swapped afterwards, so the mismatch alone must cause the refusal.
           auto auth = make_auth(Ed25519SigningKey::generate(), raw.challenge.nonce, raw.exporter);
           auth.key = w.kb.public_key();  // claims b's key with a proof of its own
           co_await raw_write(raw, encode(auth));
           co_await expect_refused(raw);
         }());
         EXPECT_EQ(w.relay.server->stats().refused_auth, before + 1);
       }},
      {"a replayed challenge",
       [](World& w) {
         const auto before = w.relay.server->stats().refused_auth;
         w.threads.run([&]() -> asio::awaitable<void> {
           const auto key = Ed25519SigningKey::generate();
           Raw first = co_await raw_connect(w.relay);
           const auto proof = make_auth(key, first.challenge.nonce, first.exporter);
           // The first connection stays open, so its session is still live while its proof is
           // tried elsewhere.
           Raw second = co_await raw_connect(w.relay);
           // The first connection's proof, as it stands.
           co_await raw_write(second, encode(proof));
           co_await expect_refused(second);
           // The second challenge signed, but bound to the first session (a proof passed on).
           Raw third = co_await raw_connect(w.relay);
           // The nonce is correct here and only the exporter is foreign, so a relay that checked
           // the nonce alone would let this through.
           co_await raw_write(third, encode(make_auth(key, third.challenge.nonce, first.exporter)));
           co_await expect_refused(third);
           first.tls->close();
         }());
         // Two proofs were refused, on the second and third connections; the first never sent one.
         EXPECT_EQ(w.relay.server->stats().refused_auth, before + 2);
       }},
      {"a frame over the limit",
       [](World& w) {
         const auto before = w.relay.server->stats().protocol_errors;
         w.threads.run([&]() -> asio::awaitable<void> {
           Raw raw = co_await raw_client(w.relay, Ed25519SigningKey::generate());
           const std::size_t len = wire::max_payload_len + 1;
           // The header is written by hand, with the length's high byte first: a length of 1,281
           // would be the bytes 5 and 1.
           std::vector<std::uint8_t> frame{4, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
           // The body is as long as the header says, so the relay is not left waiting for the
           // rest: the frame is complete and only its size is wrong.
           frame.resize(wire::frame_header_len + len, 0xee);
           co_await raw_write(raw, frame);
           auto after = co_await raw_read(raw);
           EXPECT_FALSE(after);
         }());
         EXPECT_EQ(w.relay.server->stats().protocol_errors, before + 1);
       }},
      {"a frame to an unknown node",
       [](World& w) {
         const auto before = w.relay.server->stats().dropped_absent;
         w.threads.run([&]() -> asio::awaitable<void> {
           Raw raw = co_await raw_client(w.relay, Ed25519SigningKey::generate());
           Send send;
           // A key made on the spot, so no connected client can hold it.
           send.peer = Ed25519SigningKey::generate().public_key();
           send.data = packet_of(200, 1);
           co_await raw_write(raw, encode(send));
           // The connection goes on: a ping is answered.
           co_await raw_write(raw, encode(Ping{{1, 2, 3, 4, 5, 6, 7, 8}}));
           // The ping also sets the order: the count below is read without waiting, which relies
           // on the relay having handled the earlier packet before it answers.
           auto pong = co_await raw_read(raw);
           EXPECT_TRUE(pong && std::holds_alternative<Pong>(*pong));
           raw.tls->close();
         }());
         EXPECT_EQ(w.relay.server->stats().dropped_absent, before + 1);
       }},
      {"1,000 connections from one address",
       [](World& w) {
         const auto before = w.relay.server->stats();
         // Declared outside the coroutine so the sockets stay open after it ends; otherwise they
         // would close at once and hold no places.
         std::vector<std::unique_ptr<asio::ip::tcp::socket>> socks;
         w.threads.run([&]() -> asio::awaitable<void> {
           auto ex = co_await asio::this_coro::executor;
           for (int i = 0; i < 1000; ++i) {
             auto s = std::make_unique<asio::ip::tcp::socket>(ex);
             s->open(asio::ip::tcp::v4());
             s->bind({other_address, 0});
             asio::error_code ec;
             // A failed connect is stored in ec instead of thrown, so one refusal does not end the
             // flood early.
             co_await s->async_connect(w.relay.server->local_endpoint(), asio::redirect_error(asio::use_awaitable, ec));
             socks.push_back(std::move(s));
           }
         }());
         // None of them gets to prove a key: the handshakes' limit holds them.
         const auto limit = test_limits().max_pending_per_address;
         // Each is taken in or turned away; never more than the limit at once.
         std::uint64_t most = 0;
         // A connect can succeed on the client's side before the relay has accepted it, so the
         // case waits until accepted and refused have together grown by 1,000. The highest number
         // of connections is sampled at each poll.
         ASSERT_TRUE(wait_until([&] {
           const auto now = w.relay.server->stats();
           most = std::max(most, now.connections);
           return now.refused_busy - before.refused_busy + now.accepted - before.accepted >= 1000;
         }));
         // The 2 are the regular clients.
         EXPECT_LE(most, 2 + limit);
         // Places can free up during the flood when handshakes time out, so a second round of
         // admissions is allowed for. With a limit of 10, at least 980 of the 1,000 must be turned
         // away.
         EXPECT_GE(w.relay.server->stats().refused_busy - before.refused_busy, 1000 - 2 * limit);
         // Those from elsewhere are still served while the flood holds its connections.
         const auto packet = packet_of(64, 2);
         ASSERT_TRUE(w.a.send(w.kb.public_key(), packet));
         EXPECT_TRUE(w.threads.run(received_from(w.b, w.ka.public_key(), packet)));
         // The sockets are closed in a coroutine, as they were opened, since an asio socket must
         // not be used from two threads at once.
         w.threads.run([&]() -> asio::awaitable<void> {
           for (auto& s : socks) {
             asio::error_code ec;
             s->close(ec);
           }
           socks.clear();
           // Nothing here is awaited, so this statement is what makes the lambda a coroutine.
           co_return;
         }());
         // The next cases connect from the same address and need its places free again.
         ASSERT_TRUE(wait_until([&] { return w.relay.server->stats().connections == 2; }));
       }},
      {"a connection that never finishes its handshake",
       [](World& w) {
         const auto before = w.relay.server->stats().timed_out;
         w.threads.run([&]() -> asio::awaitable<void> {
           auto ex = co_await asio::this_coro::executor;
           asio::ip::tcp::socket s(ex);
           s.open(asio::ip::tcp::v4());
           s.bind({other_address, 0});
           co_await s.async_connect(w.relay.server->local_endpoint(), asio::use_awaitable);
           // Says nothing; the relay hangs up.
           std::array<std::uint8_t, 16> buf;
           asio::error_code ec;
           // The read can end with an error only once the connection is closed or reset; received
           // data would leave ec clear and fail the check.
           co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
           EXPECT_TRUE(ec);
         }());
         // At least one, not exactly one: the counter covers the whole relay.
         EXPECT_GE(w.relay.server->stats().timed_out, before + 1);
       }},
      {"a client that goes quiet after its welcome",
       [](World& w) {
         const auto before = w.relay.server->stats().timed_out;
         w.threads.run([&]() -> asio::awaitable<void> {
           Raw raw = co_await raw_client(w.relay, Ed25519SigningKey::generate());
           // Nothing is sent while this waits. A message from the relay would fail the check; only
           // the end of the connection passes.
           auto after = co_await raw_read(raw);
           EXPECT_FALSE(after);
         }());
         EXPECT_GE(w.relay.server->stats().timed_out, before + 1);
       }},
      {"a client that stops reading",
       [](World& w) {
         const auto stats0 = w.relay.server->stats();
         const auto rss0 = rss_bytes();
         const auto stalled = Ed25519SigningKey::generate();
         // It proves its key, then never reads again.
         auto raw = std::make_shared<Raw>(w.threads.run(raw_client(w.relay, stalled)));
         const std::vector<std::uint8_t> packet(1024, 0x42);
         // 48 MiB, or 49,152 packets of 1,024 bytes.
         const std::uint64_t flood = 48ull << 20;  // far more than any buffer on the way
         const auto sent0 = w.a.stats().sent;
         std::uint64_t max_queued = 0;
         // Progress goes by the client's own sent counter, not by the number of calls made here.
         while ((w.a.stats().sent - sent0) * packet.size() < flood) {
           // A refused send gives other threads a turn to drain the client before the next try.
           if (!w.a.send(stalled.public_key(), packet)) std::this_thread::yield();
           max_queued = std::max(max_queued, w.relay.server->stats().queued_bytes);
           // If the client lost its connection the sent counter could stand still, and the loop
           // would not end.
           if (!w.a.stats().connected) break;
         }
         // Packets for the stalled client must be dropped once its queue is full; this shows the
         // flood got that far.
         EXPECT_GT(w.relay.server->stats().dropped_queue_full, stats0.dropped_queue_full);
         EXPECT_LE(max_queued, 2 * test_limits().queue_bytes);
         // The write that cannot go on ends the stalled client.
         ASSERT_TRUE(wait_until([&] { return w.relay.server->stats().timed_out > stats0.timed_out; }));
         // Keeping the whole flood would add about 48 MiB. Growth below 24 MiB leaves room for
         // ordinary buffers and still tells the two apart.
         EXPECT_LT(rss_bytes(), rss0 + flood / 2) << "the relay kept what it could not deliver";
         // Closing is posted to the I/O threads, where the stream was used, and the closure's
         // share keeps it alive until then.
         asio::post(w.threads.io(), [raw] { raw->tls->close(); });
       }},
  };
  World world;
  ASSERT_TRUE(wait_until([&] { return world.connected(); }));
  // All cases share one relay and run in order, so harm left behind by a case shows in the check
  // right after it, under that case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(world);
    expect_serving(world);
  }
}

// A key is connected once: a newer connection that proves it (the same device
// back after a network change) takes its packets, and the older one is closed.
TEST(RelayAbuse, NewerConnectionOfAKeyTakesItsPackets) {
  TwoClients w;
  ASSERT_TRUE(wait_until([&] { return w.connected(); }));
  const auto key = Ed25519SigningKey::generate();
  w.threads.run([&]() -> asio::awaitable<void> {
    Raw older = co_await raw_client(w.relay, key);
    // Returns only after the welcome, so both connections have proved the key before the older one
    // is read.
    Raw newer = co_await raw_client(w.relay, key);
    // Waiting for the older connection to end puts the takeover before the packet is sent.
    auto ended = co_await raw_read(older);
    EXPECT_FALSE(ended);
    const auto packet = packet_of(80, 3);
    EXPECT_TRUE(w.a.send(key.public_key(), packet));
    auto got = co_await raw_read(newer);
    EXPECT_TRUE(got && std::holds_alternative<Deliver>(*got));
    if (got && std::holds_alternative<Deliver>(*got)) {
      // In a delivered packet the peer is the sender; in a Send it is the destination.
      EXPECT_EQ(std::get<Deliver>(*got).peer, w.ka.public_key());
      EXPECT_EQ(std::get<Deliver>(*got).data, packet);
    }
    newer.tls->close();
  }());
  // The relay notices the close a little later, so this waits; after it only the two regular
  // clients may be counted.
  EXPECT_TRUE(wait_until([&] { return w.relay.server->stats().connections == 2; }));
  EXPECT_EQ(w.relay.server->stats().clients, 2u);
}

}  // namespace
}  // namespace relay
