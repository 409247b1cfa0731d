/*
 * Checks the client calls, the tagging of added blobs, automatic tag names, hash-sequence reading
 * and the debug text of messages. The calls run against a `FakeStore` started on the test's own
 * `io_context`, or against a channel whose receiver has been dropped. `run_to_end` drives one
 * awaitable on that context and returns its result, after which the test looks at what the store
 * recorded. A `before` hook sees a message ahead of the store: returning true claims it, so the
 * hook must answer or let the reply drop, and returning false leaves it to the store. Hooks
 * capture locals by reference, so those locals must outlive the messages.
 */
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/testing/capture.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/api/tags.hpp"
#include "quay-blobs/api/testing/fake_store.hpp"

namespace quay_blobs::api {
namespace {

using platform::error::IoError;
using platform::error::IoErrorKind;
using testing::FakeStore;
using testing::hash_of;
using testing::run_to_end;

// Reads the text of the I/O error beneath a client failure. The tests use it where the store
// answered with an error or its stream ended early, not for channel failures.
std::string inner_text(const StoreRpcError& e) { return e.into_api_error().io_error().message(); }

TEST(ClientCalls, NothingIsSentUntilACallIsAwaited) {
  asio::io_context ctx;
  FakeStore store;
  auto client = store.start(ctx);
  {
    // Covers a one-answer call, two streaming calls and an import, since they are built by
    // different functions. The poll inside the block gives a message sent too early the chance to
    // reach the store while the calls are still alive.
    auto del = blobs_delete(client, {hash_of(1)});
    auto obs = blobs_observe(client, hash_of(2));
    auto list = blobs_list_call(client);
    auto add = blobs_import_bytes(client, ImportBytes{Bytes::copy_of("x"), BlobFormat::Raw, 0});
    ctx.poll();
  }
  // Polls again after the block has destroyed the calls, so a message sent on destruction would
  // show up too.
  ctx.poll();
  EXPECT_TRUE(store.requests.empty());
}

TEST(ClientCalls, DeleteSendsOneRequestWithoutForce) {
  asio::io_context ctx;
  FakeStore store;
  auto client = store.start(ctx);
  ASSERT_TRUE(run_to_end(ctx, blobs_delete(client, {})).has_value());
  const auto second = run_to_end(ctx, blobs_delete(client, {hash_of(1), hash_of(2)}));  // NOLINT
  ASSERT_TRUE(second.has_value()) << error::render_one_line(second.error());
  // Two recorded deletes mean that the empty hash list was sent as well; the client does not skip
  // a call that has nothing to delete.
  ASSERT_EQ(store.deletes.size(), 2u);
  EXPECT_TRUE(store.deletes[0].hashes.empty());
  EXPECT_EQ(store.deletes[1].hashes, (std::vector<Hash>{hash_of(1), hash_of(2)}));
  for (const auto& d : store.deletes) EXPECT_FALSE(d.force);
}

TEST(ClientCalls, EmptyBlobObserveReachesNoStore) {
  asio::io_context ctx;
  FakeStore store;
  auto client = store.start(ctx);
  EXPECT_EQ(empty_blob_hash().to_hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The coroutine reaches `client` through the lambda object, a temporary that lives until the end
  // of this statement. That is long enough because `run_to_end` returns only with the coroutine's
  // result.
  auto items = run_to_end(ctx, [&]() -> asio::awaitable<std::vector<Bitfield>> {
    auto rx = co_await blobs_observe(client, empty_blob_hash());
    std::vector<Bitfield> out;
    while (true) {
      auto b = co_await rx->recv();
      if (!b) break;
      out.push_back(*b);
    }
    co_return out;
  }());
  // The stream must give one complete bitfield of size 0 and then end. A stream left open would
  // keep the loop above waiting.
  EXPECT_EQ(items, (std::vector<Bitfield>{Bitfield::complete(0)}));
  EXPECT_EQ(run_to_end(ctx, observe_progress_wait(blobs_observe(client, empty_blob_hash()))), Bitfield::complete(0));
  // The client answered both observes itself, so the store saw neither.
  EXPECT_TRUE(store.requests.empty());
}

TEST(ClientCalls, ObserveWaitTakesTheFirstBitfieldOrFails) {
  asio::io_context ctx;
  FakeStore store;
  // Hash 1 gets two bitfields, a partial one and then a complete one. Hash 2 gets none, and its
  // reply end closes when the claimed message is destroyed.
  store.before = [](FakeStore&, StoreMessage& m) {
    if (auto* obs = std::get_if<ObserveMsg>(&m)) {
      if (obs->request.hash == hash_of(1)) {
        (void)obs->reply.try_send(Bitfield{5000, ranges_from_boundaries({0, 2})});
        (void)obs->reply.try_send(Bitfield::complete(5000));
      }
      // Any other hash: the stream closes before any bitfield.
      return true;
    }
    return false;
  };
  auto client = store.start(ctx);
  const auto first = run_to_end(ctx, observe_progress_wait(blobs_observe(client, hash_of(1))));
  ASSERT_TRUE(first.has_value());
  // The partial bitfield, 0 to 2, is the result even though a complete one is queued behind it:
  // the wait is for the first state, not for completion.
  EXPECT_EQ(first->ranges, ranges_from_boundaries({0, 2}));
  const auto none = run_to_end(ctx, observe_progress_wait(blobs_observe(client, hash_of(2))));
  ASSERT_FALSE(none.has_value());
  // A stream that closes before its first bitfield breaks the call's contract, so the failure
  // comes from the `Inner` side although the request was delivered.
  EXPECT_EQ(inner_text(none.error()), "unexpected end of stream");
  EXPECT_EQ(store.count("ObserveRequest"), 2u);
}

TEST(ClientCalls, ExportPathFinishFollowsTheStream) {
  // A set `size` means the call succeeds with that value and `error` is not looked at. An unset
  // one means it must fail with `error` as its text.
  struct Case {
    const char* what;
    std::vector<ExportProgressItem> items;
    std::optional<std::uint64_t> size;
    std::string error;
  };
  // The last size before `Done` counts, so 1 followed by 7 gives 7. A size alone is not success,
  // nor is `Done` alone: both are needed. An `Error` item passes its own text on, even after a
  // size.
  const std::vector<Case> cases = {
      {"two sizes then done", {export_progress::Size{1}, export_progress::CopyProgress{1}, export_progress::Size{7},
                               export_progress::Done{}}, 7, ""},
      {"done without size", {export_progress::Done{}}, std::nullopt, "unexpected end of stream"},
      {"closes before done", {export_progress::Size{3}}, std::nullopt, "unexpected end of stream"},
      {"error after size", {export_progress::Size{3}, export_progress::Error{IoError(IoErrorKind::Other, "no entry found")}},
       std::nullopt, "no entry found"},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    FakeStore store;
    store.before = [&](FakeStore&, StoreMessage& m) {
      if (auto* exp = std::get_if<ExportPathMsg>(&m)) {
        // The results of `try_send` are ignored, so the reply channel must have room for a whole
        // case; the longest has four items.
        for (const auto& item : c.items) (void)exp->reply.try_send(item);
        return true;
      }
      return false;
    };
    auto client = store.start(ctx);
    const auto r = run_to_end(ctx, export_path_progress_finish(
                                       blobs_export_path(client, ExportPathRequest{hash_of(1), ImportMode::Copy, "/t"})));
    if (c.size) {
      ASSERT_TRUE(r.has_value()) << c.what;
      EXPECT_EQ(*r, *c.size) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(inner_text(r.error()), c.error) << c.what;
      // Even a stream that merely stops counts as `Inner`, because the request itself got through.
      EXPECT_TRUE(r.error().is<StoreRpcError::Inner>()) << c.what;
    }
  }
}

TEST(ClientCalls, GoneStoreFailsEveryCallWithRpc) {
  asio::io_context ctx;
  // Moving the receiver into a local of the next block destroys it at that block's end, which
  // closes the channel before the first call is made.
  auto [client, rx] = local_store_channel(4);
  { auto dropped = std::move(rx); }
  const auto del = run_to_end(ctx, blobs_delete(client, {hash_of(1)}));
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(del.error().is<StoreRpcError::Rpc>());
  // `message()` gives only the outer part of the failure; the deeper causes appear in the text
  // made by `render_one_line`.
  EXPECT_EQ(del.error().message(), "rpc error: Send error");
  const auto obs = run_to_end(ctx, observe_progress_wait(blobs_observe(client, hash_of(1))));
  EXPECT_TRUE(obs.error().is<StoreRpcError::Rpc>());
  const auto tags = run_to_end(ctx, tags_list(client, ListTagsRequest::all()));
  EXPECT_TRUE(tags.error().is<StoreRpcError::Rpc>());
  // An import has no separate result for a failed send. The failure arrives as the first item of
  // its progress stream, an `Error` of kind `BrokenPipe`, and the stream then ends.
  auto add = blobs_import_bytes(client, ImportBytes{Bytes::copy_of("x"), BlobFormat::Raw, 0});
  const auto item = run_to_end(ctx, add.next());
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(std::holds_alternative<import_progress::Error>(*item));
  EXPECT_EQ(std::get<import_progress::Error>(*item).error.kind(), IoErrorKind::BrokenPipe);
  EXPECT_FALSE(run_to_end(ctx, add.next()).has_value());
}

TEST(ClientCalls, UnansweredReplyIsRpc) {
  asio::io_context ctx;
  FakeStore store;  // drops WaitIdle-like messages it does not know; use a hook for SyncDb
  // Claiming `SyncDbMsg` without answering destroys its reply sender along with the message. The
  // send succeeded, so this takes the `reply_dropped_error` path and not `store_gone_error`.
  store.before = [](FakeStore&, StoreMessage& m) { return std::holds_alternative<SyncDbMsg>(m); };
  auto client = store.start(ctx);
  const auto r = run_to_end(ctx, blobs_sync_db(client));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StoreRpcError::Rpc>());
  EXPECT_EQ(error::render_one_line(r.error()), "rpc error: Oneshot recv error: Oneshot recv error: Sender closed");
}

TEST(ClientCalls, CallsLogTheirRequests) {
  // The capture has to be in place before the calls are made, since one of them logs as soon as it
  // is created.
  platform::log::testing::CaptureLog log("quay_blobs=trace");
  asio::io_context ctx;
  FakeStore store;
  auto client = store.start(ctx);
  auto obs = blobs_observe(client, hash_of(1));
  // `obs` is never awaited, yet its request is already logged: logging happens when the call is
  // made, sending only when it is awaited.
  EXPECT_EQ(log.count("ObserveRequest { hash: Hash("), 1u);
  auto list = blobs_list_call(client);
  ASSERT_TRUE(run_to_end(ctx, std::move(list)).has_value());
  // The list call was carried through and still leaves no `ListRequest` line, unlike the observe
  // above.
  EXPECT_EQ(log.count("ListRequest"), 0u);
  ASSERT_TRUE(run_to_end(ctx, tags_list_temp_tags(client)).has_value());
  EXPECT_EQ(log.count("quay_blobs::api::tags: ListTempTagsRequest"), 1u);
}

TEST(AddWithTag, TagsTheAddedBlob) {
  asio::io_context ctx;
  FakeStore store;
  // Plays the store's table of temporary tags. A blob is listed here for as long as the temporary
  // tag handed out in `Done` is held.
  util::TempTags temps;
  const HashAndFormat value{hash_of(9), BlobFormat::Raw};
  store.before = [&](FakeStore&, StoreMessage& m) {
    if (auto* imp = std::get_if<ImportBytesMsg>(&m)) {
      (void)imp->reply.try_send(import_progress::Size{3});
      (void)imp->reply.try_send(import_progress::CopyDone{});
      (void)imp->reply.try_send(import_progress::Done{util::temp_tags_create(temps, 0, value)});
      return true;
    }
    // The tag creation that follows the import is not claimed, so the fake store handles it and
    // records the tag in `store.tags`.
    return false;
  };
  auto client = store.start(ctx);
  const auto r = run_to_end(ctx, add_progress_with_tag(
                                     blobs_import_bytes(client, ImportBytes{Bytes::copy_of("abc"), BlobFormat::Raw, 0})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, Tag("auto-0"));
  // Hash 9 was chosen by the hook and has nothing to do with the bytes "abc", so the tag's value
  // must have come from the `Done` item.
  EXPECT_EQ(r->hash, value.hash);
  EXPECT_EQ(r->format, BlobFormat::Raw);
  EXPECT_EQ(store.tags.at(Tag("auto-0")), value);
  EXPECT_TRUE(util::temp_tags_list(temps).empty());  // the tag protects the blob now
}

TEST(AddWithTag, StreamEndingWithoutDoneMakesNoTag) {
  asio::io_context ctx;
  FakeStore store;
  // Sends everything but `Done`, the item that carries the temporary tag. `CopyDone` alone must
  // not be taken for success.
  store.before = [&](FakeStore&, StoreMessage& m) {
    if (auto* imp = std::get_if<ImportBytesMsg>(&m)) {
      (void)imp->reply.try_send(import_progress::Size{3});
      (void)imp->reply.try_send(import_progress::CopyDone{});
      return true;
    }
    return false;
  };
  auto client = store.start(ctx);
  const auto r = run_to_end(ctx, add_progress_with_tag(
                                     blobs_import_bytes(client, ImportBytes{Bytes::copy_of("abc"), BlobFormat::Raw, 0})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(inner_text(r.error()), "unexpected end of stream");
  // The failure must come before any request to create a tag, or a tag could be left behind for an
  // import that never finished.
  EXPECT_EQ(store.count("CreateTagRequest"), 0u);
}

TEST(AddWithTag, RefusedTagFailsTheCallAndReleasesTheTemporaryTag) {
  asio::io_context ctx;
  FakeStore store;
  util::TempTags temps;
  const HashAndFormat value{hash_of(3), BlobFormat::HashSeq};
  // Claims both steps: the import succeeds at once and the tag creation is refused. The import's
  // format, `HashSeq`, differs from the `Raw` asked for, and the check on the table below expects
  // the value from `Done`.
  store.before = [&](FakeStore&, StoreMessage& m) {
    if (auto* imp = std::get_if<ImportBytesMsg>(&m)) {
      (void)imp->reply.try_send(import_progress::Done{util::temp_tags_create(temps, 0, value)});
      return true;
    }
    if (auto* tag = std::get_if<CreateTagMsg>(&m)) {
      // While the store decides, the added blob is still held.
      EXPECT_EQ(util::temp_tags_list(temps), std::vector<HashAndFormat>{value});
      (void)tag->reply.send(std::unexpected(BlobApiError::io(IoErrorKind::Other, "tags table full")));
      return true;
    }
    return false;
  };
  auto client = store.start(ctx);
  const auto r = run_to_end(ctx, add_progress_with_tag(
                                     blobs_import_bytes(client, ImportBytes{Bytes::copy_of("abc"), BlobFormat::Raw, 0})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(inner_text(r.error()), "tags table full");
  // The refused call must not keep the temporary tag, or the blob would stay protected with nobody
  // holding a name for it.
  EXPECT_TRUE(util::temp_tags_list(temps).empty());
}

TEST(AutoTagNames, FixedClock) {
  using namespace std::chrono;
  // 5 March 2025, 14:07:09.250 UTC.
  const auto t = sys_days(year{2025} / 3 / 5) + hours(14) + minutes(7) + seconds(9) + milliseconds(250);
  const std::string base = "auto-2025-03-05T14:07:09.250Z";
  EXPECT_EQ(auto_tag_base(t), base);
  // `taken` lists the tags that exist beforehand, `name` the one that must be chosen.
  struct Case {
    std::vector<std::string> taken;
    std::string name;
  };
  // The bare base is tried first, then suffixes counting up from 1. With the base and "-1" taken
  // the answer is "-2"; with only "-1" taken the base is still free and wins.
  const std::vector<Case> cases = {
      {{}, base},
      {{base}, base + "-1"},
      {{base, base + "-1"}, base + "-2"},
      {{base + "-1"}, base},
  };
  for (const auto& c : cases) {
    std::map<Tag, HashAndFormat> tags;
    // Only the keys matter here, because the name search asks just whether a tag exists.
    for (const auto& n : c.taken) tags[Tag(n)] = {};
    EXPECT_EQ(make_auto_tag_name(t, [&](const Tag& tag) { return tags.contains(tag); }).bytes(), c.name);
  }
  // At 999,999,900 ns past the second, rounding to milliseconds would give 1000 and carry into the
  // next year. The expected ".999" shows that the rest is cut off.
  const auto late = sys_days(year{2024} / 12 / 31) + hours(23) + minutes(59) + seconds(59) + nanoseconds(999'999'900);
  // The cast is needed because the system clock's tick may be coarser than a nanosecond, and such
  // a conversion is not implicit.
  EXPECT_EQ(auto_tag_base(time_point_cast<system_clock::duration>(late)), "auto-2024-12-31T23:59:59.999Z");
  // The epoch has zero in every time field, which checks the padding: two digits each for hours,
  // minutes and seconds, three for milliseconds.
  EXPECT_EQ(auto_tag_base(system_clock::time_point{}), "auto-1970-01-01T00:00:00.000Z");
}

// Collects the items up to the end of the stream, errors included, so a test can check that an
// error comes once and last. The stream is a parameter and therefore outlives the coroutine that
// reads it by reference.
std::vector<HashSeqItem> read_all(asio::io_context& ctx, HashSeqStream s) {
  return run_to_end(ctx, [&]() -> asio::awaitable<std::vector<HashSeqItem>> {
    std::vector<HashSeqItem> out;
    while (true) {
      auto item = co_await s.next();
      if (!item) break;
      out.push_back(std::move(*item));
    }
    co_return out;
  }());
}

TEST(HashSeqReading, ChildrenWithTheirIndexes) {
  asio::io_context ctx;
  FakeStore store;
  std::vector<Hash> many;
  // The cast wraps at 256, so entries 0, 256 and 512 hold the same hash and only the index tells
  // them apart.
  for (int i = 0; i < 513; ++i) many.push_back(hash_of(static_cast<std::uint8_t>(i)));
  store.blobs[hash_of(100)] = testing::hash_seq_bytes({hash_of(1), hash_of(2)});
  store.blobs[hash_of(101)] = Bytes();
  // 33 bytes are one whole 32-byte hash and one stray byte.
  store.blobs[hash_of(102)] = Bytes(std::vector<std::uint8_t>(33, 1));
  store.blobs[hash_of(103)] = testing::hash_seq_bytes(many);  // 16,416 bytes: two leaves
  auto client = store.start(ctx);

  auto two = read_all(ctx, read_hash_seq_blob(client, hash_of(100)));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]->index, 0u);
  EXPECT_EQ(two[0]->hash, hash_of(1));
  EXPECT_EQ(two[1]->index, 1u);
  EXPECT_EQ(two[1]->hash, hash_of(2));

  // An empty blob is a valid sequence without children: no items and no error.
  EXPECT_TRUE(read_all(ctx, read_hash_seq_blob(client, hash_of(101))).empty());

  auto bad = read_all(ctx, read_hash_seq_blob(client, hash_of(102)));
  // The single item is the error. The whole hash in front of the stray byte is not delivered.
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].error().message(), "invalid hash sequence");

  // Nothing was stored under hash 104, so the store's own error has to come through as the only
  // item.
  auto missing = read_all(ctx, read_hash_seq_blob(client, hash_of(104)));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].error().message(), "hash not found");

  auto big = read_all(ctx, read_hash_seq_blob(client, hash_of(103)));
  ASSERT_EQ(big.size(), 513u);
  // A leaf of 16,384 bytes holds 512 hashes, so index 511 is the last of the first leaf and 512
  // the first of the second. The count must go on across the border instead of starting again at
  // 0.
  EXPECT_EQ(big[511]->index, 511u);
  EXPECT_EQ(big[512]->index, 512u);
  EXPECT_EQ(big[512]->hash, many[512]);
}

TEST(HashSeqReading, DroppingTheStreamStopsTheExport) {
  asio::io_context ctx;
  FakeStore store;
  // The detached coroutine below writes to these two through references after the hook has
  // returned, so they are declared outside it.
  std::size_t sent = 0;
  bool refused = false;
  store.before = [&](FakeStore&, StoreMessage& m) {
    auto* exp = std::get_if<ExportBaoMsg>(&m);
    if (exp == nullptr) return false;
    // A store that would send far more leaves than the reply channel holds.
    asio::co_spawn(
        ctx,
        [](ExportBaoMsg msg, std::size_t& count, bool& failed) -> asio::awaitable<void> {
          // The message and the references are parameters, which are kept in the coroutine's
          // frame. Captures would sit in the lambda object, which is gone by the time a suspended
          // loop resumes.
          for (std::uint64_t i = 0; i < 1000; ++i) {
            ExportBaoItem leaf(export_bao::Leaf{i * 1024, testing::hash_seq_bytes({hash_of(1)})});
            // Waits while the reply channel is full, and fails once the reader is gone; that
            // failure is what ends the export.
            auto r = co_await msg.reply.send(std::move(leaf));
            if (!r) {
              failed = true;
              co_return;
            }
            ++count;
          }
        }(std::move(*exp), sent, refused),
        asio::detached);
    return true;
  };
  auto client = store.start(ctx);
  {
    HashSeqStream s = read_hash_seq_blob(client, hash_of(100));
    auto first = run_to_end(ctx, s.next());
    // Two layers are checked: the outer one is empty at the end of the stream, the inner one holds
    // either a child or an error.
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->index, 0u);
  }
  // An `io_context` that ran out of work or was stopped stays stopped, and `poll` would return at
  // once. The restart lets the waiting sender resume and notice that the stream, destroyed at the
  // end of the block, is gone.
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(refused);
  // A count below 1000 shows the sender was cut short and had not simply finished before the drop.
  EXPECT_LT(sent, 1000u);
}

TEST(HashSeqReading, AGoneStoreGivesOneError) {
  asio::io_context ctx;
  auto [client, rx] = local_store_channel(4);
  { auto dropped = std::move(rx); }
  auto items = read_all(ctx, read_hash_seq_blob(client, hash_of(1)));
  ASSERT_EQ(items.size(), 1u);
  // The item's error carries the whole chain of causes in its message, where the `Rpc` failure of
  // a plain call shows only "rpc error: Send error".
  EXPECT_EQ(items[0].error().message(), "rpc error: Send error: Send error: Receiver closed");
}

TEST(StoreMessageDebug, LocalForms) {
  auto [tx, rx] = platform::runtime::mpsc::channel<Bitfield>(32);
  const StoreMessage obs = ObserveMsg{ObserveRequest{Hash()}, std::move(tx), {}};
  // A default hash prints as 64 zeros, two digits for each of its 32 bytes. Nothing is queued, so
  // all 32 places are available.
  EXPECT_EQ(store_message_debug(obs), "(ObserveRequest { hash: Hash(" + std::string(64, '0') +
                                          ") }, Local { avail: 32, cap: 32 }, NoReceiver)");
  auto [otx, orx] = platform::runtime::oneshot::channel<std::monostate>();
  const StoreMessage shut = ShutdownMsg{ShutdownRequest{}, std::move(otx), {}};
  EXPECT_EQ(store_message_debug(shut), "(ShutdownRequest, Local, NoReceiver)");
  // A batch is answered once but also receives a stream of updates. Its reply therefore prints as
  // plain "Local", and the third place shows the update receiver's counts instead of "NoReceiver".
  auto [stx, srx] = platform::runtime::oneshot::channel<Scope>();
  auto [utx, urx] = platform::runtime::mpsc::channel<BatchMessage>(4);
  const StoreMessage batch = BatchMsg{BatchRequest{}, std::move(stx), std::move(urx), {}};
  EXPECT_EQ(store_message_debug(batch), "(BatchRequest, Local, Local { avail: 4, cap: 4 })");
}

}  // namespace
}  // namespace quay_blobs::api
