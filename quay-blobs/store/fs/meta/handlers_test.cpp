/*
 * Runs the metadata command handlers directly, without an actor, against a key-value database in a
 * temporary directory. The fixture gives each write call its own committed transaction and each
 * read a fresh one, then takes the answer from a oneshot channel once the handler has returned.
 * The delete set, the protected set and a fixed clock live beside the database, so state carries
 * from one command to the next within a test, and side effects on those sets can be checked along
 * with the rows. The last test leaves the handlers aside and checks how the tables themselves are
 * opened.
 */
#include "quay-blobs/store/fs/meta/handlers.hpp"

#include <gtest/gtest.h>

#include "platform/fs/testing/temp_dir.hpp"
#include "platform/log/testing/capture.hpp"

namespace quay_blobs::store::fs::meta::handlers_test {
namespace {

namespace dl = entry_state::data_location;
namespace ol = entry_state::outboard_location;
using delete_set::BlobFilePart;
using entry_state::Bytes;
using entry_state::Complete;
using entry_state::Partial;
using platform::runtime::oneshot::channel;

// Repeats one byte over the whole hash, so distinct bytes give distinct hashes.
Hash hash_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return Hash(a);
}
const Hash ha = hash_of(0x0a), hb = hash_of(0x0b);
const HashAndFormat raw_a{ha, BlobFormat::Raw};
const HashAndFormat seq_b{hb, BlobFormat::HashSeq};

EntryState owned(std::uint64_t n) { return Complete{dl::Owned{n}, ol::Owned{}}; }
EntryState inline_both(std::string_view d, std::string_view o) {
  return Complete{dl::Inline{Bytes::copy_of(d)}, ol::Inline{Bytes::copy_of(o)}};
}

// Polls once without waiting, because a handler answers before it returns. A missing reply is
// reported at once instead of hanging the test.
template <class T>
T take(platform::runtime::oneshot::Receiver<T>& rx) {
  auto v = rx.try_recv();
  EXPECT_TRUE(v) << "no reply";
  return std::move(*v);
}

class Handlers : public ::testing::Test {
 protected:
  // Creates and commits the tables up front, since a read transaction cannot open a table that
  // does not exist yet.
  Handlers() : db_(*platform::kv::Database::open(dir_ / "blobs.db")) {
    auto w = db_.begin_write();
    EXPECT_TRUE(open_meta_tables(*w, ds_));
    EXPECT_TRUE(std::move(*w).commit());
  }

  // Runs write commands in one transaction and commits it.
  template <class... C>
  void write(C&&... commands) {
    auto w = db_.begin_write();
    auto t = open_meta_tables(*w, ds_);
    ASSERT_TRUE(t);
    (run_write(std::forward<C>(commands), *t), ...);
    // The rows become visible to read() only through this commit, because read() opens its own
    // transaction.
    ASSERT_TRUE(std::move(*w).commit());
  }
  template <class C>
  void run_write(C&& command, const WriteTables& t) {
    // True is expected even for commands that are refused: a conflict or an over-long tag goes to
    // the reply channel, and the handler's own result reports only database failures.
    EXPECT_TRUE(meta_handle_write_command("w1", WriteCommand(std::forward<C>(command)), protected_, t, clock_));
  }
  // Hands the handler's result back unchecked, because the broken-row test needs to see the error.
  template <class C>
  ActorResult read(C&& command) {
    auto r = db_.begin_read();
    auto t = open_meta_tables_read(*r);
    EXPECT_TRUE(t);
    return meta_handle_read_command("r1", ReadCommand(std::forward<C>(command)), protected_, *t);
  }

  // Two results are checked here, the handler's own and the one inside the reply. An empty
  // optional means that the hash has no row.
  std::optional<EntryState> get(const Hash& h) {
    auto [tx, rx] = channel<std::expected<std::optional<EntryState>, ActorError>>();
    EXPECT_TRUE(read(cmd::Get{h, std::move(tx), {}}));
    auto v = take(rx);
    EXPECT_TRUE(v);
    return *v;
  }
  BlobStatus status(const Hash& h) {
    auto [tx, rx] = channel<BlobStatus>();
    EXPECT_TRUE(read(cmd::QueryBlobStatus{{h}, std::move(tx), {}}));
    return take(rx);
  }
  std::vector<std::string> tag_names(protocol::ListTagsRequest req = {}) {
    auto [tx, rx] = channel<std::vector<std::expected<TagInfo, BlobApiError>>>();
    EXPECT_TRUE(read(cmd::ListTags{std::move(req), std::move(tx), {}}));
    std::vector<std::string> out;
    // A failed item is kept as a marker, so it spoils the comparison of names instead of vanishing
    // from the list.
    for (auto& item : take(rx)) out.push_back(item ? item->name.bytes() : "<error>");
    return out;
  }
  void set(const Hash& h, EntryState s) {
    auto [tx, rx] = channel<ActorResult>();
    write(cmd::Set{h, std::move(s), std::move(tx), {}});
    EXPECT_TRUE(take(rx));
  }
  // Returns the reply unchecked, unlike set(), so that a test can look at a refused merge.
  ActorResult update(const Hash& h, EntryState s) {
    auto [tx, rx] = channel<ActorResult>();
    write(cmd::Update{h, std::move(s), std::move(tx), {}});
    return take(rx);
  }
  // The caller's function receives the sender and builds the command around it, which lets one
  // helper serve every command here that answers with a UnitResult.
  UnitResult tag_op(auto make) {
    auto [tx, rx] = channel<UnitResult>();
    write(make(std::move(tx)));
    return take(rx);
  }
  void set_tag(std::string name, HashAndFormat v) {
    EXPECT_TRUE(tag_op([&](auto tx) { return cmd::SetTag{{Tag(std::move(name)), v}, std::move(tx), {}}; }));
  }
  UnitResult delete_blobs(std::vector<Hash> hashes, bool force) {
    return tag_op([&](auto tx) { return cmd::DeleteBlobs{{std::move(hashes), force}, std::move(tx), {}}; });
  }
  // Nothing in the fixture drains the delete set, so entries pile up until a test clears it.
  std::set<std::pair<Hash, BlobFilePart>> queued() const { return ds_->pending(); }

  // The order of these members matters: the database is opened inside the directory, so the
  // directory must be built first and is destroyed last.
  platform::fs::testing::TempDir dir_;
  platform::kv::Database db_;
  delete_set::DeleteSetHandle ds_ = std::make_shared<delete_set::DeleteSet>();
  ProtectedSet protected_;
  // The time never moves, which makes automatic tag names predictable and forces them to collide.
  WallClock clock_ = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)); };
};

TEST_F(Handlers, UpdateMergesQueuesLeftoversAndAlwaysWritesInlineBytes) {
  EXPECT_TRUE(update(ha, Partial{}));
  EXPECT_EQ(get(ha), EntryState(Partial{}));
  EXPECT_TRUE(protected_.contains(ha));
  EXPECT_TRUE(update(ha, owned(20000)));
  EXPECT_EQ(get(ha), owned(20000));
  // Completing the entry queues only sizes and bitfield: the new row is owned on both sides, so it
  // still names the data and outboard files.
  EXPECT_EQ(queued(), (std::set<std::pair<Hash, BlobFilePart>>{{ha, BlobFilePart::Sizes}, {ha, BlobFilePart::Bitfield}}));
  ds_->clear();
  // A partial state that arrives after completion must not downgrade the row or queue its files.
  EXPECT_TRUE(update(ha, Partial{20000}));
  EXPECT_EQ(get(ha), owned(20000));
  EXPECT_TRUE(queued().empty());
  // Inline data over owned data: the row keeps Owned, the bytes are written anyway.
  EXPECT_TRUE(update(ha, inline_both("dd", "oo")));
  EXPECT_EQ(get(ha), (EntryState{Complete{dl::Owned{20000}, ol::Owned{}}}));
  // The inline table is read directly, because Get follows the Owned location in the row and would
  // not show these bytes.
  auto r = db_.begin_read();
  auto t = open_meta_tables_read(*r);
  EXPECT_EQ(*t->inline_data.get(ha), std::optional<Buffer>(Buffer{'d', 'd'}));
}

// A partial entry whose tree never went to files has no sizes, bitfield or
// outboard file to delete when it completes; its data file, inline now, goes.
TEST_F(Handlers, ACompletionWhoseTreeNeverWentToFilesQueuesOnlyItsData) {
  EXPECT_TRUE(update(ha, Partial{}));
  auto [tx, rx] = channel<ActorResult>();
  cmd::Update done{ha, inline_both("dd", "oo"), std::move(tx), {}};
  done.tree_never_on_file = true;
  write(std::move(done));
  EXPECT_TRUE(take(rx));
  EXPECT_EQ(get(ha), inline_both("dd", "oo"));
  EXPECT_EQ(queued(), (std::set<std::pair<Hash, BlobFilePart>>{{ha, BlobFilePart::Data}}));
}

// A completion whose partial state was folded into it (no partial row was
// ever written) queues what the same completion over a stored partial row
// queues: the partial entry's files that the complete row does not name.
TEST_F(Handlers, ACompletionOfAnUnrecordedPartialEntryQueuesAsOverAPartialRow) {
  struct Case {
    const char* name;
    EntryState complete;
    bool tree_never_on_file;
  };
  const Case cases[] = {
      {"owned, tree on file", owned(20000), false},
      {"inline, tree on file", inline_both("dd", "oo"), false},
      {"inline, tree held in memory", inline_both("dd", "oo"), true},
  };
  std::uint8_t next = 0x20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses two fresh hashes, one that passes through a stored partial row and one that
    // completes at once. The first case takes 0x20 and 0x21, the second 0x22 and 0x23.
    const Hash over_row = hash_of(next++), folded = hash_of(next++);
    EXPECT_TRUE(update(over_row, Partial{}));
    ds_->clear();
    cmd::Update after_row{over_row, c.complete, std::nullopt, {}};
    after_row.tree_never_on_file = c.tree_never_on_file;
    write(std::move(after_row));
    std::set<BlobFilePart> expected;
    // Only the parts are kept, since the two routes use different hashes and could not be compared
    // as pairs.
    for (const auto& [h, part] : queued()) expected.insert(part);
    ds_->clear();
    cmd::Update at_once{folded, c.complete, std::nullopt, {}};
    at_once.tree_never_on_file = c.tree_never_on_file;
    at_once.completes_unrecorded_partial = true;
    write(std::move(at_once));
    std::set<BlobFilePart> got;
    for (const auto& [h, part] : queued()) {
      EXPECT_EQ(h, folded);
      got.insert(part);
    }
    EXPECT_EQ(got, expected);
    // Two empty sets would also be equal, so this makes sure the comparison above had something to
    // compare.
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(get(folded), c.complete);
    ds_->clear();
  }
}

TEST_F(Handlers, AConflictingUpdateIsAnsweredWithItsErrorAndChangesNothing) {
  EXPECT_TRUE(update(hb, Partial{7}));
  // The first update already protected the hash. Clearing the set shows that a refused update
  // protects it as well.
  protected_.clear();
  auto r = update(hb, Partial{8});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inconsistent database state: validated size mismatch 7 8");
  EXPECT_TRUE(protected_.contains(hb));
  EXPECT_EQ(get(hb), EntryState(Partial{7}));
  // Without a reply sender it still returns unit and changes nothing.
  write(cmd::Update{hb, Partial{9}, std::nullopt, {}});
  EXPECT_EQ(get(hb), EntryState(Partial{7}));
}

TEST_F(Handlers, SetReplacesWithoutReadingAndQueuesNothing) {
  set(ha, owned(5));
  set(ha, inline_both("hello", ""));
  // The replaced row named an owned data file and outboard, yet neither is queued: Set does not
  // look at the old row.
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(get(ha), inline_both("hello", ""));
  EXPECT_EQ(std::get<protocol::blob_status::Complete>(status(ha)).size, 5u);
}

TEST_F(Handlers, DeleteBlobsSkipsProtectedHashesUnlessForcedAndQueuesOwnedFiles) {
  set(ha, owned(100));
  set(hb, Partial{});
  const Hash hc = hash_of(0x0c), hd = hash_of(0x0d);
  set(hc, inline_both("x", "y"));
  set(hd, Complete{dl::External{{"/ext/file"}, 3}, ol::NotNeeded{}});
  // Setting the rows protected both hashes, so this call deletes nothing and still answers with
  // success.
  EXPECT_TRUE(delete_blobs({ha, hb}, false));
  EXPECT_TRUE(get(ha).has_value());
  EXPECT_TRUE(queued().empty());
  // The hash is listed twice on purpose: the second pass finds no row, which is not an error.
  EXPECT_TRUE(delete_blobs({ha, ha}, true));
  EXPECT_FALSE(get(ha).has_value());
  EXPECT_EQ(queued(), (std::set<std::pair<Hash, BlobFilePart>>{{ha, BlobFilePart::Data}, {ha, BlobFilePart::Outboard}}));
  ds_->clear();
  {
    auto [tx, rx] = channel<UnitResult>();
    EXPECT_TRUE(read(cmd::ClearProtected{{}, std::move(tx), {}}));
    EXPECT_TRUE(take(rx));
  }
  // Only the partial entry queues files, and it queues all four parts. The inline entry has its
  // bytes in tables, and an external file is not the store's to delete.
  EXPECT_TRUE(delete_blobs({hb, hc, hd}, false));
  EXPECT_EQ(queued(), (std::set<std::pair<Hash, BlobFilePart>>{{hb, BlobFilePart::Outboard},
                                                                {hb, BlobFilePart::Data},
                                                                {hb, BlobFilePart::Sizes},
                                                                {hb, BlobFilePart::Bitfield}}));
  auto r = db_.begin_read();
  auto t = open_meta_tables_read(*r);
  // The inline bytes must go together with the blob row, or they would stay behind with nothing
  // pointing at them.
  EXPECT_EQ(*t->inline_data.get(hc), std::nullopt);
  EXPECT_EQ(*t->inline_outboard.get(hc), std::nullopt);
  EXPECT_TRUE(delete_blobs({}, false));
}

TEST_F(Handlers, ReadsJoinInlineRowsAndReportBrokenInvariants) {
  set(ha, inline_both("data", "outboard"));
  EXPECT_EQ(get(ha), inline_both("data", "outboard"));
  EXPECT_EQ(get(hb), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<protocol::blob_status::NotFound>(status(hb)));
  set(hb, Partial{});
  EXPECT_EQ(std::get<protocol::blob_status::Partial>(status(hb)).size, std::nullopt);
  set(hb, Complete{dl::External{{"/gone"}, 77}, ol::NotNeeded{}});
  EXPECT_EQ(std::get<protocol::blob_status::Complete>(status(hb)).size, 77u);
  {
    // Removes the inline bytes but leaves the blob row that promises them, which builds the
    // inconsistent state for the checks below.
    auto w = db_.begin_write();
    auto t = open_meta_tables(*w, ds_);
    ASSERT_TRUE(t->inline_data.remove(ha));
    ASSERT_TRUE(std::move(*w).commit());
  }
  auto [tx, rx] = channel<std::expected<std::optional<EntryState>, ActorError>>();
  auto r = read(cmd::Get{ha, std::move(tx), {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inconsistent database state: " + ha.to_hex() + " should have inline data but does not");
  // A broken row is a database failure, so it comes back as the handler's result and the requester
  // gets no reply.
  EXPECT_FALSE(rx.try_recv());
  auto [stx, srx] = channel<BlobStatus>();
  // The status of an inline blob needs its stored data for the size, so it fails on the same row,
  // with a different message.
  auto s = read(cmd::QueryBlobStatus{{ha}, std::move(stx), {}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "inconsistent database state: " + ha.to_hex() + " not found");
}

TEST_F(Handlers, TagsAreSetRenamedDeletedByRangeAndListedInByteOrder) {
  // Inserted out of order, and with an empty name, which is a valid tag and sorts first.
  for (const char* n : {"b", "ab", "a", "a0", ""}) set_tag(n, raw_a);
  set_tag("s", seq_b);
  set_tag("s", seq_b);
  EXPECT_EQ(tag_names(), (std::vector<std::string>{"", "a", "a0", "ab", "b", "s"}));
  // The lower bound is included and the upper one is not, so "b" is left out. "a0" comes before
  // "ab" because the byte for 0 is smaller than the one for b.
  EXPECT_EQ(tag_names({true, true, Tag("a"), Tag("b")}), (std::vector<std::string>{"a", "a0", "ab"}));
  EXPECT_EQ(tag_names({true, true, Tag("a"), Tag("a")}), std::vector<std::string>{});
  EXPECT_EQ(tag_names({true, false, {}, {}}), std::vector<std::string>{"s"});
  EXPECT_EQ(tag_names({false, false, {}, {}}), std::vector<std::string>{});

  auto missing = tag_op([](auto tx) { return cmd::RenameTag{{Tag("nope"), Tag("x")}, std::move(tx), {}}; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error().kind(), platform::error::IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().io_error().message(), "tag not found");
  // The target "b" already exists as a raw tag and is overwritten. Renaming a tag to itself
  // succeeds and must keep it.
  EXPECT_TRUE(tag_op([](auto tx) { return cmd::RenameTag{{Tag("s"), Tag("b")}, std::move(tx), {}}; }));
  EXPECT_TRUE(tag_op([](auto tx) { return cmd::RenameTag{{Tag("a"), Tag("a")}, std::move(tx), {}}; }));
  EXPECT_EQ(tag_names({true, false, {}, {}}), std::vector<std::string>{"b"});

  auto [tx, rx] = channel<std::expected<std::uint64_t, BlobApiError>>();
  write(cmd::DeleteTags{{Tag("a"), std::nullopt}, std::move(tx), {}});
  // Counts "a", "a0", "ab" and "b". The empty name sorts below the lower bound and survives.
  EXPECT_EQ(*take(rx), 4u);
  EXPECT_EQ(tag_names(), std::vector<std::string>{""});
  auto [tx2, rx2] = channel<std::expected<std::uint64_t, BlobApiError>>();
  // A reversed range is treated as empty and answers zero, not an error.
  write(cmd::DeleteTags{{Tag("z"), Tag("a")}, std::move(tx2), {}});
  EXPECT_EQ(*take(rx2), 0u);
}

TEST_F(Handlers, RefusesTagLongerThanKeyLimit) {
  const std::string longest(max_tag_len, 't');
  set_tag(longest, raw_a);
  auto too_long = tag_op([&](auto tx) { return cmd::SetTag{{Tag(longest + "t"), raw_a}, std::move(tx), {}}; });
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().io_error().kind(), platform::error::IoErrorKind::InvalidInput);
  auto rename = tag_op([&](auto tx) { return cmd::RenameTag{{Tag(longest), Tag(longest + "t")}, std::move(tx), {}}; });
  ASSERT_FALSE(rename);
  // The refused rename must leave the old tag in place.
  EXPECT_EQ(tag_names(), std::vector<std::string>{longest});
  // A bound longer than any key still bounds the listing.
  EXPECT_EQ(tag_names({true, true, Tag(longest + "a"), std::nullopt}), std::vector<std::string>{});
}

TEST_F(Handlers, CreateTagNamesByTimeAndCountsWithinOneMillisecond) {
  EXPECT_EQ(auto_tag_name(clock_()), "auto-2023-11-14T22:13:20.123Z");
  std::vector<std::string> made;
  // Every round commits before the next, so each new tag finds the earlier names taken and moves
  // on to the next suffix.
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = channel<std::expected<Tag, BlobApiError>>();
    write(cmd::CreateTag{{raw_a}, std::move(tx), {}});
    made.push_back(take(rx)->bytes());
  }
  EXPECT_EQ(made, (std::vector<std::string>{"auto-2023-11-14T22:13:20.123Z", "auto-2023-11-14T22:13:20.123Z-1",
                                            "auto-2023-11-14T22:13:20.123Z-2"}));
}

// A value codec that claims the type name of HashAndFormat with a width of 32 bytes, too narrow
// for a 32-byte hash plus a format, so that it clashes with the stored definition.
struct Wide32 {
  using Type = Buffer;
  static constexpr std::string_view type_name = "quay_blobs::HashAndFormat";
  static constexpr std::optional<std::size_t> width = 32;
  static void encode(const Buffer& v, Buffer& out) { out.insert(out.end(), v.begin(), v.end()); }
  static std::expected<Buffer, std::string> decode(ByteView b) { return Buffer(b.begin(), b.end()); }
};

TEST(MetaTables, DefinitionsAreCheckedAndReadSetsNeedEveryTable) {
  platform::fs::testing::TempDir dir;
  auto db = platform::kv::Database::open(dir / "blobs.db");
  ASSERT_TRUE(db);
  {
    auto r = db->begin_read();
    auto t = open_meta_tables_read(*r);
    ASSERT_FALSE(t);
    // Opening for reading does not create tables. The message names "blobs-0" because that table
    // is opened first.
    EXPECT_EQ(actor_error_from(t.error()).message(), "table error: table \"blobs-0\" does not exist");
  }
  {
    auto w = db->begin_write();
    ASSERT_TRUE(open_meta_tables(*w, nullptr));
    auto wrong = platform::kv::open_table(*w, platform::kv::TableDefinition<TagCodec, Wide32>{"tags-0"});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(actor_error_from(wrong.error()).message().starts_with("table error: "));
    // The commit still succeeds after the refused open, so a definition mismatch does not spoil
    // the transaction.
    ASSERT_TRUE(std::move(*w).commit());
  }
  auto r = db->begin_read();
  EXPECT_TRUE(open_meta_tables_read(*r));
}

}  // namespace
}  // namespace quay_blobs::store::fs::meta::handlers_test
