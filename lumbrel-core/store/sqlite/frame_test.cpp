/*
 * Exercises the state store where calls can get in each other's way: an exception thrown out of a
 * row callback, four threads on one store, and two processes on one database file. The concurrent
 * tests draw numbers from next_report_counter and check that none is lost or given out twice. The
 * process test forks before either side opens the store, passes the child's numbers back through a
 * pipe, and inspects the file through a raw connection once the child has ended.
 */
#include <cstdio>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "lumbrel-core/store/sqlite/migrations.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/store/sqlite/testing.hpp"

namespace lumbrel_core::store::sqlite::frame_test {
namespace {

using namespace testing;

TEST(OperationFrame, AnExceptionInCallerCodeLeavesTheStoreUsable) {
  StoreFixture f;
  const auto id = new_key();
  ASSERT_TRUE(f.store->insert_owned_coffer(owned_coffer(id)));
  // Two rows, so the throw on the first one interrupts a query that still has a row to give.
  ASSERT_TRUE(f.store->upsert_owned_file(id, std::vector<OwnedFile>{{"a", 1, 1, 1, bytes32(1), {}},
                                                                    {"b", 1, 1, 1, bytes32(1), {}}}));
  EXPECT_THROW(f.store->for_each_owned_file(id, [](const OwnedFile&) -> bool { throw std::runtime_error("stop"); }),
               std::runtime_error);
  // A lock or an open statement left behind by the throw would show in this read or in the write
  // after it.
  EXPECT_EQ(f.store->list_owned_files(id).value().size(), 2u);
  ASSERT_TRUE(f.store->rename_owned_coffer(id, "still works"));
}

TEST(OperationFrame, ManyThreadsShareTheOneConnection) {
  StoreFixture f;
  const auto id = new_key();
  ASSERT_TRUE(f.store->insert_joined_coffer(joined_coffer(id)));
  std::vector<std::thread> threads;
  // Each thread appends to its own inner vector and the outer one is not resized while they run,
  // so no lock is needed.
  std::vector<std::vector<std::uint64_t>> got(4);
  for (std::size_t t = 0; t < got.size(); ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      // With a time of 0 the counter goes up by exactly one per call. A failed call is recorded as
      // 0, which would break the check for a smallest value of 1.
      for (int i = 0; i < 50; ++i) got[t].push_back(f.store->next_report_counter(id, 0).value_or(0));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // 4 threads times 50 calls is 200; 200 distinct values from 1 to 200 leave no room for a gap or
  // a repeat.
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 200u);
}

// The desktop program and the command-line side work on one file at once:
// both migrate a fresh file, then take counters and write rows in turns.
TEST(TwoDatabaseProcesses, ShareOneDatabaseWithoutCorruptionOrDeadlock) {
  TempDir dir;
  constexpr int rounds = 60;
  const auto shared = new_key();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The fork comes before any store is opened, because a SQLite connection must not be carried
  // across a fork.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  const bool is_child = child == 0;

  auto work = [&]() -> bool {
    auto store = open_state_database(dir.path());
    if (!store) {
      std::fprintf(stderr, "open failed in %s: %s\n", is_child ? "child" : "parent", store.error().debug().c_str());
      return false;
    }
    auto& s = **store;
    auto inserted = s.insert_joined_coffer(joined_coffer(shared));
    // Both processes insert the same coffer, so the later one is expected to get CofferExists.
    if (!inserted && !inserted.error().is<errors::StoreError::CofferExists>()) return false;
    const auto mine = new_key();
    if (!s.insert_owned_coffer(owned_coffer(mine))) return false;
    for (int i = 0; i < rounds; ++i) {
      auto c = s.next_report_counter(shared, 0);
      if (!c) return false;
      if (is_child) {
        // 60 counters of 8 bytes are 480 bytes, which fit in the pipe, so the child does not block
        // while the parent is still doing its own rounds.
        if (write(fds[1], &*c, sizeof *c) != sizeof *c) return false;
      }
      OwnedFile file{std::to_string(i), 1, 2, 3, bytes32(1), {}};
      if (!s.upsert_owned_file(mine, std::span<const OwnedFile>(&file, 1))) return false;
    }
    return s.list_owned_files(mine).value_or(std::vector<OwnedFile>{}).size() == rounds;
  };

  if (is_child) {
    close(fds[0]);
    const bool ok = work();
    close(fds[1]);
    // _exit skips destructors and exit handlers, so the child neither destroys its copy of dir nor
    // finishes the test run it inherited.
    _exit(ok ? 0 : 1);
  }
  // The parent must close its write end, or the read loop below would never see the end of the
  // pipe.
  close(fds[1]);
  const bool parent_ok = work();
  EXPECT_TRUE(parent_ok);

  std::vector<std::uint64_t> child_counters;
  std::uint64_t v;
  while (read(fds[0], &v, sizeof v) == sizeof v) child_counters.push_back(v);
  close(fds[0]);

  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // WNOHANG makes waitpid answer 0 while the child still runs, so a deadlock ends at the deadline
  // instead of hanging the test.
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    // Collects the killed child so that no zombie process is left.
    waitpid(child, &status, 0);
    FAIL() << "the other process did not finish";
  }
  // The exit status has a meaning only if the child exited by itself and not through a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(child_counters.size(), static_cast<std::size_t>(rounds));

  auto raw = platform::sqlite::Connection::open(dir.path() / "state.sqlite");
  ASSERT_TRUE(raw);
  EXPECT_EQ(count(*raw, "PRAGMA user_version"), schema_version);
  auto check = raw->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step().value());
  EXPECT_EQ(check->column_text(0), "ok");
  // Both processes raised the one shared row 60 times each, so a lost update would leave less than
  // 120.
  EXPECT_EQ(count(*raw, "SELECT report_counter FROM joined_coffers"), 2 * rounds);
  EXPECT_EQ(count(*raw, "SELECT count(*) FROM owned_files"), 2 * rounds);
  EXPECT_EQ(std::set<std::uint64_t>(child_counters.begin(), child_counters.end()).size(), child_counters.size());
}

}  // namespace
}  // namespace lumbrel_core::store::sqlite::frame_test
