// The fetch phase against a stand-in owner: the test decides what each
// fetch answers and reports, which paths carry the bytes, and the time.
#include <gtest/gtest.h>

#include <fstream>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/download/fetch/fetch_files.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/get/store_calls.hpp"
#include "quay-blobs/get/testing/link.hpp"

namespace lumbrel_core::download::fetch {
namespace {

namespace fs = std::filesystem;
namespace qf = transport::quay::fetcher;
namespace qb = transport::quay::batches;
namespace ev = events::event;
using namespace std::chrono_literals;
using errors::FetchError;

// Plays the owner behind a FetchQueue with no network. The callbacks io() hands out all work on
// these plain fields: a fetch notes the time in asked, may wait for others to start, then returns
// whatever answer says, while the bytes come from blobs by hash. They capture this, so a StandIn
// must stay where it is and outlive the queue.
struct StandIn {
  Instant now = Instant(std::chrono::hours(3));
  Totals totals;
  std::map<Hash, std::vector<std::uint8_t>> blobs;
  std::vector<Instant> asked;
  // Fetches running at once, most seen, and the events seen when each started.
  std::size_t running = 0;
  std::size_t most_running = 0;
  std::size_t hold_until_running = 0;  // a fetch waits until this many run
  std::vector<std::size_t>* kinds = nullptr;
  std::vector<std::size_t> landed_before_start;
  // What a fetch answers, after reporting its progress.
  std::function<FetchResult(const Hash&, std::uint64_t, const qf::OnProgress&)> answer;

  QueueIo io(const fs::path& partial) {
    QueueIo io;
    io.fetch = [this](Hash h, std::uint64_t size, qf::OnProgress on_progress) -> asio::awaitable<FetchResult> {
      asked.push_back(now);
      if (kinds) landed_before_start.push_back(static_cast<std::size_t>(std::count(kinds->begin(), kinds->end(), 18u)));
      most_running = std::max(most_running, ++running);
      // The last of the awaited fetches does not sleep here: with 32 to wait for, the 32nd sees
      // running at 32 and goes straight on, which takes it back to 31. The other 31 therefore stay
      // until a 33rd ask makes asked.size() 33. With hold_until_running at 0 no fetch waits. This
      // sleep is in real time, unlike io.sleep below.
      while (running < hold_until_running && asked.size() <= hold_until_running) {
        co_await platform::runtime::sleep(1ms);
      }
      --running;
      co_return answer(h, size, on_progress);
    };
    // Captures a copy of io.fetch, so io.fetch has to be set first. Going through it makes a small
    // fetch count in asked and running like a large one; a successful answer only gains the blob's
    // bytes.
    io.fetch_small = [this, fetch = io.fetch](Hash h, std::uint64_t size,
                                               qf::OnProgress on_progress) -> asio::awaitable<SmallFetchResult> {
      auto r = co_await fetch(h, size, std::move(on_progress));
      if (!r) co_return std::unexpected(std::move(r.error()));
      SmallBlob blob{*r, blobs.at(h)};
      co_return blob;
    };
    io.export_blob = [this, partial](Hash h,
                                     std::uint64_t) -> asio::awaitable<std::expected<FetchedPaths, DownloadError>> {
      // blobs holds encrypted bytes, so the partial folder gets the encrypted blob and not the
      // plain file. A hash that add_file never stored makes at() throw.
      const FetchedPaths names = partial_names(partial, h);
      const auto& made = blobs.at(h);
      std::ofstream(names.blob_path, std::ios::binary)
          .write(reinterpret_cast<const char*>(made.data()), static_cast<std::streamsize>(made.size()));
      co_return names;
    };
    io.present = [](Hash) -> asio::awaitable<std::expected<std::uint64_t, FetchError>> { co_return 0; };
    io.path.totals = [this] { return totals; };
    io.path.path_kind = [] { return std::uint8_t{1}; };
    // Moves the test's clock forward and returns at once, so minutes of waiting take no real time
    // and the gaps in asked are exactly the pauses asked for.
    io.sleep = [this](Nanos d) -> asio::awaitable<void> {
      now += d;
      co_return;
    };
    return io;
  }
};

// Runs one phase over a manifest built by hand with add_file, against the StandIn but with a real
// batch store and state database. The two folders are declared first and so are destroyed last,
// after state_.
class StandInPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::crypto::SecretKey32 key;
    std::fill(key.mutable_bytes().begin(), key.mutable_bytes().end(), 8);
    cipher_ = blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, key);
    partial_ = files::prepare_partial_folder(dir_.path(), std::nullopt).value();
    auto opened = store::sqlite::open_state_database(data_ / "state");
    ASSERT_TRUE(opened);
    state_ = *opened;
    store::JoinedCoffer joined;
    joined.output_dir = dir_.path();
    ASSERT_TRUE(state_->insert_joined_coffer(joined));
  }

  // Adds one file to the manifest, the plan and the owner. plan_.entries and plan_.saved_paths
  // grow by one element per manifest entry, so an index means the same file in all three lists.
  void add_file(const std::string& path, std::uint64_t size) {
    manifest::ManifestEntry e;
    e.path = path;
    e.size = size;
    e.mtime_secs = 1'000;
    const std::size_t n = manifest_.entries.size() + 1;
    e.hash.fill(static_cast<std::uint8_t>(n));
    // The low byte of n fills the hash and the high byte replaces its second byte: files 1 and 257
    // both fill with 1, but their second bytes are 0 and 1. The hash is not computed from the
    // content, so files of equal bytes still count as different contents and none is copied from
    // another.
    e.hash[1] = static_cast<std::uint8_t>(n >> 8);  // one of its own among hundreds
    const std::vector<std::uint8_t> plain(size, 7);
    owner_.blobs[Hash(e.hash)] = blob::encrypt_blob(*cipher_, plain).value();
    manifest_.entries.push_back(e);
    plan_.entries.push_back(folder::EntryPlan{});
    plan_.saved_paths.push_back(std::nullopt);
  }

  // Opens the store named "manifest", puts it in a slot as the current batch and runs the phase on
  // it. What the phase borrows lives in this coroutine's frame or in the fixture, so it outlasts
  // fetch_files.
  asio::awaitable<std::expected<void, DownloadError>> run() {
    auto opened = co_await qb::open_batch_store(data_ / "batches", "manifest");
    if (!opened) co_return std::unexpected(DownloadError(opened.error()));
    auto slot = std::make_shared<qb::BatchSlot>(data_ / "batches", qb::FetchBatch{"manifest", std::move(*opened)});
    FetchQueue queue(owner_.io(partial_), [this] { return owner_.now; });
    events::DownloadEvents sink(stop_, nullptr, callback_);
    PathTally tally{check_};
    std::optional<RelayPacer> pacer;
    std::uint64_t bytes = 0;
    LandingState landing{{}, state_, CofferId(), dir_.path(), {}, counts_, {}};
    Placements placements;
    FetchFiles phase{manifest_, plan_, dir_.path(), partial_, slot, cipher_, sink, bytes,
                     tally, pacer, landing, placements, queue};
    auto r = co_await fetch_files(phase);
    // The phase may have changed the slot's batch, so the store to shut down is the one the slot
    // holds now, taken under its lock.
    auto guard = co_await slot->batch.lock();
    (void)co_await quay_blobs::get::store_shutdown(guard->store.client());
    co_return r;
  }

  std::size_t seen(std::size_t kind) const { return static_cast<std::size_t>(std::count(kinds_.begin(), kinds_.end(), kind)); }

  platform::fs::testing::TempDir dir_;
  platform::fs::testing::TempDir data_;
  std::shared_ptr<const blob::BlobCipher> cipher_;
  fs::path partial_;
  std::shared_ptr<store::StateStore> state_;
  manifest::Manifest manifest_;
  folder::FolderPlan plan_;
  StandIn owner_;
  PathCheck check_;
  FetchCounts counts_;
  events::StopSignal stop_;
  std::vector<std::size_t> kinds_;
  events::NoticeCallback callback_ = [this](events::ReceiverNotice n) {
    kinds_.push_back(events::event_kind(std::get<events::DownloadEvent>(n)));
    return false;
  };
};

template <class F>
void on_runtime(F body) {
  // One worker: the stand-in owner's counters are plain fields shared by every fetch task.
  platform::runtime::RuntimeOptions options;
  options.worker_threads = 1;
  platform::runtime::Runtime rt(options);
  rt.block_on(body());
}

TEST_F(StandInPhase, ALargeFileTheOwnerKeepsPreparingIsGivenUpAfter300Seconds) {
  add_file("large.bin", small_file_limit + 1);
  owner_.answer = [](const Hash&, std::uint64_t, const qf::OnProgress&) {
    return FetchResult(std::unexpected(FetchError(FetchError::NotReady{})));
  };
  on_runtime([&]() -> asio::awaitable<void> {
    const auto r = co_await run();
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().message(), "the owner is still preparing this data; asking again shortly");
    EXPECT_EQ(seen(16), 1u);  // LargeFileStarted
    EXPECT_EQ(seen(25), 1u);  // OwnerPreparing, once
    std::vector<Nanos> waits;
    for (std::size_t i = 1; i < owner_.asked.size(); ++i) waits.push_back(owner_.asked[i] - owner_.asked[i - 1]);
    // The pauses double from 250 ms and are capped at 60 s where the next would be 64 s. The first
    // eight add up to 63.75 s; with three of 60 s the total is 243.75 s, still under 300, so a
    // fourth follows and the 13th ask, at 303.75 s, is the last.
    EXPECT_EQ(waits, (std::vector<Nanos>{250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s}));
    EXPECT_FALSE(fs::exists(dir_ / "large.bin"));
  });
}

TEST_F(StandInPhase, ALargeFileTheOwnerIsNotReadyToSendHoldsBackNoneOfTheFilesAfterIt) {
  add_file("a-large.bin", small_file_limit + 1);
  add_file("b-large.bin", small_file_limit + 2);
  add_file("c.txt", 100);
  add_file("d.txt", 200);
  const Hash waiting(manifest_.entries[0].hash);
  int asked_for_waiting = 0;
  std::vector<bool> others_here;  // at each ask for the waiting file
  // Looks at the folder before it decides, so others_here gets one value per ask, refused or not.
  // The first three asks for the waiting file are refused and the fourth is answered; the other
  // files are answered at once.
  owner_.answer = [&](const Hash& h, std::uint64_t size, const qf::OnProgress&) {
    if (h == waiting) {
      others_here.push_back(fs::exists(dir_ / "b-large.bin") && fs::exists(dir_ / "c.txt") && fs::exists(dir_ / "d.txt"));
      if (++asked_for_waiting <= 3) return FetchResult(std::unexpected(FetchError(FetchError::NotReady{})));
    }
    return FetchResult(TransferFigures(0, size));
  };
  on_runtime([&]() -> asio::awaitable<void> {
    const auto r = co_await run();
    CO_ASSERT(r.has_value());
    for (const char* name : {"a-large.bin", "b-large.bin", "c.txt", "d.txt"}) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    // Its first refusal sent the fetch on to the others; asked again once
    // they had landed, it was waited for as before.
    EXPECT_EQ(others_here, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(asked_for_waiting, 4);
    EXPECT_EQ(seen(25), 1u);  // OwnerPreparing, once
    EXPECT_EQ(state_->list_downloaded_files(CofferId())->size(), 4u);
  });
}

// The last fetch of its batch (as a file over 1 GiB always is) waits for
// the owner only once the later batches are fetched.
TEST_F(StandInPhase, ALargeFileTheOwnerIsNotReadyToSendHoldsBackNoLaterBatch) {
  // One file fewer than the count limit, which leaves the first batch's last place to t-large.bin,
  // at index batch_count_limit - 1; the three u files make up the second batch. Counting from 1000
  // keeps the numbers the same width, so the names stay in order.
  for (std::uint64_t i = 0; i + 1 < batch_count_limit; ++i) add_file("s" + std::to_string(1000 + i), 10);
  add_file("t-large.bin", small_file_limit + 1);
  for (const char* name : {"u0.txt", "u1.txt", "u2.txt"}) add_file(name, 100);
  ASSERT_EQ(split_into_batches(manifest_.entries, batch_byte_limit, batch_count_limit).size(), 2u);
  const Hash waiting(manifest_.entries[batch_count_limit - 1].hash);
  int asked_for_waiting = 0;
  std::vector<bool> later_batch_here;  // at each ask for the waiting file
  owner_.answer = [&](const Hash& h, std::uint64_t size, const qf::OnProgress&) {
    if (h == waiting) {
      later_batch_here.push_back(fs::exists(dir_ / "u0.txt") && fs::exists(dir_ / "u2.txt"));
      if (++asked_for_waiting <= 3) return FetchResult(std::unexpected(FetchError(FetchError::NotReady{})));
    }
    return FetchResult(TransferFigures(0, size));
  };
  on_runtime([&]() -> asio::awaitable<void> {
    const auto r = co_await run();
    if (!r) ADD_FAILURE() << r.error().message();
    CO_ASSERT(r.has_value());
    EXPECT_TRUE(fs::exists(dir_ / "t-large.bin"));
    EXPECT_EQ(later_batch_here, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(seen(25), 1u);  // OwnerPreparing, once
    EXPECT_EQ(state_->list_downloaded_files(CofferId())->size(), manifest_.entries.size());
  });
}

TEST_F(StandInPhase, RelayCarryingALargeFileTooLongMakesTheRoundReconnect) {
  add_file("a.txt", 100);
  add_file("large.bin", 3 * small_file_limit);
  owner_.answer = [this](const Hash& h, std::uint64_t size, const qf::OnProgress& on_progress) {
    if (size < small_file_limit) return FetchResult(TransferFigures(0, size));
    (void)h;
    // All of it over a relay, a minute between the reports.
    for (std::uint64_t got = small_file_limit; got <= size; got += small_file_limit) {
      // The relay total grows with the file while the direct total stands still, so the relay
      // carries all of it. The clock gains 61 s before each of the three possible reports, at 4, 8
      // and 12 MiB. When on_progress returns Cancel the answer is Cancelled, which the phase must
      // turn into Reconnect.
      owner_.totals.relay = got;
      owner_.now += 61s;
      if (std::holds_alternative<qf::Cancel>(on_progress(got))) return FetchResult(std::unexpected(FetchError(FetchError::Cancelled{})));
    }
    return FetchResult(TransferFigures(0, size));
  };
  on_runtime([&]() -> asio::awaitable<void> {
    const auto r = co_await run();
    CO_ASSERT(!r);
    EXPECT_TRUE(std::holds_alternative<DownloadError::Reconnect>(r.error().variant()));
    EXPECT_EQ(seen(5), 1u);   // LookingForDirectPath
    EXPECT_EQ(seen(1), 1u);   // mostly relay
    EXPECT_EQ(check_.patience, 120s);
    EXPECT_FALSE(check_.relay_since);
    // The small file queued before it landed and is recorded.
    EXPECT_TRUE(fs::exists(dir_ / "a.txt"));
    EXPECT_EQ(state_->list_downloaded_files(CofferId())->size(), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "large.bin"));
  });
}

TEST_F(StandInPhase, AtMost32SmallFilesAreQueued) {
  for (int i = 0; i < 33; ++i) add_file("f" + std::to_string(i), 10);
  // A queue that let fewer than 32 run at once would hang here, as the first fetches wait for the
  // 32nd.
  owner_.hold_until_running = 32;
  owner_.kinds = &kinds_;
  owner_.answer = [](const Hash&, std::uint64_t size, const qf::OnProgress&) { return FetchResult(TransferFigures(0, size)); };
  on_runtime([&]() -> asio::awaitable<void> {
    const auto r = co_await run();
    if (!r) ADD_FAILURE() << r.error().message();
    // This alone would not catch a 33rd fetch started too early: the 32nd has already left running
    // by then, so the count would still read 32. Index 32 of landed_before_start tells the
    // difference, as that fetch must see at least one landed file.
    EXPECT_EQ(owner_.most_running, 32u);
    CO_ASSERT(owner_.landed_before_start.size() == 33u);
    EXPECT_EQ(owner_.landed_before_start[31], 0u);
    EXPECT_GE(owner_.landed_before_start[32], 1u);  // the 33rd waited for one to land
    EXPECT_EQ(seen(19), 33u);
  });
}

}  // namespace
}  // namespace lumbrel_core::download::fetch
