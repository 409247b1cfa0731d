/*
 * Drives a made store from the requester's side: the fixture starts the command loop on a runtime,
 * and the tests put messages on its channel and read the answers from channels carried inside
 * those messages. The helpers wrap the three message shapes: one answer, a stream of items, and a
 * request that brings its own update stream. A dropped reply sender shows up as an empty receive,
 * which is how the tests tell "no answer" from a refusal. The tests cover refusals, neutral
 * answers, sizes, exports that outlive the loop or their requester, and the withdrawal of blobs
 * whose files changed.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "lumbrel-core/transport/quay/made_store/export.hpp"
#include "lumbrel-core/transport/quay/made_store/made_store.hpp"
#include "lumbrel-core/transport/quay/made_store/testing.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::transport::quay::made_store {
namespace {

using platform::error::IoErrorKind;
using testing::Bytes;
using testing::ServedFolder;
using testing::SharedFile;
namespace api = quay_blobs::api;
namespace protocol = quay_blobs::protocol;
namespace mpsc = platform::runtime::mpsc;
namespace oneshot = platform::runtime::oneshot;
namespace eb = protocol::export_bao;

using Requests = api::ItemSender<api::StoreMessage>;

// A one-answer request: its answer, or nothing when the reply was dropped.
template <class Msg, class Request>
asio::awaitable<std::optional<typename Msg::reply_type>> ask(Requests tx, Request request) {
  // The sending half moves into the message, so whoever drops the message also drops the last
  // sender and the receive below ends empty. That is why the result of the send can be ignored: a
  // loop that is already gone gives no answer instead of a hang.
  auto [reply_tx, reply_rx] = oneshot::channel<typename Msg::reply_type>();
  api::StoreMessage message(Msg{std::move(request), std::move(reply_tx), {}});
  (void)co_await tx.send(std::move(message));
  co_return co_await reply_rx.recv();
}

// A streamed request: every item until the stream closes.
template <class Msg, class Request>
asio::awaitable<std::vector<typename Msg::item_type>> stream(Requests tx, Request request) {
  // The sender must not stay in this coroutine, or the receive loop would wait for a close that
  // cannot come. The bound of 8 limits what is queued, not how many items may arrive, because the
  // loop below drains while the store sends.
  auto [items_tx, items_rx] = mpsc::channel<typename Msg::item_type>(8);
  api::StoreMessage message(Msg{std::move(request), std::move(items_tx), {}});
  (void)co_await tx.send(std::move(message));
  std::vector<typename Msg::item_type> out;
  while (auto item = co_await items_rx.recv()) out.push_back(std::move(*item));
  co_return out;
}

// A request that also carries an update stream from the requester.
template <class Msg, class Request, class Reply>
asio::awaitable<void> send_with_updates(Requests tx, Request request, Reply reply) {
  // Nothing is ever sent on the update stream, and its sender dies when this coroutine returns, so
  // the store sees an update stream that closes without items. The caller makes the reply channel
  // and keeps its receiving half, which lets one helper serve both single and streamed replies.
  auto [updates_tx, updates_rx] = mpsc::channel<typename Msg::update_type>(1);
  api::StoreMessage message(Msg{std::move(request), std::move(reply), std::move(updates_rx), {}});
  (void)co_await tx.send(std::move(message));
}

// The words of a refusal; anything but kind Unsupported is not one.
std::string refusal_of(const protocol::BlobApiError& e) {
  // The prefix makes an error of another kind unequal to the expected words even if its message
  // matches, while the test output still shows that message.
  return e.io_error().kind() == IoErrorKind::Unsupported ? e.io_error().message() : "not refused: " + e.io_error().message();
}

// Member order matters. The folder must exist before the files it adds, and the runtime, declared
// first, is destroyed last, after the fixture's request sender has gone.
struct CommandsTest : ::testing::Test {
  platform::runtime::Runtime rt{testing::workers(2)};
  ServedFolder folder;
  SharedFile empty = folder.add("empty", 0);
  SharedFile big = folder.add("big", 300'000, 2);
  // Helpers take this by value and so hold copies only while they run. Between calls this is the
  // one sender that keeps the loop's channel open.
  Requests requests;
  platform::runtime::JoinHandle<void> loop;

  // No version is served yet when the loop starts; a test that needs one calls folder.serve
  // itself.
  CommandsTest() {
    auto [tx, rx] = mpsc::channel<api::StoreMessage>(request_capacity);
    requests = std::move(tx);
    loop = rt.spawn(made_store_commands(MadeStore{folder.slot, std::nullopt}, std::move(rx), rt.handle()));
  }

  // Blocks the test thread until the coroutine has finished, so successive calls run strictly one
  // after another. Steps that must overlap, such as a request made during an export, have to share
  // one coroutine.
  template <class T>
  T on_rt(asio::awaitable<T> body) {
    return rt.block_on(std::move(body));
  }
};

// No version is served in this test, so the refusals depend on the kind of request and not on
// whether the blob is known.
TEST_F(CommandsTest, RefusesWhatAServeOnlyStoreDoesNot) {
  const protocol::HashAndFormat value{big.hash, protocol::BlobFormat::Raw};
  const std::string refused = "this store only serves blobs";
  // One-answer refusals.
  EXPECT_EQ(refusal_of(on_rt(ask<api::BlobDeleteMsg>(requests, protocol::BlobDeleteRequest{{big.hash}, true}))->error()),
            refused);
  EXPECT_EQ(refusal_of(on_rt(ask<api::SetTagMsg>(requests, protocol::SetTagRequest{protocol::Tag("t"), value}))->error()),
            refused);
  EXPECT_EQ(refusal_of(on_rt(ask<api::DeleteTagsMsg>(requests, protocol::DeleteTagsRequest{}))->error()), refused);
  EXPECT_EQ(refusal_of(on_rt(ask<api::RenameTagMsg>(requests, protocol::RenameTagRequest{}))->error()), refused);
  EXPECT_EQ(refusal_of(on_rt(ask<api::CreateTagMsg>(requests, protocol::CreateTagRequest{value}))->error()), refused);
  {
    auto [reply_tx, reply_rx] = oneshot::channel<protocol::UnitResult>();
    on_rt(send_with_updates<api::ImportBaoMsg>(requests, protocol::ImportBaoRequest{big.hash, 10}, std::move(reply_tx)));
    auto reply = on_rt(reply_rx.recv());
    // An empty optional would mean the reply was dropped, which is a different outcome from a
    // refusal and must be ruled out before the error is read.
    ASSERT_TRUE(reply);
    EXPECT_EQ(refusal_of(reply->error()), refused);
  }
  // Streamed refusals: exactly one error item, then the stream ends.
  const auto list = on_rt(stream<api::ListMsg>(requests, protocol::ListRequest{}));
  // The helper returns only once the stream has closed, so a size of one proves both the single
  // item and the end of the stream.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].error().message(), refused);
  EXPECT_EQ(list[0].error().kind(), IoErrorKind::Unsupported);
  const auto ranges = on_rt(stream<api::ExportRangesMsg>(requests, protocol::ExportRangesRequest{big.hash, {}}));
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(std::get<protocol::export_ranges::Error>(ranges[0]).error.message(), refused);
  const auto target = folder.dir / "exported";
  const auto path = on_rt(stream<api::ExportPathMsg>(requests, protocol::ExportPathRequest{big.hash, {}, target}));
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(std::get<protocol::export_progress::Error>(path[0]).error.message(), refused);
  // The refusal has to come before anything is created at the requested path.
  EXPECT_FALSE(std::filesystem::exists(target));
  for (const auto& items : {on_rt(stream<api::ImportBytesMsg>(requests, protocol::ImportBytes{})),
                            on_rt(stream<api::ImportPathMsg>(requests, protocol::ImportPathRequest{}))}) {
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<protocol::import_progress::Error>(items[0]).error.message(), refused);
  }
  {
    // The plain stream helper cannot build this message because it also carries updates, so the
    // items are received by hand: the first must be the error, and the second receive must come
    // back empty, which means the stream was closed.
    auto [items_tx, items_rx] = mpsc::channel<protocol::ImportProgressItem>(4);
    on_rt(send_with_updates<api::ImportByteStreamMsg>(requests, protocol::ImportByteStreamRequest{},
                                                      std::move(items_tx)));
    auto first = on_rt(items_rx.recv());
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<protocol::import_progress::Error>(*first).error.message(), refused);
    EXPECT_FALSE(on_rt(items_rx.recv()));
  }
  // A batch gets no answer at all: its reply is dropped.
  {
    auto [scope_tx, scope_rx] = oneshot::channel<protocol::Scope>();
    on_rt(send_with_updates<api::BatchMsg>(requests, protocol::BatchRequest{}, std::move(scope_tx)));
    EXPECT_FALSE(on_rt(scope_rx.recv()));
  }
}

TEST_F(CommandsTest, AnswersBookkeepingNeutrally) {
  EXPECT_TRUE(on_rt(ask<api::ListTagsMsg>(requests, protocol::ListTagsRequest{}))->empty());
  EXPECT_TRUE(on_rt(ask<api::ListTempTagsMsg>(requests, protocol::ListTempTagsRequest{}))->empty());
  EXPECT_TRUE(on_rt(ask<api::SyncDbMsg>(requests, protocol::SyncDbRequest{}))->has_value());
  EXPECT_TRUE(on_rt(ask<api::ClearProtectedMsg>(requests, protocol::ClearProtectedRequest{}))->has_value());
  // Here the presence of an answer is the whole check, whereas the two requests before it also
  // look inside the answer for success.
  EXPECT_TRUE(on_rt(ask<api::WaitIdleMsg>(requests, protocol::WaitIdleRequest{})));
  // The blob is not served at this point, yet a temp tag is still expected: the request is
  // answered without needing the blob.
  const protocol::HashAndFormat value{big.hash, protocol::BlobFormat::HashSeq};
  auto tag = on_rt(ask<api::CreateTempTagMsg>(requests, protocol::CreateTempTagRequest{7, value}));
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->hash_and_format(), value);
  tag.reset();  // dropping it changes nothing
  EXPECT_TRUE(on_rt(ask<api::ListTempTagsMsg>(requests, protocol::ListTempTagsRequest{}))->empty());
}

TEST_F(CommandsTest, StatusAndObserveGiveTheMadeSizeOfServedBlobsOnly) {
  // Before any version, and for a hash the version does not hold.
  for (int round = 0; round < 2; ++round) {
    // Round 0 asks for a real file's hash before anything is served. Round 1 asks for a hash of
    // one byte 9 followed by zeros, which the version served at the end of round 0 does not hold.
    const Hash unknown = round == 0 ? big.hash : Hash(std::array<std::uint8_t, 32>{9});
    auto status = on_rt(ask<api::BlobStatusMsg>(requests, protocol::BlobStatusRequest{unknown}));
    EXPECT_TRUE(std::holds_alternative<protocol::blob_status::NotFound>(*status));
    auto seen = on_rt(stream<api::ObserveMsg>(requests, protocol::ObserveRequest{unknown}));
    ASSERT_EQ(seen.size(), 1u);
    // An unknown blob is observed as one empty bitfield, neither an error nor a stream without
    // items.
    EXPECT_EQ(seen[0], protocol::Bitfield{});
    // Placed at the end of the round so that the first round runs without a version; the checks
    // after the loop also rely on this version.
    folder.serve({empty, big});
  }
  for (const SharedFile* f : {&empty, &big}) {
    auto status = on_rt(ask<api::BlobStatusMsg>(requests, protocol::BlobStatusRequest{f->hash}));
    ASSERT_TRUE(std::holds_alternative<protocol::blob_status::Complete>(*status));
    EXPECT_EQ(std::get<protocol::blob_status::Complete>(*status).size, f->made.size());
    auto seen = on_rt(stream<api::ObserveMsg>(requests, protocol::ObserveRequest{f->hash}));
    ASSERT_EQ(seen.size(), 1u);  // one bitfield, then the stream ends
    EXPECT_EQ(seen[0], protocol::Bitfield::complete(f->made.size()));
  }
  // A file of 0 plaintext bytes is 37 bytes once made, so the sizes compared above cannot be
  // plaintext lengths.
  EXPECT_EQ(empty.made.size(), 37u);
}

// Exports keep streaming while the loop answers; shutdown ends the loop but
// not the export, and what is queued behind it gets no answer.
asio::awaitable<void> export_outlives_shutdown(Requests requests, Hash hash, std::size_t made_size) {
  // With room for one item, the export blocks as soon as its next item is queued. It therefore
  // cannot finish until the drain at the end, and everything in between happens while it is still
  // running.
  auto [items_tx, items_rx] = mpsc::channel<protocol::ExportBaoItem>(1);
  api::StoreMessage message(api::ExportBaoMsg{protocol::ExportBaoRequest{hash, protocol::ChunkRanges::all()},
                                              std::move(items_tx), {}});
  (void)co_await requests.send(std::move(message));
  auto size = co_await items_rx.recv();  // the export runs, its stream full
  EXPECT_EQ(std::get<eb::Size>(*size).size, made_size);

  auto idle = co_await ask<api::WaitIdleMsg>(requests, protocol::WaitIdleRequest{});
  EXPECT_TRUE(idle);

  auto [down_tx, down_rx] = oneshot::channel<std::monostate>();
  api::StoreMessage shutdown(api::ShutdownMsg{protocol::ShutdownRequest{}, std::move(down_tx), {}});
  (void)co_await requests.send(std::move(shutdown));
  // Sent after the shutdown on the same channel, so it is behind it in order. Whether the loop is
  // still there or already gone when this arrives, its reply sender must be dropped unanswered.
  auto [late_tx, late_rx] = oneshot::channel<protocol::BlobStatus>();
  api::StoreMessage late(api::BlobStatusMsg{protocol::BlobStatusRequest{hash}, std::move(late_tx), {}});
  (void)co_await requests.send(std::move(late));
  EXPECT_TRUE(co_await down_rx.recv());
  EXPECT_FALSE(co_await late_rx.recv());

  std::uint64_t leaf_bytes = 0;
  bool done = false;
  while (auto item = co_await items_rx.recv()) {
    if (const auto* l = std::get_if<eb::Leaf>(&*item)) leaf_bytes += l->data.size();
    // Overwritten by every item, so it ends up true only if the end marker came last.
    done = std::holds_alternative<eb::Done>(*item);
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(leaf_bytes, made_size);
}

TEST_F(CommandsTest, WaitIdleIsAnsweredDuringExportsAndShutdownLeavesThemRunning) {
  folder.serve({big});
  on_rt(export_outlives_shutdown(requests, big.hash, big.made.size()));
  // The fixture still holds a sender here, so the loop can end only because of the shutdown
  // request, not because its channel closed.
  on_rt(loop.join());
}

// A requester that went away before its answer, or in the middle of an
// export, disturbs nothing: no error, no withdrawal.
asio::awaitable<void> requesters_that_leave(Requests requests, Hash hash) {
  {
    auto [reply_tx, reply_rx] = oneshot::channel<protocol::BlobStatus>();
    // Dropping the receiver before the message is sent makes sure the store finds the requester
    // already gone, with no race over who is first.
    reply_rx = {};
    api::StoreMessage message(api::BlobStatusMsg{protocol::BlobStatusRequest{hash}, std::move(reply_tx), {}});
    (void)co_await requests.send(std::move(message));
  }
  {
    auto [items_tx, items_rx] = mpsc::channel<protocol::ListItem>(1);
    items_rx = {};
    api::StoreMessage message(api::ListMsg{protocol::ListRequest{}, std::move(items_tx), {}});
    (void)co_await requests.send(std::move(message));
  }
  auto [items_tx, items_rx] = mpsc::channel<protocol::ExportBaoItem>(1);
  api::StoreMessage message(
      api::ExportBaoMsg{protocol::ExportBaoRequest{hash, protocol::ChunkRanges::all()}, std::move(items_tx), {}});
  (void)co_await requests.send(std::move(message));
  // Waiting for the size proves that the export has started, so the close below really interrupts
  // it.
  auto size = co_await items_rx.recv();
  EXPECT_TRUE(size && std::holds_alternative<eb::Size>(*size));
  // Closing instead of destroying the receiver keeps a way to wait: the drain that follows returns
  // only when the export has let go of its sender, so later checks do not race with it.
  items_rx.close();  // gone: the export's next send fails
  while (co_await items_rx.recv()) {
  }  // ends once the export dropped its stream
  auto status = co_await ask<api::BlobStatusMsg>(requests, protocol::BlobStatusRequest{hash});
  EXPECT_TRUE(status && std::holds_alternative<protocol::blob_status::Complete>(*status));
}

TEST_F(CommandsTest, RequestersThatLeaveDisturbNothing) {
  folder.serve({big});
  // Capture begins after the version is served and at trace level, so even the quietest line
  // caused by a departing requester fails the test.
  platform::log::testing::CaptureLog log("lumbrel_core=trace");
  on_rt(requesters_that_leave(requests, big.hash));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(folder.changes.empty());
  EXPECT_TRUE(served_blob_lookup(*folder.slot, big.hash));
}

TEST_F(CommandsTest, TheLastRequesterGoneEndsTheLoop) {
  // Replaces the last sender with an empty one, which closes the channel. Without this the join
  // below would never return.
  requests = Requests();
  on_rt(loop.join());
}

// What one export gives its requester, and what was withdrawn.
asio::awaitable<std::vector<protocol::ExportBaoItem>> export_items(Requests requests, Hash hash) {
  co_return co_await stream<api::ExportBaoMsg>(requests, protocol::ExportBaoRequest{hash, protocol::ChunkRanges::all()});
}

// Looks only at the last item, since a failed export ends with its error after whatever was sent
// before it. An empty stream and one that ends normally both give nothing.
std::optional<std::string> error_of(const std::vector<protocol::ExportBaoItem>& items) {
  if (items.empty()) return std::nullopt;
  if (const auto* e = std::get_if<eb::Error>(&items.back())) return e->error.message();
  return std::nullopt;
}

TEST_F(CommandsTest, WithdrawsABlobOnceItsFileNoLongerMatches) {
  // One way of disturbing the served blob and what must follow from it. An empty optional is
  // itself an expectation: no error, no withdrawal or no log line.
  struct Case {
    const char* name;
    std::function<void(CommandsTest&)> harm;
    std::optional<std::string> error;
    // True when the bytes read fail their hash, false when they cannot be read. Rewriting all
    // 300'000 bytes with another pattern keeps the length and fails at chunk 0, giving true;
    // cutting the file to 1000 bytes or deleting it gives false.
    std::optional<bool> withdrawn;  // the changed flag, when withdrawn
    std::optional<std::string> logged;
  };
  const Case cases[] = {
      {"unchanged", [](CommandsTest&) {}, std::nullopt, std::nullopt, std::nullopt},
      {"no version yet", [](CommandsTest& t) {
         // The loop is live on other threads, so the version is cleared under the mutex that
         // guards it.
         std::lock_guard lock(t.folder.slot->files_mutex);
         t.folder.slot->files.reset();
       }, "no version is served yet",
       std::nullopt, std::nullopt},
      {"another version", [](CommandsTest& t) { t.folder.serve({t.empty}); }, "this blob is not in the version served",
       std::nullopt, std::nullopt},
      {"a byte changed", [](CommandsTest& t) { testing::write_file(t.folder.path(t.big), testing::pattern(300'000, 5)); },
       "leaf hash mismatch at chunk 0", true, "a transfer ended early"},
      {"shrunk", [](CommandsTest& t) { (void)::truncate(t.folder.path(t.big).c_str(), 1000); },
       "the file is shorter than recorded", false, "a transfer ended early"},
      {"deleted", [](CommandsTest& t) { std::filesystem::remove(t.folder.path(t.big)); },
       "its file cannot be opened: No such file or directory (os error 2)", false, "a blob was not served"},
  };
  for (const Case& c : cases) {
    // Each case starts afresh: old withdrawals are forgotten, the blob is served again, and the
    // file is rewritten in case the case before changed, cut or deleted it. The harm must come
    // after all three.
    folder.changes.clear();
    folder.serve({empty, big});
    testing::write_file(folder.path(big), big.plain);
    c.harm(*this);
    // Declared outside the block so that the capture ends before the second export further down,
    // whose log lines are not part of the expectation.
    std::vector<std::string> lines;
    {
      platform::log::testing::CaptureLog log("lumbrel_core::transport::quay::made_store=debug");
      const auto items = on_rt(export_items(requests, big.hash));
      EXPECT_EQ(error_of(items), c.error) << c.name;
      lines = log.lines();
    }
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find(*c.logged), std::string::npos) << c.name << ": " << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
    if (c.withdrawn) {
      // Nothing waits between the end of the stream and this check, so the withdrawal must be
      // recorded before the export closes its stream. Comparing the whole list also rules out a
      // second report for the same blob.
      EXPECT_EQ(folder.changes, (std::vector<std::pair<Hash, bool>>{{big.hash, *c.withdrawn}})) << c.name;
      EXPECT_FALSE(served_blob_lookup(*folder.slot, big.hash)) << c.name;
      // The next request is told the blob is no longer served.
      EXPECT_EQ(error_of(on_rt(export_items(requests, big.hash))), "this blob is not in the version served");
    } else {
      EXPECT_TRUE(folder.changes.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::made_store
