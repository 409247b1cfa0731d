// Fetching from a real provider, on the loopback network and on real QUIC:
// what a fetch asks for, what it counts, and what the store holds after it.
#include "quay-blobs/get/fetch.hpp"

#include <gtest/gtest.h>

#include "platform/bao/testing/bao_testing.hpp"
#include "platform/bao/tree.hpp"
#include "quay-blobs/get/testing/link.hpp"
#include "quay-blobs/get/testing/test_store.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/get/store_calls.hpp"
#include "quay-blobs/provider/serve.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "quay-blobs/store/fs/fs.hpp"
#include "quay-blobs/store/mem/mem.hpp"
#include "quay-blobs/store/testing/store_testing.hpp"

namespace quay_blobs::get {
namespace {

using asio::awaitable;
using platform::bao::testing::random_bytes;
using protocol::BlobFormat;
using testing::Link;
using testing::TestStore;
using testing::Transport;

// The tests serve one end of a link and fetch through the other, then judge the fetch by its
// counters or error, by what the fetching store holds afterwards and, in some, by the provider's
// own request log. The parameter picks the transport, so the expected numbers must not depend on
// what carries the bytes.
class FetchTest : public ::testing::TestWithParam<Transport> {
 protected:
  // A provider serving `provider` on the link, and the fetcher's store.
  struct Sides {
    // Tests fill this by position, the two stores and then the two clients, so the order of the
    // fields matters.
    TestStore provider;
    TestStore local;
    // Both clients are placeholders built from `{}` until start() replaces them; no fetch may use
    // them before that.
    api::BlobStoreClient provider_client;
    api::BlobStoreClient local_client;
  };
  // Starts both stores and serves the provider's on `link.in`; the tests fetch over `link.out`.
  // The provider's client must be assigned before the spawn, because serve_connection is handed
  // its value there.
  static void start(Link& link, Sides& s) {
    s.provider_client = s.provider.start(link.runtime.executor());
    s.local_client = s.local.start(link.runtime.executor());
    // Detached, so no test sees the result of serving: a failure on this side shows up only
    // through the fetch.
    link.runtime.spawn(provider::serve_connection(s.provider_client, {}, link.in)).detach();
  }
  // Counts the export requests in a store's log by their text prefix. Two equal counts around a
  // fetch mean that the provider read out no blob data for it.
  static std::size_t exports(const TestStore& s) {
    std::size_t n = 0;
    for (const auto& r : s.requests()) n += r.starts_with("ExportBaoRequest") ? 1 : 0;
    return n;
  }
};

// Not a multiple of the 16 KiB group: 61 full groups cover 999,424 bytes and a last one holds 576,
// so a blob of this size also tests a short final leaf.
constexpr std::size_t mb = 1'000'000;

TEST_P(FetchTest, AWholeBlobThenNothingMore) {
  const auto data = random_bytes(mb, 1);
  testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
    Sides s{{}, {}, api::BlobStoreClient({}), api::BlobStoreClient({})};
    start(link, s);
    const Hash hash = s.provider.add(data);
    auto [tx, rx] = progress_channel();
    // The reader counts the progress values and keeps the last item, the outcome.
    auto reading = link.runtime.spawn([](auto progress) -> awaitable<std::pair<std::size_t, std::optional<GetProgressItem>>> {
      // `progress` is a parameter and not a capture, so the receiver lives in the coroutine's
      // frame; the lambda itself is a temporary that is gone after this statement.
      std::size_t values = 0;
      std::optional<GetProgressItem> last;
      // Ends when recv gives nothing, so `last` is whatever came just before the channel closed.
      while (auto item = co_await progress.recv()) {
        values += std::holds_alternative<get_progress::Progress>(*item) ? 1 : 0;
        last = std::move(*item);
      }
      co_return std::pair(values, std::move(last));
    }(std::move(rx)));
    // The sink is moved into the task. A sender kept alive here would leave the reader waiting,
    // and the join below would not return.
    auto got = co_await remote_fetch_task(s.local_client, link.out, {hash, BlobFormat::Raw}, ProgressSink(std::move(tx)));
    CO_ASSERT(got);
    // The blob has 62 groups, hence 61 parent nodes of 64 bytes each; with the 8 bytes of the size
    // that makes 8 + 64 * 61 = 3,912 bytes beside the payload.
    const RequestCounters expected{0, 39, mb, 8 + 64 * (platform::bao::group_count(mb) - 1)};
    EXPECT_EQ(got->counters, expected);
    EXPECT_EQ(s.local.complete_bytes(hash), data);
    auto [values, last] = co_await reading.join();
    EXPECT_GT(values, 0u);
    CO_ASSERT(last.has_value());
    EXPECT_TRUE(std::holds_alternative<get_progress::Done>(*last));

    // Complete locally: no stream, zero counts.
    const std::size_t before = exports(s.provider);
    // `before` was read after the first fetch, so an unchanged count below shows that this call
    // made the provider export nothing.
    auto again = co_await remote_fetch_task(s.local_client, link.out, {hash, BlobFormat::Raw}, ProgressSink());
    CO_ASSERT(again);
    EXPECT_EQ(again->counters, RequestCounters{});
    EXPECT_EQ(exports(s.provider), before);
  });
}

TEST_P(FetchTest, AsksOnlyForTheMissingHalf) {
  const auto data = random_bytes(mb, 2);
  testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
    Sides s{{}, {}, api::BlobStoreClient({}), api::BlobStoreClient({})};
    start(link, s);
    const Hash hash = s.provider.add(data);
    // 496 chunks of 1 KiB are 507,904 bytes and end on a group boundary, which leaves 492,096
    // bytes to be fetched.
    const std::uint64_t half = 31 * 16;  // chunks of 31 whole groups
    s.local.add_partial(data, ChunkRanges::range(0, half));
    auto got = co_await remote_fetch_task(s.local_client, link.out, {hash, BlobFormat::Raw}, ProgressSink());
    CO_ASSERT(got);
    EXPECT_EQ(got->counters.payload_bytes_read, mb - half * 1024);
    EXPECT_EQ(s.local.complete_bytes(hash), data);
    bool asked_rest = false;
    // The log is text, so the 496 is spelled out here and has to follow `half` when that changes.
    // The range has no end: the request asks for everything from that chunk on.
    for (const auto& r : s.provider.requests()) asked_rest |= r.find("RangeSet{496..}") != std::string::npos;
    EXPECT_TRUE(asked_rest);
  });
}

TEST_P(FetchTest, AFlippedLeafIsCaughtAndTheVerifiedPartStays) {
  const auto data = random_bytes(mb, 3);
  testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
    TestStore provider;
    // Byte 163,840, the start of the eleventh group, so ten whole groups arrive intact first. It
    // is set before serving starts, so the first fetch already meets it.
    provider.faults().corrupt_leaf_at = 10 * 16'384;
    link.runtime.spawn(provider::serve_connection(provider.start(link.runtime.executor()), {}, link.in)).detach();
    const Hash hash = provider.add(data);
    // The fetching side is a memory store, as the program's are.
    auto local = store::mem::mem_store_create({}, link.runtime.handle());
    api::BlobStoreClient local_client = local.client();
    auto got = co_await remote_fetch_task(local_client, link.out, {hash, BlobFormat::Raw}, ProgressSink());
    CO_ASSERT(!got);
    // The error is opened in two steps: the fetch says that decoding failed, and the source inside
    // says which leaf did.
    const auto* decode = got.error().get_if<GetError::Decode>();
    CO_ASSERT(decode != nullptr);
    const auto* mismatch = decode->source.get_if<DecodeError::LeafHashMismatch>();
    CO_ASSERT(mismatch != nullptr);
    // The leaf is named by its first chunk, not by its group: 163,840 / 1,024 = 160.
    EXPECT_EQ(mismatch->num, 160u);
    // The store keeps the ten verified groups, whatever it has finished writing by now.
    std::function<bool(const protocol::Bitfield&)> ten_groups = [](const protocol::Bitfield& b) {
      // Counted in chunks with the end excluded: 0 to 159 are the ten groups of 16.
      return b.ranges.contains_range(0, 160);
    };
    auto observing = api::blobs_observe(local_client, hash);
    // Waits until a bitfield satisfies the predicate. A single look could come before the last
    // verified group was recorded and fail by chance.
    auto held = co_await api::observe_progress_wait(std::move(observing), std::move(ten_groups));
    CO_ASSERT(held.has_value());
    // Chunk 160 opens the corrupt group, of which nothing may be recorded as held.
    EXPECT_FALSE(held->ranges.contains(160));

    // An honest provider then sends only the rest.
    provider.faults().corrupt_leaf_at.reset();
    // Goes over the same connection as the failed fetch, so this also checks that a decode error
    // costs a stream and not the link.
    auto rest = co_await remote_fetch_task(local_client, link.out, {hash, BlobFormat::Raw}, ProgressSink());
    CO_ASSERT(rest);
    // 1,000,000 - 163,840 = 836,160: the ten groups kept from the failed fetch are not sent again.
    EXPECT_EQ(rest->counters.payload_bytes_read, mb - 160 * 1024);
    auto back = co_await blobs_get_bytes(local_client, hash);
    CO_ASSERT(back.has_value());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back->span().begin(), back->span().end()));
  });
}

TEST_P(FetchTest, HashSequencesFetchOnlyTheMissingChildren) {
  testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
    Sides s{{}, {}, api::BlobStoreClient({}), api::BlobStoreClient({})};
    start(link, s);
    std::vector<std::vector<std::uint8_t>> children;
    std::vector<std::uint8_t> seq;
    for (int i = 0; i < 5; ++i) {
      // Length and seed differ for each child, so the five have different hashes and none stands
      // in for another.
      children.push_back(random_bytes(20'000 + i, 10 + i));
      const Hash h = s.provider.add(children.back());
      // A hash sequence is just the 32-byte hashes of its children in order, 160 bytes for these
      // five.
      seq.insert(seq.end(), h.as_bytes().begin(), h.as_bytes().end());
    }
    const Hash root = s.provider.add(seq);
    // The root and two children are here already.
    s.local.add(seq);
    s.local.add(children[1]);
    s.local.add(children[3]);
    auto got = co_await remote_fetch_task(s.local_client, link.out, {root, BlobFormat::HashSeq}, ProgressSink());
    CO_ASSERT(got);
    // 20,000 + 20,002 + 20,004 = 60,006. The root's 160 bytes are absent from the sum because the
    // root was held already.
    EXPECT_EQ(got->counters.payload_bytes_read, children[0].size() + children[2].size() + children[4].size());
    for (const auto& c : children) EXPECT_TRUE(s.local.complete_bytes(Hash::of(c)));

    // From nothing: the root and every child.
    Sides fresh{{}, {}, api::BlobStoreClient({}), api::BlobStoreClient({})};
    // Only the fetching store of `fresh` is started. The link is still served from `s.provider`,
    // which holds the root and all five children.
    fresh.local_client = fresh.local.start(link.runtime.executor());
    auto all = co_await remote_fetch_task(fresh.local_client, link.out, {root, BlobFormat::HashSeq}, ProgressSink());
    CO_ASSERT(all);
    EXPECT_EQ(fresh.local.complete_bytes(root), seq);
    for (const auto& c : children) EXPECT_TRUE(fresh.local.complete_bytes(Hash::of(c)));
  });
}

TEST_P(FetchTest, ARootThatIsNoHashSequenceIsABadRequest) {
  testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
    Sides s{{}, {}, api::BlobStoreClient({}), api::BlobStoreClient({})};
    start(link, s);
    // A root of 100 bytes, held here already: its children cannot be named.
    const auto bad = random_bytes(100, 4);
    // 100 bytes make three hashes of 32 and leave 4 over, so this cannot be a list of whole
    // hashes. Holding it locally means that the fault is met without receiving the root.
    const Hash root = s.provider.add(bad);
    s.local.add(bad);
    auto got = co_await remote_fetch_task(s.local_client, link.out, {root, BlobFormat::HashSeq}, ProgressSink());
    CO_ASSERT(!got);
    EXPECT_TRUE(got.error().is<GetError::BadRequest>());
    EXPECT_EQ(got.error().source()->message(), "invalid hash sequence");
  });
}

// Both sides memory stores, as the program's own stores answer.
TEST_P(FetchTest, BetweenMemoryStores) {
  const auto data = random_bytes(mb, 5);
  testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
    auto served = store::mem::mem_store_create({}, link.runtime.handle());
    auto local = store::mem::mem_store_create({}, link.runtime.handle());
    link.runtime.spawn(provider::serve_connection(served.client(), {}, link.in)).detach();
    // Arguments of awaited calls are named values: GCC 12 mishandles temporaries there.
    api::BlobStoreClient served_client = served.client();
    // A failed import is not reported here but comes back as a default Hash. The client and the
    // bytes are taken by value, so the coroutine's frame owns them across the await.
    auto add = [](api::BlobStoreClient to, protocol::Bytes bytes, BlobFormat format) -> awaitable<Hash> {
      auto items = co_await store::testing::import_bytes(std::move(to), std::move(bytes), format);
      co_return store::testing::done_hash(items).value_or(Hash());
    };
    protocol::Bytes blob = protocol::Bytes::copy_of(std::span<const std::uint8_t>(data));
    const Hash hash = co_await add(served_client, std::move(blob), BlobFormat::Raw);
    auto got = co_await remote_fetch_task(local.client(), link.out, {hash, BlobFormat::Raw}, ProgressSink());
    CO_ASSERT(got);
    // The same numbers as for the test stores: what goes over the stream depends on the blob's
    // size, not on the kind of store at either end.
    const RequestCounters expected{0, 39, mb, 8 + 64 * (platform::bao::group_count(mb) - 1)};
    EXPECT_EQ(got->counters, expected);
    auto back = co_await blobs_get_bytes(local.client(), hash);
    CO_ASSERT(back.has_value());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back->span().begin(), back->span().end()));
    auto again = co_await remote_fetch_task(local.client(), link.out, {hash, BlobFormat::Raw}, ProgressSink());
    CO_ASSERT(again);
    EXPECT_EQ(again->counters, RequestCounters{});

    // A hash sequence of three children.
    std::vector<std::uint8_t> seq;
    std::vector<Hash> children;
    for (int i = 0; i < 3; ++i) {
      protocol::Bytes bytes(random_bytes(30'000 + i, 20 + i));
      const Hash child = co_await add(served_client, std::move(bytes), BlobFormat::Raw);
      children.push_back(child);
      seq.insert(seq.end(), children.back().as_bytes().begin(), children.back().as_bytes().end());
    }
    protocol::Bytes seq_bytes = protocol::Bytes::copy_of(std::span<const std::uint8_t>(seq));
    const Hash root = co_await add(served_client, std::move(seq_bytes), BlobFormat::HashSeq);
    auto all = co_await remote_fetch_task(local.client(), link.out, {root, BlobFormat::HashSeq}, ProgressSink());
    CO_ASSERT(all);
    // The children have 30,000, 30,001 and 30,002 bytes, 90,003 together. The root was not held
    // this time, so its 96 bytes count too, 90,099 in all.
    EXPECT_EQ(all->counters.payload_bytes_read, seq.size() + 30'000 * 3 + 3);
    for (const Hash& c : children) {
      auto child = co_await blobs_get_bytes(local.client(), c);
      EXPECT_TRUE(child.has_value());
    }
    // The first shutdown succeeds and ends the store; the second, through a client of the same
    // store, must then report an error. Nothing may use `local` after this.
    auto down = co_await store_shutdown(local.client());
    EXPECT_TRUE(down);
    auto after = co_await store_shutdown(local.client());
    EXPECT_FALSE(after);
  });
}

TEST_P(FetchTest, IntoTheFileStore) {
  const auto data = random_bytes(mb, 6);
  // Declared outside the link's coroutine, so the directory outlives the store that keeps its
  // files there.
  platform::fs::testing::TempDir dir;
  testing::with_link(GetParam(), [&](Link& link) -> awaitable<void> {
    TestStore provider;
    link.runtime.spawn(provider::serve_connection(provider.start(link.runtime.executor()), {}, link.in)).detach();
    const Hash hash = provider.add(data);
    std::filesystem::path root = dir.path() / "blobs";
    auto loaded = co_await store::fs::fs_store_load(std::move(root));
    CO_ASSERT(loaded.has_value());
    api::BlobStoreClient local = loaded->client();
    auto got = co_await remote_fetch_task(local, link.out, {hash, BlobFormat::Raw}, ProgressSink());
    CO_ASSERT(got);
    EXPECT_EQ(got->counters.payload_bytes_read, mb);
    // The counter above tells only what arrived; reading the blob back shows that the file store
    // can also return it.
    auto back = co_await blobs_get_bytes(local, hash);
    CO_ASSERT(back.has_value());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back->span().begin(), back->span().end()));
    auto again = co_await remote_fetch_task(local, link.out, {hash, BlobFormat::Raw}, ProgressSink());
    CO_ASSERT(again);
    EXPECT_EQ(again->counters, RequestCounters{});
    // Awaited before the test ends, so the store has stopped before the directory goes away.
    auto down = co_await store_shutdown(local);
    EXPECT_TRUE(down);
  });
}

// Runs each of the tests above twice, once over each transport; transport_name supplies the suffix
// that tells the two apart in the results.
INSTANTIATE_TEST_SUITE_P(Transports, FetchTest, ::testing::Values(Transport::Loopback, Transport::Quic),
                         testing::transport_name);

}  // namespace
}  // namespace quay_blobs::get
