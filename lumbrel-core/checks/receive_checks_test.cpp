/*
 * Tests the receive check against a real database and the folder move against real temporary
 * folders. The check is driven through one table of coffers in different states, then with an
 * altered store and an injected failure. The move is tested as a rename, as a copy between two
 * file systems, and as a copy made to fail half-way through the replaceable file copy.
 */
#include "lumbrel-core/checks/receive_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lumbrel-core/checks/testing_fixture.hpp"

namespace lumbrel_core::checks {
namespace {

namespace fs = std::filesystem;
using errors::StoreError;
using platform::error::IoError;
using testing::fresh_id;
using testing::touch;
using testing::Tree;

// Sees one more waiting link than the database holds: the database keeps
// no waiting link for a coffer it receives, but the check must not rely on it.
struct AlsoWaiting final : lumbrel_core::testing::store_faults::FaultyStateStore {
  using FaultyStateStore::FaultyStateStore;
  // While unset, the list is passed on unchanged; a failed list is also passed on as it is.
  std::optional<CofferId> extra;
  store::StoreResult<std::vector<store::WaitingLink>> list_waiting_links() override {
    auto links = FaultyStateStore::list_waiting_links();
    if (links && extra) links->push_back({*extra, 1});
    return links;
  }
};

// An empty string means the coffer may be received. A store failure would show up as its message,
// so comparing with "" also proves that no lookup failed.
std::string refusal(Tree& t, const CofferId& id, bool from_cli = false) {
  auto got = check_not_own_coffer(*t.store, id, from_cli);
  return got ? std::string() : got.error().message();
}

TEST(CheckNotOwnCoffer, RefusalTable) {
  Tree t;
  auto mine = t.own("Mine");
  auto going = t.own("Going");
  ASSERT_TRUE(t.store->set_removing(going.coffer_id).has_value());
  auto old = t.own("Before");
  store::OwnedCoffer renewed = old;
  renewed.coffer_id = fresh_id();
  // The row goes over to the new id, which leaves the old id known only as a retired one.
  ASSERT_TRUE(t.store->retire_and_replace_coffer(old.coffer_id, renewed, 5).has_value());
  auto app = t.join("Holiday", t.root / "in" / "h");
  auto cli = t.join("Cli", t.root / "in" / "c", store::CofferKind::Cli);
  auto waited = fresh_id();
  ASSERT_TRUE(t.store->add_waiting_link(waited, 7).has_value());
  auto forgotten = t.join("Gone", t.root / "in" / "g");
  ASSERT_TRUE(t.store->update_joined_coffer(forgotten.coffer_id, {store::JoinedChange::Forget{}}).has_value());

  EXPECT_EQ(refusal(t, mine.coffer_id), "this is one of your own coffers (\u201cMine\u201d)");
  EXPECT_EQ(refusal(t, going.coffer_id), "this is one of your own coffers (\u201cGoing\u201d)");
  EXPECT_EQ(refusal(t, old.coffer_id), "this was one of your own coffers, before you changed its sharing link");
  EXPECT_EQ(refusal(t, waited), "Lumbrel is already waiting for this coffer's sender");
  EXPECT_EQ(refusal(t, app.coffer_id), "you already receive this coffer (\u201cHoliday\u201d)");
  // The same coffer gets another answer when the command line asks: the folder the app receives
  // into, not the coffer's name.
  EXPECT_EQ(refusal(t, app.coffer_id, true),
            "Lumbrel (the app) receives this coffer, into " + (t.root / "in/h").string() +
                "; use the app, or forget the coffer there first");
  // A coffer joined with kind Cli, a forgotten one and an unknown id are all let through.
  EXPECT_EQ(refusal(t, cli.coffer_id), "");
  EXPECT_EQ(refusal(t, forgotten.coffer_id), "");
  EXPECT_EQ(refusal(t, fresh_id()), "");

  // Wraps the plain database, not the fixture's store, and adds the id of a coffer the app
  // receives. Both reasons now apply, and the result must be Waiting because that is asked first.
  AlsoWaiting both(t.db);
  both.extra = app.coffer_id;
  auto received_and_waited = check_not_own_coffer(both, app.coffer_id, false);
  ASSERT_FALSE(received_and_waited.has_value());
  EXPECT_TRUE(received_and_waited.error().is<ReceiveError::Waiting>());

  // A fresh id is neither own nor retired, so the check gets as far as the waiting list, where the
  // injected failure must come out as a Store error.
  t.store->fail("list_waiting_links", StoreError(StoreError::Corrupt{"x"}));
  auto failed = check_not_own_coffer(*t.store, fresh_id(), false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<ReceiveError::Store>());
}

void make_tree(const fs::path& top) {
  touch(top / "a.txt");
  touch(top / "sub" / "b.txt");
  touch(top / "sub" / "deeper" / "c.txt");
  // The target is relative, so comparing the link's text later shows that the link itself was
  // carried over, not the file it names.
  fs::create_symlink("a.txt", top / "link");
}

void expect_tree(const fs::path& top) {
  EXPECT_TRUE(fs::is_regular_file(top / "a.txt"));
  EXPECT_TRUE(fs::is_regular_file(top / "sub" / "deeper" / "c.txt"));
  EXPECT_TRUE(fs::is_symlink(top / "link"));
  EXPECT_EQ(fs::read_symlink(top / "link"), "a.txt");
}

// Both paths lie in the same temporary folder, so the rename succeeds and there is no source to
// clean up.
TEST(MoveFolder, RenamesWithinOneDisk) {
  platform::fs::testing::TempDir dir;
  make_tree(dir / "from");
  auto moved = move_folder(dir / "from", dir / "to");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_FALSE(moved->source_left.has_value());
  EXPECT_FALSE(fs::exists(dir / "from"));
  expect_tree(dir / "to");
}

TEST(MoveFolder, CopiesThenRemovesAcrossDisks) {
  platform::fs::testing::TempDir dir;
  struct stat here {}, shm {};
  // Equal device numbers mean one file system, where a rename would succeed and the copy would go
  // untested.
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  platform::fs::testing::TempDir other("/dev/shm", "lumbrel-move-");
  const fs::path to = other / "to";
  make_tree(dir / "from");
  ::chmod((dir / "from" / "sub").c_str(), 0750);
  // UTIME_OMIT leaves the access time alone. The nanoseconds are set too, so a copy that kept
  // whole seconds only would fail the test.
  const struct timespec old_times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "from" / "sub" / "b.txt").c_str(), old_times, 0), 0);
  auto moved = move_folder(dir / "from", to);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_FALSE(moved->source_left.has_value());
  EXPECT_FALSE(fs::exists(dir / "from"));
  expect_tree(to);
  // The copy makes folders with mode 0700 first, so 0750 here shows that the final mode was put on
  // afterwards.
  EXPECT_EQ(fs::status(to / "sub").permissions() & fs::perms::all, fs::perms(0750));
  struct stat copied {};
  ASSERT_EQ(::stat((to / "sub" / "b.txt").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mtim.tv_sec, 1'600'000'000);  // the last-write time travels with the file
  EXPECT_EQ(copied.st_mtim.tv_nsec, 123'456'789);
}

TEST(MoveFolder, FailedCopyRemovesOnlyWhatItMade) {
  platform::fs::testing::TempDir dir;
  make_tree(dir / "from");
  // The tree holds three regular files, and links do not go through this function. Whatever order
  // the folder is read in, the second call fails after one file has been copied, so there is a
  // partial tree to clean up.
  int copies = 0;
  auto failing = [&](const fs::path& from, const fs::path& to) -> std::expected<void, IoError> {
    if (++copies == 2) return std::unexpected(IoError::from_errno(ENOSPC));
    return detail::copy_regular_file(from, to);
  };
  auto moved = detail::move_folder_by_copy(dir / "from", dir / "to", failing);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), IoError::from_errno(ENOSPC));
  EXPECT_FALSE(fs::exists(dir / "to"));
  expect_tree(dir / "from");

  // Something already at the target is never touched.
  touch(dir / "there" / "keep.txt");
  // The exclusive mkdir fails with EEXIST before the copy and its clean-up are reached, which is
  // why keep.txt survives.
  auto onto = detail::move_folder_by_copy(dir / "from", dir / "there", detail::copy_regular_file);
  ASSERT_FALSE(onto.has_value());
  EXPECT_EQ(onto.error().raw_os_error(), EEXIST);
  EXPECT_TRUE(fs::exists(dir / "there" / "keep.txt"));
  expect_tree(dir / "from");
}

}  // namespace
}  // namespace lumbrel_core::checks
