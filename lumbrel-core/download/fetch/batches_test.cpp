/*
 * Exercises how a file list is cut into batches and how the folders of ended batches are closed,
 * cleared and removed. The first tests are plain calculations on sizes; the rest run coroutines on
 * a real runtime against a temporary directory. Those about a slot open a store named "manifest",
 * wrap it in a shared BatchSlot, and then move that slot from batch to batch by renewing and
 * closing. A removal handed to the slot runs apart from the test body, so its order is observed
 * through a vector it writes to. The slot tests shut the current store down before their runtime
 * ends.
 */
#include "lumbrel-core/download/fetch/batches.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/testing/temp_dir.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/get/store_calls.hpp"
#include "quay-blobs/get/testing/link.hpp"

namespace lumbrel_core::download::fetch {
namespace {

namespace fs = std::filesystem;
namespace qb = transport::quay::batches;
// 64-bit, so that a size such as 3 * 1024 * MiB (3 GiB) does not overflow an int.
constexpr std::uint64_t MiB = 1024 * 1024;

// Builds one entry per size, with hash byte b of file i set to (i * 7 + b) mod 256. File 0 thus
// hashes to 00 01 02 and so on, and the hashes repeat every 256 files.
std::vector<manifest::ManifestEntry> entries_of(const std::vector<std::uint64_t>& sizes) {
  std::vector<manifest::ManifestEntry> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    manifest::ManifestEntry e;
    e.path = "f" + std::to_string(i);
    e.size = sizes[i];
    for (std::size_t b = 0; b < 32; ++b) e.hash[b] = static_cast<std::uint8_t>(i * 7 + b);
    out.push_back(e);
  }
  return out;
}

// Reduces batches to their half-open index ranges: {0, 512} covers files 0 to 511.
std::vector<std::pair<std::uint64_t, std::uint64_t>> spans(const std::vector<FileBatch>& batches) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& b : batches) out.emplace_back(b.start, b.end);
  return out;
}

TEST(SplitIntoBatches, AtMost512FilesAnd1GiBExceptOneLargerFile) {
  using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // 600 files of 1 KiB come to 600 KiB, far below the byte limit, so the count limit alone makes
  // the cut: 512 files, then the remaining 88.
  const auto many = entries_of(std::vector<std::uint64_t>(600, 1024));
  const auto batches = split_into_batches(many, batch_byte_limit, batch_count_limit);
  EXPECT_EQ(spans(batches), (Spans{{0, 512}, {512, 600}}));
  EXPECT_EQ(batches[0].name, "b0-0001020304050607");
  // 512 * 7 = 3584 = 14 * 256, which wraps to 0 in a byte, so entry 512 carries the same hash as
  // entry 0. The hash alone could not tell these two batches apart; the index in front does.
  EXPECT_EQ(batches[1].name, batch_dir_name(many, 1, 512));
  EXPECT_EQ(batches[1].name.substr(0, 3), "b1-");

  // Two files of 600 MiB would make 1200 MiB, so each stands alone. A 3 GiB file gets a batch to
  // itself, closing the one before it, and the small files after it share the next. 512 + 512 MiB
  // fills the limit exactly and stays together; one byte more splits it. No files give no batches.
  const struct {
    std::vector<std::uint64_t> sizes;
    Spans expected;
  } cases[] = {
      {{600 * MiB, 600 * MiB, 600 * MiB}, {{0, 1}, {1, 2}, {2, 3}}},
      {{1, 3 * 1024 * MiB, 1, 1}, {{0, 1}, {1, 2}, {2, 4}}},
      {{512 * MiB, 512 * MiB}, {{0, 2}}},
      {{512 * MiB, 512 * MiB + 1}, {{0, 1}, {1, 2}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(spans(split_into_batches(entries_of(c.sizes), batch_byte_limit, batch_count_limit)), c.expected);
}

TEST(BatchFolders, EndedFoldersWaitWhileTheyAndTheNextBatchFitTheRoom) {
  constexpr std::uint64_t room = batch_byte_limit;
  // `removed` counts from the oldest, at the front. Eight folders of 128 MiB plus 128 MiB coming
  // make 1152 MiB, so one goes. In {1, 2, 3 * room} the big one is last, so all three go. The last
  // row needs a sum that does not wrap: ~0 + 1 + 1 would come out as 1 and seem to fit.
  const struct {
    std::vector<std::uint64_t> waiting;
    std::uint64_t coming;
    std::size_t removed;
  } cases[] = {
      {{}, room, 0},
      {{128 * MiB, 128 * MiB, 128 * MiB}, 128 * MiB, 0},
      {std::vector<std::uint64_t>(7, 128 * MiB), 128 * MiB, 0},  // exactly the room
      {std::vector<std::uint64_t>(8, 128 * MiB), 128 * MiB, 1},
      {{room, 1}, 1, 1},
      {{room, room}, room, 2},
      {{room}, 1, 1},
      {{1, 2, 3 * room}, 1, 3},
      {{~std::uint64_t{0}, 1}, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folders_to_remove(c.waiting, c.coming, room), c.removed) << c.waiting.size() << " waiting, " << c.coming;
  }
}

TEST(BatchFolders, LeftoversGoAndTheCurrentBatchEndsOnAFreshManifestStore) {
  // Declared before the runtime and so destroyed after it: the directory outlives whatever the
  // runtime still holds when it ends.
  platform::fs::testing::TempDir dir;
  const fs::path root = dir / "batches";
  platform::runtime::Runtime rt(platform::runtime::RuntimeOptions{});
  // The lambda is called in place, and its coroutine reaches the captures through the closure
  // object. That temporary lives until the full expression ends, which is after block_on returns.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto first = co_await qb::open_batch_store(root, "manifest");
    // The ASSERT macros of gtest expand to a plain `return`, which a coroutine may not contain,
    // hence a separate macro here.
    CO_ASSERT(first);
    auto slot = std::make_shared<qb::BatchSlot>(root, qb::FetchBatch{"manifest", std::move(*first)});
    const std::vector<std::string> made{"b0-aaaa", "b1-old", "has space"};
    for (const auto& name : made) {
      fs::create_directories(root / name);
    }
    std::ofstream(root / "b2-file") << "x";
    // The link's target is made on the next line; had clearing followed the link, `inside` would
    // be lost.
    fs::create_directory_symlink(dir / "elsewhere", root / "b3-link");
    fs::create_directories(dir / "elsewhere" / "inside");

    std::vector<std::string> keep{"b0-aaaa"};
    CO_ASSERT(co_await clear_leftover_batches(slot, std::move(keep)));
    // "manifest" stays although the keep list does not name it: it is the slot's current batch.
    // The folder with a space in its name, the plain file and the link stay as well, so b1-old is
    // the one entry cleared.
    const std::vector<std::string> stay{"manifest", "b0-aaaa", "has space", "b2-file"};
    for (const auto& name : stay) EXPECT_TRUE(fs::exists(root / name)) << name;
    EXPECT_TRUE(fs::is_symlink(root / "b3-link"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "inside"));
    EXPECT_FALSE(fs::exists(root / "b1-old"));

    // Makes b0-aaaa the current batch, so that ending it has to put the slot back on a manifest
    // store as well as remove the folder.
    CO_ASSERT(co_await qb::renew_batch(slot, "b0-aaaa"));
    CO_ASSERT(co_await end_batch(slot, "b0-aaaa"));
    EXPECT_FALSE(fs::exists(root / "b0-aaaa"));
    {
      // The inner block drops the lock on the slot's batch before the slot is used again below.
      auto guard = co_await slot->batch.lock();
      EXPECT_EQ(guard->name, "manifest");
    }
    // A batch that is not current: only its folder goes.
    fs::create_directories(root / "b5-x");
    CO_ASSERT(co_await end_batch(slot, "b5-x"));
    EXPECT_FALSE(fs::exists(root / "b5-x"));
    // Closing moves the folder aside; the removal is the caller's. One cut
    // short is a leftover the next clearing takes, and while its aside name
    // is taken a folder is removed under its own.
    fs::create_directories(root / "b6-y" / "data");
    auto aside = co_await close_batch(slot, "b6-y");
    CO_ASSERT(aside);
    EXPECT_EQ(*aside, root / "gone-b6-y");
    EXPECT_FALSE(fs::exists(root / "b6-y"));
    EXPECT_TRUE(fs::exists(root / "gone-b6-y" / "data"));
    // The folder from the first closing still occupies gone-b6-y, so this second closing has no
    // aside name to move to and returns the folder's own path.
    fs::create_directories(root / "b6-y" / "data");
    auto taken = co_await close_batch(slot, "b6-y");
    CO_ASSERT(taken);
    EXPECT_EQ(*taken, root / "b6-y");
    // Keeping b6-y does not protect gone-b6-y: the aside name is matched as a leftover of its own.
    std::vector<std::string> keep_b6{"b6-y"};
    CO_ASSERT(co_await clear_leftover_batches(slot, std::move(keep_b6)));
    EXPECT_FALSE(fs::exists(root / "gone-b6-y"));
    const auto bad = co_await end_batch(slot, "b 6");
    EXPECT_EQ(bad.error().message(), "local blob storage failed: not a batch name: \"b 6\"");
    auto guard = co_await slot->batch.lock();
    (void)co_await quay_blobs::get::store_shutdown(guard->store.client());
  }());
}

// Enough files for several removal jobs, a nested folder, and a link whose
// target outside stays.
TEST(BatchFolders, RemovingAFolderTakesEveryFileAndFollowsNoLink) {
  platform::fs::testing::TempDir dir;
  const fs::path folder = dir / "batches" / "gone-b0-x";
  fs::create_directories(folder / "data" / "deeper");
  // Each stream is a temporary that closes at the end of its statement, so the 300 files are on
  // disk and closed before the removal starts.
  for (int i = 0; i < 300; ++i) std::ofstream(folder / "data" / (std::to_string(i) + ".data")) << i;
  std::ofstream(folder / "data" / "deeper" / "last") << "x";
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "kept") << "kept";
  fs::create_directory_symlink(dir / "outside", folder / "link");
  platform::runtime::Runtime rt(platform::runtime::RuntimeOptions{});
  rt.block_on([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await remove_batch_folder(folder));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(dir / "outside" / "kept"));
    EXPECT_TRUE(co_await remove_batch_folder(folder));  // already gone
  }());
}

// Takes the path by value so that the coroutine's frame owns it across suspensions. A store that
// does not open throws into the awaiting test, as there is no slot to return.
asio::awaitable<std::shared_ptr<qb::BatchSlot>> open_slot(fs::path root) {
  auto first = co_await qb::open_batch_store(root, "manifest");
  if (!first) throw std::runtime_error(first.error().message());
  co_return std::make_shared<qb::BatchSlot>(root, qb::FetchBatch{"manifest", std::move(*first)});
}

// Shuts down the store of whichever batch is current and leaves the slot pointing at it, which is
// how the tests below get a stopped store. The lock is held until the shutdown is done.
asio::awaitable<void> shut_store(const std::shared_ptr<qb::BatchSlot>& slot) {
  auto guard = co_await slot->batch.lock();
  (void)co_await quay_blobs::get::store_shutdown(guard->store.client());
}

// Asks the current store for a database sync and reports whether that succeeded, so a stopped
// store gives false instead of failing the test.
asio::awaitable<bool> store_answers(std::shared_ptr<qb::BatchSlot> slot) {
  const auto store = co_await qb::batch_current_store(slot);
  co_return (co_await quay_blobs::api::blobs_sync_db(store.client())).has_value();
}

// A store whose metadata stopped (a commit that failed on a full disk ends
// it; a shutdown leaves the same state) fails every later call: the next
// renewal, of its own batch or another, opens a store again, and closing its
// batch does not fail on it, so the next round can go on.
TEST(BatchSlot, AStoreThatStoppedIsOpenedAgainByTheNextRenewal) {
  platform::fs::testing::TempDir dir;
  platform::runtime::Runtime rt(platform::runtime::RuntimeOptions{});
  rt.block_on([&]() -> asio::awaitable<void> {
    auto slot = co_await open_slot(dir / "batches");
    co_await shut_store(slot);
    EXPECT_FALSE(co_await store_answers(slot));
    CO_ASSERT(co_await qb::renew_batch(slot, "manifest"));
    EXPECT_TRUE(co_await store_answers(slot));
    // The reopening under the same name leaves the generation at 1; the second renewal finds the
    // store answering and must not raise it.
    EXPECT_EQ((co_await qb::batch_current(slot)).generation, 1u);
    CO_ASSERT(co_await qb::renew_batch(slot, "manifest"));  // answering: nothing changes
    EXPECT_EQ((co_await qb::batch_current(slot)).generation, 1u);

    CO_ASSERT(co_await qb::renew_batch(slot, "b0-x"));
    co_await shut_store(slot);
    // Moves on to another batch while the store of b0-x is stopped.
    CO_ASSERT(co_await qb::renew_batch(slot, "b1-y"));
    EXPECT_TRUE(co_await store_answers(slot));
    co_await shut_store(slot);
    auto aside = co_await close_batch(slot, "b1-y");
    CO_ASSERT(aside);
    // Closing the current batch puts the slot back on the manifest folder, with a working store,
    // even though the store of b1-y had stopped.
    EXPECT_EQ((co_await qb::batch_current(slot)).folder, dir / "batches" / "manifest");
    EXPECT_TRUE(co_await store_answers(slot));
    co_await shut_store(slot);
  }());
}

// A removal standing for one that takes long: it notes `n` once let go.
asio::awaitable<void> noting_removal(std::shared_ptr<platform::runtime::Notify> go, std::vector<int>& order, int n) {
  // A null `go` means no wait. The frame shares ownership of the Notify, while `order` is a plain
  // reference and must outlive the removal.
  if (go) co_await go->notified();
  order.push_back(n);
}

asio::awaitable<void> failing_removal() {
  // Suspends first, so the exception comes from a removal already under way.
  co_await platform::runtime::sleep(std::chrono::milliseconds(1));
  throw std::runtime_error("unrecoverable");
}

TEST(BatchSlot, AKeptRemovalRunsOnItsOwnAfterTheOneBeforeAndAnyHold) {
  platform::fs::testing::TempDir dir;
  platform::runtime::Runtime rt(platform::runtime::RuntimeOptions{});
  rt.block_on([&]() -> asio::awaitable<void> {
    auto slot = co_await open_slot(dir / "batches");
    co_await qb::wait_for_removal(slot);  // none kept
    const auto go = std::make_shared<platform::runtime::Notify>();
    std::vector<int> order;  // written by the removals alone, one after the other
    qb::keep_removal(slot, noting_removal(go, order, 1));
    // This one has no gate of its own, so `order` staying empty below shows that it waits for the
    // first.
    qb::keep_removal(slot, noting_removal(nullptr, order, 2));
    // A waiter that is cancelled leaves the removal kept for the next.
    auto waiter = platform::runtime::spawn(qb::wait_for_removal(slot));
    co_await platform::runtime::sleep(std::chrono::milliseconds(30));
    EXPECT_FALSE(waiter.is_finished());
    waiter.abort();
    const auto cancelled = co_await waiter.wait();
    EXPECT_FALSE(cancelled);
    EXPECT_TRUE(order.empty());
    go->notify_one();
    co_await qb::wait_for_removal(slot);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // One handed over while the removals are held back starts once the hold
    // is dropped.
    {
      // The hold lasts as long as this object; leaving the block lets removal 3 start.
      const auto hold = qb::hold_removals(slot);
      qb::keep_removal(slot, noting_removal(nullptr, order, 3));
      co_await platform::runtime::sleep(std::chrono::milliseconds(30));
      EXPECT_EQ(order.size(), 2u);
    }
    co_await qb::wait_for_removal(slot);
    EXPECT_EQ(order.back(), 3);

    // The exception is kept with the removal and surfaces in whoever waits for it next.
    qb::keep_removal(slot, failing_removal());
    bool rethrown = false;
    try {
      co_await qb::wait_for_removal(slot);
    } catch (const std::runtime_error& e) {
      rethrown = std::string(e.what()) == "unrecoverable";
    }
    EXPECT_TRUE(rethrown);
    co_await shut_store(slot);
  }());
}

// Stopping the program with a removal under way neither waits for it nor
// leaves a line behind: the runtime cuts it short, a leftover for later.
TEST(BatchSlot, AShutdownCutsAKeptRemovalShortQuietly) {
  platform::fs::testing::TempDir dir;
  // Outside the runtime's block, as the removal holds a reference to it until the runtime is gone.
  std::vector<int> order;
  ::testing::internal::CaptureStderr();
  {
    // The inner block ends the runtime before the captured output is read, so anything printed
    // while it shuts down is included.
    platform::runtime::Runtime rt(platform::runtime::RuntimeOptions{});
    rt.block_on([&]() -> asio::awaitable<void> {
      auto slot = co_await open_slot(dir / "batches");
      // Nobody else holds this Notify, so the removal can never be let go and is still waiting
      // when the runtime ends.
      qb::keep_removal(slot, noting_removal(std::make_shared<platform::runtime::Notify>(), order, 1));
      co_await shut_store(slot);
    }());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(order.empty());
}

}  // namespace
}  // namespace lumbrel_core::download::fetch
