// The stream operations on the real endpoint (127.0.0.1) and on the loopback network.
#include "quay-blobs/util/stream/stream.hpp"

#include "quay-blobs/util/stream/reader.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/net/endpoint.hpp"
#include "platform/net/loopback.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace quay_blobs::util::stream {
namespace {

using asio::awaitable;
using platform::error::IoErrorKind;
using namespace platform::net;
using Buf = quay_blobs::protocol::Bytes;

// Both sides must name the same protocol: the acceptor is bound with it and the dialler asks for
// it when connecting.
constexpr std::string_view alpn = "test/stream/1";

struct Link {
  Endpoint dialler;
  Endpoint acceptor;
  Connection out;  // the dialler's side
  Connection in;   // the acceptor's side
};

// One side's view of a two-way stream. What one side's `tx` sends comes out of the other side's
// `rx`.
struct Half {
  SendStream tx;
  RecvStream rx;
};

class StreamTest : public ::testing::TestWithParam<bool> {
 protected:
  // Runs `body` with a connected pair on the parameter's transport.
  void with_link(std::function<awaitable<void>(Link&)> body) {
    platform::runtime::RuntimeOptions o;
    o.worker_threads = 2;
    platform::runtime::Runtime rt(o);
    // Declared after the runtime and so destroyed before it, as the network is built on the
    // runtime's executor.
    std::optional<LoopbackNetwork> loop;
    // The lambda is called on the spot. Its closure is a temporary that lives to the end of this
    // statement, so the references it captures hold for as long as block_on runs the coroutine.
    rt.block_on([&]() -> awaitable<void> {
      std::optional<Endpoint> a, b;
      if (GetParam()) {
        auto opts = [](std::vector<std::string> alpns) {
          EndpointOptions eo(SecretKey::generate());
          // Port 0 lets the system pick a free port, so test runs side by side do not collide; the
          // dialler learns the address from node_addr().
          eo.bind_addrs = {SocketAddr(asio::ip::address_v4::loopback(), 0)};
          eo.alpns = std::move(alpns);
          return eo;
        };
        // The dialler accepts no connections, so it offers no protocols.
        a = *Endpoint::bind(rt.executor(), opts({}));
        b = *Endpoint::bind(rt.executor(), opts({std::string(alpn)}));
      } else {
        loop.emplace(rt.executor());
        a = *loop->bind(SecretKey::generate());
        b = *loop->bind(SecretKey::generate(), LoopbackOptions::accepting({std::string(alpn)}));
      }
      // The connect is awaited before accept is called, so it has to complete without the
      // acceptor's side having asked for the connection.
      auto out = co_await a->connect(b->node_addr(), alpn);
      auto in = co_await b->accept();
      EXPECT_TRUE(out && in);
      // The ASSERT macros use a plain return, which a coroutine may not contain. The tests
      // therefore use EXPECT, followed by an explicit check wherever going on would dereference a
      // missing value.
      if (!out || !in) co_return;
      Link link{*a, *b, *out, *in};
      co_await body(link);
      a->close();
      b->close();
    }());
  }
};

// The dialler opens a stream and writes `first`; the acceptor takes it.
awaitable<std::pair<Half, Half>> open_pair(Link& l, std::string_view first, bool finish) {
  // Opening a QUIC stream sends nothing by itself; the peer learns of it from the first data or
  // end marker. With an empty `first` and `finish` set, the end marker alone announces the stream.
  auto s = co_await l.out.open_bi();
  EXPECT_TRUE(s);
  Half out{std::move(s->first), std::move(s->second)};
  if (!first.empty()) {
    EXPECT_TRUE(co_await stream_send_bytes(out.tx, Buf::copy_of(first)));
  }
  if (finish) {
    EXPECT_TRUE(out.tx.finish());
  }
  // Callers that pass an empty `first` without `finish` thus have one '+' waiting in `in.rx`,
  // ahead of anything they send later.
  if (first.empty() && !finish) {  // the peer must see the stream to accept it
    EXPECT_TRUE(co_await stream_send_bytes(out.tx, Buf::copy_of("+")));
  }
  // Each stream is accepted right after it is opened, so the two halves belong to the same stream.
  auto t = co_await l.in.accept_bi();
  EXPECT_TRUE(t);
  Half in{std::move(t->first), std::move(t->second)};
  co_return std::pair(std::move(out), std::move(in));
}

// An 8-byte read of "abc" stops after 3 bytes and is InvalidData; of an empty stream it stops
// after 0 and is UnexpectedEof.
TEST_P(StreamTest, ReadBytesTellsAnEarlyEndFromAnEndBeforeTheRead) {
  with_link([](Link& l) -> awaitable<void> {
    for (const auto& [sent, kind] : {std::pair(std::string_view("abc"), IoErrorKind::InvalidData),
                                     std::pair(std::string_view(""), IoErrorKind::UnexpectedEof)}) {
      auto [out, in] = co_await open_pair(l, sent, true);
      std::uint8_t buf[8];
      auto r = co_await recv_stream_read_bytes(in.rx, buf);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind(), kind) << sent;
        EXPECT_EQ(r.error().message(), "");
      }
    }
    // A zero-length read succeeds at once; an exact read fills a new buffer.
    auto [out, in] = co_await open_pair(l, std::string(100'000, 'q'), true);
    EXPECT_TRUE(co_await recv_stream_read_bytes(in.rx, std::span<std::uint8_t>()));
    // The length is exactly what was sent, so the read succeeds without having met the end, which
    // is left for recv_stream_expect_end to find.
    auto got = co_await recv_stream_read_buf_exact(in.rx, 100'000);
    EXPECT_TRUE(got && got->size() == 100'000 && got->span()[99'999] == 'q');
    EXPECT_TRUE(co_await recv_stream_expect_end(in.rx));
  });
}

TEST_P(StreamTest, ReadBufGivesWhatThereIsUpToN) {
  with_link([](Link& l) -> awaitable<void> {
    {
      auto [out, in] = co_await open_pair(l, "", true);
      // The same empty stream that fails an exact read is a plain empty answer here.
      auto r = co_await recv_stream_read_buf(in.rx, 1);
      EXPECT_TRUE(r && r->empty());
      auto none = co_await recv_stream_read_buf(in.rx, 0);
      EXPECT_TRUE(none && none->empty());
    }
    {
      auto [out, in] = co_await open_pair(l, "z", false);  // the stream goes on
      // The stream is never finished, so this returns only because the read stops once it has its
      // 1 byte, without waiting for an end.
      auto r = co_await recv_stream_read_buf(in.rx, 1);
      EXPECT_TRUE(r && r->size() == 1 && r->span()[0] == 'z');
    }
  });
}

// Covers the three outcomes in turn: the end is there, a byte is there instead, and the read fails
// for another reason, which must pass through with its kind, message and code.
TEST_P(StreamTest, ExpectEnd) {
  with_link([](Link& l) -> awaitable<void> {
    {
      auto [out, in] = co_await open_pair(l, "", true);
      EXPECT_TRUE(co_await recv_stream_expect_end(in.rx));
    }
    {
      auto [out, in] = co_await open_pair(l, "!", true);
      auto r = co_await recv_stream_expect_end(in.rx);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
        EXPECT_EQ(r.error().message(), "unexpected data");
      }
    }
    {
      auto [out, in] = co_await open_pair(l, "", false);
      std::uint8_t plus = 0;
      // Taking the '+' first leaves nothing but the reset for the next read to meet.
      EXPECT_TRUE(co_await recv_stream_read_bytes(in.rx, std::span(&plus, 1)));
      EXPECT_TRUE(out.tx.reset(2));
      auto r = co_await recv_stream_expect_end(in.rx);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionReset);
        EXPECT_EQ(r.error().message(), "stream reset by peer: error 2");
        EXPECT_EQ(stream_error_code(r.error()), 2u);
      }
    }
  });
}

// A stop asked for by the receiver shows up in the sender's writes, with the receiver's code 5
// recoverable from the error.
TEST_P(StreamTest, SendingToAStoppedStreamIsAReset) {
  with_link([](Link& l) -> awaitable<void> {
    auto [out, in] = co_await open_pair(l, "", false);
    std::uint8_t plus = 0;
    EXPECT_TRUE(co_await recv_stream_read_bytes(in.rx, std::span(&plus, 1)));
    EXPECT_TRUE(in.rx.stop(5));
    EXPECT_TRUE(in.tx.finish());
    std::expected<void, IoError> r;
    // Writes may still be accepted until the stop arrives, so they are repeated until one fails.
    // `r` starts out as a success, which lets the loop begin, and the limit is 100 writes of 256
    // KiB, 25 MiB in all.
    for (int i = 0; i < 100 && r; ++i) {
      r = co_await stream_send_bytes(out.tx, Buf(std::vector<std::uint8_t>(256 * 1024, 7)));
    }
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionReset);
      EXPECT_EQ(stream_error_code(r.error()), 5u);
      EXPECT_EQ(r.error().message(), "sending stopped by peer: error 5");
    }
  });
}

TEST_P(StreamTest, ALostConnectionIsNotConnected) {
  with_link([](Link& l) -> awaitable<void> {
    auto [out, in] = co_await open_pair(l, "", false);
    // The close must have reached the dialler before its stream is used, hence the wait on
    // closed() that follows.
    l.in.close(0, "done");
    (void)co_await l.out.closed();
    std::uint8_t buf[4];
    auto r = co_await recv_stream_read_bytes(out.rx, buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), IoErrorKind::NotConnected);
      EXPECT_EQ(r.error().message(), "connection lost");
      EXPECT_NE(r.error().source(), nullptr);  // why the connection ended
      // The close did carry a code, 0, but it belongs to the connection; only stream resets and
      // stops yield one here.
      EXPECT_EQ(stream_error_code(r.error()), std::nullopt);
    }
    auto w = co_await stream_send_bytes(out.tx, Buf::copy_of("late"));
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error().kind(), IoErrorKind::NotConnected);
    }
  });
}

// Here this side shut the streams itself, so the kind is NotConnected and not the ConnectionReset
// that a peer's reset or stop gives.
TEST_P(StreamTest, ClosedStreamsAreNotConnected) {
  with_link([](Link& l) -> awaitable<void> {
    auto [out, in] = co_await open_pair(l, "", false);
    std::uint8_t plus = 0;
    EXPECT_TRUE(co_await recv_stream_read_bytes(in.rx, std::span(&plus, 1)));
    // Our own send directions finished and reset, our own receive direction stopped.
    EXPECT_TRUE(out.tx.finish());
    EXPECT_TRUE(in.tx.reset(1));
    EXPECT_TRUE(in.rx.stop(0));
    auto read = co_await recv_stream_read_buf(in.rx, 4);
    auto after_finish = co_await stream_send_bytes(out.tx, Buf::copy_of("late"));
    auto after_reset = co_await stream_send_bytes(in.tx, Buf::copy_of("late"));
    // Both sends have the same result type and share one check; the read's result holds a buffer,
    // so it is checked on its own below.
    for (const auto* r : {&after_finish, &after_reset}) {
      EXPECT_FALSE(*r);
      if (!*r) {
        EXPECT_EQ(r->error().kind(), IoErrorKind::NotConnected);
        EXPECT_EQ(r->error().message(), "closed stream");
      }
    }
    EXPECT_FALSE(read);
    if (!read) {
      EXPECT_EQ(read.error().kind(), IoErrorKind::NotConnected);
      EXPECT_EQ(read.error().message(), "closed stream");
    }
  });
}

TEST_P(StreamTest, AResetInTheMiddleOfAReadDropsWhatWasRead) {
  with_link([](Link& l) -> awaitable<void> {
    auto [out, in] = co_await open_pair(l, "abc", false);
    std::uint8_t a = 0;
    EXPECT_TRUE(co_await recv_stream_read_bytes(in.rx, std::span(&a, 1)));  // the stream has begun
    EXPECT_TRUE(out.tx.reset(9));
    // Whether or not "bc" arrives ahead of the reset, the answer is the error:
    // recv_stream_read_buf gives up its partial buffer when a later read fails.
    auto up_to = co_await recv_stream_read_buf(in.rx, 10);
    EXPECT_FALSE(up_to);
    if (!up_to) {
      EXPECT_EQ(up_to.error().kind(), IoErrorKind::ConnectionReset);
      EXPECT_EQ(stream_error_code(up_to.error()), 9u);
    }
  });
}

// QUIC keeps the initiator and the direction type in the two low bits of a stream id, so the
// dialler's two-way streams are 0, 4, 8 and the shift gives 0, 1, 2.
TEST_P(StreamTest, StreamIdsNumberTheDiallersRequests) {
  // The serving side numbers requests by stream id >> 2: 0, 1, 2 on both sides.
  with_link([](Link& l) -> awaitable<void> {
    for (std::uint64_t n = 0; n < 3; ++n) {
      auto [out, in] = co_await open_pair(l, "", true);
      EXPECT_EQ(out.tx.id() >> 2, n);
      // Both directions of a stream share one id, seen alike from either side.
      EXPECT_EQ(in.rx.id(), out.tx.id());
      EXPECT_EQ(in.tx.id(), out.rx.id());
    }
  });
}

// Items of many sizes written as runs of parts come out of the reader whole and
// in order, however the transport cut them; its end and failures read as the
// stream functions give them.
TEST_P(StreamTest, TheReaderCutsItemsOutOfWhatArrivedInBatches) {
  with_link([](Link& l) -> awaitable<void> {
    auto [out, in] = co_await open_pair(l, "", false);
    std::uint8_t plus = 0;
    EXPECT_TRUE(co_await recv_stream_read_bytes(in.rx, std::span(&plus, 1)));
    // One round is 149,356 bytes and twenty are 2,987,120, more than twice the reader's
    // most_taken, so the items cannot all come in a single batch.
    const std::vector<std::size_t> sizes = {8, 64, 16384, 64, 64, 16384, 1, 100'000, 3, 16384};
    std::vector<std::vector<std::uint8_t>> items;
    for (int round = 0; round < 20; ++round) {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        // The fill value is the item's index, 0 to 199, so no two items share a byte value and a
        // cut in the wrong place shows up as a mismatch.
        items.emplace_back(sizes[i], static_cast<std::uint8_t>(items.size()));
      }
    }
    // The coroutine is detached, so it takes all it needs as parameters, which live in its own
    // frame. The items are passed as a copy, and the originals stay for comparison.
    auto writer = [](SendStream tx, std::vector<std::vector<std::uint8_t>> all) -> awaitable<void> {
      std::vector<platform::net::Bytes> run;
      for (std::size_t i = 0; i < all.size(); ++i) {
        run.push_back(platform::net::Bytes::copy_from(all[i]));
        // The 200 items make 28 runs of 7 and a last one of 4, which the second condition sends.
        // As 7 does not divide evenly into the 10 sizes, runs start at different places in the
        // pattern.
        if (run.size() == 7 || i + 1 == all.size()) {
          // The exchange hands over the parts and leaves `run` empty for the next round.
          EXPECT_TRUE(co_await stream_send_chunks(tx, std::exchange(run, {})));
        }
      }
      EXPECT_TRUE(tx.finish());
    };
    // Writing runs alongside reading: with nobody reading, flow control could hold the writer back
    // before all the data is out.
    asio::co_spawn(co_await asio::this_coro::executor, writer(std::move(out.tx), items), asio::detached);

    StreamReader reader(in.rx);
    std::size_t taken_held = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // This test comes first, so item 3 goes to take_held although 3 is also a multiple of 3. The
      // other items rotate between read_buf_exact, read_bytes and read_held.
      if (i % 4 == 3) {
        // The same, into a buffer of its own.
        const bool whole = reader.held() >= items[i].size();
        auto got = reader.take_held(items[i].size());
        EXPECT_EQ(got.has_value(), whole) << i;
        if (got) {
          ++taken_held;
          EXPECT_TRUE(std::ranges::equal(got->span(), items[i])) << i;
        } else {
          // The refused take_held consumed nothing, so read_bytes still starts at the item's first
          // byte.
          std::vector<std::uint8_t> buf(items[i].size());
          EXPECT_TRUE(co_await reader.read_bytes(buf)) << i;
          EXPECT_EQ(buf, items[i]) << i;
        }
      } else if (i % 3 == 0) {
        auto got = co_await reader.read_buf_exact(items[i].size());
        EXPECT_TRUE(got && std::ranges::equal(got->span(), items[i])) << i;
        // Without this item the position in the stream is unknown, and later comparisons would
        // mean nothing.
        if (!got) co_return;
      } else if (i % 3 == 1) {
        std::vector<std::uint8_t> buf(items[i].size());
        EXPECT_TRUE(co_await reader.read_bytes(buf)) << i;
        EXPECT_EQ(buf, items[i]) << i;
      } else {
        // What has arrived whole is taken without a wait; short of it, nothing is taken.
        std::vector<std::uint8_t> buf(items[i].size());
        // Noted before the call, because a successful read_held lowers held().
        const bool whole = reader.held() >= buf.size();
        EXPECT_EQ(reader.read_held(buf), whole) << i;
        if (whole) {
          ++taken_held;
        } else {
          EXPECT_TRUE(co_await reader.read_bytes(buf)) << i;
        }
        EXPECT_EQ(buf, items[i]) << i;
      }
    }
    // If the held variants refused every time, the fallbacks would still deliver each item
    // correctly; this makes sure they succeeded at least once.
    EXPECT_GT(taken_held, 0u);
    // After the last item the end is an empty answer for read_buf but UnexpectedEof for
    // read_bytes, and it can be asked for repeatedly.
    auto rest = co_await reader.read_buf(1);
    EXPECT_TRUE(rest && rest->empty());
    std::uint8_t one = 0;
    auto after = co_await reader.read_bytes(std::span(&one, 1));
    EXPECT_TRUE(!after && after.error().kind() == IoErrorKind::UnexpectedEof);
  });
}

TEST_P(StreamTest, TheReaderFailsAsTheStreamFunctionsDo) {
  with_link([](Link& l) -> awaitable<void> {
    {  // the stream ends inside an item
      auto [out, in] = co_await open_pair(l, "abc", true);
      StreamReader reader(in.rx);
      auto r = co_await reader.read_buf_exact(8);
      EXPECT_TRUE(!r && r.error().kind() == IoErrorKind::InvalidData);
      // The failed read had already moved the 3 bytes out of the queue, so only the end is left.
      auto short_read = co_await reader.read_buf(8);  // what was cut short is gone, as with a stream read
      EXPECT_TRUE(short_read && short_read->empty());
    }
    {  // a reset while waiting
      auto [out, in] = co_await open_pair(l, "", false);
      StreamReader reader(in.rx);
      std::uint8_t plus = 0;
      EXPECT_TRUE(co_await reader.read_bytes(std::span(&plus, 1)));
      EXPECT_TRUE(out.tx.reset(4));
      // The '+' was the only byte sent, so nothing is held and the read has to go to the
      // transport, where it meets the reset.
      auto r = co_await reader.read_buf(10);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionReset);
        EXPECT_EQ(stream_error_code(r.error()), 4u);
      }
    }
  });
}

// The generator names the variants, so a test shows up as Transports/StreamTest.ExpectEnd/quic,
// with /loopback for the other.
INSTANTIATE_TEST_SUITE_P(Transports, StreamTest, ::testing::Values(true, false),
                         [](const auto& i) { return std::string(i.param ? "quic" : "loopback"); });

// Checks the mapping on hand-made errors, with no connection involved, which also covers rejected
// early data that the tests above do not produce.
TEST(StreamErrorMapping, TransportFailuresBecomeIoErrorKinds) {
  const ConnectionError lost = ConnectionError::TimedOut{};
  struct Case {
    IoError got;
    IoErrorKind kind;
    std::optional<std::uint64_t> code;
  };
  // Only Reset and Stopped carry a code. Rejected early data has the same kind but no code, so
  // callers cannot infer one from ConnectionReset.
  const std::vector<Case> cases = {
      {io_error_from(ReadError(ReadError::Reset{4})), IoErrorKind::ConnectionReset, 4},
      {io_error_from(ReadError(ReadError::ZeroRttRejected{})), IoErrorKind::ConnectionReset, std::nullopt},
      {io_error_from(ReadError(ReadError::ConnectionLost{lost})), IoErrorKind::NotConnected, std::nullopt},
      {io_error_from(ReadError(ReadError::ClosedStream{})), IoErrorKind::NotConnected, std::nullopt},
      {io_error_from(WriteError(WriteError::Stopped{6})), IoErrorKind::ConnectionReset, 6},
      {io_error_from(WriteError(WriteError::ZeroRttRejected{})), IoErrorKind::ConnectionReset, std::nullopt},
      {io_error_from(WriteError(WriteError::ConnectionLost{lost})), IoErrorKind::NotConnected, std::nullopt},
      {io_error_from(WriteError(WriteError::ClosedStream{})), IoErrorKind::NotConnected, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.kind(), c.kind) << c.got.message();
    EXPECT_EQ(stream_error_code(c.got), c.code) << c.got.message();
    EXPECT_NE(c.got.cause(), nullptr) << c.got.message();  // the transport's failure stays findable
  }
}

}  // namespace
}  // namespace quay_blobs::util::stream
