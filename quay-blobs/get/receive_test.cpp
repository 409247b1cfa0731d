// A fetch against a scripted provider that answers with chosen bytes, on the
// loopback network and on real QUIC: what each fault of a response becomes,
// and what reaches the store before it.
#include "quay-blobs/get/receive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <tuple>

#include "platform/bao/encoder.hpp"
#include "platform/bao/outboard.hpp"
#include "platform/bao/testing/bao_testing.hpp"
#include "platform/bao/tree.hpp"
#include "platform/log/testing/capture.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "quay-blobs/get/fetch.hpp"
#include "quay-blobs/get/memory.hpp"
#include "quay-blobs/get/sink.hpp"
#include "quay-blobs/get/request.hpp"
#include "quay-blobs/get/testing/link.hpp"
#include "quay-blobs/get/testing/test_store.hpp"
#include "quay-blobs/util/stream/stream.hpp"

namespace quay_blobs::get {
namespace {

using asio::awaitable;
using platform::bao::testing::random_bytes;
using testing::Link;
using testing::TestStore;
using testing::Transport;

// Content, its root hash and the exact bytes a provider answers with for the whole blob; cases
// spoil copies of `response`.
struct Blob {
  std::vector<std::uint8_t> data;
  Hash hash;
  // The size header and the whole encoding.
  std::vector<std::uint8_t> response;
};

// Builds the answer with the real encoder, so a case differs from a valid response only by the
// change it makes itself.
Blob make_blob(std::size_t size) {
  Blob b;
  b.data = random_bytes(size, size + 1);
  auto ob = platform::bao::compute_outboard(b.data);
  b.hash = Hash(ob.root);
  // The size goes first in eight bytes, least significant first, as the fetch reads it: 100,000
  // becomes A0 86 01 and five zeros.
  for (std::size_t i = 0; i < 8; ++i) b.response.push_back(static_cast<std::uint8_t>(std::uint64_t(size) >> (8 * i)));
  platform::bao::MemReader data(b.data), outboard(ob.data);
  // The encoding is appended behind the header. EXPECT rather than ASSERT, since gtest's fatal
  // assertions need a function that returns void.
  EXPECT_TRUE(platform::bao::encode_ranges(ob.root, size, ChunkRanges::all(), data, outboard, b.response));
  return b;
}

// The provider side: takes one request and answers with `bytes`, then either
// finishes or resets with `reset`.
awaitable<void> scripted(platform::net::Connection in, std::vector<std::uint8_t> bytes,
                         std::optional<std::uint64_t> reset) {
  // Reading the request to its end before answering relies on the requester finishing its sending
  // side; the limit here is one mebibyte.
  auto s = co_await in.accept_bi();
  if (!s) co_return;
  (void)co_await s->second.read_to_end(1 << 20);
  // With no bytes and no reset the stream just finishes, which the requester sees as an end before
  // the size header.
  if (!bytes.empty()) (void)co_await util::stream::stream_send_bytes(s->first, protocol::Bytes(std::move(bytes)));
  if (reset) {
    (void)s->first.reset(*reset);
  } else {
    (void)s->first.finish();
  }
  // Keep the stream until the requester is done with it.
  (void)co_await s->first.stopped();
}

// `v` as `change` leaves it.
template <class F>
std::vector<std::uint8_t> with(std::vector<std::uint8_t> v, F change) {
  // `v` came in by value, so the blob's own response stays intact for the other cases.
  change(v);
  return v;
}

// Each test body runs once per transport; the parameter is handed on to `with_link`.
class ReceiveTest : public ::testing::TestWithParam<Transport> {};

// Which error a case expects, by its variant names.
struct Expect {
  std::string get = "";    // "" for success
  std::string inner = "";  // the variant of the step's error, where it matters
  // The number of the chunk the failing leaf starts at, compared only when set.
  std::optional<std::uint64_t> chunk = std::nullopt;
};

// The name of the variant inside a decode or header error. Other kinds give an empty string, so a
// case expecting one of those leaves `inner` empty and the check is skipped.
std::string inner_name(const GetError& e) {
  if (const auto* d = e.get_if<GetError::Decode>()) {
    return std::visit([](const auto& v) { return std::string(std::remove_cvref_t<decltype(v)>::name); }, d->source.variant());
  }
  if (const auto* h = e.get_if<GetError::AtBlobHeaderNext>()) {
    return std::visit([](const auto& v) { return std::string(std::remove_cvref_t<decltype(v)>::name); }, h->source.variant());
  }
  return "";
}

std::string get_name(const GetError& e) {
  return std::visit([](const auto& v) { return std::string(std::remove_cvref_t<decltype(v)>::name); }, e.variant());
}

// Only the two leaf errors carry a chunk number here; anything else gives nullopt, which fails a
// case that expects one.
std::optional<std::uint64_t> chunk_of(const GetError& e) {
  const auto* d = e.get_if<GetError::Decode>();
  if (!d) return std::nullopt;
  if (const auto* l = d->source.get_if<DecodeError::LeafHashMismatch>()) return l->num;
  if (const auto* l = d->source.get_if<DecodeError::LeafNotFound>()) return l->num;
  return std::nullopt;
}

// The bytes of a blob of `size` that `present` covers.
std::uint64_t stored_bytes(const ChunkRanges& present, std::uint64_t size) {
  // A run without an end reaches to the end of the blob. The start is capped at `end`, so the
  // unsigned subtraction cannot wrap when a run begins past the content.
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < present.run_count(); ++i) {
    const auto run = present.run(i);
    const std::uint64_t end = run.end ? platform::bao::chunk_end_byte(*run.end, size) : size;
    n += end - std::min(platform::bao::chunk_end_byte(run.start, size), end);
  }
  return n;
}

TEST_P(ReceiveTest, ResponsesAndWhatTheyBecome) {
  // 100,000 bytes make six whole 16 KiB groups and a last leaf of 1,696 bytes; 16,385 is the
  // smallest size that needs two groups, and so a parent pair.
  const Blob big = make_blob(100'000);
  const Blob edge = make_blob(16'385);
  const Blob empty = make_blob(0);
  // More runs than the store's queue holds: a store that stops reading is
  // still being handed items.
  const Blob long_blob = make_blob(4'000'000);
  // The fetch asks for the hash of `blob` while the provider sends `response`, whatever that
  // holds; this is how a size of 0 can arrive under another blob's hash.
  struct Case {
    std::string name;
    const Blob* blob;
    std::vector<std::uint8_t> response;
    std::optional<std::uint64_t> reset;
    Expect expect;
    // Chunks the store holds afterwards.
    ChunkRanges stored;
    // Applied before the store starts, so the fault is in place for the first import.
    std::function<void(TestStore&)> setup = nullptr;
  };
  // An offset inside the third group, which covers chunks 32 to 47. A flip just behind it spoils
  // that leaf, which is reported by its first chunk, 2 * 16 = 32, with chunks 0 to 31 already
  // verified.
  const std::size_t third_leaf = 8 + 64 * 6 + 2 * 16'384;  // pre-order: 6 pairs before the third group
  // The cuts of `edge` count from the front: 8 header bytes and the 64-byte root pair make 72, so
  // ending there leaves the first leaf wholly absent, while 172 leaves 100 bytes of it. For the
  // wrong size, flipping bit 0 of header byte 1 adds 256: the last leaf is due with 1,952 bytes
  // and only 1,696 come. The store that gives up gets the long blob because its 245 leaves alone
  // exceed the 4 queued runs of at most 32 items.
  const std::vector<Case> cases{
      {"a whole blob", &big, big.response, {}, {}, ChunkRanges::all()},
      {"the empty blob", &empty, empty.response, {}, {}, {}},
      {"size 0 under another hash", &big, std::vector<std::uint8_t>(8, 0), {}, {"Decode", "LeafHashMismatch", 0}, {}},
      {"no size header", &big, {}, {}, {"AtBlobHeaderNext", "NotFound"}, {}},
      {"3 of the 8 header bytes", &big, {1, 2, 3}, {}, {"AtBlobHeaderNext", "Read"}, {}},
      {"reset before the header", &big, {}, 2, {"AtBlobHeaderNext", "Read"}, {}},
      {"ends after the root pair", &edge, std::vector<std::uint8_t>(edge.response.begin(), edge.response.begin() + 72), {},
       {"Decode", "LeafNotFound", 0}, {}},
      {"ends inside a leaf", &edge, std::vector<std::uint8_t>(edge.response.begin(), edge.response.begin() + 172), {},
       {"Decode", "Read"}, {}},
      {"a flipped byte in the third leaf", &big, with(big.response, [&](auto& v) { v[third_leaf + 5] ^= 1; }), {},
       {"Decode", "LeafHashMismatch", 32}, ChunkRanges::range(0, 32)},
      // The same tree shape: the whole groups verify, then the last leaf is due longer than it comes.
      {"a wrong size", &big, with(big.response, [](auto& v) { v[1] ^= 1; }), {}, {"Decode", "Read"},
       ChunkRanges::range(0, 96)},
      {"one byte too many", &big, with(big.response, [](auto& v) { v.push_back(7); }), {}, {}, ChunkRanges::all()},
      {"a flipped byte and a slow store", &big, with(big.response, [&](auto& v) { v[third_leaf + 5] ^= 1; }), {},
       {"Decode", "LeafHashMismatch", 32}, ChunkRanges::range(0, 32),
       [](TestStore& s) { s.faults().import_item_delay = std::chrono::milliseconds(5); }},
      {"a store that fails the import", &big, big.response, {}, {"LocalFailure"}, ChunkRanges::all(),
       [](TestStore& s) { s.faults().import_error = true; }},
      {"a store that drops the reply", &big, big.response, {}, {"LocalFailure"}, ChunkRanges::all(),
       [](TestStore& s) { s.faults().drop_import_reply = true; }},
      {"a store that gives up", &long_blob, long_blob.response, {}, {"ChannelSend"}, {},
       [](TestStore& s) { s.faults().give_up_import_after = 1; }},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so the check after the link concerns this case's messages alone.
    platform::log::testing::CaptureLog log("quay_blobs=error");
    testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
      TestStore store;
      if (c.setup) c.setup(store);
      auto client = store.start(link.runtime.executor());
      auto answering = link.runtime.spawn(scripted(link.in, c.response, c.reset));
      auto [tx, rx] = progress_channel();
      ProgressSink sink(std::move(tx));
      // The most payload any progress value told of.
      auto drained = link.runtime.spawn([](auto progress) -> awaitable<std::uint64_t> {
        // Has to run alongside the fetch: the channel has room for 64 / 32 = 2 values, and a fetch
        // whose values nobody takes waits in `send`.
        std::uint64_t told = 0;
        while (auto p = co_await progress.recv()) {
          if (const auto* v = std::get_if<get_progress::Progress>(&*p)) told = std::max(told, v->stats.counters.payload_bytes_read);
        }
        // Reached once the channel is closed and emptied, so the maximum covers every value that
        // was sent.
        co_return told;
      }(std::move(rx)));
      auto got = co_await remote_fetch(client, link.out, single_blob_request(c.blob->hash, ChunkRanges::all()), sink);
      { auto done = std::move(sink); }
      // The sink held the sender and has just been destroyed, which closes the channel. Were it
      // still alive, the drain would wait for another value and this join would not return.
      const std::uint64_t payload_told = co_await drained.join();
      // The provider may still be waiting for its stream to be stopped, so it is ended rather than
      // joined.
      answering.abort();
      if (c.expect.get.empty()) {
        EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().debug());
        if (got) {
          // Holds for the response with a surplus byte too: what follows the last item is not
          // counted as payload.
          EXPECT_EQ(got->counters.payload_bytes_read, c.blob->data.size()) << c.name;
          EXPECT_EQ(got->counters.other_bytes_written, 39u) << c.name;
        }
      } else {
        // gtest's ASSERT macros contain a plain `return`, which a coroutine may not use.
        CO_ASSERT(!got);
        EXPECT_EQ(get_name(got.error()), c.expect.get) << c.name << ": " << got.error().debug();
        if (!c.expect.inner.empty()) {
          EXPECT_EQ(inner_name(got.error()), c.expect.inner) << c.name;
        }
        if (c.expect.chunk) {
          EXPECT_EQ(chunk_of(got.error()), c.expect.chunk) << c.name;
        }
      }
      // Whatever the outcome, what the get handed over is in the store once it returns.
      const auto within = ChunkRanges::range(0, platform::bao::chunk_count(c.blob->data.size()));
      // Both sides are cut to the chunks the blob has, 98 for 100,000 bytes, because
      // `ChunkRanges::all()` has no end and would not equal a bounded set.
      EXPECT_EQ(store.present(c.blob->hash) & within, c.stored & within) << c.name;
      // Every item that reached the store was reported first.
      EXPECT_GE(payload_told, stored_bytes(store.present(c.blob->hash) & within, c.blob->data.size())) << c.name;
    });
    // An equality, so the message must appear in the one case with a surplus byte and be absent
    // from all others.
    EXPECT_EQ(log.contains("Unexpected extra data at the end of the stream"), c.name == "one byte too many") << c.name;
  }
}

// Verified items may wait to reach the store in runs, but never for the
// network: a provider that stalls halfway leaves what came before it in the
// store while the fetch still waits.
TEST_P(ReceiveTest, WhatArrivedBeforeAStallReachesTheStore) {
  const Blob big = make_blob(100'000);
  const std::size_t two_leaves = 8 + 64 * 6 + 2 * 16'384;  // pre-order: 6 pairs before the third group
  // The cut falls inside the third group: two leaves are complete and the third can never be. With
  // less than a whole group buffered, the fetch must hand over its run before it waits for more.
  std::vector<std::uint8_t> part(big.response.begin(), big.response.begin() + static_cast<std::ptrdiff_t>(two_leaves));
  testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
    TestStore store;
    auto client = store.start(link.runtime.executor());
    // Differs from `scripted` in leaving the stream open, so the requester sees neither an end nor
    // a reset and simply waits.
    auto stalling = [](platform::net::Connection in, std::vector<std::uint8_t> bytes) -> awaitable<void> {
      auto s = co_await in.accept_bi();
      if (!s) co_return;
      (void)co_await s->second.read_to_end(1 << 20);
      (void)co_await util::stream::stream_send_bytes(s->first, protocol::Bytes(std::move(bytes)));
      (void)co_await s->first.stopped();  // sends nothing more, never finishes
    };
    auto answering = link.runtime.spawn(stalling(link.in, std::move(part)));
    // This lambda is a temporary that is gone after the statement while its coroutine runs on.
    // Parameters are kept in the coroutine's frame; captures would be left dangling.
    auto fetching = link.runtime.spawn([](api::BlobStoreClient c, platform::net::Connection out, Hash h) -> awaitable<bool> {
      // A sink without a channel accepts every value, so progress cannot hold this fetch back.
      ProgressSink sink;
      auto got = co_await remote_fetch(c, out, single_blob_request(h, ChunkRanges::all()), sink);
      co_return got.has_value();
    }(client, link.out, big.hash));
    // The store is polled because the fetch never returns here. The deadline turns a run that
    // stays held back into a failed expectation instead of a hang.
    const auto deadline = platform::runtime::Clock::now() + std::chrono::seconds(20);
    while (store.present(big.hash) != ChunkRanges::range(0, 32) && platform::runtime::Clock::now() < deadline) {
      co_await platform::runtime::sleep(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(store.present(big.hash), ChunkRanges::range(0, 32));
    // Neither task can end by itself: the provider waits for a stop and the fetch for bytes that
    // never come.
    answering.abort();
    fetching.abort();
  });
}

// Progress is sent ahead of the run it describes, so a send that fails must leave that run out of
// the store.
TEST_P(ReceiveTest, AGoneProgressReaderStopsBeforeTheStore) {
  const Blob big = make_blob(100'000);
  testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
    TestStore store;
    auto client = store.start(link.runtime.executor());
    auto answering = link.runtime.spawn(scripted(link.in, big.response, std::nullopt));
    auto [tx, rx] = progress_channel();
    { auto gone = std::move(rx); }
    // The receiver is already destroyed, so the very first progress value fails.
    ProgressSink sink(std::move(tx));
    auto got = co_await remote_fetch(client, link.out, single_blob_request(big.hash, ChunkRanges::all()), sink);
    answering.abort();
    CO_ASSERT(!got);
    EXPECT_TRUE(got.error().is<GetError::LocalFailure>());
    // Items are what counts: the import is opened by the first verified item, before any progress
    // is sent, so its having begun is no fault.
    EXPECT_EQ(store.items_imported(), 0u);
  });
}

TEST_P(ReceiveTest, ARequestOverTheLimitIsNotSent) {
  // 400,000 values of three varint bytes each: over a mebibyte.
  std::vector<std::uint64_t> runs(400'000, 20'000);
  // 20,000 lies between 2^14 and 2^21, hence three bytes of seven bits; 400,000 of them take
  // 1,200,000 bytes, against 1,048,576 in a mebibyte.
  const GetRequest huge = single_blob_request(Hash::of({}), ChunkRanges::from_run_lengths(runs));
  testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
    TestStore store;
    auto client = store.start(link.runtime.executor());
    ProgressSink sink;
    // No provider is running, so the refusal has to come from this side, before any answer is
    // awaited.
    auto got = co_await remote_fetch(client, link.out, huge, sink);
    CO_ASSERT(!got);
    const auto* connected = got.error().get_if<GetError::ConnectedNext>();
    CO_ASSERT(connected != nullptr);
    EXPECT_TRUE(connected->source.is<error::ConnectedNextError::RequestTooBig>());
  });
}

TEST_P(ReceiveTest, AClosedConnectionCannotOpenTheStream) {
  testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
    TestStore store;
    auto client = store.start(link.runtime.executor());
    // Closed from the requester's own end before the fetch, so opening the stream pair is the step
    // that fails.
    link.out.close(0, "done");
    ProgressSink sink;
    auto got = co_await remote_fetch(client, link.out, single_blob_request(Hash::of({}), ChunkRanges::all()), sink);
    CO_ASSERT(!got);
    EXPECT_TRUE(got.error().is<GetError::LocalFailure>());
    // The outer message is generic; the cause, with its prefix from `open_blob_get`, sits one
    // level down in `source()`.
    EXPECT_EQ(got.error().message(), "local failure");
    CO_ASSERT(got.error().source() != nullptr);
    EXPECT_TRUE(got.error().source()->message().starts_with("failed to open stream pair: "))
        << got.error().source()->message();
  });
}

// Into memory: only a whole blob with every chunk verified comes back, of a
// size the caller took before anything was read; the progress told of it all.
// Each is read into a spare buffer that held other bytes, none of which shows.
TEST_P(ReceiveTest, IntoMemoryOnlyAWholeVerifiedBlobComesBack) {
  const Blob big = make_blob(100'000);
  const Blob edge = make_blob(16'385);
  const Blob empty = make_blob(0);
  const std::size_t third_leaf = 8 + 64 * 6 + 2 * 16'384;
  struct Case {
    std::string name;
    const Blob* blob;
    std::vector<std::uint8_t> response;
    Expect expect;
    // Compared for equality with the announced size. Size 0 under another hash is therefore
    // accepted as 0, since a refusal would come first and hide the hash mismatch as a
    // LocalFailure.
    std::uint64_t accepted;  // the size the caller takes
    bool stop = false;       // the progress callback asks to stop
  };
  // The wrong size is 100,000 ^ 256 = 100,256, the value the flipped header bit announces, so the
  // fetch goes on until the decoder objects.
  const std::vector<Case> cases{
      {"a whole blob", &big, big.response, {}, 100'000},
      {"the empty blob", &empty, empty.response, {}, 0},
      {"one byte too many", &big, with(big.response, [](auto& v) { v.push_back(7); }), {}, 100'000},
      {"a flipped byte in the third leaf", &big, with(big.response, [&](auto& v) { v[third_leaf + 5] ^= 1; }),
       {"Decode", "LeafHashMismatch", 32}, 100'000},
      {"another size than the caller takes", &big, big.response, {"LocalFailure"}, 99'999},
      {"a wrong size the caller takes", &big, with(big.response, [](auto& v) { v[1] ^= 1; }), {"Decode"},
       100'000 ^ 256},
      {"ends inside a leaf", &edge, std::vector<std::uint8_t>(edge.response.begin(), edge.response.begin() + 172),
       {"Decode", "Read"}, 16'385},
      {"size 0 under another hash", &big, std::vector<std::uint8_t>(8, 0), {"Decode", "LeafHashMismatch", 0}, 0},
      {"stopped by its progress", &big, big.response, {"LocalFailure"}, 100'000, true},
  };
  for (const Case& c : cases) {
    platform::log::testing::CaptureLog log("quay_blobs=error");
    // 120,000 bytes is more than any case announces, so the spare can serve each of them. A place
    // left unwritten would still hold 0xAA and show in the comparison with the blob's data.
    give_back_blob_buffer(std::vector<std::uint8_t>(120'000, 0xAA));
    testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
      auto answering = link.runtime.spawn(scripted(link.in, c.response, std::nullopt));
      std::uint64_t told = 0;
      MemoryFetch fetch;
      fetch.accepts = [&](std::uint64_t announced) { return announced == c.accepted; };
      fetch.on_progress = [&](const Stats& stats) -> awaitable<bool> {
        // Overwritten, not maximised: the last call has to report the full payload for the check
        // below to hold.
        told = stats.counters.payload_bytes_read;
        co_return !c.stop;
      };
      auto got = co_await remote_fetch_into_memory(link.out, c.blob->hash, std::move(fetch));
      answering.abort();
      if (c.expect.get.empty()) {
        EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().debug());
        // EXPECT does not end the body, and the lines below need a value in `got`.
        if (!got) co_return;
        EXPECT_EQ(got->bytes, c.blob->data) << c.name;
        EXPECT_EQ(got->stats.counters.payload_bytes_read, c.blob->data.size()) << c.name;
        EXPECT_EQ(told, c.blob->data.size()) << c.name;
        co_return;
      }
      CO_ASSERT(!got);
      EXPECT_EQ(get_name(got.error()), c.expect.get) << c.name << ": " << got.error().debug();
      if (!c.expect.inner.empty()) {
        EXPECT_EQ(inner_name(got.error()), c.expect.inner) << c.name;
      }
      if (c.expect.chunk) {
        EXPECT_EQ(chunk_of(got.error()), c.expect.chunk) << c.name;
      }
    });
    EXPECT_EQ(log.contains("Unexpected extra data at the end of the stream"), c.name == "one byte too many") << c.name;
  }
}

TEST_P(ReceiveTest, IntoASinkOnlyVerifiedBytesComeInOrderAtTheirOffsets) {
  // 200,000 bytes are twelve whole groups, 196,608 bytes, and a last leaf of 3,392.
  const Blob blob = make_blob(200'000);
  const auto encoded = [&](const ChunkRanges& ranges) {
    std::vector<std::uint8_t> out;
    // The header carries the size of the whole blob even when the ranges ask for only part of it.
    for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(std::uint64_t(200'000) >> (8 * i)));
    auto ob = platform::bao::compute_outboard(blob.data);
    platform::bao::MemReader data(blob.data), outboard(ob.data);
    EXPECT_TRUE(platform::bao::encode_ranges(ob.root, blob.data.size(), ranges, data, outboard, out));
    return out;
  };
  // One group is 16 chunks, so `from(3 * 16)` starts at byte 3 * 16,384 = 49,152, the `from` of
  // that case.
  const std::uint64_t group = platform::bao::group_size;
  struct Case {
    std::string name;
    ChunkRanges ranges;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    std::uint64_t from;  // the first byte the sink sees
    std::uint64_t upto;  // the end of what it sees
    bool ok;
  };
  const std::vector<Case> cases{
      {"the whole blob", ChunkRanges::all(), {}, 0, 200'000, true},
      {"from the fourth group on", ChunkRanges::from(3 * 16), {}, 3 * group, 200'000, true},
      // The last leaf's bytes sit at the end of the response: the windows
      // before it reach the sink, that leaf never does.
      {"a flipped byte in the last leaf", ChunkRanges::all(), [](auto& v) { v[v.size() - 10] ^= 1; }, 0,
       12 * group, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> response = encoded(c.ranges);
    // Only the range cases that name a `spoil` change the bytes; an empty std::function must not
    // be called.
    if (c.spoil) c.spoil(response);
    testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
      auto answering = link.runtime.spawn(scripted(link.in, response, std::nullopt));
      std::vector<std::uint8_t> seen;
      std::optional<std::uint64_t> first;
      bool in_order = true;
      SinkFetch fetch;
      fetch.ranges = c.ranges;
      // Windows of two groups: the twelve whole groups fill exactly six, so the spoiled last leaf
      // shares its window with none of the bytes expected at the sink.
      fetch.window = 2 * group;
      fetch.accepts = [](std::uint64_t announced) { return announced == 200'000; };
      fetch.write = [&](std::uint64_t offset, std::span<std::uint8_t> bytes) -> awaitable<bool> {
        // The first offset is the base; every later window must start right where the bytes seen
        // so far end, so a gap, a repeat or a swap clears the flag for good.
        if (!first) first = offset;
        in_order = in_order && offset == *first + seen.size() && bytes.size() <= 2 * group;
        seen.insert(seen.end(), bytes.begin(), bytes.end());
        co_return true;
      };
      auto got = co_await remote_fetch_into_sink(link.out, blob.hash, std::move(fetch));
      answering.abort();
      EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().debug());
      EXPECT_TRUE(in_order) << c.name;
      // A sink that was never called yields the largest 64-bit value, which matches no case's
      // start.
      EXPECT_EQ(first.value_or(~0ull), c.from) << c.name;
      EXPECT_EQ(seen.size(), c.upto - c.from) << c.name;
      const auto expected = std::span(blob.data).subspan(c.from, c.upto - c.from);
      // The form with both ends compares lengths as well, so a short `seen` is a mismatch and not
      // a read past its end.
      EXPECT_TRUE(std::equal(seen.begin(), seen.end(), expected.begin(), expected.end())) << c.name;
      if (got) {
        // Payload counts only the wanted part: from the fourth group on it is 200,000 - 49,152 =
        // 150,848.
        EXPECT_EQ(got->counters.payload_bytes_read, 200'000 - c.from) << c.name;
      }
    });
  }
}

TEST_P(ReceiveTest, IntoASinkTheFetchGoesOnWhileTheSinkTakesAWindow) {
  const Blob blob = make_blob(200'000);
  const std::uint64_t group = platform::bao::group_size;
  // The second round has the sink refuse its first window after the fetch has already read
  // further; what was read ahead must not reach it.
  for (const bool refuse_first : {false, true}) {
    testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
      auto answering = link.runtime.spawn(scripted(link.in, blob.response, std::nullopt));
      platform::runtime::Notify moved_on;
      std::atomic<bool> waited_out{false};
      std::vector<std::uint8_t> seen;
      std::size_t windows = 0;
      SinkFetch fetch;
      fetch.window = 2 * group;
      fetch.accepts = [](std::uint64_t) { return true; };
      // The first window is held until the fetch reports progress past it;
      // a fetch that waits for its sink would never get there.
      fetch.on_progress = [&](const Stats& stats) -> awaitable<bool> {
        // Two groups, 32,768 bytes, are exactly the first window.
        if (stats.counters.payload_bytes_read >= 2 * group) moved_on.notify_one();
        co_return true;
      };
      fetch.write = [&](std::uint64_t, std::span<std::uint8_t> bytes) -> awaitable<bool> {
        // Only the first call waits; the post-increment also counts every call for the check
        // below.
        if (windows++ == 0) {
          auto woke = co_await platform::runtime::select(platform::runtime::on_notified(moved_on),
                                                         platform::runtime::on_sleep(std::chrono::seconds(60)));
          // Index 1 is the sleep, the second alternative: the 60 seconds ran out with no progress,
          // which is reported below instead of hanging the test.
          waited_out = woke.index() == 1;
          if (refuse_first) co_return false;
        }
        seen.insert(seen.end(), bytes.begin(), bytes.end());
        co_return true;
      };
      auto got = co_await remote_fetch_into_sink(link.out, blob.hash, std::move(fetch));
      answering.abort();
      EXPECT_FALSE(waited_out.load()) << "the fetch read nothing more while the sink held a window";
      if (refuse_first) {
        EXPECT_TRUE(!got && got.error().is<GetError::LocalFailure>()) << (got ? "" : got.error().debug());
        // One call in all: the refusal ends the fetch with no further window offered.
        EXPECT_EQ(windows, 1u);
        EXPECT_TRUE(seen.empty());
      } else {
        EXPECT_TRUE(got) << (got ? "" : got.error().debug());
        EXPECT_EQ(seen, blob.data);
      }
    });
  }
}

// Pins the steps of both sizes: just below and at one group, and just below and at the point where
// the cap of 64 items is reached.
TEST(ImportBufferSize, GrowsWithTheBlob) {
  // size, items, runs
  const std::vector<std::tuple<std::uint64_t, std::size_t, std::size_t>> cases{
      {1, 2, 1},           {16'383, 2, 1},       {16'384, 3, 1},     {245'760, 17, 2},
      {1'015'807, 63, 4}, {1'015'808, 64, 4}, {10ull << 30, 64, 4}};
  // Items are min(size / 16,384, 62) + 2 and runs are items / 16 rounded up. 245,760 is 15 groups,
  // so 17 items and (17 + 15) / 16 = 2 runs; 1,015,808 is 62 groups, so 64 items and 4 runs, and
  // one byte less gives 61 + 2 = 63.
  for (auto [size, items, runs] : cases) {
    EXPECT_EQ(import_buffer_size(size), items) << size;
    EXPECT_EQ(import_buffer_runs(size), runs) << size;
  }
}

// Without this the TEST_P bodies above would not run at all; `ImportBufferSize` is a plain TEST
// and runs once.
INSTANTIATE_TEST_SUITE_P(Transports, ReceiveTest, ::testing::Values(Transport::Loopback, Transport::Quic),
                         testing::transport_name);

}  // namespace
}  // namespace quay_blobs::get
