/*
 * Drives a running memory store through its client and checks what comes back: progress items,
 * verified encodings, statuses, tags and log lines. Each test body is a coroutine handed to `run`,
 * and creates its store in there because `mem_store_create()` without a handle must be called on a
 * runtime thread. Small helpers turn one request into one awaited value. Where a test must close
 * one end of a channel at a chosen moment, it builds the store message by hand instead of using
 * the client calls. Log checks come after `run` has returned, against a capture set up before it.
 * The shared scenarios run last, with a new store for each.
 */
#include "quay-blobs/store/mem/mem.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unordered_set>

#include "platform/bao/outboard.hpp"
#include "platform/bao/tree.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/log/testing/capture.hpp"
#include "quay-blobs/api/tags.hpp"
#include "quay-blobs/store/testing/scenarios.hpp"
#include "quay-blobs/store/testing/store_testing.hpp"

namespace quay_blobs::store::mem {
namespace {

using api::BlobStoreClient;
using platform::log::testing::CaptureLog;
using protocol::BlobFormat;
using protocol::Bytes;
using protocol::ChunkRanges;
using protocol::Hash;
using protocol::HashAndFormat;
using protocol::Tag;
using store::testing::done_hash;
using store::testing::drain;
using store::testing::export_bao;
using store::testing::import_bytes;
using store::testing::pattern_bytes;
using store::testing::progress_shape;
using store::testing::verify_export;
namespace mpsc = platform::runtime::mpsc;
namespace oneshot = platform::runtime::oneshot;
namespace bs = protocol::blob_status;

// Requests are named before they go into a co_await: GCC 12 mishandles
// aggregate temporaries there.

using MemStoreTest = store::testing::StoreTest;

// Takes the client by value, so the coroutine holds its own copy across suspension. A failed call
// marks the test as failed and then reads as `NotFound`, which lets the caller go on without a
// check of its own.
asio::awaitable<protocol::BlobStatus> status_of(BlobStoreClient client, Hash hash) {
  protocol::BlobStatusRequest request{hash};
  auto status = co_await client.rpc(std::move(request));
  EXPECT_TRUE(status);
  co_return status ? *status : protocol::BlobStatus(bs::NotFound{});
}

// The two partial forms differ on purpose: a bare "Partial" means the status carried no size,
// "Partial(n)" that it did. Tests compare the text, so a size appearing too early shows up as a
// mismatch.
std::string status_text(const protocol::BlobStatus& s) {
  if (std::holds_alternative<bs::NotFound>(s)) return "NotFound";
  if (const auto* c = std::get_if<bs::Complete>(&s)) return "Complete(" + std::to_string(c->size) + ")";
  const auto& p = std::get<bs::Partial>(s);
  return p.size ? "Partial(" + std::to_string(*p.size) + ")" : "Partial";
}

// Returns only once no command task runs. An observer or an open batch counts as such a task, so
// calling this while the test still holds one would wait forever.
asio::awaitable<void> wait_idle(BlobStoreClient client) {
  protocol::WaitIdleRequest request;
  auto r = co_await client.rpc(std::move(request));
  EXPECT_TRUE(r);
}

// Collects into a set, so order is lost and a hash listed twice would count once. A failed call to
// list gives an empty set without a failure here.
asio::awaitable<std::unordered_set<Hash>> listing(BlobStoreClient client) {
  auto rx = co_await api::blobs_list_call(client);
  std::unordered_set<Hash> out;
  if (!rx) co_return out;
  auto items = co_await drain(std::move(*rx));
  for (const auto& item : items) {
    EXPECT_TRUE(item);
    if (item) out.insert(*item);
  }
  co_return out;
}

// The first item received is the state at the time of the call, so tests take that one before they
// wait for a change. On failure the caller gets a default-constructed receiver.
asio::awaitable<api::ItemReceiver<protocol::Bitfield>> observe(BlobStoreClient client, Hash hash) {
  protocol::ObserveRequest request{hash};
  auto rx = co_await client.server_streaming(std::move(request), api::reply_capacity);
  EXPECT_TRUE(rx);
  if (!rx) co_return api::ItemReceiver<protocol::Bitfield>();
  co_return std::move(*rx);
}

// The sizes sit on the edges of the 1024-byte chunk and the 16384-byte group: nothing, one byte,
// one full chunk, one full group, one byte into a second group, and 64 full groups.
TEST_F(MemStoreTest, ImportsYieldTheirItemsHashAndAVerifiableEncoding) {
  run([&]() -> asio::awaitable<void> {
    MemStore store = mem_store_create();
    for (const std::size_t size : {0, 1, 1024, 16384, 16385, 1 << 20}) {
      const Bytes data = pattern_bytes(size, 5);
      const Hash hash = Hash::of(data.span());
      auto items = co_await import_bytes(store, data);
      // No `CopyProgress` shows up at any size here, unlike the byte stream import in a later
      // test, which reports one for its chunk.
      EXPECT_EQ(progress_shape(items), (std::vector<std::string>{"Size(" + std::to_string(size) + ")", "CopyDone", "Done"}));
      EXPECT_EQ(done_hash(items), hash) << "size " << size;
      // One stored parent per chunk group but one: all of them go out.
      auto all = co_await export_bao(store, hash, ChunkRanges::all());
      const auto parents = std::count_if(all.begin(), all.end(), [](const protocol::ExportBaoItem& i) {
        return std::holds_alternative<protocol::export_bao::Parent>(i);
      });
      // 16384 bytes are one group and need no parent, 16385 are two groups and one parent, and 1
      // << 20 bytes are 64 groups and 63 parents. Size 0 has to count as one group, or the
      // subtraction would wrap around.
      EXPECT_EQ(static_cast<std::uint64_t>(parents), platform::bao::group_count(size) - 1);
      // Chunks 15..17 straddle the group border at 16, so both neighbouring groups are touched.
      // The largest blob has 1024 chunks: `from(900)` selects its tail, while `from(5000)` starts
      // past the end of every size tried.
      for (const ChunkRanges& ranges : {ChunkRanges::all(), ChunkRanges::range(15, 17), ChunkRanges::range(0, 1) |
                                        ChunkRanges::from(900), ChunkRanges::from(5000)}) {
        auto exported = co_await export_bao(store, hash, ranges);
        auto verified = verify_export(hash, ranges, exported);
        EXPECT_TRUE(verified) << (verified ? "" : verified.error()) << " size " << size;
        if (verified) {
          EXPECT_EQ(joined(*verified), store::testing::selected_bytes(data, ranges));
        }
      }
      // An empty selection is still answered, with two items whatever the size, rather than with a
      // stream that closes at once.
      auto empty_ranges = co_await export_bao(store, hash, ChunkRanges());
      EXPECT_EQ(empty_ranges.size(), 2u);
    }
  });
}

// 20000 bytes are 20 chunks in two groups, 16384 and 3616 bytes long, so a single parent joins
// them. The encoding is sent piece by piece, with the observer read between the pieces to see each
// step.
TEST_F(MemStoreTest, VerifiedImportFillsAPartialEntryAndWakesObservers) {
  run([&]() -> asio::awaitable<void> {
    MemStore store = mem_store_create();
    const Bytes data = pattern_bytes(20000, 8);
    const auto ob = platform::bao::compute_outboard(data.span());
    const Hash hash(ob.root);
    // Observing comes before the import, and its first item is taken at once: size 0 and no
    // chunks. The next `recv` then has to show what the import changed.
    auto observer = co_await observe(store, hash);
    auto first = co_await observer.recv();
    EXPECT_EQ(first, (protocol::Bitfield{0, {}}));

    auto import = co_await store::testing::start_bao_import(store, hash, 20000);
    // The parent must precede the leaves, since their hashes are checked against the pair it
    // carries. Node 15 splits at chunk 16, the border between the two groups.
    co_await store::testing::send_parent(import, 15, ob.data, 0);
    co_await store::testing::send_leaf(import, data, 0, 16384);
    auto partial = co_await observer.recv();
    // 16384 / 1024 = 16, so the first leaf accounts for chunks 0..16. The size of 20000 is the one
    // the import was started with.
    EXPECT_EQ(partial, (protocol::Bitfield{20000, ChunkRanges::range(0, 16)}));
    auto mid = co_await status_of(store, hash);
    // The status has no size yet, although the bitfield just received already carries 20000. Only
    // with the last chunk in does the status report it.
    EXPECT_EQ(status_text(mid), "Partial");
    co_await store::testing::send_leaf(import, data, 16384, 3616);
    auto complete = co_await observer.recv();
    EXPECT_EQ(complete, protocol::Bitfield::complete(20000));
    auto reply = co_await store::testing::finish_bao_import(std::move(import));
    EXPECT_TRUE(reply && *reply);
    auto done = co_await status_of(store, hash);
    EXPECT_EQ(status_text(done), "Complete(20000)");
    auto exported = co_await export_bao(store, hash, ChunkRanges::all());
    auto verified = verify_export(hash, ChunkRanges::all(), exported);
    EXPECT_TRUE(verified) << (verified ? "" : verified.error());
    if (verified) {
      EXPECT_EQ(joined(*verified), std::vector<std::uint8_t>(data.span().begin(), data.span().end()));
    }
  });
}

// 40000 bytes are 40 chunks in three groups, joined by two parents. With both parents and only the
// first group sent, the store can prove chunks 0..16 and nothing beyond.
TEST_F(MemStoreTest, PartialEntriesExportWhatTheyHoldAndStopAtWhatTheyLack) {
  run([&]() -> asio::awaitable<void> {
    MemStore store = mem_store_create();
    const Bytes data = pattern_bytes(40000, 4);
    const auto ob = platform::bao::compute_outboard(data.span());
    const Hash hash(ob.root);
    // Every parent and the first group only.
    auto import = co_await store::testing::start_bao_import(store, hash, 40000);
    // The root, node 31, goes first and splits at chunk 32; node 15 below it splits at 16. Each
    // parent is a pair of 32-byte hashes, so the second starts at byte 64 of the outboard data.
    co_await store::testing::send_parent(import, 31, ob.data, 0);
    co_await store::testing::send_parent(import, 15, ob.data, 64);
    co_await store::testing::send_leaf(import, data, 0, 16384);
    auto reply = co_await store::testing::finish_bao_import(std::move(import));
    EXPECT_TRUE(reply && *reply);

    auto held = co_await export_bao(store, hash, ChunkRanges::range(0, 16));
    auto verified = verify_export(hash, ChunkRanges::range(0, 16), held);
    EXPECT_TRUE(verified) << (verified ? "" : verified.error());
    if (verified) {
      // The full size comes with the export even though only 16384 of the 40000 bytes are held.
      EXPECT_EQ(verified->size, 40000u);
    }
    auto lacking = co_await export_bao(store, hash, ChunkRanges::range(16, 17));
    EXPECT_FALSE(lacking.empty());
    if (!lacking.empty()) {
      // Only the last item is checked, because items may go out before the export reaches the
      // missing chunk.
      EXPECT_TRUE(std::holds_alternative<protocol::export_bao::Error>(lacking.back()));
    }

    // Bytes widen to whole chunks: 16000 / 1024 rounds down to 15 and 17000 / 1024 rounds up to
    // 17, giving 15..17. Chunk 15 is held, yet the answer is a single error and no data. The error
    // names the whole wanted range, not just the missing chunk 16.
    protocol::ExportRangesRequest ranges{hash, protocol::ByteRanges::range(16000, 17000)};
    auto rx = co_await store.server_streaming(std::move(ranges), api::reply_capacity);
    auto got = co_await drain(std::move(*rx));
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      const auto* e = std::get_if<protocol::export_ranges::Error>(&got.front());
      EXPECT_TRUE(e != nullptr);
      if (e) {
        EXPECT_EQ(e->error.message(), "missing range: RangeSet{15..17}, present: Bitfield { size: 40000, ranges: RangeSet{0..16} }");
      }
    }
    // A file with holes is never written.
    platform::fs::testing::TempDir dir;
    protocol::ExportPathRequest to_path{hash, protocol::ImportMode::Copy, dir / "partial.bin"};
    auto prx = co_await store.server_streaming(std::move(to_path), api::reply_capacity);
    auto refused = co_await drain(std::move(*prx));
    EXPECT_EQ(refused.size(), 1u);
    if (!refused.empty()) {
      const auto* e = std::get_if<protocol::export_progress::Error>(&refused.front());
      EXPECT_TRUE(e != nullptr && e->error.message() == "cannot export partial entry");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "partial.bin"));
  });
}

// The order of steps matters: the failed export is followed by a listing and a status to show that
// it made no entry, and only then does observing make one.
TEST_F(MemStoreTest, MissingHashesAndTheEmptyBlob) {
  run([&]() -> asio::awaitable<void> {
    MemStore store = mem_store_create();
    const Hash unknown = Hash::of(pattern_bytes(77).span());
    const Hash empty = Hash::empty();
    // Exports of a hash the store lacks: one error each, no entry made.
    auto bao = co_await export_bao(store, unknown, ChunkRanges::all());
    EXPECT_EQ(bao.size(), 1u);
    if (!bao.empty()) {
      const auto* e = std::get_if<protocol::export_bao::Error>(&bao.front());
      EXPECT_TRUE(e != nullptr && e->error.message() == "hash not found");
    }
    auto listed = co_await listing(store);
    EXPECT_TRUE(listed.empty());
    auto before = co_await status_of(store, unknown);
    EXPECT_EQ(status_text(before), "NotFound");
    auto empty_before = co_await status_of(store, empty);
    // The empty hash has a status before anything was imported, while an unknown hash has none.
    EXPECT_EQ(status_text(empty_before), "Partial");
    // Observing makes an empty partial entry, which the listing shows.
    auto observer = co_await observe(store, unknown);
    auto first = co_await observer.recv();
    EXPECT_EQ(first, (protocol::Bitfield{0, {}}));
    auto observed = co_await status_of(store, unknown);
    EXPECT_EQ(status_text(observed), "Partial");
    // The empty blob: complete once imported, never listed, never deleted.
    auto items = co_await import_bytes(store, Bytes());
    EXPECT_EQ(done_hash(items), empty);
    std::vector<Hash> both{empty, unknown};
    // A plain delete of both hashes succeeds as a call but takes only the unknown one, which
    // nothing had protected. The empty blob stays, as the status after it shows.
    auto deleted = co_await api::blobs_delete(store, std::move(both));
    EXPECT_TRUE(deleted);
    auto empty_after = co_await status_of(store, empty);
    EXPECT_EQ(status_text(empty_after), "Complete(0)");
    auto exported = co_await export_bao(store, empty, ChunkRanges::all());
    // One item more than an empty selection gets, and no parent among them, since a single group
    // has none.
    EXPECT_EQ(exported.size(), 3u);
    auto relisted = co_await listing(store);
    EXPECT_TRUE(relisted.empty());
    platform::fs::testing::TempDir dir;
    protocol::ExportPathRequest to_path{empty, protocol::ImportMode::Copy, dir / "empty.bin"};
    auto call = api::blobs_export_path(store, std::move(to_path));
    auto size = co_await api::export_path_progress_finish(std::move(call));
    // Zero is a valid result here, so the test looks at the presence of the size and at its value
    // separately. The file must exist although there are no bytes to write.
    EXPECT_TRUE(size && *size == 0u);
    EXPECT_TRUE(std::filesystem::exists(dir / "empty.bin"));
  });
}

// The blob behind `value` is never imported: a tag may be set on a hash the store lacks.
TEST_F(MemStoreTest, TagAnswersAndTheirLogLines) {
  CaptureLog log("quay_blobs::store::mem=info");
  run([&]() -> asio::awaitable<void> {
    MemStore store = mem_store_create();
    const HashAndFormat value{Hash::of(pattern_bytes(3).span()), BlobFormat::Raw};
    for (const char* name : {"a", "b"}) {
      protocol::SetTagRequest set{Tag(name), value};
      (void)co_await store.rpc(std::move(set));
    }
    // Renaming a tag to itself must succeed and keep it. The later count of two deleted tags would
    // drop to one if the rename had lost "a".
    protocol::RenameTagRequest same{Tag("a"), Tag("a")};
    auto kept = co_await store.rpc(std::move(same));
    EXPECT_TRUE(kept && *kept);
    protocol::RenameTagRequest missing{Tag("nope"), Tag("x")};
    auto refused = co_await store.rpc(std::move(missing));
    // There are two layers of result: the outer one says whether the call reached the store, the
    // inner one is the store's own answer. A refused rename is a good outer result holding an
    // error.
    EXPECT_TRUE(refused && !*refused && refused->error().io_error().message() == "tag not found: Tag(\"nope\")");
    // With neither bound given the range covers every tag, and the log line shows the bounds as
    // None.
    protocol::DeleteTagsRequest del{std::nullopt, std::nullopt};
    auto deleted = co_await store.rpc(std::move(del));
    EXPECT_TRUE(deleted && *deleted && **deleted == 2u);
  });
  EXPECT_TRUE(log.contains("deleting tags from None to None"));
  EXPECT_TRUE(log.contains("    removing Tag(\"a\")"));
  EXPECT_TRUE(log.contains("    removing Tag(\"b\")"));
}

TEST_F(MemStoreTest, ImportsKeepTheirFormatAndExportsToAPathReportProgress) {
  run([&]() -> asio::awaitable<void> {
    MemStore store = mem_store_create();
    // The format is not checked against the bytes: 33 bytes pass as a sequence.
    auto seq = co_await import_bytes(store, pattern_bytes(33, 1), BlobFormat::HashSeq);
    const auto* done = seq.empty() ? nullptr : std::get_if<protocol::import_progress::Done>(&seq.back());
    EXPECT_TRUE(done != nullptr && done->tag.format() == BlobFormat::HashSeq);

    const Bytes data = pattern_bytes(100000, 2);
    auto items = co_await import_bytes(store, data);
    platform::fs::testing::TempDir dir;
    // `done_hash` is dereferenced unchecked, so this relies on the import above having finished.
    // `TryReference` still has to produce a complete file, which the size check at the end
    // confirms.
    protocol::ExportPathRequest request{*done_hash(items), protocol::ImportMode::TryReference, dir / "out.bin"};
    auto rx = co_await store.server_streaming(std::move(request), api::reply_capacity);
    auto progress = co_await drain(std::move(*rx));
    std::vector<std::string> shape;
    for (const auto& item : progress) {
      if (const auto* s = std::get_if<protocol::export_progress::Size>(&item)) shape.push_back("Size(" + std::to_string(s->size) + ")");
      if (const auto* c = std::get_if<protocol::export_progress::CopyProgress>(&item)) {
        shape.push_back("CopyProgress(" + std::to_string(c->offset) + ")");
      }
      if (std::holds_alternative<protocol::export_progress::Done>(item)) shape.push_back("Done");
      if (std::holds_alternative<protocol::export_progress::Error>(item)) shape.push_back("Error");
    }
    // Each progress offset is where a 65536-byte step begins, not where it ends: 0, then 65536.
    // The next would be 131072, past the 100000 bytes, so `Done` follows.
    EXPECT_EQ(shape, (std::vector<std::string>{"Size(100000)", "CopyProgress(0)", "CopyProgress(65536)", "Done"}));
    EXPECT_EQ(std::filesystem::file_size(dir / "out.bin"), 100000u);
  });
}

// Three things can keep a blob: its temporary tags, the protected set and an unforced delete's
// respect for that set. The test removes them one after another.
TEST_F(MemStoreTest, FinishedImportsAreProtectedUntilCleared) {
  run([&]() -> asio::awaitable<void> {
    MemStore store = mem_store_create();
    const Bytes data = pattern_bytes(3000, 2);
    auto first = co_await import_bytes(store, data);
    auto second = co_await import_bytes(store, data);
    const Hash hash = *done_hash(first);
    EXPECT_EQ(done_hash(second), hash);
    // Each import holds its own temporary tag: one going leaves the other.
    first.clear();
    // Nothing is awaited between dropping the items and this listing, so letting go of a temporary
    // tag has to show in the very next answer.
    auto temp = co_await api::tags_list_temp_tags(store);
    EXPECT_TRUE(temp && std::count(temp->begin(), temp->end(), HashAndFormat{hash, BlobFormat::Raw}) == 1);
    second.clear();
    auto none = co_await api::tags_list_temp_tags(store);
    EXPECT_TRUE(none && none->empty());
    std::vector<Hash> once{hash};
    (void)co_await api::blobs_delete(store, std::move(once));
    auto kept = co_await status_of(store, hash);
    // No tag is left by now, yet the plain delete changes nothing, because a finished import is in
    // the protected set. Only the forced request below gets past it.
    EXPECT_EQ(status_text(kept), "Complete(3000)");
    protocol::BlobDeleteRequest forced{{hash}, true};
    auto r = co_await store.rpc(std::move(forced));
    EXPECT_TRUE(r && *r);
    auto gone = co_await status_of(store, hash);
    EXPECT_EQ(status_text(gone), "NotFound");
  });
}

// Three imports fail in different ways, and each must log exactly one line. The client gets no
// error item for them; it sees its reply channel close without `Done`.
TEST_F(MemStoreTest, FailedImportsLeaveNothingAndSayWhy) {
  CaptureLog log("quay_blobs::store::mem=error");
  run([&]() -> asio::awaitable<void> {
    MemStore store = mem_store_create();
    // A byte stream that closes without its end marker.
    {
      // The channels are made by hand so that the test can drop the updates sender after one
      // chunk, without the end marker.
      auto [updates_tx, updates_rx] = mpsc::channel<protocol::ByteStreamUpdate>(4);
      auto [reply_tx, reply_rx] = mpsc::channel<protocol::ImportProgressItem>(32);
      api::StoreMessage message(api::ImportByteStreamMsg{protocol::ImportByteStreamRequest{}, std::move(reply_tx),
                                                         std::move(updates_rx), {}});
      (void)co_await store.send(std::move(message));
      protocol::ByteStreamUpdate chunk(protocol::byte_stream::Chunk{pattern_bytes(10)});
      (void)co_await updates_tx.send(std::move(chunk));
      { auto closing = std::move(updates_tx); }
      auto items = co_await drain(std::move(reply_rx));
      // The 10 bytes were taken in and reported before the stream broke off, so this one item
      // remains and no `Size` or `Done` follows.
      EXPECT_EQ(progress_shape(items), (std::vector<std::string>{"CopyProgress(10)"}));
    }
    // A file that is not there.
    {
      auto [reply_tx, reply_rx] = mpsc::channel<protocol::ImportProgressItem>(32);
      api::StoreMessage message(api::ImportPathMsg{
          protocol::ImportPathRequest{"/nonexistent/lumbrel-test-file", protocol::ImportMode::Copy, BlobFormat::Raw, 0},
          std::move(reply_tx), {}});
      (void)co_await store.send(std::move(message));
      auto items = co_await drain(std::move(reply_rx));
      EXPECT_TRUE(items.empty());
    }
    // A client that is gone before Size.
    {
      auto [reply_tx, reply_rx] = mpsc::channel<protocol::ImportProgressItem>(1);
      { auto gone = std::move(reply_rx); }
      const Bytes data = pattern_bytes(500, 6);
      api::StoreMessage message(api::ImportBytesMsg{protocol::ImportBytes{data, BlobFormat::Raw, 0}, std::move(reply_tx), {}});
      (void)co_await store.send(std::move(message));
      // With the receiver gone there is no reply to wait for. Waiting for idle makes sure the
      // import has ended before the status is read; otherwise `NotFound` could just mean that it
      // was still running.
      co_await wait_idle(store);
      auto status = co_await status_of(store, Hash::of(data.span()));
      EXPECT_EQ(status_text(status), "NotFound");
    }
    co_await wait_idle(store);
    auto listed = co_await listing(store);
    EXPECT_TRUE(listed.empty());
  });
  EXPECT_TRUE(log.contains("import failed: byte stream ended unexpectedly"));
  EXPECT_EQ(log.count("import failed: "), 3u);
}

// Scopes are numbered from 1 within a store. Both rounds use the same store, so the second batch
// must get 2 although the first has ended.
TEST_F(MemStoreTest, BatchesNumberTheirScopesAndEndThem) {
  CaptureLog log("quay_blobs=warn");
  run([&]() -> asio::awaitable<void> {
    MemStore store = mem_store_create();
    const HashAndFormat value{Hash::of(pattern_bytes(9).span()), BlobFormat::HashSeq};
    for (const protocol::Scope want : {1u, 2u}) {
      auto [reply_tx, reply_rx] = oneshot::channel<protocol::Scope>();
      auto [updates_tx, updates_rx] = mpsc::channel<protocol::BatchMessage>(8);
      api::StoreMessage open(api::BatchMsg{protocol::BatchRequest{}, std::move(reply_tx), std::move(updates_rx), {}});
      (void)co_await store.send(std::move(open));
      auto scope = co_await reply_rx.recv();
      EXPECT_EQ(scope, want);
      protocol::CreateTempTagRequest create{want, value};
      auto tag = co_await store.rpc(std::move(create));
      EXPECT_TRUE(tag);
      // Leaves by `co_return` because the fatal gtest assertions use a plain `return`, which a
      // coroutine may not contain.
      if (!tag) co_return;
      // The client lets go of it through the batch; the handle no longer counts.
      protocol::BatchMessage drop(protocol::batch::DropTempTag{value});
      (void)co_await updates_tx.send(std::move(drop));
      protocol::BatchMessage again(protocol::batch::DropTempTag{value});
      (void)co_await updates_tx.send(std::move(again));
      protocol::BatchMessage noop(protocol::batch::Noop{});
      (void)co_await updates_tx.send(std::move(noop));
      { auto closing = std::move(updates_tx); }
      // The updates sender is dropped first, which ends the batch; the wait then covers that end
      // too. `tag` is still alive at this point, yet the listing must be empty.
      co_await wait_idle(store);
      auto listed = co_await api::tags_list_temp_tags(store);
      EXPECT_TRUE(listed && listed->empty());
    }
    // A client that is gone before it gets its scope.
    auto [reply_tx, reply_rx] = oneshot::channel<protocol::Scope>();
    // The updates sender stays open this time, so the batch has to end because its scope could not
    // be delivered, not because the updates ran out.
    auto [updates_tx, updates_rx] = mpsc::channel<protocol::BatchMessage>(8);
    { auto gone = std::move(reply_rx); }
    api::StoreMessage open(api::BatchMsg{protocol::BatchRequest{}, std::move(reply_tx), std::move(updates_rx), {}});
    (void)co_await store.send(std::move(open));
    co_await wait_idle(store);
  });
  // Each of the two batches drops the same tag twice, and only the second drop finds nothing: one
  // warning per batch. The abandoned batch adds the single failure line.
  EXPECT_EQ(log.count("Decrementing non-existent temp tag"), 2u);
  EXPECT_EQ(log.count("batch failed: "), 1u);
}

// An observer serves as the task that keeps the store busy, since it runs for as long as the test
// holds its receiver.
TEST_F(MemStoreTest, IdleWaitersAreAnsweredOnlyOnceNoTaskRuns) {
  run([&]() -> asio::awaitable<void> {
    MemStore store = mem_store_create();
    co_await wait_idle(store);  // nothing runs: at once
    auto observer = co_await observe(store, Hash::of(pattern_bytes(1).span()));
    auto first = co_await observer.recv();
    EXPECT_TRUE(first);
    // Sent by hand because an awaited call would block here, and the test still has to drop the
    // observer that the answer depends on.
    auto [reply_tx, reply_rx] = oneshot::channel<std::monostate>();
    api::StoreMessage idle(api::WaitIdleMsg{protocol::WaitIdleRequest{}, std::move(reply_tx), {}});
    (void)co_await store.send(std::move(idle));
    // The status is answered after the store took the idle request in.
    auto status = co_await status_of(store, Hash::of(pattern_bytes(1).span()));
    EXPECT_EQ(status_text(status), "Partial");
    // The status answer proves that the idle request was already taken in, as commands arrive in
    // order on one channel. An empty reply here therefore means held back, not unread.
    EXPECT_FALSE(reply_rx.try_recv());
    { auto gone = std::move(observer); }
    auto answered = co_await reply_rx.recv();
    EXPECT_TRUE(answered);
  });
}

TEST_F(MemStoreTest, ShutdownAndTheLastClientEndTheStore) {
  run([&]() -> asio::awaitable<void> {
    const Hash hash = Hash::of(pattern_bytes(12).span());
    {
      MemStore store = mem_store_create();
      MemStore other = store;
      // The first item is taken before the shutdown, so that the next `recv` can only report the
      // end of the stream.
      auto observer = co_await observe(store, hash);
      (void)co_await observer.recv();
      protocol::ShutdownRequest shutdown;
      auto answered = co_await store.rpc(std::move(shutdown));
      EXPECT_TRUE(answered);
      // Running tasks are aborted; other clients find the store gone.
      auto end = co_await observer.recv();
      EXPECT_FALSE(end);
      protocol::SyncDbRequest sync;
      auto after = co_await other.rpc(std::move(sync));
      EXPECT_FALSE(after);
    }
    // Declared outside the block so that it outlives the store's last client. A receiver is not a
    // client and does not keep the store running.
    api::ItemReceiver<protocol::Bitfield> observer;
    {
      MemStore store = mem_store_create();
      observer = co_await observe(store, hash);
      (void)co_await observer.recv();
    }
    auto end = co_await observer.recv();
    EXPECT_FALSE(end);
  });
}

// The shared scenarios, against a fresh memory store each.
class MemStoreScenarios : public ::testing::TestWithParam<store::testing::Scenario> {
 protected:
  // One fixture, and so one runtime, is made per scenario; no tasks carry over from one to the
  // next.
  store::testing::TestRuntime runtime_;
};

// The store is made inside the coroutine, not in the test body, because `mem_store_create()` uses
// the runtime of the calling thread.
TEST_P(MemStoreScenarios, Passes) {
  store::testing::run_scenario(GetParam(), runtime_.runtime(), []() -> asio::awaitable<store::testing::StoreUnderTest> {
    co_return store::testing::StoreUnderTest{mem_store_create(), nullptr};
  });
}

// The list is read from `shared_scenarios()`, so a scenario added there runs against this store
// with no change here.
INSTANTIATE_TEST_SUITE_P(Shared, MemStoreScenarios, ::testing::ValuesIn(store::testing::shared_scenarios()),
                         store::testing::scenario_name);

}  // namespace
}  // namespace quay_blobs::store::mem
