/*
 * Drives the landing over a temporary receiving folder and an SQLite state store, with blobs the
 * fixture encrypts itself, so decryption, the move into place and the row write run for real.
 * Tests hand files to `start_placing`, then look at the queue before and after older placements
 * are finished. Rows gather in the shared `landing_` and notices in `kinds_`, which shows what was
 * recorded and announced, and in which order. The last two tests skip placement and feed
 * `record_placed_file` directly, to watch when full sets of rows reach the store.
 */
#include "lumbrel-core/download/fetch/landing.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/get/testing/link.hpp"

namespace lumbrel_core::download::fetch {
namespace {

namespace fs = std::filesystem;
namespace ev = events::event;

// Member order matters here: `landing_` and `sink_` are initialised from members declared above
// them, and `landing_` keeps a reference to `counts_`.
class Placing : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::crypto::SecretKey32 key;
    std::fill(key.mutable_bytes().begin(), key.mutable_bytes().end(), 3);
    cipher_ = blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, key);
    partial_ = files::prepare_partial_folder(dir_.path(), std::nullopt).value();
    auto opened = store::sqlite::open_state_database(data_.path());
    // A null database would be dereferenced on the next line, so a failed open has to end the
    // set-up here.
    ASSERT_TRUE(opened);
    state_ = std::make_shared<lumbrel_core::testing::store_faults::FaultyStateStore>(*opened);
    store::JoinedCoffer joined;
    joined.coffer_id = coffer_;
    joined.output_dir = dir_.path();
    // The coffer is entered before any test records files under its id.
    ASSERT_TRUE(state_->insert_joined_coffer(joined));
    // `landing_` was built while `state_` was still null, so the store has to be handed over again
    // here; the folder and coffer were already set.
    landing_.store = state_;
  }

  // A fetched file of `size` bytes whose blob file lies in the partial folder.
  PlacedFile fetched(std::uint8_t n, std::uint64_t size) {
    // The hash is the byte `n` repeated 32 times, not a digest of the content. Each `n` therefore
    // gives its own key in the landed map and its own saved name, and calling again with the same
    // `n` gives the same hash whatever the size.
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(n);
    PlacedFile f;
    f.saved_path = "f" + std::to_string(n);
    f.coffer_path = f.saved_path;
    f.size = size;
    f.hash = Hash(bytes);
    f.paths = partial_names(partial_, f.hash);
    const std::vector<std::uint8_t> plain(size, n);
    // The plain content is `size` bytes of value `n`; what goes to disk is its encrypted form,
    // while `f.size` stays the plain size.
    const auto made = blob::encrypt_blob(*cipher_, plain).value();
    std::ofstream(f.paths.blob_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(made.data()), static_cast<std::streamsize>(made.size()));
    return f;
  }

  // Runs a test body to its end on a fresh runtime. `body` outlives the `block_on` call, which
  // keeps the captures of a coroutine lambda valid across its suspensions. Bodies use CO_ASSERT
  // because the ASSERT macros of GoogleTest contain a plain return, which a coroutine may not
  // have.
  template <class F>
  void on_runtime(F body) {
    platform::runtime::Runtime rt(platform::runtime::RuntimeOptions{});
    rt.block_on(body());
  }

  platform::fs::testing::TempDir dir_;
  platform::fs::testing::TempDir data_;
  std::shared_ptr<const blob::BlobCipher> cipher_;
  fs::path partial_;
  std::shared_ptr<lumbrel_core::testing::store_faults::FaultyStateStore> state_;
  CofferId coffer_ = CofferId(CofferId::Bytes{9});
  FetchCounts counts_;
  LandingState landing_{{}, state_, coffer_, dir_.path(), {}, counts_, {}};
  events::StopSignal stop_;
  // The kind of every notice, in the order it was announced; it stays empty while placements are
  // only started.
  std::vector<std::size_t> kinds_;
  events::NoticeCallback callback_ = [this](events::ReceiverNotice n) {
    const auto& e = std::get<events::DownloadEvent>(n);
    kinds_.push_back(events::event_kind(e));
    return false;
  };
  events::DownloadEvents sink_{stop_, nullptr, callback_};
};

// These files carry no blob in memory, so each is a placement of its own and the queue length
// equals the file count.
TEST_F(Placing, ManySmallAtOnceAndALargeOneAlone) {
  on_runtime([&]() -> asio::awaitable<void> {
    Placements placements;
    constexpr auto most = static_cast<std::uint8_t>(most_placements);
    for (std::uint8_t n = 1; n <= most; ++n) CO_ASSERT(co_await start_placing(fetched(n, 1000), cipher_, placements, landing_, sink_));
    EXPECT_EQ(placements.queue.size(), most_placements);
    // 64 files of 1000 bytes make 64,000 bytes, far below the 64 MiB limit, so the next file has
    // to wait because of the count alone.
    EXPECT_EQ(placements.in_flight_bytes, most_placements * 1000);
    EXPECT_TRUE(kinds_.empty());
    CO_ASSERT(co_await start_placing(fetched(most + 1, 1000), cipher_, placements, landing_, sink_));
    EXPECT_EQ(placements.queue.size(), most_placements);
    EXPECT_EQ(kinds_.size(), 1u);  // the oldest was finished first
    // With one more placement finished, 63 * 1000 + 4,194,304 = 4,257,304 bytes are in flight: a
    // file at the small limit shares the queue and costs one older placement only.
    CO_ASSERT(co_await start_placing(fetched(most + 2, small_file_limit), cipher_, placements, landing_, sink_));
    EXPECT_EQ(placements.queue.size(), most_placements);  // exactly 4 MiB is small
    CO_ASSERT(co_await start_placing(fetched(most + 3, small_file_limit + 1), cipher_, placements, landing_, sink_));
    // One byte over the limit makes the file wait until every older placement is finished.
    EXPECT_EQ(placements.queue.size(), 1u);
    CO_ASSERT(co_await start_placing(fetched(most + 4, 10), cipher_, placements, landing_, sink_));
    EXPECT_EQ(placements.queue.size(), 1u);  // after the large one
    CO_ASSERT(co_await finish_all_placements(placements, landing_, sink_));
    EXPECT_EQ(placements.in_flight_bytes, 0u);
    // 64 + 4 files were started; the finished ones wait as pending rows, since 68 is below the 256
    // that start a write.
    EXPECT_EQ(landing_.rows.size(), most_placements + 4);
    EXPECT_EQ(landing_.landed.at.size(), most_placements + 4);
    EXPECT_EQ(fs::file_size(dir_ / ("f" + std::to_string(most + 3))), small_file_limit + 1);
  });
}

// Small files from memory gather into groups of 16; a file landed otherwise
// starts the gathered group first, so rows and events keep landing order; a
// file of a group that fails keeps none of the others from being recorded.
TEST_F(Placing, SmallFilesFromMemoryLandInGroupsInLandingOrder) {
  on_runtime([&]() -> asio::awaitable<void> {
    // Moves the blob from the partial folder into memory and deletes the file, so the landing can
    // succeed only from `blob`.
    const auto from_memory = [&](std::uint8_t n, std::uint64_t size) {
      PlacedFile f = fetched(n, size);
      std::ifstream in(f.paths.blob_path, std::ios::binary);
      f.blob = std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
      fs::remove(f.paths.blob_path);
      return f;
    };
    Placements placements;
    for (std::uint8_t n = 1; n <= group_files + 4; ++n) {
      PlacedFile f = from_memory(n, 100);
      // The third file claims 99 bytes while its blob decrypts to 100, so it fails inside a group
      // whose other members are good.
      if (n == 3) f.size = 99;  // its blob is of another size
      CO_ASSERT(co_await start_placing(std::move(f), cipher_, placements, landing_, sink_));
    }
    // Of the 20 files the first 16 filled a group, which started as one placement; files 17 to 20
    // still gather.
    EXPECT_EQ(placements.queue.size(), 1u);
    EXPECT_EQ(placements.queue.front().files.size(), group_files);
    EXPECT_EQ(placements.gathering.size(), 4u);
    // File 18 is only gathering, yet `holds` must find it. The lookup goes by hash, so the
    // differing size of this second `fetched` does not matter.
    EXPECT_TRUE(placements.holds(fetched(group_files + 2, 1).hash));
    CO_ASSERT(co_await start_placing(fetched(40, 10), cipher_, placements, landing_, sink_));
    // The group of 16, the group of 4 that had to start early, and the single file.
    EXPECT_EQ(placements.queue.size(), 3u);
    EXPECT_TRUE(placements.gathering.empty());
    const auto r = co_await finish_all_placements(placements, landing_, sink_);
    CO_ASSERT(!r);
    EXPECT_TRUE(std::holds_alternative<DownloadError::WrongSize>(r.error().variant()));
    std::vector<std::string> order;
    for (const auto& row : landing_.rows) order.push_back(row.saved_as);
    std::vector<std::string> expected;
    for (std::size_t n = 1; n <= group_files + 4; ++n) {
      // 19 of the 20 grouped files remain, in the order they were admitted, followed by the single
      // file.
      if (n != 3) expected.push_back("f" + std::to_string(n));
    }
    expected.push_back("f40");
    EXPECT_EQ(order, expected);
    EXPECT_EQ(kinds_.size(), expected.size());
    EXPECT_FALSE(fs::exists(dir_ / "f3"));
    EXPECT_EQ(fs::file_size(dir_ / "f16"), 100u);
    // The failed file's bytes are given back as well; otherwise they would go on counting against
    // the limit.
    EXPECT_EQ(placements.in_flight_bytes, 0u);
  });
}

// Three files with three outcomes: the first has lost its blob, the second lands, the third finds
// a directory at its place.
TEST_F(Placing, AFailureDoesNotKeepTheOthersFromBeingAwaited) {
  on_runtime([&]() -> asio::awaitable<void> {
    Placements placements;
    PlacedFile lost = fetched(1, 10);
    fs::remove(lost.paths.blob_path);
    CO_ASSERT(co_await start_placing(std::move(lost), cipher_, placements, landing_, sink_));
    CO_ASSERT(co_await start_placing(fetched(2, 10), cipher_, placements, landing_, sink_));
    fs::create_directory(dir_ / "f3");  // taken
    CO_ASSERT(co_await start_placing(fetched(3, 10), cipher_, placements, landing_, sink_));
    const auto r = co_await finish_all_placements(placements, landing_, sink_);
    CO_ASSERT(!r);
    // The missing blob is the error returned, although it belonged to the oldest placement and two
    // more were awaited after it.
    EXPECT_TRUE(std::holds_alternative<DownloadError::Io>(r.error().variant()));
    // Two notices for three files: the lost one announces nothing, and the other two keep the
    // order in which they were started.
    EXPECT_EQ(kinds_, (std::vector<std::size_t>{19, 20}));
    EXPECT_EQ(counts_.occupied, 1u);
    // Only the second file was placed; a taken place is counted but gets no row.
    EXPECT_EQ(landing_.rows.size(), 1u);
  });
}

// A stop is asked while the placement is under way. The file still reaches its place, so its row
// and its entry in the landed map must be kept even though the answer is a cancellation and
// nothing is announced.
TEST_F(Placing, StopAfterAPlacementKeepsItsBookkeeping) {
  on_runtime([&]() -> asio::awaitable<void> {
    Placements placements;
    CO_ASSERT(co_await start_placing(fetched(1, 10), cipher_, placements, landing_, sink_));
    stop_.stop();
    const auto r = co_await finish_placement(placements, landing_, sink_);
    CO_ASSERT(!r);
    EXPECT_TRUE(std::holds_alternative<DownloadError::DownloadCancelled>(r.error().variant()));
    EXPECT_EQ(landing_.rows.size(), 1u);
    EXPECT_EQ(landing_.landed.at.size(), 1u);
    EXPECT_TRUE(kinds_.empty());
    EXPECT_TRUE(fs::exists(dir_ / "f1"));
  });
}

TEST_F(Placing, RowsAreWrittenTwoHundredFiftySixAtATime) {
  on_runtime([&]() -> asio::awaitable<void> {
    const files::FileStamp stamp{1, 2, 0};
    for (int i = 0; i < 255; ++i) {
      const std::string path = "p" + std::to_string(i);
      // Every row has its own path but the same empty hash, so the rows are told apart by path.
      CO_ASSERT(co_await record_placed_file(stamp, landing_, path, path, 1, Hash()));
    }
    EXPECT_EQ(state_->calls("record_downloaded_file"), 0);
    EXPECT_EQ(landing_.rows.size(), 255u);
    // The 256th row completes the set and starts the write, which empties the pending list at
    // once.
    CO_ASSERT(co_await record_placed_file(stamp, landing_, "last", "last", 1, Hash()));
    // Handed to the pool whole; the flush waits for that write and adds none.
    EXPECT_TRUE(landing_.rows.empty());
    CO_ASSERT(co_await flush_landed_rows(landing_));
    // The store counts one call for the whole set of 256 rows, so this number counts transactions.
    EXPECT_EQ(state_->calls("record_downloaded_file"), 1);
    CO_ASSERT(co_await record_landed_rows({}, state_, coffer_));
    EXPECT_EQ(state_->calls("record_downloaded_file"), 1);
    EXPECT_EQ(state_->list_downloaded_files(coffer_)->size(), 256u);
  });
}

// A write left running that fails is the answer of the next step that waits
// for it: the next full set of rows starts no write, and the flush answers
// the failure too.
TEST_F(Placing, AFailedRowsWriteIsAnsweredByTheStepsAfterIt) {
  on_runtime([&]() -> asio::awaitable<void> {
    const files::FileStamp stamp{1, 2, 0};
    // The first write fails and later ones go through, as the successful flush at the end shows.
    state_->fail("record_downloaded_file", errors::StoreError::Sqlite{{13, 13, "database or disk is full"}}, 1);
    for (int i = 0; i < 256; ++i) {
      const std::string path = "p" + std::to_string(i);
      // All 256 calls succeed, the last too: it only starts the write and does not wait to learn
      // that it failed.
      CO_ASSERT(co_await record_placed_file(stamp, landing_, path, path, 1, Hash()));
    }
    std::expected<void, DownloadError> second;
    // Stops at the first failure. It comes with the 256th row, when the new full set has to wait
    // for the earlier write.
    for (int i = 0; i < 256 && second; ++i) {
      const std::string path = "q" + std::to_string(i);
      second = co_await record_placed_file(stamp, landing_, path, path, 1, Hash());
    }
    EXPECT_FALSE(second);
    // Still one call: the second set was not handed over, and its 256 rows stay pending.
    EXPECT_EQ(state_->calls("record_downloaded_file"), 1);
    EXPECT_EQ(landing_.rows.size(), 256u);
    // Nothing runs any more: the flush writes what is left.
    CO_ASSERT(co_await flush_landed_rows(landing_));
    EXPECT_EQ(state_->calls("record_downloaded_file"), 2);
    // The 256 rows listed are the second set, the ones still pending when the flush ran.
    EXPECT_EQ(state_->list_downloaded_files(coffer_)->size(), 256u);
  });
}

}  // namespace
}  // namespace lumbrel_core::download::fetch
