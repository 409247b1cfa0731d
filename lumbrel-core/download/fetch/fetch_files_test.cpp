// The fetch phase against the real serving side over QUIC on 127.0.0.1.
#include "lumbrel-core/download/fetch/fetch_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "quay-blobs/get/testing/link.hpp"

namespace lumbrel_core::download::fetch {
namespace {

namespace fs = std::filesystem;
namespace owner_fx = lumbrel_core::testing::owner;
namespace qf = transport::quay::fetcher;
using transport::quay::handler::testing::write_file;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A receiver's side of one phase: the owner, its version, a fetcher and a
// receiving folder, with every event's kind kept.
class Receiving : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "share" / "a.txt", 1000);
    fs::create_directories(dir_ / "share" / "b");
    fs::copy_file(dir_ / "share" / "a.txt", dir_ / "share" / "b" / "same.txt");
    write_file(dir_ / "share" / "b" / "c.bin", 70'000);
    write_file(dir_ / "share" / "large.bin", small_file_limit + 1);
    write_file(dir_ / "share" / "queued.bin", small_file_limit);
    std::ofstream(dir_ / "share" / "empty");
    coffer_ = owner_fx::new_owner_coffer(dir_ / "share", dir_ / "cache");
    version_ = owner_fx::make_owner_version(coffer_, "Notes", 1);
    auto opened = store::sqlite::open_state_database(dir_ / "data");
    ASSERT_TRUE(opened) << opened.error().message();
    state_ = std::make_shared<lumbrel_core::testing::store_faults::FaultyStateStore>(*opened);
    store::JoinedCoffer joined;
    joined.coffer_id = CofferId(coffer_.signing_key->public_key());
    joined.output_dir = out();
    ASSERT_TRUE(state_->insert_joined_coffer(joined));
    fs::create_directories(out());
  }

  fs::path out() const { return dir_ / "out"; }

  // Plans the version over the receiving folder and runs one fetch phase.
  asio::awaitable<std::expected<void, DownloadError>> run_phase(const qf::Fetcher& fetcher,
                                                                 const std::shared_ptr<const qf::FetcherConnection>& conn) {
    kinds_.clear();
    const fs::path partial = files::prepare_partial_folder(out(), std::nullopt).value();
    const CofferId id = CofferId(coffer_.signing_key->public_key());
    const auto recorded = state_->list_downloaded_files(id).value();
    const auto plan = folder::plan_version_for_folder(out(), *version_.manifest, recorded, {}, coffer_.cipher).value();
    FetchQueue queue(connection_queue_io(conn, partial));
    events::StopSignal stop;
    const events::NoticeCallback callback = [this](events::ReceiverNotice notice) {
      const auto& event = std::get<events::DownloadEvent>(notice);
      kinds_.push_back(events::event_kind(event));
      if (const auto* started = std::get_if<events::event::LargeFileStarted>(&event)) present_ = started->present;
      return false;
    };
    events::DownloadEvents sink(stop, nullptr, callback);
    PathCheck check;
    PathTally tally{check};
    std::optional<RelayPacer> pacer;
    std::uint64_t bytes = 0;
    counts_ = {};
    LandingState landing{{}, state_, id, out(), {}, counts_};
    Placements placements;
    FetchFiles phase{*version_.manifest, plan, out(), partial, fetcher.batch, coffer_.cipher, sink, bytes,
                     tally, pacer, landing, placements, queue};
    auto r = co_await fetch_files(phase);
    bytes_ = bytes;
    co_return r;
  }

  std::size_t count(std::size_t kind) const { return static_cast<std::size_t>(std::count(kinds_.begin(), kinds_.end(), kind)); }

  platform::fs::testing::TempDir dir_;
  owner_fx::OwnerCoffer coffer_;
  owner_fx::OwnerVersion version_;
  std::shared_ptr<lumbrel_core::testing::store_faults::FaultyStateStore> state_;
  std::vector<std::size_t> kinds_;
  std::uint64_t present_ = 0;
  std::uint64_t bytes_ = 0;
  FetchCounts counts_;
};

constexpr std::size_t large_started = 16, file_landed = 18, file_placed = 19, already_there = 21, copied_locally = 24;

TEST_F(Receiving, LandsEveryFileOnceAndASecondPhaseFindsThemThere) {
  platform::runtime::Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner = owner_fx::start_owner(coffer_, owner_fx::loopback_quic_endpoint(rt));
    co_await owner_fx::serve_owner_version(owner, coffer_, version_);
    const auto t = owner_fx::owner_ticket(coffer_, owner.endpoint);
    auto fetcher = co_await qf::open_fetcher(dir_ / "reader", owner_fx::reader_settings());
    CO_ASSERT(fetcher);
    auto conn = co_await qf::fetcher_connect(*fetcher, t);
    CO_ASSERT(conn);
    const auto shared_conn = std::make_shared<const qf::FetcherConnection>(std::move(*conn));

    auto r = co_await run_phase(*fetcher, shared_conn);
    if (!r) ADD_FAILURE() << r.error().message();
    CO_ASSERT(r);
    for (const char* name : {"a.txt", "b/same.txt", "b/c.bin", "large.bin", "queued.bin", "empty"}) {
      EXPECT_EQ(read_all(out() / name), read_all(dir_ / "share" / name)) << name;
    }
    // The same content twice is fetched once and copied once.
    EXPECT_EQ(count(copied_locally), 1u);
    EXPECT_EQ(count(file_landed), 5u);
    EXPECT_EQ(count(file_placed), 5u);
    EXPECT_EQ(count(large_started), 1u);
    EXPECT_EQ(present_, 0u);
    EXPECT_GT(bytes_, 2 * small_file_limit);
    const auto rows = state_->list_downloaded_files(CofferId(coffer_.signing_key->public_key()));
    CO_ASSERT(rows);
    EXPECT_EQ(rows->size(), 6u);
    // The batch is over: its folder is gone, the fetcher is back on "manifest".
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "reader"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(dir_ / "reader" / "manifest"));

    const int writes = state_->calls("record_downloaded_file");
    auto again = co_await run_phase(*fetcher, shared_conn);
    if (!again) ADD_FAILURE() << again.error().message();
    CO_ASSERT(again);
    EXPECT_EQ(count(already_there), 6u);
    EXPECT_EQ(kinds_.size(), 6u);
    EXPECT_EQ(counts_.already_there, 6u);
    EXPECT_EQ(state_->calls("record_downloaded_file"), writes);

    qf::close_owner_connection(*shared_conn);
    (void)co_await qf::fetcher_close(std::move(*fetcher), false);
    co_await transport::quay::publisher::publisher_stop(owner.publisher);
  }());
}

TEST_F(Receiving, ADamagedGroupStopsTheFileAndTheNextPhaseFetchesFromThere) {
  platform::runtime::Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    owner_fx::OwnerOptions options;
    options.corrupt_leaf_at = 2 * 1024 * 1024;  // inside large.bin only
    auto owner = owner_fx::start_owner(coffer_, owner_fx::loopback_quic_endpoint(rt), options);
    co_await owner_fx::serve_owner_version(owner, coffer_, version_);
    const auto t = owner_fx::owner_ticket(coffer_, owner.endpoint);
    auto fetcher = co_await qf::open_fetcher(dir_ / "reader", owner_fx::reader_settings());
    CO_ASSERT(fetcher);
    auto conn = co_await qf::fetcher_connect(*fetcher, t);
    CO_ASSERT(conn);
    auto shared_conn = std::make_shared<const qf::FetcherConnection>(std::move(*conn));

    auto broken = co_await run_phase(*fetcher, shared_conn);
    CO_ASSERT(!broken);
    EXPECT_TRUE(std::holds_alternative<DownloadError::Fetch>(broken.error().variant())) << broken.error().message();
    EXPECT_FALSE(fs::exists(out() / "large.bin"));
    EXPECT_EQ(read_all(out() / "a.txt"), read_all(dir_ / "share" / "a.txt"));
    // What landed before the failure is recorded.
    const CofferId id(coffer_.signing_key->public_key());
    EXPECT_EQ(state_->list_downloaded_files(id)->size(), 4u);

    owner.faulty_store->faults().corrupt_leaf_at.reset();
    qf::close_owner_connection(*shared_conn);
    auto again = co_await qf::fetcher_connect(*fetcher, t);
    CO_ASSERT(again);
    shared_conn = std::make_shared<const qf::FetcherConnection>(std::move(*again));
    auto healed = co_await run_phase(*fetcher, shared_conn);
    if (!healed) ADD_FAILURE() << healed.error().message();
    CO_ASSERT(healed);
    // Only verified groups before the damage can have stayed (how many the
    // batch store kept of them depends on how far its writes had come).
    EXPECT_LE(present_, 2u * 1024u * 1024u);
    EXPECT_EQ(read_all(out() / "large.bin"), read_all(dir_ / "share" / "large.bin"));
    EXPECT_EQ(read_all(out() / "queued.bin"), read_all(dir_ / "share" / "queued.bin"));
    EXPECT_EQ(count(already_there), 4u);

    qf::close_owner_connection(*shared_conn);
    (void)co_await qf::fetcher_close(std::move(*fetcher), false);
    co_await transport::quay::publisher::publisher_stop(owner.publisher);
  }());
}

}  // namespace
}  // namespace lumbrel_core::download::fetch
