/*
 * Drives the collector against an in-process fake store, so a test can fix the store's contents,
 * make a chosen request fail and see what was asked of it. The mark is tested alone through a
 * recording sink; whole runs and the task are judged by the captured log, the recorded requests
 * and the blobs that remain. A test typically fills the store, starts it to get a client and runs
 * a coroutine to its end. Log lines are compared word for word, so rewording a message or
 * reordering the collector's steps breaks tests here.
 */
#include "quay-blobs/store/gc/gc.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/testing/capture.hpp"
#include "quay-blobs/api/testing/fake_store.hpp"

namespace quay_blobs::store::gc {
namespace {

using api::testing::FakeStore;
using api::testing::hash_of;
using api::testing::hash_seq_bytes;
using api::testing::run_to_end;
using platform::log::testing::CaptureLog;
using protocol::BlobFormat;
using protocol::Bytes;
using protocol::HashAndFormat;
using protocol::Tag;
using namespace std::chrono_literals;

// The same four bytes stand under different hashes in these tests: the collector goes by the hash
// a blob is listed under, so content and hash need not match.
Bytes raw_blob() { return Bytes::copy_of("blob"); }

// The texts of the events a mark reports, and the mark's result.
struct MarkOutcome {
  // Notes as they stand and warnings with a "WARN " prefix, in the order reported. A Failure
  // leaves no entry here; a mark's error is found in `result`.
  std::vector<std::string> events;
  std::expected<void, BlobApiError> result;
};

// The sink is copied into the mark's coroutine, so it shares the vector by pointer instead of
// owning it; the events are copied out once the mark has ended. `live` is only lent, and the
// caller inspects it afterwards.
MarkOutcome mark(asio::io_context& ctx, const BlobStoreClient& client, LiveSet& live) {
  auto events = std::make_shared<std::vector<std::string>>();
  GcEventSink sink = [events](GcEvent e) {
    if (auto* n = std::get_if<gc_event::Note>(&e)) events->push_back(n->text);
    if (auto* w = std::get_if<gc_event::Warning>(&e)) events->push_back("WARN " + w->text);
  };
  auto result = run_to_end(ctx, gc_mark(client, live, sink));
  return {*events, std::move(result)};
}

// The lines of one collection run, with the target cut off.
std::vector<std::string> gc_lines(const CaptureLog& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    // The target with its colon and space takes 23 characters, so the rest of the line is the bare
    // message, such as "gc: done". Lines of other targets are dropped, which lets a test compare
    // the whole vector.
    const auto at = line.find("quay_blobs::store::gc: ");
    if (at != std::string::npos) out.push_back(line.substr(at + 23));
  }
  return out;
}

// One size per delete request. An empty result means that no request was sent at all, not that an
// empty batch was.
std::vector<std::size_t> delete_sizes(const FakeStore& store) {
  std::vector<std::size_t> out;
  for (const auto& d : store.deletes) out.push_back(d.hashes.size());
  return out;
}

// The store holds neither of the two hashes lent to the mark, yet the last note counts them: it
// gives the size of the live set, not the number of hashes the mark added.
TEST(GcMark, EmptyStoreGivesThreeNotes) {
  asio::io_context ctx;
  FakeStore store;
  auto client = store.start(ctx);
  LiveSet live{hash_of(1), hash_of(2)};
  auto m = mark(ctx, client, live);
  ASSERT_TRUE(m.result.has_value());
  EXPECT_EQ(m.events, (std::vector<std::string>{"traversing tags", "traversing temp roots",
                                                "gc mark done. found 2 live blobs"}));
}

TEST(GcMark, RootsOnceEachAndOneLevelOfEverySequence) {
  asio::io_context ctx;
  FakeStore store;
  const Hash seq = hash_of(10), inner = hash_of(11), child = hash_of(12), gone = hash_of(13), odd = hash_of(14);
  store.blobs[seq] = hash_seq_bytes({inner, child, hash_of(15)});  // hash_of(15): not held by the store
  store.blobs[inner] = hash_seq_bytes({hash_of(20)});                // a child sequence: not read
  // A hundred bytes do not divide into 32-byte hashes (3 * 32 = 96, 4 left over), so this root
  // gives the "invalid hash sequence" warning. The empty blob below is a sequence of no hashes and
  // gives no warning.
  store.blobs[odd] = Bytes(std::vector<std::uint8_t>(100, 7));
  store.blobs[hash_of(30)] = Bytes();
  // Three tags and a temporary tag name `seq`. Each of them is reported as a root, but the
  // sequence is read only once, and the Raw tag does not stop it from being read.
  store.tags[Tag("a")] = {seq, BlobFormat::HashSeq};
  store.tags[Tag("b")] = {seq, BlobFormat::HashSeq};
  store.tags[Tag("c")] = {seq, BlobFormat::Raw};
  store.tags[Tag("d")] = {gone, BlobFormat::HashSeq};
  store.tags[Tag("e")] = {odd, BlobFormat::HashSeq};
  store.tags[Tag("f")] = {hash_of(30), BlobFormat::HashSeq};
  store.temp_tags = {{seq, BlobFormat::HashSeq}, {hash_of(40), BlobFormat::Raw}};
  auto client = store.start(ctx);
  LiveSet live{child};  // already live: still read through its sequence

  auto m = mark(ctx, client, live);
  ASSERT_TRUE(m.result.has_value());
  // Event 0 opens the tags, 1 to 6 are tags a to f, 7 opens the temporary roots and 8 is the first
  // of those. Nine events are needed before index 8 may be read.
  ASSERT_GE(m.events.size(), 9u);
  EXPECT_EQ(m.events[1], "adding root Tag(\"a\") (" + seq.to_hex() + ", HashSeq)");
  EXPECT_EQ(m.events[3], "adding root Tag(\"c\") (" + seq.to_hex() + ", Raw)");
  EXPECT_EQ(m.events[7], "traversing temp roots");
  EXPECT_EQ(m.events[8], "adding temp root (" + seq.to_hex() + ", HashSeq)");
  EXPECT_EQ(m.events.back(), "gc mark done. found 8 live blobs");
  // Five distinct roots (seq, gone, odd, 30 and 40) and the three entries of `seq` make eight. A
  // root or child the store lacks is live all the same; hash_of(20), two levels down, is not.
  EXPECT_EQ(live, (LiveSet{seq, inner, child, hash_of(15), gone, odd, hash_of(30), hash_of(40)}));
  // One read per distinct sequence root; no read of a child sequence.
  EXPECT_EQ(store.count("ExportBaoRequest { hash: " + seq.debug()), 1u);
  EXPECT_EQ(store.count("ExportBaoRequest { hash: " + inner.debug()), 0u);
  // The four reads are for seq, gone, odd and hash_of(30). The Raw root hash_of(40) needs none.
  EXPECT_EQ(store.count("ExportBaoRequest"), 4u);
  std::vector<std::string> warnings;
  for (const auto& e : m.events) {
    if (e.starts_with("WARN ")) warnings.push_back(e);
  }
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) EXPECT_TRUE(w.starts_with("WARN error while traversing hashseq: ")) << w;
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.ends_with("hash not found"); }), 1);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.ends_with("invalid hash sequence"); }), 1);
}

TEST(GcMark, UnreadableTagEndsTheMark) {
  asio::io_context ctx;
  FakeStore store;
  store.tags[Tag("a")] = {hash_of(1), BlobFormat::Raw};
  store.tags[Tag("b")] = {hash_of(2), BlobFormat::Raw};
  store.tags[Tag("c")] = {hash_of(3), BlobFormat::Raw};
  // Positions count from 0, so the listing yields tags a and b and then fails in place of c.
  store.tag_list_error_at = 2;
  auto client = store.start(ctx);
  LiveSet live;
  auto m = mark(ctx, client, live);
  ASSERT_FALSE(m.result.has_value());
  EXPECT_EQ(m.result.error().io_error().message(), "tag table unreadable");
  EXPECT_EQ(m.events.size(), 3u);  // traversing tags, two roots
  // Two roots were reported but neither is live: a root joins the set only after the listing has
  // been read through. A failed listing therefore leaves the caller's set as it was.
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(store.count("ListTempTagsRequest"), 0u);
}

TEST(GcMark, AStoreThatStopsAnsweringOnlyWarns) {
  asio::io_context ctx;
  FakeStore store;
  store.tags[Tag("a")] = {hash_of(1), BlobFormat::HashSeq};
  store.temp_tags = {{hash_of(2), BlobFormat::HashSeq}};
  // The hook sees a message before the store handles it, and false leaves the message to the
  // store. The temporary tags are thus still answered, which is how hash_of(2) becomes live, and
  // the store is gone before the first sequence is read.
  store.before = [](FakeStore& s, api::StoreMessage& m) {
    if (std::holds_alternative<api::ListTempTagsMsg>(m)) s.stop = true;
    return false;
  };
  auto client = store.start(ctx);
  LiveSet live;
  auto m = mark(ctx, client, live);
  ASSERT_TRUE(m.result.has_value());
  EXPECT_EQ(std::count_if(m.events.begin(), m.events.end(),
                          [](const std::string& e) { return e.starts_with("WARN error while traversing hashseq: rpc error"); }),
            2);
  // Roots stay live even when their sequences cannot be read; a failed read costs only the
  // children.
  EXPECT_EQ(live, (LiveSet{hash_of(1), hash_of(2)}));
}

TEST(GcRun, LogsEveryStepInOrder) {
  CaptureLog log("quay_blobs::store::gc=debug");
  asio::io_context ctx;
  FakeStore store;
  store.blobs[hash_of(1)] = raw_blob();
  store.blobs[hash_of(2)] = raw_blob();
  store.blobs[hash_of(3)] = raw_blob();
  store.tags[Tag("keep")] = {hash_of(1), BlobFormat::Raw};
  auto client = store.start(ctx);
  LiveSet live{hash_of(9)};
  ASSERT_TRUE(run_to_end(ctx, gc_run(client, live)).has_value());
  // The first count, 1, is hash_of(9), lent by the caller and not in the store. The tagged
  // hash_of(1) makes it 2, and the other two of the three listed blobs are deleted.
  EXPECT_EQ(gc_lines(log), (std::vector<std::string>{
                               "gc: start externally_protected=1",
                               "traversing tags",
                               "adding root Tag(\"keep\") (" + hash_of(1).to_hex() + ", Raw)",
                               "traversing temp roots",
                               "gc mark done. found 2 live blobs",
                               "gc: sweep total_protected=2",
                               "deleted 2 blobs",
                               "gc: done",
                           }));
  EXPECT_EQ(store.blobs.size(), 1u);
  EXPECT_TRUE(store.blobs.contains(hash_of(1)));
  EXPECT_EQ(store.count("ClearProtectedRequest"), 1u);
  EXPECT_EQ(store.count("SyncDbRequest"), 1u);
  // Without force the store can still keep a hash it protects, which is what saves a blob held
  // again after the mark.
  for (const auto& d : store.deletes) EXPECT_FALSE(d.force);
}

TEST(GcRun, WarningsAreLoggedAndTheRunGoesOn) {
  CaptureLog log("quay_blobs::store::gc=debug");
  asio::io_context ctx;
  FakeStore store;
  store.tags[Tag("seq")] = {hash_of(7), BlobFormat::HashSeq};  // not held by the store
  auto client = store.start(ctx);
  LiveSet live;
  ASSERT_TRUE(run_to_end(ctx, gc_run(client, live)).has_value());
  // The closing "None" comes from log_event, which appends it when a warning carries no error
  // value.
  EXPECT_EQ(log.count(" WARN quay_blobs::store::gc: error while traversing hashseq: hash not found: None"), 1u);
  EXPECT_TRUE(log.contains("gc: done"));
}

TEST(GcRun, SweepsInBatchesOfAHundred) {
  struct Case {
    const char* what;
    int dead;
    int live;
    std::optional<std::size_t> list_error_after;
    bool fail_sync;
    std::vector<std::size_t> deletes;
    // Whether a sync was requested, not whether it worked: it is true for "sync fails".
    bool synced;
    std::string last_line;
  };
  // 250 dead blobs go out as 100, 100 and a last 50. When the listing breaks after 150, the first
  // full batch is already sent, the 50 hashes gathered since are dropped and no sync follows.
  const std::vector<Case> cases = {
      {"empty store", 0, 0, std::nullopt, false, {}, true, "gc: done"},
      {"all live", 0, 20, std::nullopt, false, {}, true, "gc: done"},
      {"exactly a hundred", 100, 0, std::nullopt, false, {100}, true, "gc: done"},
      {"two hundred fifty among live ones", 250, 40, std::nullopt, false, {100, 100, 50}, true, "gc: done"},
      {"listing breaks after 150", 200, 0, 150, false, {100}, false, "error during gc sweep: Error::Io\\nCaused by:\\n    listing broke"},
      {"sync fails", 5, 0, std::nullopt, true, {5}, true, "error during gc sweep: Error::Io\\nCaused by:\\n    disk full"},
  };
  for (const auto& c : cases) {
    CaptureLog log("quay_blobs::store::gc=debug");
    asio::io_context ctx;
    FakeStore store;
    std::vector<Hash> order;
    const int total = c.dead + c.live;
    // With 40 live of 290, k * 290 / 40 gives 0, 7, 14, 21, 29 and so on. The positions differ
    // because `total` is at least `live`; with no live blobs the loop body, and so the division,
    // is not reached.
    std::vector<bool> keep(static_cast<std::size_t>(total), false);
    // The live ones spread over the listing.
    for (int k = 0; k < c.live; ++k) keep[static_cast<std::size_t>(k * total / c.live)] = true;
    for (int i = 0; i < total; ++i) {
      std::array<std::uint8_t, 32> b{};
      // The high byte comes first so that hashes sort in the order of `i`: 255 is 0,255 and 256 is
      // 1,0. One byte would repeat hashes, as a case has up to 290 blobs.
      b[0] = static_cast<std::uint8_t>(i >> 8);
      b[1] = static_cast<std::uint8_t>(i);
      const Hash h(b);
      store.blobs[h] = raw_blob();
      if (keep[static_cast<std::size_t>(i)]) {
        store.tags[Tag(std::to_string(i))] = {h, BlobFormat::Raw};
      } else {
        order.push_back(h);
      }
    }
    store.list_error_after = c.list_error_after;
    store.fail_sync = c.fail_sync;
    auto client = store.start(ctx);
    LiveSet live;
    const auto r = run_to_end(ctx, gc_run(client, live));
    EXPECT_EQ(r.has_value(), c.last_line == "gc: done") << c.what;
    EXPECT_EQ(delete_sizes(store), c.deletes) << c.what;
    // Each batch in listing order.
    std::vector<Hash> sent;
    for (const auto& d : store.deletes) sent.insert(sent.end(), d.hashes.begin(), d.hashes.end());
    // Compares only as many hashes as were sent, so the broken listing is held to the first 100 of
    // its 200 dead blobs.
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), order.begin())) << c.what;
    EXPECT_EQ(store.count("SyncDbRequest"), c.synced ? 1u : 0u) << c.what;
    const auto lines = gc_lines(log);
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines.back(), c.last_line) << c.what;
    // On success the sweep's count comes just before "gc: done"; a failed run has another ending.
    if (r) {
      EXPECT_EQ(lines[lines.size() - 2], "deleted " + std::to_string(c.dead) + " blobs") << c.what;
    }
  }
}

TEST(GcRun, FailuresEndTheRunWhereTheyHappen) {
  {
    CaptureLog log("quay_blobs::store::gc=debug");
    asio::io_context ctx;
    FakeStore store;
    store.fail_clear_protected = true;
    auto client = store.start(ctx);
    LiveSet live;
    const auto r = run_to_end(ctx, gc_run(client, live));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().io_error().message(), "cannot clear");
    // A failed clearing is returned before any phase begins, and gc_run logs no error for it; that
    // is left to its caller, as gc_task does.
    EXPECT_EQ(gc_lines(log), (std::vector<std::string>{"gc: start externally_protected=0"}));
    EXPECT_EQ(store.count("ListTagsRequest"), 0u);
  }
  {
    CaptureLog log("quay_blobs::store::gc=debug");
    asio::io_context ctx;
    FakeStore store;
    store.blobs[hash_of(1)] = raw_blob();
    store.tags[Tag("a")] = {hash_of(1), BlobFormat::Raw};
    store.tag_list_error_at = 0;
    auto client = store.start(ctx);
    LiveSet live;
    ASSERT_FALSE(run_to_end(ctx, gc_run(client, live)).has_value());
    const auto lines = gc_lines(log);
    EXPECT_EQ(lines.back(), "error during gc mark: Error::Io\\nCaused by:\\n    tag table unreadable");
    EXPECT_EQ(log.count("gc: sweep"), 0u);
    // The blob listing was already open when the mark failed, but it is dropped unread. Sweeping
    // with an incomplete live set would delete blobs that are held.
    EXPECT_TRUE(store.deletes.empty());
    EXPECT_EQ(store.blobs.size(), 1u);
  }
}

// A blob the store gains once the mark has listed the roots, held by a
// temporary tag, is never swept; nor is one the store protects meanwhile.
TEST(GcRun, BlobsGainedOrProtectedDuringTheRunAreKept) {
  asio::io_context ctx;
  FakeStore store;
  const Hash old_garbage = hash_of(1), protected_now = hash_of(2), gained = hash_of(3), gained_seq = hash_of(4),
             gained_child = hash_of(5);
  store.blobs[old_garbage] = raw_blob();
  store.blobs[protected_now] = raw_blob();
  store.before = [&](FakeStore& s, api::StoreMessage& m) {
    // The tag listing is requested after the run has cleared the protected set, so this entry
    // survives. Inserted before the run, it would be cleared and the blob deleted.
    if (std::holds_alternative<api::ListTagsMsg>(m)) s.protected_hashes.insert(protected_now);
    // Right after the store has answered the mark's temporary-tag listing, an
    // import lands: new blobs (a sequence and its child) held by temporary tags.
    if (auto* temp = std::get_if<api::ListTempTagsMsg>(&m)) {
      (void)temp->reply.send(s.temp_tags);
      // The reply above went out with the old list, so the mark cannot know of these tags. The
      // check keeps the second run from importing again; by then the reply includes them.
      if (!s.blobs.contains(gained)) {
        s.blobs[gained] = raw_blob();
        s.blobs[gained_child] = raw_blob();
        s.blobs[gained_seq] = hash_seq_bytes({gained_child});
        s.temp_tags.push_back({gained_seq, BlobFormat::HashSeq});
        s.temp_tags.push_back({gained, BlobFormat::Raw});
      }
      // True means the hook has answered the message itself, so the store must not reply a second
      // time.
      return true;
    }
    return false;
  };
  auto client = store.start(ctx);
  LiveSet live;
  CaptureLog log("quay_blobs::store::gc=debug");
  ASSERT_TRUE(run_to_end(ctx, gc_run(client, live)).has_value());
  EXPECT_FALSE(store.blobs.contains(old_garbage));
  EXPECT_TRUE(store.blobs.contains(protected_now));
  EXPECT_TRUE(store.blobs.contains(gained));
  EXPECT_TRUE(store.blobs.contains(gained_seq));
  EXPECT_TRUE(store.blobs.contains(gained_child));
  // The protected blob was sent (and counted); the store kept it.
  EXPECT_TRUE(log.contains("deleted 2 blobs"));
  // A run over the same store afterwards keeps the import, held as it is.
  ASSERT_TRUE(run_to_end(ctx, gc_run(client, live)).has_value());
  EXPECT_TRUE(store.blobs.contains(gained));
  // No tag names the child directly; the second run keeps it by reading `gained_seq`, which the
  // first run had no chance to do.
  EXPECT_TRUE(store.blobs.contains(gained_child));
}

// Runs the task until it ends.
asio::awaitable<bool> task_ended(BlobStoreClient client, GcConfig config) {
  // gc_task returns only after a failed run, so a caller has to arrange one or wait forever. The
  // value returned is no verdict on the run.
  co_await gc_task(std::move(client), std::move(config));
  co_return true;
}

// Wraps a plain function as the coroutine the configuration expects. The coroutine uses `f` from
// the closure, so the shared pointer must outlive the await; the task's own configuration sees to
// that.
ProtectCallback callback(std::function<ProtectVerdict(LiveSet&)> f) {
  return std::make_shared<const std::function<asio::awaitable<ProtectVerdict>(LiveSet&)>>(
      [f = std::move(f)](LiveSet& live) -> asio::awaitable<ProtectVerdict> { co_return f(live); });
}

TEST(GcTask, WaitsAFullIntervalBeforeTheFirstRun) {
  asio::io_context ctx;
  FakeStore store;
  auto client = store.start(ctx);
  asio::co_spawn(ctx, gc_task(client, GcConfig{std::nullopt, 1h}), asio::detached);
  // Runs only what is ready and does not wait for the timer, so the task gets as far as its
  // one-hour sleep. A run placed before the sleep would show up as requests.
  ctx.poll();
  EXPECT_TRUE(store.requests.empty());
  ctx.stop();
}

TEST(GcTask, ProtectCallbackAddsHashesOrSkipsTheCycle) {
  CaptureLog log("quay_blobs::store::gc=debug");
  asio::io_context ctx;
  FakeStore store;
  for (std::uint8_t i = 1; i <= 5; ++i) store.blobs[hash_of(i)] = raw_blob();
  int calls = 0;
  bool always_empty = true;
  GcConfig config{callback([&](LiveSet& live) {
                    // Checked on entry to every cycle: the hash added before the abort and the
                    // three added in the second cycle must be gone by the next call.
                    always_empty = always_empty && live.empty();
                    ++calls;
                    if (calls == 1) {
                      live.insert(hash_of(1));
                      return ProtectVerdict::Abort;
                    }
                    if (calls == 2) {
                      live.insert({hash_of(1), hash_of(2), hash_of(3)});
                      return ProtectVerdict::Continue;
                    }
                    // The third cycle fails at once, which ends the task.
                    store.fail_clear_protected = true;
                    return ProtectVerdict::Continue;
                  }),
                  0ns};
  auto client = store.start(ctx);
  EXPECT_TRUE(run_to_end(ctx, task_ended(client, config)));
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(always_empty);
  EXPECT_EQ(log.count("abort gc run: protect callback indicated abort"), 1u);
  EXPECT_EQ(log.count("gc: start externally_protected=3"), 1u);
  EXPECT_EQ(log.count("error during gc run: Error::Io\\nCaused by:\\n    cannot clear"), 1u);
  EXPECT_TRUE(log.contains("gc enabled with interval 0ns"));
  // The aborted cycle sends nothing; the second and the failing third send one each.
  EXPECT_EQ(store.count("ClearProtectedRequest"), 2u);
  EXPECT_EQ(store.blobs.size(), 3u);
  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_TRUE(store.blobs.contains(hash_of(i)));
}

TEST(GcTask, IntervalForms) {
  // The largest unit that fits is used, with a fraction where needed; zero is given in
  // nanoseconds.
  EXPECT_EQ(interval_debug(1500ms), "1.5s");
  EXPECT_EQ(interval_debug(0ns), "0ns");
}

}  // namespace
}  // namespace quay_blobs::store::gc
