/*
 * Runs a real metadata actor on its own thread over a database file in a temporary directory and
 * checks it from outside. The fixture creates the command channel before the actor exists, so a
 * test can queue commands first and then call `start`, or start at once and send one command after
 * another. Replies come back over oneshot channels, where an empty result means that the sender
 * was dropped without an answer. What reached the disk is checked by reopening the file, which has
 * to wait until the actor has closed it or its process is dead.
 */
#include "quay-blobs/store/fs/meta/actor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/fs/testing/temp_dir.hpp"
#include "platform/log/testing/capture.hpp"

namespace quay_blobs::store::fs::meta::actor_test {
namespace {

namespace dl = entry_state::data_location;
namespace ol = entry_state::outboard_location;
using entry_state::Complete;
using entry_state::Partial;
using platform::runtime::oneshot::channel;

// Builds a key rather than hashing any content: `hash_of(0x0a)` is the byte 0a repeated 32 times.
// The tests only need hashes that differ from one another.
Hash hash_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return Hash(a);
}
const Hash ha = hash_of(0x0a), hb = hash_of(0x0b), hc = hash_of(0x0c);
const HashAndFormat raw_a{ha, BlobFormat::Raw};
// Both parts are owned, so a row with this state names a data file and an outboard file, and
// deleting it queues both.
EntryState owned_state() { return Complete{dl::Owned{20000}, ol::Owned{}}; }

class MetaActorTest : public ::testing::Test {
 protected:
  MetaActorTest() {
    opts_ = std::make_shared<options::FsStoreOptions>(options::fs_store_options_new(dir_.path()));
    // Some tests write blob files straight into this directory, so it has to exist before they
    // run.
    std::filesystem::create_directories(opts_->data_dir);
    auto [s, r] = platform::runtime::mpsc::channel<MetaCommand>(command_channel_capacity);
    tx_.emplace(std::move(s));
    rx_.emplace(std::move(r));
  }
  ~MetaActorTest() override { stop(); }

  std::filesystem::path db_path() const { return dir_ / "blobs.db"; }

  // Commands sent before `start` are all queued when the actor begins, so the
  // batches they form do not depend on timing.
  void start(options::BatchOptions limits = {}) {
    // Moves the receiver out of the fixture, so a test can start its actor only once. A failed
    // ASSERT here returns from `start` alone; the test body carries on.
    auto actor = MetaActor::meta_actor_new(db_path(), std::move(*rx_), ds_, opts_, limits);
    ASSERT_TRUE(actor) << actor.error().message();
    thread_.emplace(start_meta_actor(std::move(*actor), [] { return std::string("quay-blob-store-test"); }));
  }
  void stop() {
    // The sender must go first: the actor ends when its last sender is gone, and the thread handle
    // is dropped after that. Tests read the database right after this call. Resetting an empty
    // optional does nothing, so the destructor can call it again after a test has.
    tx_.reset();
    thread_.reset();
  }

  template <class T, class Make>
  platform::runtime::oneshot::Receiver<T> send(Make make) {
    // `make` receives the sending half of a fresh reply channel and builds the command around it;
    // `T` is the reply type that the command expects. The receiver needs an explicit move on
    // return because a structured binding is not moved implicitly.
    auto [reply_tx, reply_rx] = channel<T>();
    EXPECT_TRUE(tx_->blocking_send(MetaCommand(make(std::move(reply_tx)))));
    return std::move(reply_rx);
  }
  auto send_set_tag(std::string name) {
    // The value is `raw_a` whatever the name, so each tag set through this helper also puts `ha`
    // into the protected set.
    return send<UnitResult>([&](auto t) { return cmd::SetTag{{Tag(std::move(name)), raw_a}, std::move(t), {}}; });
  }
  auto send_get(const Hash& h) {
    return send<std::expected<std::optional<EntryState>, ActorError>>(
        [&](auto t) { return cmd::Get{h, std::move(t), {}}; });
  }
  auto send_sync() {
    return send<UnitResult>([](auto t) { return cmd::SyncDb{{}, std::move(t), {}}; });
  }

  // The tags of a closed store, read straight from its file.
  std::vector<std::string> stored_tags() {
    auto db = platform::kv::Database::open(db_path());
    EXPECT_TRUE(db);
    auto r = db->begin_read();
    auto t = open_meta_tables_read(*r);
    std::vector<std::string> out;
    auto walk = t->tags.iter();
    while (auto row = walk.next()) {
      // A row that fails to decode ends the walk, so it shows up in a test as missing tags.
      if (!row->has_value()) break;
      out.push_back((*row)->first.bytes());
    }
    return out;
  }
  std::optional<EntryState> stored_entry(const Hash& h) {
    auto db = platform::kv::Database::open(db_path());
    auto r = db->begin_read();
    auto t = open_meta_tables_read(*r);
    return *t->blobs.get(h);
  }

  // Declared first and therefore destroyed last, after the actor's thread and channel ends are
  // gone.
  platform::fs::testing::TempDir dir_;
  std::shared_ptr<options::FsStoreOptions> opts_;
  // Shared with the actor, so a test can pin a hash as an import would, or look at the files
  // waiting for deletion.
  delete_set::DeleteSetHandle ds_ = std::make_shared<delete_set::DeleteSet>();
  std::optional<CommandSender> tx_;
  // Holds the receiver only until `start` hands it to the actor; commands sent before that wait in
  // the channel.
  std::optional<CommandReceiver> rx_;
  std::optional<MetaActorThread> thread_;
};

// The label of a batch is a letter for its kind and a number that runs on across kinds. Nine
// queued commands become r1 (two gets), w2 (the set, a get and three tags), w3 (the fourth tag)
// and t4 (the sync). Each of these commands logs one TRACE line inside its span, so counting a
// label counts the commands of that batch.
TEST_F(MetaActorTest, GroupsCommandsIntoLabelledBatchesWithinTheirLimits) {
  platform::log::testing::CaptureLog log("quay_blobs::store::fs::meta=trace");
  auto g1 = send_get(ha);
  auto g2 = send_get(ha);
  auto s1 = send<ActorResult>([](auto t) { return cmd::Set{ha, Partial{5}, std::move(t), {}}; });
  auto g3 = send_get(ha);  // joins the write batch and sees its change
  auto t1 = send_set_tag("x1");
  auto t2 = send_set_tag("x2");
  auto t3 = send_set_tag("x3");  // the write batch is full after this one
  auto t4 = send_set_tag("x4");
  auto sync = send_sync();
  options::BatchOptions limits;
  // The set, the third get and the tags x1 to x3 make five, which pushes x4 into a batch of its
  // own.
  limits.write_batch_limit = 5;
  start(limits);
  // The first star opens the reply, the second the `expected` inside it, leaving the optional
  // entry: a hash without a row is a successful answer holding nothing.
  EXPECT_EQ(**g1.blocking_recv(), std::nullopt);
  EXPECT_EQ(**g2.blocking_recv(), std::nullopt);
  EXPECT_TRUE(*s1.blocking_recv());
  EXPECT_EQ(**g3.blocking_recv(), EntryState(Partial{5}));
  EXPECT_TRUE(*t1.blocking_recv());
  EXPECT_TRUE(*t2.blocking_recv());
  EXPECT_TRUE(*t3.blocking_recv());
  EXPECT_TRUE(*t4.blocking_recv());
  EXPECT_TRUE(*sync.blocking_recv());
  EXPECT_EQ(log.count("tx{op=r1}"), 2u);
  EXPECT_EQ(log.count("tx{op=w2}"), 5u);
  EXPECT_EQ(log.count("tx{op=w3}"), 1u);
  EXPECT_EQ(log.count("tx{op=t4}"), 1u);
  stop();
  EXPECT_EQ(stored_tags(), (std::vector<std::string>{"x1", "x2", "x3", "x4"}));
}

TEST_F(MetaActorTest, AWriteWaitsForItsDeadlineUnlessSyncDbCommitsItFirst) {
  options::BatchOptions limits;
  // Short enough for the batch opened by the first tag to run out during the test without anything
  // else ending it.
  limits.write_batch_time = std::chrono::milliseconds(50);
  start(limits);
  EXPECT_TRUE(*send_set_tag("lone").blocking_recv());
  // A read arriving later opens a read batch only once the write batch ended.
  auto g = send_get(ha);
  EXPECT_EQ(**g.blocking_recv(), std::nullopt);
  EXPECT_TRUE(*send_set_tag("synced").blocking_recv());
  // SyncDb is never part of a batch, so the one holding "synced" has to end before it is answered.
  EXPECT_TRUE(*send_sync().blocking_recv());
  auto snap = send<Snapshot>([](auto t) { return cmd::TakeSnapshot{std::move(t), {}}; }).blocking_recv();
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap->tables.tags.get(Tag("synced")), std::optional<HashAndFormat>(raw_a));
  EXPECT_EQ(*snap->tables.tags.get(Tag("lone")), std::optional<HashAndFormat>(raw_a));
}

TEST_F(MetaActorTest, SnapshotsKeepTheirViewAndAGoneRequesterCostsNothing) {
  start();
  EXPECT_TRUE(*send_set_tag("a").blocking_recv());
  // Taken after "a" and before "b": the later commit of "b" must not show through this view, while
  // a fresh snapshot has to see it.
  auto snap = send<Snapshot>([](auto t) { return cmd::TakeSnapshot{std::move(t), {}}; }).blocking_recv();
  ASSERT_TRUE(snap);
  EXPECT_TRUE(*send_set_tag("b").blocking_recv());
  EXPECT_TRUE(*send_sync().blocking_recv());
  EXPECT_EQ(*snap->tables.tags.get(Tag("b")), std::nullopt);
  {
    auto [t, r] = channel<Snapshot>();
    // Closing the receiver before the command is sent makes the requester gone by the time the
    // actor answers. The sync that follows shows that the actor is still serving.
    r.close();
    EXPECT_TRUE(tx_->blocking_send(MetaCommand(cmd::TakeSnapshot{std::move(t), {}})));
  }
  EXPECT_TRUE(*send_sync().blocking_recv());
  snap.reset();
  auto fresh = send<Snapshot>([](auto t) { return cmd::TakeSnapshot{std::move(t), {}}; }).blocking_recv();
  EXPECT_EQ(*fresh->tables.tags.get(Tag("b")), std::optional<HashAndFormat>(raw_a));
}

TEST_F(MetaActorTest, AConflictingUpdateFailsAloneAndTheBatchIsKept) {
  platform::log::testing::CaptureLog log("quay_blobs::store::fs::meta=debug");
  // Both updates and the tag are queued before the start, so they meet in one batch. The first
  // stores size 7 and the second claims size 8 for the same hash, which cannot be merged.
  auto u1 = send<ActorResult>([](auto t) { return cmd::Update{hb, Partial{7}, std::move(t), {}}; });
  auto u2 = send<ActorResult>([](auto t) { return cmd::Update{hb, Partial{8}, std::move(t), {}}; });
  auto tag = send_set_tag("after");
  start();
  EXPECT_TRUE(*u1.blocking_recv());
  auto conflict = u2.blocking_recv();
  ASSERT_TRUE(conflict);
  // The reply itself arrives, with the error inside it; a dropped sender would have failed the
  // assertion before this one.
  ASSERT_FALSE(*conflict);
  EXPECT_EQ(conflict->error().message(), "inconsistent database state: validated size mismatch 7 8");
  EXPECT_TRUE(*tag.blocking_recv());
  stop();
  // A refused update is logged as a warning, since it is the requester's problem and not a failure
  // of the actor.
  EXPECT_EQ(log.count("ERROR"), 0u);
  EXPECT_EQ(stored_entry(hb), EntryState(Partial{7}));
  EXPECT_EQ(stored_tags(), std::vector<std::string>{"after"});
}

// A hash an import or a receive is writing (pinned): a delete without force
// passes it over; a forced one removes it, and no row of it is written again
// until the writers are done, so no row can name the files the delete takes.
// A tag set after a collection's mark protects its blob from the sweep.
TEST_F(MetaActorTest, WritersAndFreshTagsKeepTheirBlobsFromDeletes) {
  auto set_a = send<ActorResult>([](auto t) { return cmd::Set{ha, owned_state(), std::move(t), {}}; });
  auto set_b = send<ActorResult>([](auto t) { return cmd::Set{hb, Partial{}, std::move(t), {}}; });
  auto set_c = send<ActorResult>([](auto t) { return cmd::Set{hc, owned_state(), std::move(t), {}}; });
  // Writing a row protects its hash, so without this the sweep below would skip all three blobs.
  // Being queued behind the three sets, it runs after them and empties the set.
  auto clear = send<UnitResult>([](auto t) { return cmd::ClearProtected{{}, std::move(t), {}}; });
  start();
  EXPECT_TRUE(*set_a.blocking_recv());
  EXPECT_TRUE(*set_b.blocking_recv());
  EXPECT_TRUE(*set_c.blocking_recv());
  EXPECT_TRUE(*clear.blocking_recv());
  // Plays the part of an import that is still writing `hb`.
  ds_->pin(hb);
  EXPECT_TRUE(*send_set_tag("kept").blocking_recv());  // tags ha
  // Not forced: `ha` is passed over because it was just tagged, `hb` because it is pinned, and
  // only `hc` is removed. The reply is still a success.
  auto sweep = send<UnitResult>([](auto t) { return cmd::DeleteBlobs{{{ha, hb, hc}, false}, std::move(t), {}}; });
  EXPECT_TRUE(*sweep.blocking_recv());
  EXPECT_TRUE(send_get(ha).blocking_recv()->value());
  EXPECT_TRUE(send_get(hb).blocking_recv()->value());
  EXPECT_FALSE(send_get(hc).blocking_recv()->value());
  auto forced = send<UnitResult>([](auto t) { return cmd::DeleteBlobs{{{hb}, true}, std::move(t), {}}; });
  EXPECT_TRUE(*forced.blocking_recv());
  // `hb` was deleted while pinned, so this update is refused and leaves no row behind.
  auto late = send<ActorResult>([](auto t) { return cmd::Update{hb, owned_state(), std::move(t), {}}; });
  auto refused = late.blocking_recv();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(send_get(hb).blocking_recv()->value());
  // Once the pin is given back, the same update is accepted and creates the row anew.
  EXPECT_TRUE(ds_->unpin(hb, *opts_));
  auto again = send<ActorResult>([](auto t) { return cmd::Update{hb, owned_state(), std::move(t), {}}; });
  EXPECT_TRUE(*again.blocking_recv());
  EXPECT_TRUE(send_get(hb).blocking_recv()->value());
  // Callers that speak io errors read the actor's text and still reach the error itself.
  const auto io = io_error_from_actor_error(platform::error::IoErrorKind::Other, ActorError(ActorError::Inconsistent{"x"}));
  EXPECT_EQ(io.message(), "inconsistent database state: x");
  EXPECT_NE(dynamic_cast<const ActorError*>(io.cause()), nullptr);
}

TEST_F(MetaActorTest, AStorageFailureStopsTheActorAndRollsBackItsBatch) {
  {
    // A row that does not decode, and a complete blob whose file a delete will queue.
    auto db = platform::kv::Database::open(db_path());
    auto w = db->begin_write();
    auto t = open_meta_tables(*w, ds_);
    // Writes through the raw table, past the encoding of entry states, so that reading this row
    // later fails.
    ASSERT_TRUE(t->blobs.raw().put(ha.as_bytes(), Buffer{0x07}));
    ASSERT_TRUE(t->blobs.insert(hc, Complete{dl::Owned{20000}, ol::NotNeeded{}}));
    ASSERT_TRUE(std::move(*w).commit());
  }
  std::ofstream(options::data_path(*opts_, hc)) << "data";
  platform::log::testing::CaptureLog log("quay_blobs::store::fs::meta=debug");
  auto tag = send_set_tag("lost");
  auto del = send<UnitResult>([](auto t) { return cmd::DeleteBlobs{{{hc}, true}, std::move(t), {}}; });
  // Handling this has to read the broken row of `ha`, which is a storage error and not a conflict:
  // it ends the actor instead of failing alone.
  auto bad = send<ActorResult>([](auto t) { return cmd::Update{ha, Partial{}, std::move(t), {}}; });
  auto behind = send_sync();
  start();
  // The tag and the delete are answered as soon as they are handled, before their batch commits. A
  // good reply therefore does not mean that the change is on disk, and here both changes are lost.
  EXPECT_TRUE(*tag.blocking_recv());
  EXPECT_TRUE(*del.blocking_recv());
  EXPECT_EQ(bad.blocking_recv(), std::nullopt);
  EXPECT_EQ(behind.blocking_recv(), std::nullopt);
  // After the join the actor and its receiver are gone, so the send below is sure to fail rather
  // than race with the shutdown.
  thread_->join();
  EXPECT_FALSE(tx_->blocking_send(MetaCommand(cmd::SyncDb{{}, {}, {}})));
  EXPECT_EQ(log.count("metadata db actor stopped: storage error: "), 1u);
  EXPECT_EQ(log.count("database closed"), 1u);
  stop();
  // The delete was rolled back with its batch, so the row of `hc` is still there and the file it
  // names must be too; nothing may stay queued for a later deletion.
  EXPECT_TRUE(std::filesystem::exists(options::data_path(*opts_, hc)));
  EXPECT_TRUE(ds_->pending().empty());
  EXPECT_EQ(stored_tags(), std::vector<std::string>{});
  EXPECT_TRUE(stored_entry(hc).has_value());
}

TEST_F(MetaActorTest, ShutdownClosesTheDatabaseBeforeItsReplyAndDropsWhatIsQueued) {
  platform::log::testing::CaptureLog log("quay_blobs::store::fs::meta=debug");
  auto tag = send_set_tag("kept");
  auto down = send<std::monostate>([](auto t) { return cmd::ShutdownDb{{}, std::move(t), {}}; });
  auto behind = send_get(ha);
  start();
  EXPECT_TRUE(*tag.blocking_recv());
  EXPECT_TRUE(down.blocking_recv());
  // Checked right after the reply and before the join, which is what proves that the close comes
  // first.
  EXPECT_TRUE(log.contains("database closed"));
  EXPECT_EQ(behind.blocking_recv(), std::nullopt);
  thread_->join();
  EXPECT_FALSE(tx_->blocking_send(MetaCommand(cmd::SyncDb{{}, {}, {}})));
  stop();
  EXPECT_EQ(stored_tags(), std::vector<std::string>{"kept"});
}

TEST_F(MetaActorTest, LastSenderGoneCommitsTheOpenBatchAndDeletesItsFiles) {
  platform::log::testing::CaptureLog log("quay_blobs::store::fs::meta=debug");
  options::BatchOptions limits;
  // Far longer than the test runs, so only the loss of the last sender can end the final batch.
  limits.write_batch_time = std::chrono::seconds(60);
  start(limits);
  EXPECT_TRUE(*send<ActorResult>([](auto t) { return cmd::Set{hc, Complete{dl::Owned{20000}, ol::Owned{}}, std::move(t), {}}; })
                   .blocking_recv());
  // Commits the row first, which puts the delete below into a later batch than the set.
  EXPECT_TRUE(*send_sync().blocking_recv());
  std::ofstream(options::data_path(*opts_, hc)) << "data";
  std::ofstream(options::outboard_path(*opts_, hc)) << "outboard";
  EXPECT_TRUE(*send_set_tag("t").blocking_recv());
  EXPECT_TRUE(*send<UnitResult>([](auto t) { return cmd::DeleteBlobs{{{hc}, true}, std::move(t), {}}; }).blocking_recv());
  stop();  // long before the batch's deadline
  EXPECT_EQ(log.count("ERROR"), 0u);
  EXPECT_EQ(stored_tags(), std::vector<std::string>{"t"});
  EXPECT_FALSE(stored_entry(hc).has_value());
  EXPECT_FALSE(std::filesystem::exists(options::data_path(*opts_, hc)));
  EXPECT_FALSE(std::filesystem::exists(options::outboard_path(*opts_, hc)));
}

TEST_F(MetaActorTest, CreationMakesTheTablesAndRefusesAFileThatIsNotADatabase) {
  start();
  stop();
  // `stored_tags` opens the tables by name, so an empty list also shows that they were created
  // although no command was ever sent.
  EXPECT_EQ(stored_tags(), std::vector<std::string>{});
  platform::fs::testing::TempDir other;
  // Filler long enough to be read as a file header but holding no database. The refusal has to
  // come from `meta_actor_new` itself, before any thread is started.
  std::ofstream(other / "blobs.db") << std::string(8192, 'j');
  auto [s, r] = platform::runtime::mpsc::channel<MetaCommand>(1);
  auto actor = MetaActor::meta_actor_new(other / "blobs.db", std::move(r), ds_, opts_, {});
  ASSERT_FALSE(actor);
  EXPECT_TRUE(actor.error().is<ActorError::Database>()) << actor.error().message();
  EXPECT_TRUE(actor.error().message().starts_with("database error: ")) << actor.error().message();
}

TEST_F(MetaActorTest, WhatSyncDbConfirmedSurvivesAKill) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Forks before any actor runs, because a fork copies only the calling thread. The actor and the
  // open database then exist in the child alone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    start();
    bool ok = send_set_tag("durable").blocking_recv()->has_value();
    ok = ok && send_sync().blocking_recv().has_value();
    const char byte = ok ? 'y' : 'n';
    (void)::write(fds[1], &byte, 1);
    // The child must not leave the test body: destructors would stop the actor in an orderly way
    // and remove the directory that the parent is about to read. It waits here for the kill.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  // The parent closed its own write end first, so if the child dies early this read returns 0 and
  // fails the assertion instead of blocking.
  char byte = 0;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  ::close(fds[0]);
  EXPECT_EQ(byte, 'y');
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Confirms that the child died from the signal and did not exit by itself, so no shutdown code
  // can have committed the tag.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(stored_tags(), std::vector<std::string>{"durable"});
}

TEST_F(MetaActorTest, ClientCallsReachTheActorAndReportItsAbsence) {
  start();
  platform::runtime::Runtime rt;
  const CommandSender tx = *tx_;
  // The lambda is a temporary that lives until `block_on` returns, which keeps its captures valid
  // for the whole coroutine. ASSERT macros contain a plain `return` and cannot be used in a
  // coroutine, hence the EXPECT and `if` pairs further down.
  rt.block_on([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await meta_update(tx, ha, owned_state()));
    auto got = co_await meta_get(tx, ha);
    EXPECT_TRUE(got);
    EXPECT_EQ(*got, std::optional<EntryState>(owned_state()));
    EXPECT_TRUE(co_await meta_merge_update(tx, hb, Partial{7}));
    auto conflict = co_await meta_merge_update(tx, hb, Partial{8});
    EXPECT_FALSE(conflict);
    EXPECT_TRUE(co_await meta_merge_update_no_reply(tx, hb, Partial{}));
    // The update without a size merged into the stored one and left 7 in place; the refused 8 left
    // no trace.
    EXPECT_EQ(*co_await meta_get(tx, hb), std::optional<EntryState>(Partial{7}));
  }());
  auto down = send<std::monostate>([](auto t) { return cmd::ShutdownDb{{}, std::move(t), {}}; });
  EXPECT_TRUE(down.blocking_recv());
  // With the thread joined the receiver is gone, so each call below fails while sending, and its
  // message names the step that failed.
  thread_->join();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto get = co_await meta_get(tx, ha);
    EXPECT_FALSE(get);
    if (!get) { EXPECT_EQ(get.error().message(), "send get"); }
    auto update = co_await meta_update(tx, ha, Partial{});
    EXPECT_FALSE(update);
    if (!update) { EXPECT_EQ(update.error().message(), "send update"); }
    auto sent = co_await meta_send(tx, MetaCommand(cmd::SyncDb{}));
    EXPECT_FALSE(sent);
    if (!sent) { EXPECT_EQ(sent.error().message(), "actor down"); }
  }());
}

}  // namespace
}  // namespace quay_blobs::store::fs::meta::actor_test
