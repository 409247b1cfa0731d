// The loopback network's own behaviour: faults, relay paths, reachability, impostors.
#include "platform/net/loopback.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace platform::net {
namespace {

using asio::awaitable;
using platform::runtime::Runtime;
using platform::runtime::RuntimeOptions;
using namespace std::chrono_literals;

// The owner is bound to accept this protocol and the dials below name it too, so a refused
// protocol is not among the outcomes under test.
constexpr std::string_view alpn = "test/data/1";

// `net` has to stay the first member: members are initialised in the order of their declaration,
// and both endpoints are bound on it. The reader lists no protocols, so it can dial but accepts
// nothing.
struct Net {
  LoopbackNetwork net;
  Endpoint owner;
  Endpoint reader;
  explicit Net(asio::any_io_executor ex)
      : net(ex),
        owner(*net.bind(SecretKey::generate(), LoopbackOptions::accepting({std::string(alpn)}))),
        reader(*net.bind(SecretKey::generate())) {}
};

// The period of 253 shares no factor with a power of two, so a lost or repeated block of such a
// size shows up as wrong values: byte 1048576 is 144, not 0.
Bytes data(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 253);
  return Bytes::from_vector(std::move(v));
}

// The owner answers every stream with `size` bytes and the end.
awaitable<void> answer(Endpoint owner, std::size_t size) {
  auto c = co_await owner.accept();
  if (!c) co_return;
  for (;;) {
    // Failure here, once the connection is closed, is the way out of the loop. What the peer sent
    // on the stream is not read, so a test may finish its side without a request.
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    (void)co_await s->first.write_all(data(size));
    (void)s->first.finish();
  }
}

RuntimeOptions two_workers() {
  RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

// The network is declared after the runtime and so is destroyed before it. `block_on` returns when
// the body is done, which keeps the closure and its captures alive for as long as the coroutine
// uses them.
void run(const std::function<awaitable<void>(Net&, Runtime&)>& body) {
  Runtime rt(two_workers());
  Net n(rt.executor());
  rt.block_on(body(n, rt));
}

awaitable<std::expected<Bytes, ReadToEndError>> fetch(Net& n) {
  auto c = co_await n.reader.connect(n.owner.node_addr(), alpn);
  EXPECT_TRUE(c);
  // ASSERT macros expand to a plain `return`, which a coroutine cannot contain. The expectation
  // above records the failure, and this error just gives the caller a result without a value.
  if (!c) co_return std::unexpected(ReadToEndError(ReadToEndError::TooLong{}));
  auto [tx, rx] = *co_await c->open_bi();
  (void)co_await tx.write_all(Bytes::copy_from("?"));
  (void)tx.finish();
  co_return co_await rx.read_to_end(1 << 22);
}

TEST(LoopbackTest, FaultsOnTheOwnersStreams) {
  struct Case {
    const char* name;
    StreamFault fault;
    std::string expect;  // the reader's outcome: a byte count or an error text
  };
  // Set against an answer of 300000 bytes: the "none" row ends the stream at 1073741824 bytes,
  // which the answer doesn't reach, and the "extra" row adds 3 bytes to make 300003.
  const Case cases[] = {
      {"none", StreamFault::finish(1u << 30), "300000"},
      {"reset", StreamFault::reset(1000, 3), "stream reset by peer: error 3"},
      {"finish", StreamFault::finish(1000), "1000"},
      {"extra", StreamFault::extra_bytes(Bytes::copy_from("xyz")), "300003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](Net& n, Runtime& rt) -> awaitable<void> {
      // Has to come before the fetch, since a fault applies to later streams. It is set on the
      // owner, so it changes the answer and not the reader's request.
      n.net.add_stream_fault(n.owner.node_id(), c.fault);
      auto server = rt.spawn(answer(n.owner, 300000));
      auto r = co_await fetch(n);
      EXPECT_EQ(r ? std::to_string(r->size()) : r.error().message(), c.expect);
      if (r && c.expect == "300003") {
        EXPECT_EQ(r->view().substr(300000), "xyz");
      }
      // Closing the endpoints makes the accept loop in `answer` fail and end, which the wait below
      // depends on.
      n.owner.close();
      n.reader.close();
      (void)co_await server.wait();
    });
  }
}

TEST(LoopbackTest, AStallHoldsTheReaderUntilItGivesUp) {
  run([](Net& n, Runtime& rt) -> awaitable<void> {
    n.net.add_stream_fault(n.owner.node_id(), StreamFault::stall(5000));
    auto server = rt.spawn(answer(n.owner, 300000));
    // Spawned, not awaited: the read gets 5000 of 300000 bytes and no end, so awaiting it here
    // would hang the test.
    auto reading = rt.spawn(fetch(n));
    co_await platform::runtime::sleep(100ms);
    EXPECT_FALSE(reading.is_finished());
    reading.abort();  // a stalled read can be abandoned
    auto r = co_await reading.wait();
    // An aborted task and a fetch that returned an error both pass; a completed read does not.
    EXPECT_FALSE(r.has_value() && r->has_value());
    n.owner.close();
    n.reader.close();
    (void)co_await server.wait();
  });
}

TEST(LoopbackTest, RelayPathsMoveToDirect) {
  run([](Net& n, Runtime& rt) -> awaitable<void> {
    const auto relay = *RelayUrl::parse("https://relay.example.net/");
    // Set on the accepting side before the dial, yet the reader's view must show the relay as
    // well.
    n.net.set_relay_path(n.owner.node_id(), relay);
    auto server = rt.spawn(answer(n.owner, 1000));
    auto c = co_await n.reader.connect(n.owner.node_addr(), alpn);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto paths = c->paths();
    EXPECT_EQ(paths.size(), 1u);
    EXPECT_TRUE(paths.at(0).selected && paths.at(0).kind == PathKind::relay);
    EXPECT_EQ(paths.at(0).remote, TransportAddr(relay));
    // Taken before the switch so that the events of all later changes can be read from it in
    // order.
    auto events = c->path_events();
    {
      auto [tx, rx] = *co_await c->open_bi();
      (void)tx.finish();
      EXPECT_TRUE(co_await rx.read_to_end(5000));
    }
    EXPECT_TRUE(n.net.switch_to_direct(c->stable_id()));
    auto opened = co_await events.next();
    EXPECT_TRUE(opened && std::holds_alternative<PathOpened>(*opened));
    auto selected = co_await events.next();
    EXPECT_TRUE(selected && std::holds_alternative<PathSelected>(*selected));
    {
      auto [tx, rx] = *co_await c->open_bi();
      (void)tx.finish();
      EXPECT_TRUE(co_await rx.read_to_end(5000));
    }
    // Path 0 is the relay path the connection began on, as the kind checked below confirms.
    EXPECT_TRUE(n.net.end_path(c->stable_id(), 0));
    auto ended = co_await events.next();
    EXPECT_TRUE(ended && std::holds_alternative<PathEnded>(*ended));
    if (ended && std::holds_alternative<PathEnded>(*ended)) {
      EXPECT_EQ(std::get<PathEnded>(*ended).path.kind, PathKind::relay);
      // One answer of 1000 bytes went over each path, so both this final counter and the direct
      // path's read 1000, not 2000.
      EXPECT_EQ(std::get<PathEnded>(*ended).path.rx_bytes, 1000u);
    }
    paths = c->paths();
    EXPECT_EQ(paths.size(), 1u);
    EXPECT_TRUE(paths.at(0).selected && paths.at(0).kind == PathKind::direct);
    EXPECT_EQ(paths.at(0).rx_bytes, 1000u);
    // Closing ends the remaining path, which gives one last event; after it the sequence is over
    // and `next` returns nothing.
    c->close(0, "done");
    auto last = co_await events.next();
    EXPECT_TRUE(last && std::holds_alternative<PathEnded>(*last));
    EXPECT_FALSE(co_await events.next());
    n.owner.close();
    (void)co_await server.wait();
  });
}

TEST(LoopbackTest, UnreachableOwnersAndImpostors) {
  run([](Net& n, Runtime&) -> awaitable<void> {
    n.net.set_reachable(n.owner.node_id(), false);
    auto c = co_await n.reader.connect(n.owner.node_addr(), alpn);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_TRUE(c.error().connection_error()->is<ConnectionError::HandshakeTimedOut>());
    }
    // Without this the next dial would time out again and not get as far as the key check.
    n.net.set_reachable(n.owner.node_id(), true);
    // It accepts the same protocol, which leaves the key as the difference the dial can fail on.
    auto impostor = *n.net.bind(SecretKey::generate(), LoopbackOptions::accepting({std::string(alpn)}));
    n.net.answer_for(n.owner.node_id(), impostor.node_id());
    c = co_await n.reader.connect(n.owner.node_addr(), alpn);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_TRUE(c.error().connection_error()->is<ConnectionError::PeerKeyMismatch>());
    }
    impostor.close();
    n.owner.close();
  });
}

TEST(LoopbackTest, FlowControlHoldsAWriterUntilTheReaderReads) {
  run([](Net& n, Runtime& rt) -> awaitable<void> {
    auto server = rt.spawn(answer(n.owner, 8u << 20));  // far more than one stream window
    auto c = co_await n.reader.connect(n.owner.node_addr(), alpn);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto [tx, rx] = *co_await c->open_bi();
    (void)tx.finish();
    // Gives the owner time to fill the default window of 1 MiB, an eighth of the answer, before
    // the first read.
    co_await platform::runtime::sleep(20ms);
    std::vector<std::uint8_t> buf(8u << 20);
    EXPECT_TRUE(co_await rx.read_exact(buf));
    const Bytes want = data(8u << 20);
    // Ends as the index of the first wrong byte, or as the buffer's size when all bytes match.
    std::size_t bad = 0;
    while (bad < buf.size() && buf[bad] == want[bad]) ++bad;
    EXPECT_EQ(bad, buf.size()) << "first difference " << int(buf[bad]) << " " << int(buf[bad+1]) << " want " << int(want[bad]) << " " << int(want[bad+1]) << " mod " << bad % 253;
    n.owner.close();
    (void)co_await server.wait();
  });
}

}  // namespace
}  // namespace platform::net
