// The fetch phase against the real serving side over QUIC on 127.0.0.1.
#include "lumbrel-core/download/fetch/fetch_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/log/testing/capture.hpp"
#include "platform/net/loopback.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/time.hpp"
#include "quay-blobs/api/remote.hpp"
#include "quay-blobs/get/local_info.hpp"
#include "quay-blobs/get/testing/link.hpp"

namespace lumbrel_core::download::fetch {
namespace {

namespace fs = std::filesystem;
namespace owner_fx = lumbrel_core::testing::owner;
namespace qf = transport::quay::fetcher;
namespace qb = transport::quay::batches;
using transport::quay::handler::testing::write_file;

// Returns the whole file as bytes, with no text conversion. A file that cannot be opened gives an
// empty string, the same as an empty file.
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
  // The owner's folder.
  virtual void write_share() {
    // Six files with five contents: b/same.txt is copied and not written anew, so it surely has
    // the bytes of a.txt. queued.bin is exactly at the limit and still goes through the queue,
    // while large.bin is one byte over and is fetched alone. SetUp calls this function, not a
    // constructor, so an override in a derived fixture takes effect.
    write_file(dir_ / "share" / "a.txt", 1000);
    fs::create_directories(dir_ / "share" / "b");
    fs::copy_file(dir_ / "share" / "a.txt", dir_ / "share" / "b" / "same.txt");
    write_file(dir_ / "share" / "b" / "c.bin", 70'000);
    write_file(dir_ / "share" / "large.bin", small_file_limit + 1);
    write_file(dir_ / "share" / "queued.bin", small_file_limit);
    std::ofstream(dir_ / "share" / "empty");
  }

  // The share is written first, as the owner's version is made from it. The state store is wrapped
  // in a FaultyStateStore, whose call counts the tests read, and the coffer is recorded under the
  // id made from the owner's public key, the same id run_phase uses.
  void SetUp() override {
    write_share();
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
    // Each run starts with empty event lists, so a test's counts are those of the last phase.
    // present_ and relay_bits_ are not reset and keep their value until an event sets them again.
    kinds_.clear();
    figures_.clear();
    const fs::path partial = files::prepare_partial_folder(out(), std::nullopt).value();
    const CofferId id = CofferId(coffer_.signing_key->public_key());
    const auto recorded = state_->list_downloaded_files(id).value();
    // The plan is made anew from the folder and the recorded rows as they are now, which is how a
    // second phase over the same folder comes to find files already there.
    const auto plan = folder::plan_version_for_folder(out(), *version_.manifest, recorded, {}, coffer_.cipher).value();
    FetchQueue queue(connection_queue_io(conn, partial));
    // A new signal per run: stopping one phase from on_event_ leaves the next one free to run.
    events::StopSignal stop;
    const events::NoticeCallback callback = [this, &stop](events::ReceiverNotice notice) {
      const auto& event = std::get<events::DownloadEvent>(notice);
      kinds_.push_back(events::event_kind(event));
      if (const auto* started = std::get_if<events::event::LargeFileStarted>(&event)) present_ = started->present;
      if (const auto* landed = std::get_if<events::event::FileLanded>(&event)) figures_.push_back(landed->figures);
      if (const auto* paced = std::get_if<events::event::RelayPaced>(&event)) relay_bits_ = paced->bits_per_second;
      if (on_event_) on_event_(event, stop);
      return false;
    };
    events::DownloadEvents sink(stop, nullptr, callback);
    PathCheck check;
    PathTally tally{check};
    // The totals belong to the connection, which a test may use for several phases. Starting the
    // tally and the pacer from the current figures keeps an earlier phase's bytes out of this
    // one's.
    const auto totals = qf::owner_path_totals(*conn);
    tally.last_direct = totals.direct;
    tally.last_relay = totals.relay;
    std::optional<RelayPacer> pacer;
    if (relay_limit_) pacer = fetch_decision::make_relay_pacer(relay_limit_, totals.relay, platform::runtime::Clock::now());
    std::uint64_t bytes = 0;
    counts_ = {};
    LandingState landing{{}, state_, id, out(), {}, counts_, {}};
    Placements placements;
    FetchFiles phase{*version_.manifest, plan, out(), partial, fetcher.batch, coffer_.cipher, sink, bytes,
                     tally, pacer, landing, placements, queue};
    auto r = co_await fetch_files(phase);
    bytes_ = bytes;
    landed_kept_ = landing.landed.at.size();
    co_return r;
  }

  // One owner serving the version, a fetcher and a connection to it.
  struct Session {
    owner_fx::Owner& owner;
    qf::Fetcher& fetcher;
    ticket::Ticket ticket;
    // A test that reconnects must put the new connection here, as with_owner closes whichever one
    // it finds.
    std::shared_ptr<const qf::FetcherConnection> conn;
  };
  // Brings up a runtime, an owner that serves version_, a fetcher and a connection between them,
  // runs the body, then closes the connection, the fetcher and the publisher in that order.
  // relayed_ is read here, so a test has to set it before the call. The body and what it captures
  // by reference live in the caller, which block_on holds until the end.
  void with_owner(owner_fx::OwnerOptions options, const std::function<asio::awaitable<void>(Session&)>& body) {
    platform::runtime::Runtime rt(owner_fx::two_workers());
    platform::net::LoopbackNetwork net(rt.executor());
    rt.block_on([&]() -> asio::awaitable<void> {
      // Relayed: on the loopback network, every connection on a relay path.
      std::optional<platform::net::Endpoint> owner_ep;
      if (relayed_) {
        owner_ep = *net.bind(platform::net::SecretKey::generate(),
                             platform::net::LoopbackOptions::accepting({std::string(qf::blobs_alpn)}));
        net.set_relay_path(owner_ep->node_id(), *platform::net::RelayUrl::parse("https://relay.example.net/"));
      } else {
        owner_ep = owner_fx::loopback_quic_endpoint(rt);
      }
      auto owner = owner_fx::start_owner(coffer_, *owner_ep, options);
      co_await owner_fx::serve_owner_version(owner, coffer_, version_);
      std::expected<qf::Fetcher, errors::FetchError> fetcher = std::unexpected(errors::FetchError(errors::FetchError::NoRecord{}));
      if (relayed_) {
        platform::net::Endpoint reader = *net.bind(platform::net::SecretKey::generate());
        fetcher = co_await qf::open_fetcher_on(dir_ / "reader", std::move(reader), "loopback");
      } else {
        fetcher = co_await qf::open_fetcher(dir_ / "reader", owner_fx::reader_settings());
      }
      CO_ASSERT(fetcher);
      ticket::Ticket t = owner_fx::owner_ticket(coffer_, owner.endpoint);
      if (relayed_) {
        // The hints are rebuilt from the addresses of the owner's own endpoint, since the reader
        // must find it on the loopback network. to_v4() throws for an IPv6 address, so this works
        // with IPv4 ones.
        t.hints.clear();
        for (const auto& a : owner.endpoint.node_addr().direct_addrs()) {
          t.hints.push_back(ticket::address_hint::Ipv4{a.address().to_v4().to_bytes(), a.port()});
        }
      }
      Session session{owner, *fetcher, t, nullptr};
      auto conn = co_await qf::fetcher_connect(*fetcher, session.ticket);
      CO_ASSERT(conn);
      session.conn = std::make_shared<const qf::FetcherConnection>(std::move(*conn));
      co_await body(session);
      // Uses session.conn because conn was moved from, and because the body may have put another
      // connection in the session.
      qf::close_owner_connection(*session.conn);
      (void)co_await qf::fetcher_close(std::move(*fetcher), false);
      co_await transport::quay::publisher::publisher_stop(owner.publisher);
    }());
  }

  std::size_t count(std::size_t kind) const { return static_cast<std::size_t>(std::count(kinds_.begin(), kinds_.end(), kind)); }

  platform::fs::testing::TempDir dir_;
  owner_fx::OwnerCoffer coffer_;
  owner_fx::OwnerVersion version_;
  std::shared_ptr<lumbrel_core::testing::store_faults::FaultyStateStore> state_;
  std::vector<std::size_t> kinds_;
  std::uint64_t present_ = 0;
  std::vector<events::TransferFigures> figures_;
  bool relayed_ = false;
  std::optional<std::uint64_t> relay_limit_;
  std::uint64_t relay_bits_ = 0;
  std::function<void(const events::DownloadEvent&, events::StopSignal&)> on_event_;
  std::uint64_t bytes_ = 0;
  std::size_t landed_kept_ = 0;  // the contents the phase kept to copy from
  FetchCounts counts_;
};

// The numbers event_kind gives these events; the tests below count by them.
constexpr std::size_t large_started = 16, file_landed = 18, file_placed = 19, already_there = 21, copied_locally = 24;

TEST_F(Receiving, LandsEveryFileOnceAndASecondPhaseFindsThemThere) {
  with_owner({}, [&](Session& session) -> asio::awaitable<void> {
    qf::Fetcher& fetcher = session.fetcher;
    const auto shared_conn = session.conn;

    auto r = co_await run_phase(fetcher, shared_conn);
    if (!r) ADD_FAILURE() << r.error().message();
    CO_ASSERT(r);
    for (const char* name : {"a.txt", "b/same.txt", "b/c.bin", "large.bin", "queued.bin", "empty"}) {
      EXPECT_EQ(read_all(out() / name), read_all(dir_ / "share" / name)) << name;
    }
    // The same content twice is fetched once and copied once.
    EXPECT_EQ(count(copied_locally), 1u);
    // Only that content is kept to copy from, not every file's.
    EXPECT_EQ(landed_kept_, 1u);
    // Five contents land for six files, the empty one among them; b/same.txt is reported as a
    // local copy and neither as landed nor as placed.
    EXPECT_EQ(count(file_landed), 5u);
    EXPECT_EQ(count(file_placed), 5u);
    EXPECT_EQ(count(large_started), 1u);
    EXPECT_EQ(present_, 0u);
    // large.bin and queued.bin alone are 8,388,609 bytes, one more than twice the limit.
    EXPECT_GT(bytes_, 2 * small_file_limit);
    const auto rows = state_->list_downloaded_files(CofferId(coffer_.signing_key->public_key()));
    CO_ASSERT(rows);
    EXPECT_EQ(rows->size(), 6u);
    // The batch is over: its folder goes once the removal the phase left
    // running ends, and the fetcher is back on "manifest".
    co_await qb::wait_for_removal(fetcher.batch);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "reader"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(dir_ / "reader" / "manifest"));

    // Taken between the phases, so that the second one can be shown to write no row for files it
    // finds in place.
    const int writes = state_->calls("record_downloaded_file");
    auto again = co_await run_phase(fetcher, shared_conn);
    if (!again) ADD_FAILURE() << again.error().message();
    CO_ASSERT(again);
    EXPECT_EQ(count(already_there), 6u);
    // Nothing but the six already_there events: no start, no landing, no copy.
    EXPECT_EQ(kinds_.size(), 6u);
    EXPECT_EQ(counts_.already_there, 6u);
    EXPECT_EQ(state_->calls("record_downloaded_file"), writes);

  });
}

TEST_F(Receiving, ADamagedGroupStopsTheFileAndTheNextPhaseFetchesFromThere) {
  owner_fx::OwnerOptions options;
  options.corrupt_leaf_at = 2 * 1024 * 1024;  // inside large.bin only
  with_owner(options, [&](Session& session) -> asio::awaitable<void> {
    qf::Fetcher& fetcher = session.fetcher;
    // A reference and not a copy: the connection assigned further down has to replace the one in
    // session, which with_owner closes at the end.
    auto& shared_conn = session.conn;

    auto broken = co_await run_phase(fetcher, shared_conn);
    CO_ASSERT(!broken);
    EXPECT_TRUE(std::holds_alternative<DownloadError::Fetch>(broken.error().variant())) << broken.error().message();
    EXPECT_FALSE(fs::exists(out() / "large.bin"));
    EXPECT_EQ(read_all(out() / "a.txt"), read_all(dir_ / "share" / "a.txt"));
    // What landed before the failure is recorded.
    const CofferId id(coffer_.signing_key->public_key());
    // The healed phase below finds four files already there as well, which leaves two for it to
    // land.
    EXPECT_EQ(state_->list_downloaded_files(id)->size(), 4u);

    session.owner.faulty_store->faults().corrupt_leaf_at.reset();
    qf::close_owner_connection(*shared_conn);
    auto again = co_await qf::fetcher_connect(fetcher, session.ticket);
    CO_ASSERT(again);
    shared_conn = std::make_shared<const qf::FetcherConnection>(std::move(*again));
    auto healed = co_await run_phase(fetcher, shared_conn);
    if (!healed) ADD_FAILURE() << healed.error().message();
    CO_ASSERT(healed);
    // Only verified groups before the damage can have stayed (how many the
    // batch store kept of them depends on how far its writes had come).
    EXPECT_LE(present_, 2u * 1024u * 1024u);
    EXPECT_EQ(read_all(out() / "large.bin"), read_all(dir_ / "share" / "large.bin"));
    EXPECT_EQ(read_all(out() / "queued.bin"), read_all(dir_ / "share" / "queued.bin"));
    EXPECT_EQ(count(already_there), 4u);

  });
}

TEST_F(Receiving, OnARelayPathTheFilesArePacedAndTheRelayIsReported) {
  // Both are set before with_owner: relayed_ decides which endpoints it opens, and relay_limit_
  // makes run_phase build a pacer. At 800,000,000 bits, or 100,000,000 bytes, a second, the
  // version's 8,460,609 bytes are less than a tenth of a second's worth.
  relayed_ = true;
  relay_limit_ = 800'000'000;  // a bucket larger than the version: paced, never held
  with_owner({}, [&](Session& session) -> asio::awaitable<void> {
    auto r = co_await run_phase(session.fetcher, session.conn);
    if (!r) ADD_FAILURE() << r.error().message();
    CO_ASSERT(r);
    EXPECT_EQ(count(2), 1u);  // RelayPaced, once for the stretch
    EXPECT_EQ(relay_bits_, 800'000'000u);
    EXPECT_EQ(count(1), 1u);  // mostly relay
    EXPECT_EQ(count(4), 1u);  // the path kind byte: relay
    EXPECT_EQ(read_all(out() / "large.bin"), read_all(dir_ / "share" / "large.bin"));
    EXPECT_GT(qf::owner_path_totals(*session.conn).relay, 2 * small_file_limit);
  });
}

// A removal planted in the fetcher's slot that ends only when let go: the
// removal a phase leaves behind queues after it.
asio::awaitable<void> held_removal(std::shared_ptr<platform::runtime::Notify> go) { co_await go->notified(); }

TEST_F(Receiving, APhaseEndsWhileItsBatchFolderIsStillToGoAndTheNextPhaseWaitsForIt) {
  with_owner({}, [&](Session& session) -> asio::awaitable<void> {
    qf::Fetcher& fetcher = session.fetcher;
    const auto batches = split_into_batches(version_.manifest->entries, batch_byte_limit, batch_count_limit);
    CO_ASSERT(batches.size() == 1u);
    const fs::path aside = dir_ / "reader" / removed_batch_name(batches[0].name);
    const fs::path leftover = dir_ / "reader" / "b9-left";
    const auto go = std::make_shared<platform::runtime::Notify>();
    bool planted = false;
    // The removal is planted from inside the phase, at its first landed file. Planted earlier, it
    // would hold up the phase itself, which waits at its start for a removal already in the slot,
    // and go is notified only after that phase has returned.
    on_event_ = [&](const events::DownloadEvent& e, events::StopSignal&) {
      if (planted || !std::holds_alternative<events::event::FileLanded>(e)) return;
      planted = true;
      qb::keep_removal(fetcher.batch, held_removal(go));
    };
    auto r = co_await run_phase(fetcher, session.conn);
    if (!r) ADD_FAILURE() << r.error().message();
    CO_ASSERT(r && planted);
    // The phase returned with everything recorded while its own removal still queues behind the
    // held one, so the batch's folder is there under its aside name.
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_EQ(state_->list_downloaded_files(CofferId(coffer_.signing_key->public_key()))->size(), 6u);

    // The next phase clears leftovers only once the removal has ended.
    on_event_ = nullptr;
    fs::create_directories(leftover);
    // run_phase keeps references to fetcher and session.conn; both stay in place until the join
    // below.
    auto next = platform::runtime::spawn(run_phase(fetcher, session.conn));
    // Gives the spawned phase time to get as far as it can; the three checks that follow show it
    // still waiting, with neither folder touched.
    co_await platform::runtime::sleep(std::chrono::milliseconds(50));
    EXPECT_FALSE(next.is_finished());
    EXPECT_TRUE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(aside));
    go->notify_one();
    auto again = co_await next.join();
    if (!again) ADD_FAILURE() << again.error().message();
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(count(already_there), 6u);
  });
}

// Sets or clears the flag that keeps even root from unlinking a file; false
// where the file system has no such flag.
bool set_immutable(const fs::path& file, bool on) {
  // Opening for reading is enough to change the flags, and it works on a file that is already
  // immutable, which could not be opened for writing.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Changes this one bit and writes the others back as they were read. Setting or clearing it
    // needs the CAP_LINUX_IMMUTABLE capability, so a caller without it gets false.
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(Receiving, ABatchFolderThatWillNotGoIsLoggedNotFailedAndTheNextPhaseClearsIt) {
  const fs::path probe = dir_ / "probe";
  std::ofstream(probe) << "x";
  // Tried on a file of its own first and undone at once, as the temporary folder cannot be removed
  // while an immutable file is in it.
  if (!set_immutable(probe, true)) GTEST_SKIP() << "no immutable files on this file system";
  ASSERT_TRUE(set_immutable(probe, false));
  const auto batches = split_into_batches(version_.manifest->entries, batch_byte_limit, batch_count_limit);
  ASSERT_EQ(batches.size(), 1u);
  const fs::path aside = dir_ / "reader" / removed_batch_name(batches[0].name);
  // Whatever happens below, the temporary folder can be removed afterwards.
  struct Unstick {
    // The stuck file has two possible paths, since the phase renames the batch's folder when it
    // sets it aside. The path that does not exist fails to open and is ignored. As a local object,
    // unstick is destroyed before the fixture's dir_, so the flag is off when that folder is
    // removed.
    std::vector<fs::path> files;
    ~Unstick() {
      for (const auto& f : files) (void)set_immutable(f, false);
    }
  } unstick{{dir_ / "reader" / batches[0].name / "stuck", aside / "stuck"}};
  platform::log::testing::CaptureLog log("lumbrel_core=warn");
  with_owner({}, [&](Session& session) -> asio::awaitable<void> {
    bool stuck = false;
    on_event_ = [&](const events::DownloadEvent& e, events::StopSignal&) {
      // Creates the file while the batch's folder is in use, at the first landing; if the flag
      // could not be set, the next landing tries again.
      if (stuck || !std::holds_alternative<events::event::FileLanded>(e)) return;
      std::ofstream(unstick.files[0]) << "x";
      stuck = set_immutable(unstick.files[0], true);
    };
    auto r = co_await run_phase(session.fetcher, session.conn);
    if (!r) ADD_FAILURE() << r.error().message();
    CO_ASSERT(stuck);
    co_await qb::wait_for_removal(session.fetcher.batch);
    // The folder could still be renamed, as the flag guards the file and not the directory above
    // it. Only the unlinking failed, which left one warning that names the folder.
    EXPECT_TRUE(fs::exists(aside / "stuck"));
    EXPECT_EQ(log.count("an ended batch's folder was not removed"), 1u);
    EXPECT_EQ(log.count(removed_batch_name(batches[0].name)), 1u);

    EXPECT_TRUE(set_immutable(aside / "stuck", false));
    on_event_ = nullptr;
    auto again = co_await run_phase(session.fetcher, session.conn);
    if (!again) ADD_FAILURE() << again.error().message();
    EXPECT_FALSE(fs::exists(aside));
  });
}

class ReceivingTwoBatches : public Receiving {
 protected:
  void write_share() override {
    // With at most 512 entries to a batch, the second gets 8: f512 to f519. Three digits keep name
    // order and number order the same.
    for (int i = 0; i < 520; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%03d", i);
      write_file(dir_ / "share" / name, 200);
    }
  }
};

TEST_F(ReceivingTwoBatches, AnInterruptedSecondBatchIsReopenedAndWhatItHoldsIsNotFetchedAgain) {
  with_owner({}, [&](Session& session) -> asio::awaitable<void> {
    qf::Fetcher& fetcher = session.fetcher;
    const auto shared_conn = session.conn;

    // Stopped a few files into the second batch. The first batch's folder
    // waits aside meanwhile (its removal would slow the second batch's
    // flushes) and goes after the phase.
    const auto batches = split_into_batches(version_.manifest->entries, batch_byte_limit, batch_count_limit);
    CO_ASSERT(batches.size() == 2u);
    const fs::path first_aside = dir_ / "reader" / removed_batch_name(batches[0].name);
    std::size_t landed = 0;
    bool first_waited = false;
    on_event_ = [&](const events::DownloadEvent& e, events::StopSignal& stop) {
      // The left side is tested first, so only landed files are counted. The first batch has 512
      // files, so by the 515th landing at least three are from the second. The count passes 515
      // once, so stop is called once.
      if (!std::holds_alternative<events::event::FileLanded>(e) || ++landed != 515) return;
      first_waited = fs::exists(first_aside);
      stop.stop();
    };
    auto stopped = co_await run_phase(fetcher, shared_conn);
    CO_ASSERT(!stopped);
    EXPECT_TRUE(std::holds_alternative<DownloadError::DownloadCancelled>(stopped.error().variant()));
    EXPECT_TRUE(first_waited);
    co_await qb::wait_for_removal(fetcher.batch);
    EXPECT_FALSE(fs::exists(first_aside));
    EXPECT_FALSE(fs::exists(dir_ / "reader" / batches[0].name));
    // The interrupted batch keeps its folder under its own name, which is where the resumed phase
    // finds what it holds.
    EXPECT_TRUE(fs::exists(dir_ / "reader" / batches[1].name));

    // What the second batch's store holds whole now is not fetched again.
    const CofferId id(coffer_.signing_key->public_key());
    const auto recorded = state_->list_downloaded_files(id).value();
    std::size_t held_whole = 0;
    const auto store = co_await qf::batch_current_store(*shared_conn);
    for (std::size_t i = 512; i < 520; ++i) {
      const auto& entry = version_.manifest->entries[i];
      // Entries 512 to 519 are the second batch. A file already in the output folder need not be
      // fetched whatever the store holds, so only those still missing from it are looked up.
      if (fs::exists(out() / entry.path)) continue;
      auto info = co_await quay_blobs::get::remote_local_info(store.client(), quay_blobs::hash::HashAndFormat::raw(Hash(entry.hash)));
      CO_ASSERT(info);
      if (quay_blobs::api::local_info_is_complete(*info)) ++held_whole;
    }
    on_event_ = nullptr;
    auto resumed = co_await run_phase(fetcher, shared_conn);
    if (!resumed) ADD_FAILURE() << resumed.error().message();
    CO_ASSERT(resumed);
    EXPECT_EQ(count(already_there), recorded.size());
    // A file served from the store has nothing read and something held. The number is measured
    // beforehand and not fixed, as it depends on how far the fetches had come when stopped; zero
    // is possible and must match too.
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(figures_.begin(), figures_.end(),
                                                     [](const auto& f) { return f.read == 0 && f.held > 0; })),
              held_whole);
    EXPECT_EQ(figures_.size(), 520u - recorded.size());
    EXPECT_EQ(state_->list_downloaded_files(id)->size(), 520u);
    // Every ended batch's folder is gone: only "manifest" is left.
    co_await qb::wait_for_removal(fetcher.batch);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "reader"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(dir_ / "reader" / "manifest"));

  });
}

// Two batches: small files fetched into memory carry over a batch's end,
// while a batch that fetches a large file is landed whole before its store
// goes, and the last batch before the phase ends.
struct BatchShape {
  const char* name;
  int small_before;  // "s000".. sorted before the large file
  bool large;        // "t-large.bin", just over the small-file limit
  int small_after;   // "u000".. sorted after it
  friend void PrintTo(const BatchShape& shape, std::ostream* os) { *os << shape.name; }
};

class ReceivingBatches : public Receiving, public ::testing::WithParamInterface<BatchShape> {
 protected:
  void write_share() override {
    const BatchShape& shape = GetParam();
    // Sizes of their own, so that no two files share content.
    const auto small = [&](char first, int n, std::size_t size) {
      // Sizes run from 200 to at most 719 for the s files and from 2000 to at most 2419 for the u
      // files, so the two ranges do not meet in the shapes used here.
      for (int i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%c%03d", first, i);
        write_file(dir_ / "share" / name, size + static_cast<std::size_t>(i));
        names_.push_back(name);
      }
    };
    small('s', shape.small_before, 200);
    if (shape.large) {
      write_file(dir_ / "share" / "t-large.bin", small_file_limit + 1);
      names_.push_back("t-large.bin");
    }
    small('u', shape.small_after, 2000);
  }
  std::vector<std::string> names_;
};

TEST_P(ReceivingBatches, EveryFileLandsAndIsRecordedOnceAndEveryBatchFolderGoes) {
  with_owner({}, [&](Session& session) -> asio::awaitable<void> {
    CO_ASSERT(split_into_batches(version_.manifest->entries, batch_byte_limit, batch_count_limit).size() == 2u);
    auto r = co_await run_phase(session.fetcher, session.conn);
    if (!r) ADD_FAILURE() << r.error().message();
    CO_ASSERT(r);
    // Compared inside EXPECT_TRUE, so a mismatch prints the name and not megabytes of content.
    for (const auto& name : names_) EXPECT_TRUE(read_all(out() / name) == read_all(dir_ / "share" / name)) << name;
    EXPECT_EQ(count(file_landed), names_.size());
    EXPECT_EQ(count(file_placed), names_.size());
    const auto rows = state_->list_downloaded_files(CofferId(coffer_.signing_key->public_key()));
    CO_ASSERT(rows);
    EXPECT_EQ(rows->size(), names_.size());
    EXPECT_TRUE(state_->list_placing_files(CofferId(coffer_.signing_key->public_key()))->empty());
    co_await qb::wait_for_removal(session.fetcher.batch);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "reader"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(dir_ / "reader" / "manifest"));
  });
}

// With 512 entries to a batch, the first shape splits into 512 and 8 small files, and the second
// into 512 small files and the large one alone. The third puts 100 s files, the large file and 411
// u files in the first batch, which leaves 9 u files for the second.
INSTANTIATE_TEST_SUITE_P(Shapes, ReceivingBatches,
                         ::testing::Values(BatchShape{"SmallThenSmall", 520, false, 0},
                                           BatchShape{"SmallThenLarge", 512, true, 0},
                                           BatchShape{"LargeAmongSmallThenSmall", 100, true, 420}),
                         [](const ::testing::TestParamInfo<BatchShape>& shape) { return std::string(shape.param.name); });

}  // namespace
}  // namespace lumbrel_core::download::fetch
