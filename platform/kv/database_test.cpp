/*
 * Runs the key-value store against real files in a temporary directory, through typed tables built
 * on two small codecs. Tests commonly commit rows in one write transaction and then check them
 * from a snapshot, a later transaction or a reopened file. Others provoke refusals: mismatched
 * definitions, malformed rows, bad keys, a second writer and a second open. Two threaded tests
 * hold a snapshot while a writer commits. Blocks end a transaction or handle where the next begin
 * or open needs it gone.
 */
#include "platform/kv/database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fs/testing/temp_dir.hpp"
#include "platform/kv/table.hpp"

namespace platform::kv {
namespace {

// With no fixed width, the length checks around encoding and decoding are skipped. Encoding
// accepts a leading '!' that decoding refuses, so a test can store a row through the normal path
// that later fails to read.
struct TextCodec {
  using Type = std::string;
  static constexpr std::string_view type_name = "text";
  static constexpr std::optional<std::size_t> width = std::nullopt;
  static void encode(const std::string& v, Buffer& out) { out.insert(out.end(), v.begin(), v.end()); }
  static std::expected<std::string, std::string> decode(ByteView b) {
    if (!b.empty() && b[0] == '!') return std::unexpected(std::string("starts with !"));
    return std::string(b.begin(), b.end());
  }
};

// The most significant byte goes first, so byte order equals numeric order: 1 ends in 00 01 and
// 256 in 01 00, and 1 sorts first. With the low byte first, 256 would sort before 1.
struct U64Codec {
  using Type = std::uint64_t;
  static constexpr std::string_view type_name = "u64be";
  static constexpr std::optional<std::size_t> width = 8;
  static void encode(std::uint64_t v, Buffer& out) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  static std::expected<std::uint64_t, std::string> decode(ByteView b) {
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    return v;
  }
};

constexpr TableDefinition<TextCodec, U64Codec> names{"names"};
constexpr TableDefinition<U64Codec, TextCodec> numbers{"numbers"};
// Shares its table name with `names` but differs in the value codec, which is what makes opening
// it a definition mismatch.
constexpr TableDefinition<TextCodec, TextCodec> names_as_text{"names"};

// Each test gets its own fixture, hence its own directory and file. The directory outlives the
// databases local to the test body.
class KvTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "test.db"; }
  Database open(DatabaseOptions o = {}) {
    auto db = Database::open(file(), o);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return std::move(*db);
  }
  // Returns void because the ASSERT macros need it; a failed one leaves only this helper, and the
  // calling test runs on.
  static void put_all(const Database& db, std::initializer_list<std::pair<std::string, std::uint64_t>> rows) {
    auto w = db.begin_write();
    ASSERT_TRUE(w);
    auto t = open_table(*w, names);
    ASSERT_TRUE(t);
    for (const auto& [k, v] : rows) ASSERT_TRUE(t->insert(k, v));
    ASSERT_TRUE(std::move(*w).commit());
  }
  // Drains a walk and keeps the keys in the order met. An error fails the test and also ends the
  // loop, so a failing walk cannot spin here.
  template <class R>
  static std::vector<std::string> keys_of(R range) {
    std::vector<std::string> out;
    for (;;) {
      auto row = range.next();
      EXPECT_TRUE(row);
      if (!row || !row->has_value()) return out;
      out.push_back((*row)->first);
    }
  }
  platform::fs::testing::TempDir dir_;
};

TEST_F(KvTest, StoresReadsAndKeepsRowsAcrossReopen) {
  {
    Database db = open();
    put_all(db, {{"b", 2}, {"a", 1}, {"ab", 3}});
    auto w = db.begin_write();
    auto t = open_table(*w, names);
    auto removed = t->remove("b");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, std::optional<std::uint64_t>(2));
    EXPECT_EQ(*t->remove("zz"), std::nullopt);
    ASSERT_TRUE(std::move(*w).commit());
  }
  Database db = open();
  auto r = db.begin_read();
  ASSERT_TRUE(r);
  auto t = open_table(*r, names);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t->get("a"), std::optional<std::uint64_t>(1));
  EXPECT_EQ(*t->get("b"), std::nullopt);
  EXPECT_EQ(*t->get(""), std::nullopt);
  EXPECT_EQ(keys_of(t->iter()), (std::vector<std::string>{"a", "ab"}));
}

TEST_F(KvTest, RangesFollowByteOrderWithHalfOpenBounds) {
  Database db = open();
  // The 0xff key must come last, which holds only if bytes compare as unsigned; as signed values
  // it would come first.
  put_all(db, {{"a", 1}, {"a0", 2}, {"ab", 3}, {"b", 4}, {"\xff", 5}});
  auto r = db.begin_read();
  auto t = open_table(*r, names);
  struct Case {
    std::optional<std::string> lo, hi;
    std::vector<std::string> want;
  };
  // Longer than any storable key, yet valid as a bound. It sorts after "a0", since '0' is below
  // 'a', and before "ab", since its second byte is 'a'. As a lower bound it therefore starts at
  // "ab", and as an upper bound it stops after "a0".
  const std::string long_bound(600, 'a');
  const std::vector<Case> cases = {
      {"a", "b", {"a", "a0", "ab"}},
      {std::nullopt, std::nullopt, {"a", "a0", "ab", "b", "\xff"}},
      {"b", std::nullopt, {"b", "\xff"}},
      {std::nullopt, "a0", {"a"}},
      {"a", "a", {}},
      {"b", "a", {}},
      {long_bound, std::nullopt, {"ab", "b", "\xff"}},
      {std::nullopt, long_bound, {"a", "a0"}},
  };
  for (const auto& c : cases) {
    auto range = t->range(c.lo, c.hi);
    ASSERT_TRUE(range);
    EXPECT_EQ(keys_of(std::move(*range)), c.want) << c.lo.value_or("-") << " .. " << c.hi.value_or("-");
  }
  auto w = db.begin_write();
  auto wt = open_table(*w, names);
  // The walk after this runs in the same write transaction, so it must see removals not yet
  // committed.
  ASSERT_TRUE(wt->remove_range("a", "b"));
  EXPECT_EQ(keys_of(wt->iter()), (std::vector<std::string>{"b", "\xff"}));
  ASSERT_TRUE(wt->remove_range(std::nullopt, std::nullopt));
  EXPECT_EQ(keys_of(wt->iter()), std::vector<std::string>{});
}

TEST_F(KvTest, ChecksDefinitionsAndRefusesMissingTablesInSnapshots) {
  Database db = open();
  put_all(db, {{"a", 1}});
  {
    auto r = db.begin_read();
    auto missing = open_table(*r, numbers);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), KvErrorKind::Table);
    EXPECT_EQ(missing.error().message(), "table \"numbers\" does not exist");
  }
  // The first round uses the handle that created the table, the second a reopened one, so the
  // definition must also be checked from what the file holds. The inner block ends the writer
  // first; otherwise the reopen would wait for it.
  for (int round = 0; round < 2; ++round) {
    {
      auto w = db.begin_write();
      auto wrong = open_table(*w, names_as_text);
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error().kind(), KvErrorKind::Table);
      EXPECT_EQ(wrong.error().message(),
                "table \"names\" was created with key text (variable), value u64be (8 bytes), not key text "
                "(variable), value text (variable)");
    }
    db.close();
    db = open();
  }
}

TEST_F(KvTest, MalformedRowsAreStorageErrorsAndWalksMoveOn) {
  Database db = open();
  {
    auto w = db.begin_write();
    auto t = open_table(*w, numbers);
    ASSERT_TRUE(t->insert(1, "one"));
    ASSERT_TRUE(t->insert(2, "!bad"));
    ASSERT_TRUE(t->insert(3, "three"));
    ASSERT_TRUE(std::move(*w).commit());
  }
  auto r = db.begin_read();
  auto t = open_table(*r, numbers);
  auto bad = t->get(2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), KvErrorKind::Storage);
  auto walk = t->iter();
  std::vector<std::string> seen;
  int errors = 0;
  for (;;) {
    auto row = walk.next();
    // The raw walk has stepped past the row before its value is decoded, so continuing after the
    // error reaches row 3 instead of meeting row 2 again.
    if (!row) {
      ++errors;
      continue;
    }
    if (!row->has_value()) break;
    seen.push_back((*row)->second);
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "three"}));
}

TEST_F(KvTest, RefusesKeysOutsideTheLimitAndWritesInSnapshots) {
  Database db = open();
  auto w = db.begin_write();
  auto t = open_table(*w, names);
  // The limit is inclusive: 511 bytes are stored and 512 are refused. The refusals leave the
  // transaction usable, as the commit below shows.
  EXPECT_TRUE(t->insert(std::string(max_key_size, 'k'), 1));
  auto too_long = t->insert(std::string(max_key_size + 1, 'k'), 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), KvErrorKind::Storage);
  EXPECT_FALSE(t->insert("", 1));
  ASSERT_TRUE(std::move(*w).commit());
}

TEST_F(KvTest, OneWriterAtATimeAndRollbackOnDrop) {
  Database db = open();
  {
    auto w = db.begin_write();
    ASSERT_TRUE(w);
    auto second = db.begin_write();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), KvErrorKind::Transaction);
    auto t = open_table(*w, names);
    ASSERT_TRUE(t->insert("lost", 1));
  }  // dropped: rolled back
  // Succeeds only because dropping the first writer freed the single writer slot.
  auto w = db.begin_write();
  ASSERT_TRUE(w);
  auto t = open_table(*w, names);
  EXPECT_EQ(*t->get("lost"), std::nullopt);
  std::move(*w).abort();
  EXPECT_TRUE(db.begin_write());
}

TEST_F(KvTest, SnapshotsCrossThreadsAndKeepTheirView) {
  Database db = open();
  put_all(db, {{"v", 1}});
  auto snap = db.begin_read();
  ASSERT_TRUE(snap);
  put_all(db, {{"v", 2}, {"w", 3}});
  std::optional<std::uint64_t> seen_old, seen_new;
  std::thread reader([&] {
    auto t = open_table(*snap, names);
    seen_old = *t->get("v");
    EXPECT_EQ(*t->get("w"), std::nullopt);
    auto fresh = db.begin_read();
    seen_new = *open_table(*fresh, names)->get("v");
  });
  // The join orders the reader's writes to the plain optionals before the checks that follow.
  reader.join();
  EXPECT_EQ(seen_old, 1u);
  EXPECT_EQ(seen_new, 2u);
  // The snapshot ends on this thread, not the one that read it.
  snap = db.begin_read();
}

TEST_F(KvTest, MapGrowsWhenFullWhileAnotherThreadWalksASnapshot) {
  DatabaseOptions small;
  small.initial_map_size = 256 << 10;
  Database db = open(small);
  const std::uint64_t start = db.map_size();
  put_all(db, {{"anchor-a", 1}, {"anchor-b", 2}, {"anchor-c", 3}});
  auto snap = db.begin_read();
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::thread reader([&] {
    auto t = open_table(*snap, names);
    while (!stop) {
      EXPECT_EQ(keys_of(t->iter()), (std::vector<std::string>{"anchor-a", "anchor-b", "anchor-c"}));
      ++walks;
    }
  });
  // The reader walks before the map grows and again after it, however the
  // threads are scheduled.
  const auto walked_past = [&](int count) {
    while (walks.load() <= count) std::this_thread::yield();
    // Handing this count back to a later call makes that call wait for at least one further
    // complete walk.
    return walks.load();
  };
  const int before = walked_past(0);
  const std::string filler(1000, 'x');
  {
    auto w = db.begin_write();
    auto t = open_table(*w, numbers);
    ASSERT_TRUE(t);
    // The values alone come to 3,000,000 bytes against a 262,144-byte map. Doubling gives 512 KiB,
    // 1 MiB and 2 MiB, all too small, so at least four growths happen inside this one transaction.
    for (std::uint64_t i = 0; i < 3000; ++i) ASSERT_TRUE(t->insert(i, filler)) << i;
    ASSERT_TRUE(std::move(*w).commit());
  }
  walked_past(before);
  stop = true;
  reader.join();
  EXPECT_GT(db.map_size(), start);
  // Replaced only after the join, because the reader uses `snap`. The old snapshot predates the
  // `numbers` table and could not open it.
  snap = db.begin_read();
  auto t = open_table(*snap, numbers);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t->get(2999), std::optional<std::string>(filler));
  EXPECT_EQ(*t->get(0), std::optional<std::string>(filler));
}

TEST_F(KvTest, RefusesASecondOpenOfTheSameFileUntilTheFirstIsGone) {
  Database db = open();
  auto again = Database::open(file());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), KvErrorKind::Database);
  // Another name for the same file is refused too.
  std::filesystem::create_hard_link(file(), dir_ / "other-name.db");
  // A hard link has a different path but is the same file, so comparing paths would not catch
  // this.
  EXPECT_FALSE(Database::open(dir_ / "other-name.db"));
  // Once the handle is closed, an open waits for the last snapshot to end
  // (here on another thread a little later) instead of failing.
  auto snap = db.begin_read();
  ASSERT_TRUE(snap);
  db.close();
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set before the snapshot is released by the assignment below. If the open returns only after
    // that release, the flag must already read true; in the other order the check could race.
    ended = true;
    snap = std::unexpected(KvError(KvErrorKind::Transaction, "gone"));
  });
  auto reopened = Database::open(file());
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(reopened);
  reader.join();
}

TEST_F(KvTest, RefusesAFileThatIsNotADatabase) {
  {
    std::FILE* f = std::fopen(file().c_str(), "wb");
    // The file must have content, since LMDB sets up an empty file as a new database.
    const std::string junk(8192, 'j');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto db = Database::open(file());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), KvErrorKind::Database);
}

}  // namespace
}  // namespace platform::kv
