/*
 * Runs the space claims, linked entries and waiting links of the store against a real database
 * file, a new one for each StoreFixture. The tests go through the StateStore interface and compare
 * exact error messages, so rewording a message breaks them. Rows with invalid contents are written
 * through a second, raw connection to the same file, after which the store has to report them.
 * Coffer ids are random keys, so where row order depends on ids the expectation is worked out at
 * run time.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "lumbrel-core/store/sqlite/testing.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::store::sqlite::space_links_test {
namespace {

using namespace testing;
using errors::StoreError;

// 2^63, one more than the largest signed 64-bit integer SQLite can hold: the smallest value that
// must be refused.
constexpr std::uint64_t two_63 = 9'223'372'036'854'775'808ULL;

SpaceClaim claim(const CofferId& id, ClaimKind kind, std::uint64_t bytes, std::string disk = "dev:2049") {
  return SpaceClaim{id, kind, std::move(disk), bytes};
}

// Holds its own copy of the claims, so the decision may outlive the argument; it answers the same
// list whatever is stored.
DecideClaims write(std::vector<SpaceClaim> claims) {
  return [claims](std::span<const SpaceClaim>) { return claims; };
}

TEST(SpaceClaims, ADecisionIsWrittenInOneStepAndReplacesPerCofferAndKind) {
  StoreFixture f;
  const auto a = new_key();
  const auto b = new_key();
  EXPECT_TRUE(f.store->put_space_claim(write({})).value().empty());
  EXPECT_TRUE(f.store->list_space_claims().value().empty());

  // 99 cannot be mistaken for the expected 0, so the check below also proves that the decision
  // ran.
  std::size_t seen = 99;
  auto decided = f.store->put_space_claim([&](std::span<const SpaceClaim> current) {
    seen = current.size();
    // Two claims share coffer a and Download: the second, 2 bytes on dev:7, overwrites the first,
    // so three decided claims leave two rows.
    return std::vector<SpaceClaim>{claim(a, ClaimKind::Download, 1), claim(a, ClaimKind::Download, 2, "dev:7"),
                                   claim(b, ClaimKind::Scratch, 3)};
  });
  ASSERT_TRUE(decided);
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(decided->size(), 3u);
  auto listed = f.store->list_space_claims().value();
  ASSERT_EQ(listed.size(), 2u);
  // Rows come in id order and the keys are random, so a's claim may be in either place.
  const auto& first = a < b ? listed[0] : listed[1];
  EXPECT_EQ(first, claim(a, ClaimKind::Download, 2, "dev:7"));

  // The largest size that still fits, 2^63 - 1; one more is refused below and leaves this value in
  // place, as the last list shows.
  ASSERT_TRUE(f.store->set_space_claim_bytes(b, ClaimKind::Scratch, 9'223'372'036'854'775'807ULL));
  ASSERT_TRUE(f.store->set_space_claim_bytes(b, ClaimKind::Download, 5));  // no such claim: nothing happens
  EXPECT_EQ(f.store->set_space_claim_bytes(b, ClaimKind::Scratch, two_63).error().message(),
            "bytes 9223372036854775808 is too large to store");
  ASSERT_TRUE(f.store->delete_space_claim(a, ClaimKind::Download));
  ASSERT_TRUE(f.store->delete_space_claim(a, ClaimKind::Download));
  EXPECT_EQ(f.store->list_space_claims().value(),
            (std::vector<SpaceClaim>{claim(b, ClaimKind::Scratch, 9'223'372'036'854'775'807ULL)}));
}

TEST(SpaceClaims, AFailingDecisionWritesNothing) {
  StoreFixture f;
  const auto a = new_key();
  ASSERT_TRUE(f.store->put_space_claim(write({claim(a, ClaimKind::Download, 1)})));
  const auto before = f.store->list_space_claims().value();
  // In each case a good claim comes first and is already inserted when the second is refused.
  // Without the rollback the first case would leave an extra Scratch row, and the second would
  // leave 8 bytes for a instead of 1.
  const struct {
    std::vector<SpaceClaim> claims;
    std::string message;
  } cases[] = {
      {{claim(new_key(), ClaimKind::Scratch, 5), claim(a, ClaimKind::Download, 7, "")},
       "inconsistent data: a claim names its disk"},
      {{claim(a, ClaimKind::Download, 8), claim(new_key(), ClaimKind::Scratch, two_63)},
       "bytes 9223372036854775808 is too large to store"},
  };
  for (const auto& c : cases) {
    auto r = f.store->put_space_claim(write(c.claims));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(f.store->list_space_claims().value(), before);
  }
  // A decision that throws leaves the store usable and unchanged.
  EXPECT_THROW(f.store->put_space_claim([](std::span<const SpaceClaim>) -> std::vector<SpaceClaim> {
    // Leaves put_space_claim with the lock held and the transaction open. If either outlived the
    // exception, the next put could not go through.
    throw std::runtime_error("decision failed");
  }),
               std::runtime_error);
  ASSERT_TRUE(f.store->put_space_claim(write({claim(a, ClaimKind::Download, 4)})));
  EXPECT_EQ(f.store->list_space_claims().value()[0].bytes, 4u);
}

TEST(SpaceClaims, UnknownKindsAreSkippedWithAWarningAndBadRowsAreCorrupt) {
  StoreFixture f;
  const auto a = new_key();
  // Constraint checks are off on this connection, so the kind loan goes in whatever the schema
  // says.
  auto raw = f.raw(false);
  // VALUES without column names relies on the table's order: coffer_id, kind, disk, bytes.
  exec(raw, "INSERT INTO space_claims VALUES (" + sql_blob(a) + ", 'cache', 'dev:1', 1), (" + sql_blob(a) +
                ", 'loan', 'dev:1', 2)");
  platform::log::testing::CaptureLog cap;
  auto listed = f.store->list_space_claims().value();
  EXPECT_EQ(listed, (std::vector<SpaceClaim>{claim(a, ClaimKind::Cache, 1, "dev:1")}));
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.count(" WARN lumbrel_core::store::sqlite::space: a claim of an unknown kind is not counted kind=loan"),
            1u);

  const struct {
    std::string row;
    std::string text;
  } cases[] = {
      {sql_blob(std::vector<std::uint8_t>(31, 1)) + ", 'download', 'd', 1", "coffer_id is not 32 bytes"},
      {sql_blob(not_a_key()) + ", 'download', 'd', 1", "a claim's coffer id is not a key"},
      {sql_blob(a) + ", 'download', 'd', -1", "negative bytes"},
  };
  for (const auto& c : cases) {
    // A new database each time, as one bad row makes every later read fail and would hide the next
    // case.
    StoreFixture g;
    auto r = g.raw(false);
    exec(r, "INSERT INTO space_claims VALUES (" + c.row + ")");
    EXPECT_EQ(g.store->list_space_claims().error().message(), "the database contains invalid data: " + c.text);
    // Fails although nothing is to be written, because the stored claims are read before the
    // decision is asked for.
    EXPECT_EQ(g.store->put_space_claim(write({})).error().message(), "the database contains invalid data: " + c.text);
  }
}

// The path is /home/u/x whatever the name is, so a refused name is the entry's only fault.
LinkedEntry entry(std::string name, bool is_dir = true, bool at_top = false) {
  return LinkedEntry{std::move(name), "/home/u/" + std::string("x"), is_dir, 42, 100, at_top};
}

TEST(LinkedEntries, AreCheckedAddedListedByNameAndRemoved) {
  StoreFixture f;
  const auto id = new_key();
  ASSERT_TRUE(f.store->insert_owned_coffer(owned_coffer(id)));
  // The name with a NUL is built with its length, 3, because the constructor without it would stop
  // at the NUL and give the valid name a. The file at the top would also break the last rule, so
  // its message shows that the folder check comes first. The last entry is fine in itself and is
  // refused because this coffer has its own folder.
  const struct {
    LinkedEntry e;
    std::string message;
  } refused[] = {
      {entry(".."), "inconsistent data: a linked entry's name is one path component"},
      {entry("."), "inconsistent data: a linked entry's name is one path component"},
      {entry("a/b"), "inconsistent data: a linked entry's name is one path component"},
      {entry("a\\b"), "inconsistent data: a linked entry's name is one path component"},
      {entry(""), "inconsistent data: a linked entry's name is one path component"},
      {entry(std::string("a\0b", 3)), "inconsistent data: a linked entry's name is one path component"},
      {LinkedEntry{"rel", "home/u", true, std::nullopt, 1, false}, "inconsistent data: a linked entry's path is absolute"},
      {entry("file", false, true), "inconsistent data: only a folder is at a coffer's top"},
      {LinkedEntry{"n", std::string("/u/\xff"), true, std::nullopt, 1, false}, "path is not valid UTF-8: /u/\xef\xbf\xbd"},
      {LinkedEntry{"n", "/u", true, std::nullopt, two_63, false}, "time 9223372036854775808 ms is too large to store"},
      {entry("top", true, true), "inconsistent data: a coffer with a folder of its own has nothing at its top"},
  };
  for (const auto& c : refused) EXPECT_EQ(f.store->add_linked_entry(id, c.e).error().message(), c.message);
  EXPECT_TRUE(f.store->add_linked_entry(new_key(), entry("a")).error().is<StoreError::CofferNotFound>());

  // Added as b, then a, so the list below shows order by name and not by insertion.
  ASSERT_TRUE(f.store->add_linked_entry(id, entry("b")));
  auto plain = entry("a", false);
  plain.disk = std::nullopt;
  ASSERT_TRUE(f.store->add_linked_entry(id, plain));
  EXPECT_EQ(f.store->add_linked_entry(id, entry("b")).error().message(), "the coffer already has an entry called b");
  EXPECT_EQ(f.store->list_linked_entries(id).value(), (std::vector<LinkedEntry>{plain, entry("b")}));
  EXPECT_TRUE(f.store->list_linked_entries(new_key()).value().empty());

  EXPECT_EQ(f.store->remove_linked_entry(id, "zz").error().message(), "the coffer has no linked entry called zz");
  ASSERT_TRUE(f.store->remove_linked_entry(id, "b"));
  EXPECT_EQ(f.store->list_linked_entries(id).value(), (std::vector<LinkedEntry>{plain}));

  // A coffer being removed takes no new entries and is reported just like an unknown one.
  ASSERT_TRUE(f.store->set_removing(id));
  EXPECT_TRUE(f.store->add_linked_entry(id, entry("c")).error().is<StoreError::CofferNotFound>());
}

TEST(LinkedEntries, OneFolderAtTheTopOfACofferWithoutItsOwnFolder) {
  StoreFixture f;
  const auto id = new_key();
  auto c = owned_coffer(id);
  // Allows an entry at the top, which the default coffer refuses.
  c.has_own_folder = false;
  ASSERT_TRUE(f.store->insert_owned_coffer(c));
  ASSERT_TRUE(f.store->add_linked_entry(id, entry("top", true, true)));
  EXPECT_EQ(f.store->add_linked_entry(id, entry("other", true, true)).error().message(),
            "inconsistent data: a coffer has at most one entry at its top");
  EXPECT_EQ(f.store->remove_linked_entry(id, "top").error().message(),
            "inconsistent data: the folder at a coffer's top is not taken out");
}

TEST(LinkedEntries, RemovingAnEntryForgetsTheOwnedFilesUnderItOnly) {
  StoreFixture f;
  const auto id = new_key();
  ASSERT_TRUE(f.store->insert_owned_coffer(owned_coffer(id)));
  ASSERT_TRUE(f.store->add_linked_entry(id, entry("docs")));
  std::vector<OwnedFile> files;
  // Removing docs takes docs, docs/x and docs/a/b. docs2/x has no slash after docs and doc is
  // shorter, so both stay; a plain prefix match would lose docs2/x.
  for (const char* p : {"docs", "docs/x", "docs/a/b", "docs2/x", "doc"}) files.push_back({p, 1, 2, 3, bytes32(1), {}});
  ASSERT_TRUE(f.store->upsert_owned_file(id, files));
  ASSERT_TRUE(f.store->remove_linked_entry(id, "docs"));
  std::vector<std::string> left;
  const auto files_left = f.store->list_owned_files(id).value();
  for (const auto& o : files_left) left.push_back(o.path);
  EXPECT_EQ(left, (std::vector<std::string>{"doc", "docs2/x"}));
}

TEST(WaitingLinks, AreEitherWaitingOrReceivedAndListedInOrder) {
  StoreFixture f;
  const auto a = new_key();
  const auto b = new_key();
  const auto c = new_key();
  ASSERT_TRUE(f.store->add_waiting_link(a, 20));
  ASSERT_TRUE(f.store->add_waiting_link(b, 10));
  // b and c tie at 10, so the id decides between them; a comes last with 20 although it was added
  // first.
  ASSERT_TRUE(f.store->add_waiting_link(c, 10));
  EXPECT_TRUE(f.store->add_waiting_link(a, 30).error().is<StoreError::CofferExists>());
  EXPECT_EQ(f.store->add_waiting_link(new_key(), two_63).error().message(),
            "time 9223372036854775808 ms is too large to store");
  const auto first = b < c ? b : c;
  const auto second = b < c ? c : b;
  EXPECT_EQ(f.store->list_waiting_links().value(),
            (std::vector<WaitingLink>{{first, 10}, {second, 10}, {a, 20}}));

  // A received coffer, even one being forgotten, is not waited for.
  const auto j = new_key();
  ASSERT_TRUE(f.store->insert_joined_coffer(joined_coffer(j)));
  // The coffer's row is still there after this, which is why the link below is refused.
  ASSERT_TRUE(f.store->update_joined_coffer(j, {JoinedChange::Forget{}}));
  EXPECT_EQ(f.store->add_waiting_link(j, 1).error().message(), "this coffer is already in the database");
  // Becoming received ends the wait.
  ASSERT_TRUE(f.store->insert_joined_coffer(joined_coffer(a)));
  ASSERT_TRUE(f.store->delete_waiting_link(b));
  ASSERT_TRUE(f.store->delete_waiting_link(b));
  EXPECT_EQ(f.store->list_waiting_links().value(), (std::vector<WaitingLink>{{c, 10}}));

  auto raw = f.raw(false);
  // This single row fails the whole list, though c's row is good.
  exec(raw, "INSERT INTO waiting_links VALUES (" + sql_blob(not_a_key()) + ", 1)");
  EXPECT_EQ(f.store->list_waiting_links().error().message(), "the database contains invalid data: invalid coffer_id");
}

}  // namespace
}  // namespace lumbrel_core::store::sqlite::space_links_test
