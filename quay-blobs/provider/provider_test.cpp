// The provider over the loopback network: response bytes, reset codes and the
// transfer updates it reports.
#include "quay-blobs/provider/provider.hpp"

#include <gtest/gtest.h>

#include "platform/bao/decoder.hpp"
#include "platform/bao/tree.hpp"
#include "platform/bao/testing/bao_testing.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/get/request.hpp"
#include "quay-blobs/get/testing/link.hpp"
#include "quay-blobs/get/testing/test_store.hpp"
#include "quay-blobs/provider/serve.hpp"
#include "quay-blobs/util/stream/stream.hpp"

namespace quay_blobs::provider {
namespace {

using asio::awaitable;
using get::testing::Link;
using get::testing::TestStore;
using get::testing::Transport;
using get::testing::with_link;
using platform::bao::testing::random_bytes;
using namespace events;

// An unset `reset` means the answer ended normally; bytes that arrived before a reset are kept.
struct Response {
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> reset;
};

// Writes `request` on a new stream, finishes it and reads the whole answer.
awaitable<Response> exchange(Link& link, std::vector<std::uint8_t> request) {
  Response out;
  auto s = co_await link.out.open_bi();
  EXPECT_TRUE(s);
  // Returned by hand because the fatal gtest assertions use a plain `return`, which a coroutine
  // does not allow.
  if (!s) co_return out;
  auto written = co_await util::stream::stream_send_bytes(s->first, protocol::Bytes(std::move(request)));
  EXPECT_TRUE(written);
  (void)s->first.finish();
  // Three outcomes per read: an error ends the loop and yields the reset code, an empty chunk is
  // the normal end, anything else is appended.
  for (;;) {
    auto chunk = co_await s->second.read_chunk(1 << 16);
    if (!chunk) {
      out.reset = util::stream::stream_error_code(chunk.error());
      break;
    }
    if (!*chunk) break;
    out.bytes.insert(out.bytes.end(), (*chunk)->span().begin(), (*chunk)->span().end());
  }
  co_return out;
}

// The encoded request, kind byte included, for some ranges of one blob.
std::vector<std::uint8_t> single(const protocol::Hash& h, ChunkRanges r) {
  return get::encode_get_request(get::single_blob_request(h, std::move(r)));
}

// Serves `store` on the link's provider side until the link ends.
void serve(Link& link, api::BlobStoreClient store, EventSender events = {}) {
  link.runtime.spawn(serve_connection(std::move(store), std::move(events), link.in)).detach();
}

// Pins the exact length of a response, then decodes it, so that neither a missing pair nor a
// surplus byte can pass.
TEST(ProviderTest, ResponseSizesFollowTheEncoding) {
  struct Case {
    std::size_t size;
    ChunkRanges ranges;
    std::size_t expected;
  };
  // Each length is the 8-byte size, 64 bytes per parent pair and the leaf data. Chunk 200 lies
  // past the end of 100,000 bytes, so the last chunk is sent: 8 + 3 * 64 + 672 = 872. 16,384 bytes
  // are one chunk group without pairs; one byte more makes two groups and one pair, 8 + 64 +
  // 16,385. The first chunk of 5,000 bytes needs three pairs: 8 + 192 + 1,024 = 1,224.
  const std::vector<Case> cases{
      {100'000, ChunkRanges::from(200), 872},
      {16'384, ChunkRanges::all(), 16'392},
      {16'385, ChunkRanges::all(), 16'457},
      {5'000, ChunkRanges::range(0, 1), 1'224},
  };
  with_link(Transport::Loopback, [&](Link& link) -> awaitable<void> {
    TestStore store;
    auto client = store.start(link.runtime.executor());
    serve(link, client);
    for (const Case& c : cases) {
      const auto data = random_bytes(c.size, c.size);
      const auto hash = store.add(data);
      auto r = co_await exchange(link, single(hash, c.ranges));
      EXPECT_FALSE(r.reset) << c.size;
      EXPECT_EQ(r.bytes.size(), c.expected) << c.size;
      // The answer verifies against the hash.
      CO_ASSERT((r.bytes.size()) >= (8u));
      auto used = platform::bao::decode_ranges(hash.as_bytes(), c.size, c.ranges,
                                               std::span(r.bytes).subspan(8), [](const auto&) {});
      // The decoder must use up the whole rest of the answer, so trailing bytes fail the test as
      // well.
      EXPECT_TRUE(used && *used == r.bytes.size() - 8) << c.size;
    }
  });
}

TEST(ProviderTest, RefusesWhatItCannotReadWithCodeOne) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> request;
  };
  // The kind byte (0, a get), a body of the full limit and one byte too many.
  std::vector<std::uint8_t> oversized(1 + get::max_request_size + 1, 0);
  // The kind 1 request is read without error by read_request but still has to be refused. The kind
  // 8 length decodes to 1,048,577, one above the limit.
  const std::vector<Case> cases{
      {"empty", {}},
      {"kind 2", {2}},
      {"kind 7", {7}},
      {"kind 10", {10}},
      {"cut in the hash", {0, 1, 2, 3}},
      {"kind 1", {1, 5, 5}},
      {"kind 8 too long", {8, 0x81, 0x80, 0x40}},
      {"over the limit", oversized},
  };
  with_link(Transport::Loopback, [&](Link& link) -> awaitable<void> {
    TestStore store;
    serve(link, store.start(link.runtime.executor()));
    for (const Case& c : cases) {
      auto r = co_await exchange(link, c.request);
      EXPECT_EQ(r.reset, std::optional<std::uint64_t>(1)) << c.name;
      EXPECT_TRUE(r.bytes.empty()) << c.name;
    }
  });
}

TEST(ProviderTest, ServesHashSequencesToTheirLastChild) {
  with_link(Transport::Loopback, [&](Link& link) -> awaitable<void> {
    TestStore store;
    serve(link, store.start(link.runtime.executor()));
    std::vector<std::uint8_t> seq;
    // Each child is smaller than one chunk, so it costs its size header and its data with no
    // pairs: 1,008 + 1,009 + 1,010 = 3,027.
    std::uint64_t children_bytes = 0;
    for (int i = 0; i < 3; ++i) {
      const auto child = random_bytes(1000 + i, i);
      children_bytes += 8 + child.size();
      const auto h = store.add(child);
      seq.insert(seq.end(), h.as_bytes().begin(), h.as_bytes().end());
    }
    const auto root = store.add(seq);
    ChunkRangesSeq::Entries all;
    // One entry with nothing after it applies to all later positions too, so only the number of
    // hashes in the root ends the response. The expected total is 8 + 96 + 3,027 = 3,131 bytes.
    all.push_back({0, ChunkRanges::all()});
    auto r = co_await exchange(link, get::encode_get_request({root, *ChunkRangesSeq::from_entries(all)}));
    EXPECT_FALSE(r.reset);
    EXPECT_EQ(r.bytes.size(), 8 + seq.size() + children_bytes);

    // A root that is not a whole number of hashes: its own part, then code 3.
    const auto bad = store.add(random_bytes(33, 9));
    auto broken = co_await exchange(link, get::encode_get_request({bad, *ChunkRangesSeq::from_entries(all)}));
    // Only the code is checked, not the bytes, since a reset may drop data that was not delivered
    // yet.
    EXPECT_EQ(broken.reset, std::optional<std::uint64_t>(3));
  });
}

// Every update of a request's stream until it closes.
awaitable<std::vector<TransferUpdate>> drain(UpdateReceiver rx) {
  // Returns only when the sending side of the updates is gone, so a request that never closes its
  // updates would hang the test here.
  std::vector<TransferUpdate> out;
  while (auto u = co_await rx.recv()) out.push_back(std::move(*u));
  co_return out;
}

TEST(ProviderTest, ReportsEachRequestAndItsUpdates) {
  with_link(Transport::Loopback, [&](Link& link) -> awaitable<void> {
    TestStore store;
    auto [events, rx] = new_event_channel(32, EventMask{.get = RequestEventMode::NotifyLog});
    serve(link, store.start(link.runtime.executor()), events);
    events = EventSender();  // the serving holds the only sender from here on
    const auto data = random_bytes(100'000, 1);
    const auto hash = store.add(data);
    // Two requests on one connection: the index must go from 0 to 1 while the connection's
    // identifier stays the same.
    for (std::uint64_t index = 0; index < 2; ++index) {
      auto r = co_await exchange(link, single(hash, ChunkRanges::all()));
      EXPECT_FALSE(r.reset);
      auto msg = co_await rx.recv();
      CO_ASSERT(msg);
      auto* notice = std::get_if<proto::GetNotice>(&*msg);
      CO_ASSERT((notice) != (nullptr));
      EXPECT_EQ(notice->request_index, index);
      EXPECT_EQ(notice->connection, link.in.stable_id());
      auto updates = co_await drain(std::move(notice->updates));
      // The least there can be: started, one progress, completed.
      CO_ASSERT((updates.size()) >= (3u));
      auto* started = std::get_if<transfer_update::Started>(&updates.front());
      CO_ASSERT((started) != (nullptr));
      EXPECT_EQ(started->position, 0u);
      EXPECT_EQ(started->size, data.size());
      // 100,000 bytes stay below the progress step, so the only progress report comes from the
      // flush at the end of the blob and must carry the full size.
      auto* last_progress = std::get_if<transfer_update::Progress>(&updates[updates.size() - 2]);
      CO_ASSERT((last_progress) != (nullptr));
      EXPECT_EQ(last_progress->sent_up_to, data.size());
      auto* completed = std::get_if<transfer_update::Completed>(&updates.back());
      CO_ASSERT((completed) != (nullptr));
      EXPECT_EQ(completed->stats.payload_bytes_written, data.size());
      // A binary tree over n groups has n - 1 parents: 100,000 bytes are 7 groups, so 8 + 64 * 6 =
      // 392.
      EXPECT_EQ(completed->stats.other_bytes_written, 8 + 64 * (platform::bao::group_count(data.size()) - 1));
    }
    // After its requests, the end of the connection itself must also reach the observer.
    link.out.close(0, "done");
    auto closed = co_await rx.recv();
    CO_ASSERT(closed);
    EXPECT_TRUE(std::holds_alternative<proto::ConnectionClosedNotice>(*closed));
  });
}

TEST(ProviderTest, FailuresResetWithTheirCodeAndAbort) {
  struct Case {
    std::string name;
    EventMask mask;
    bool refuse_limit;
    bool export_error;
    std::uint64_t code;
    // At most: a reset may drop what was written but not yet delivered.
    std::size_t bytes_before_reset;
  };
  // The first two fail when the request is opened, before a byte is written. The third fails
  // inside the export after the size item, so at most the 8 header bytes can arrive.
  const std::vector<Case> cases{
      {"disabled", EventMask{.get = RequestEventMode::Disabled}, false, false, 1, 0},
      {"limit refusal", EventMask{.get = RequestEventMode::Intercept}, true, false, 2, 0},
      {"export error after the size", EventMask{.get = RequestEventMode::NotifyLog}, false, true, 3, 8},
  };
  // A link, store and channel of its own for each case, as the mask and the fault are fixed before
  // serving starts.
  for (const Case& c : cases) {
    with_link(Transport::Loopback, [&](Link& link) -> awaitable<void> {
      TestStore store;
      store.faults().export_error_after_size = c.export_error;
      const auto hash = store.add(random_bytes(50'000, 2));
      auto [events, rx] = new_event_channel(32, c.mask);
      serve(link, store.start(link.runtime.executor()), events);
      // The observer answers questions and keeps the last update of each request.
      auto observer = [](EventReceiver events_rx, bool refuse) -> awaitable<std::optional<TransferUpdate>> {
        // The receiver and the flag come in as parameters because a coroutine's frame keeps its
        // parameters, whereas captures would live only as long as the lambda object.
        std::optional<TransferUpdate> last;
        while (auto m = co_await events_rx.recv()) {
          // Comes up in the intercepting case. The loop goes on after answering, because an
          // accepted request could still be followed by a notice.
          if (auto* ask = std::get_if<proto::GetAsk>(&*m)) {
            (void)ask->answer.send(refuse ? EventAnswer(std::unexpected(RefusalReason::Limit)) : EventAnswer{});
          }
          if (auto* notice = std::get_if<proto::GetNotice>(&*m)) {
            auto updates = co_await drain(std::move(notice->updates));
            if (!updates.empty()) last = updates.back();
            break;
          }
        }
        co_return last;
      };
      // Runs beside the exchange: the limit case needs its question answered while the requester
      // is waiting for the response.
      auto watching = link.runtime.spawn(observer(std::move(rx), c.refuse_limit));
      events = EventSender();
      auto r = co_await exchange(link, single(hash, ChunkRanges::all()));
      EXPECT_EQ(r.reset, std::optional<std::uint64_t>(c.code)) << c.name;
      EXPECT_LE(r.bytes.size(), c.bytes_before_reset) << c.name;
      // Only this case gets past the opening of the request and so has updates to wait for; in the
      // others the observer is simply dropped.
      if (c.export_error) {
        auto last = co_await watching.join();
        CO_ASSERT(last.has_value());
        EXPECT_TRUE(std::holds_alternative<transfer_update::Aborted>(*last)) << c.name;
      } else {
        watching.abort();
      }
    });
  }
}

}  // namespace
}  // namespace quay_blobs::provider
