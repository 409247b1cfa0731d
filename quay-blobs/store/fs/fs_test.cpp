/*
 * Drives a file store from load to the end of its threads, talking to it only through its client.
 * The coroutines run on the fixture's runtime while the store runs on its own, and the store and
 * client are locals of the coroutine, so they are gone once block_on returns. Only then do the
 * tests look for leftover threads, because a live client handle keeps the main actor, and with it
 * the store's runtime, going. Inside coroutines a failed load is an EXPECT followed by co_return,
 * since gtest's ASSERT macros use a plain return, which a coroutine may not contain.
 */
#include "quay-blobs/store/fs/fs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/testing/temp_dir.hpp"

namespace quay_blobs::store::fs {
namespace {

using namespace std::chrono_literals;

Hash byte_hash(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return Hash(a);
}

// Requests are named before they go into a co_await: GCC 12 mishandles
// aggregate temporaries there.

// Threads of file stores still alive in this process (the system keeps the
// first 15 bytes of their names).
std::size_t store_threads() {
  std::size_t n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread that ends between the listing and this open leaves the name empty, so it counts as
    // gone.
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The kernel cuts "quay-blob-store-0" to "quay-blob-store", so the number is lost and the
    // threads of all live stores are counted together.
    if (name.starts_with("quay-blob-stor")) ++n;
  }
  return n;
}

// The threads end on a thread of their own after the store is dropped; a
// loaded machine may take a while to run it. A listing of the process's
// threads can skip one while another ends, so none is believed only when two
// listings in a row agree.
bool wait_for_no_store_threads() {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int empty_in_a_row = 0;
  while (empty_in_a_row < 2 && std::chrono::steady_clock::now() < deadline) {
    // Any listing that finds a thread starts the count again: listings of 0, 1, 0, 0 threads
    // succeed only at the fourth.
    empty_in_a_row = store_threads() == 0 ? empty_in_a_row + 1 : 0;
    if (empty_in_a_row < 2) std::this_thread::sleep_for(10ms);
  }
  // False when the deadline passes after a single empty listing, even though no thread was seen in
  // it.
  return empty_in_a_row == 2;
}

class FsStoreTest : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    // A coroutine lambda reads its captures through the closure, so the closure must outlive the
    // coroutine; body is a parameter here and lives until block_on has returned.
    runtime_.block_on(body());
  }
  // Declared before the runtime, so the folder is destroyed after it.
  platform::fs::testing::TempDir dir_;
  platform::runtime::Runtime runtime_;
};

TEST_F(FsStoreTest, LoadUseShutDownAndReloadKeepsTags) {
  // Neither "batch" nor "store" exists yet, so the load has to make the parent folders too.
  const auto root = dir_ / "batch" / "store";
  const protocol::HashAndFormat value{byte_hash(7), protocol::BlobFormat::Raw};
  run([&]() -> asio::awaitable<void> {
    auto store = co_await fs_store_load(root);
    EXPECT_TRUE(store);
    if (!store) co_return;
    EXPECT_TRUE(std::filesystem::is_directory(root / "data"));
    EXPECT_TRUE(std::filesystem::is_directory(root / "temp"));
    EXPECT_TRUE(std::filesystem::exists(root / "blobs.db"));
    api::BlobStoreClient client = store->client();
    auto req1 = protocol::SetTagRequest{protocol::Tag("kept"), value};
    EXPECT_TRUE(*co_await client.rpc(std::move(req1)));
    auto req2 = protocol::CreateTagRequest{value};
    auto created = co_await client.rpc(std::move(req2));
    // Two results are checked: whether an answer came at all, and whether the tag was created.
    EXPECT_TRUE(created && *created);
    auto req3 = protocol::BlobStatusRequest{byte_hash(7)};
    auto status = co_await client.rpc(std::move(req3));
    // Tagging the hash above did not need its blob: the store holds a tag for data it does not
    // have.
    EXPECT_TRUE(status && std::holds_alternative<protocol::blob_status::NotFound>(*status));
    auto req4 = protocol::SyncDbRequest{};
    EXPECT_TRUE(*co_await client.rpc(std::move(req4)));
    auto req5 = protocol::ShutdownRequest{};
    EXPECT_TRUE(co_await client.rpc(std::move(req5)));
    // After the database has closed, metadata requests go unanswered.
    auto req6 = protocol::BlobStatusRequest{byte_hash(7)};
    auto after = co_await client.rpc(std::move(req6));
    EXPECT_FALSE(after);
  });
  // Nothing waits for the first store's threads before this second load; the shutdown request has
  // already closed the database by then.
  run([&]() -> asio::awaitable<void> {
    auto store = co_await fs_store_load(root);
    EXPECT_TRUE(store) << (store ? "" : quay_blobs::error::render_plain(store.error().get()));
    if (!store) co_return;
    api::BlobStoreClient client = store->client();
    auto req7 = protocol::ListTagsRequest{};
    auto tags = co_await client.rpc(std::move(req7));
    EXPECT_TRUE(tags);
    if (!tags) co_return;
    EXPECT_EQ(tags->size(), 2u);
    if (tags->size() != 2) co_return;
    // The test counts on tags being listed in the byte order of their names, so the created
    // "auto-" tag comes before "kept".
    EXPECT_TRUE((*tags)[0]->name.bytes().starts_with("auto-"));
    EXPECT_EQ((*tags)[1]->name.bytes(), "kept");
  });
  EXPECT_TRUE(wait_for_no_store_threads());
}

TEST_F(FsStoreTest, TempTagsBatchesAndWaitIdleAreAnsweredByTheMainActor) {
  run([&]() -> asio::awaitable<void> {
    auto store = co_await fs_store_load(dir_.path());
    EXPECT_TRUE(store);
    if (!store) co_return;
    api::BlobStoreClient client = store->client();
    auto req8 = protocol::WaitIdleRequest{};
    EXPECT_TRUE(co_await client.rpc(std::move(req8)));
    auto req9 = protocol::ListTempTagsRequest{};
    EXPECT_TRUE((*co_await client.rpc(std::move(req9))).empty());
    const protocol::HashAndFormat value{byte_hash(9), protocol::BlobFormat::HashSeq};
    auto req10 = protocol::CreateTempTagRequest{0, value};
    EXPECT_TRUE(co_await client.rpc(std::move(req10)));
    auto req11 = protocol::ListTempTagsRequest{};
    auto listed = co_await client.rpc(std::move(req11));
    EXPECT_EQ(*listed, std::vector<protocol::HashAndFormat>{value});
    std::vector<protocol::Scope> scopes;
    std::vector<platform::runtime::mpsc::Sender<protocol::BatchMessage>> updates;
    for (int i = 0; i < 2; ++i) {
      auto [reply_tx, reply_rx] = platform::runtime::oneshot::channel<protocol::Scope>();
      auto [up_tx, up_rx] = platform::runtime::mpsc::channel<protocol::BatchMessage>(4);
      api::BatchMsg msg{protocol::BatchRequest{}, std::move(reply_tx), std::move(up_rx), {}};
      api::StoreMessage m(std::move(msg));
      EXPECT_TRUE(co_await client.send(std::move(m)));
      auto scope = co_await reply_rx.recv();
      // A batch that gets no answer is recorded as 0 and fails the comparison below, where scopes
      // count from 1.
      scopes.push_back(scope.value_or(0));
      // Keeping the sender keeps the batch open, so both batches are live at once and must get
      // different scopes.
      updates.push_back(std::move(up_tx));
    }
    EXPECT_EQ(scopes, (std::vector<protocol::Scope>{1, 2}));
    updates.clear();  // the batches end; the store is idle again
    auto req12 = protocol::WaitIdleRequest{};
    EXPECT_TRUE(co_await client.rpc(std::move(req12)));
  });
  EXPECT_TRUE(wait_for_no_store_threads());
}

TEST_F(FsStoreTest, PerHashRequestsGoThroughTheirEntity) {
  run([&]() -> asio::awaitable<void> {
    auto store = co_await fs_store_load(dir_.path());
    EXPECT_TRUE(store);
    if (!store) co_return;
    api::BlobStoreClient client = store->client();
    auto req13 = protocol::ObserveRequest{byte_hash(3)};
    auto stream = co_await client.server_streaming(std::move(req13), 4);
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    auto first = co_await stream->recv();
    EXPECT_TRUE(first);
    if (first) {
      // Nothing was ever stored under this hash, yet observing it still yields a first item: the
      // empty bitfield.
      EXPECT_EQ(*first, protocol::Bitfield{});
    }
    // The observer goes away: its entity notices and the store goes idle.
    { auto gone = std::move(*stream); }
    auto req14 = protocol::WaitIdleRequest{};
    EXPECT_TRUE(co_await client.rpc(std::move(req14)));
  });
  EXPECT_TRUE(wait_for_no_store_threads());
}

TEST_F(FsStoreTest, ALoadThatCannotMakeItsFoldersFailsAndLeavesNoThread) {
  // The temporary stream closes at the end of this statement, so a plain file named "data" is in
  // place before the load tries to make a folder there.
  std::ofstream(dir_ / "data") << "a file where the data folder goes";
  run([&]() -> asio::awaitable<void> {
    auto store = co_await fs_store_load(dir_.path());
    EXPECT_FALSE(store);
    // Holds the load to making its folders before it creates the database.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "blobs.db"));
  });
  EXPECT_TRUE(wait_for_no_store_threads());
}

TEST(FsStoreThreadName, CountsAcrossTheProcess) {
  const std::string a = fs_store_thread_name();
  const std::string b = fs_store_thread_name();
  ASSERT_TRUE(a.starts_with("quay-blob-store-"));
  // The prefix is 16 characters long, so substr(16) is the number. Only the difference is checked,
  // as stores loaded earlier in the process have already used up some numbers.
  EXPECT_EQ(std::stoull(b.substr(16)), std::stoull(a.substr(16)) + 1);
}

}  // namespace
}  // namespace quay_blobs::store::fs
