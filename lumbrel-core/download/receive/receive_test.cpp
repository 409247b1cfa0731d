// A whole receive over real QUIC on 127.0.0.1 against the owner fixture:
// the real rounds, plan, fetching and landing, through the receive loop.
#include "lumbrel-core/download/receive/receive.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/disk/testing/fakes.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/follow/follow.hpp"
#include "lumbrel-core/received/relocate.hpp"
#include "lumbrel-core/space/testing/ledger_fixture.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "quay-blobs/get/testing/link.hpp"

namespace lumbrel_core::download::receive {
namespace {

namespace fs = std::filesystem;
namespace owner_fx = lumbrel_core::testing::owner;
namespace qf = transport::quay::fetcher;
namespace ev = events::event;
using namespace std::chrono_literals;
using transport::quay::handler::testing::write_file;

// Seconds since the epoch, given to each file that put or stamp touches. It lies well in the past,
// so a received file that kept the moment of its own writing could not pass for one that was given
// the owner's time.
constexpr std::int64_t file_time = 1'600'000'000;

// A file that can't be opened reads as an empty string, so comparing two reads proves something
// only when one of the files is known to exist.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first of the two times is the access time, left as it is by UTIME_OMIT; the second is the
// modification time. Since each stamped file carries the same second, a rewritten file can't be
// told from its former self by time, only by size or bytes.
void stamp(const fs::path& p) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {file_time, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// The stamp has to come after the write, because writing sets the modification time to the
// present.
void put(const fs::path& p, std::size_t size) {
  write_file(p, size);
  stamp(p);
}

// A missing file gives -1, which can't equal file_time, so a comparison with that time also fails
// when the file isn't there.
std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// Fixture for one coffer with its owner's folder, its receiving folder and a real state database,
// all under one temporary folder. Tests put files into share(), make a version of them, serve it
// inside with_owner and call receive, then judge the result by the files in out(), the rows in
// store_ and the events that callback_ recorded.
class Receive : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(share());
    // The shared folder has to exist before the coffer is made over it, and the coffer before the
    // mark below, since id() is derived from the coffer's signing key.
    coffer_ = owner_fx::new_owner_coffer(share(), dir_ / "cache");
    auto opened = store::sqlite::open_state_database(dir_ / "data");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    // The app makes the folder and marks it when it adds the coffer.
    fs::create_directories(out());
    ASSERT_TRUE(files::write_received_mark(out(), id()));
  }

  fs::path share() const { return dir_ / "share"; }
  fs::path out() const { return dir_ / "out"; }
  CofferId id() const { return CofferId(coffer_.signing_key->public_key()); }
  // Counts events since the latest receive() began, because that call empties kinds_.
  std::size_t count(std::size_t kind) const { return static_cast<std::size_t>(std::ranges::count(kinds_, kind)); }

  // Serves each version in turn (the next one once `next` says so) and runs
  // `body` with a receive context for it.
  void with_owner(const std::function<asio::awaitable<void>(owner_fx::Owner&, ReceiveContext&)>& body) {
    // block_on returns only when the whole coroutine has ended, so a test's body may hold
    // references to locals of the test, and what it changed can be checked after with_owner
    // returns.
    platform::runtime::Runtime rt(owner_fx::two_workers());
    rt.block_on([&]() -> asio::awaitable<void> {
      auto owner = owner_fx::start_owner(coffer_, owner_fx::loopback_quic_endpoint(rt));
      auto fetcher = co_await qf::open_fetcher(dir_ / "reader", owner_fx::reader_settings());
      // The ASSERT macros of gtest contain a plain return, which a coroutine can't have; hence
      // CO_ASSERT here and in the bodies.
      CO_ASSERT(fetcher);
      // room_ is copied into the context here, so a test that wants a room must set it before it
      // calls with_owner. The four waits of the loop shrink to 1 ms each, which keeps a follow
      // period of 15 s, for example, from holding up a test.
      ReceiveContext context{*fetcher, store_, std::make_shared<disk::testing::FakeClock>(),
                             owner_fx::owner_ticket(coffer_, owner.endpoint), out(), std::nullopt, room_,
                             store::CofferKind::App, {1ms, 1ms, 1ms, 1ms}};
      // The fetcher is closed before the publisher it talks to is stopped. An exception that left
      // the body would skip both steps, so a test that throws on purpose catches inside its body.
      co_await body(owner, context);
      (void)co_await qf::fetcher_close(std::move(context.fetcher), false);
      co_await transport::quay::publisher::publisher_stop(owner.publisher);
    }());
  }

  // Empties what earlier calls recorded, so that counts, lines and the listing describe this call
  // alone. on_event_ and stop_ are left as they are: a hook set by a test stays in force for later
  // receives until the test clears it.
  asio::awaitable<std::expected<CompletionSummary, DownloadError>> receive(ReceiveContext& context) {
    kinds_.clear();
    lines_.clear();
    listed_.reset();
    co_return co_await receive_and_follow(context, stop_, callback_);
  }

  // Keyed by the owner's path, with the place under out() as value. As a map it doesn't depend on
  // row order, so the maps of two receives can be compared directly to show that no file changed
  // its place.
  std::map<std::string, std::string> saved_as() const {
    std::map<std::string, std::string> m;
    const auto rows = store_->list_downloaded_files(id()).value();
    for (const auto& row : rows) m[row.path] = row.saved_as;
    return m;
  }

  platform::fs::testing::TempDir dir_;
  owner_fx::OwnerCoffer coffer_;
  std::shared_ptr<store::StateStore> store_;
  // Stays null unless a test sets it; the refused claim test is the one that does.
  std::shared_ptr<space::DownloadRoom> room_;
  events::StopSignal stop_;
  std::vector<std::size_t> kinds_;
  std::vector<saved_lines::SavedLine> lines_;
  std::optional<ev::VersionListed> listed_;
  // Runs within the receive itself, after the event was recorded. It may throw, which is how a
  // round is cut off at a chosen event.
  std::function<void(const events::DownloadEvent&)> on_event_;
  // Events arrive as the first alternative of the notice. The answer is always false, which lets
  // the receive go on. Recording comes before the hook, so an event on which the hook throws is
  // still counted.
  events::NoticeCallback callback_ = [this](events::ReceiverNotice n) {
    const auto& e = std::get<0>(n);
    kinds_.push_back(events::event_kind(e));
    if (const auto* l = std::get_if<ev::SavedUnderOtherName>(&e)) lines_.push_back(l->line);
    if (const auto* v = std::get_if<ev::VersionListed>(&e)) listed_ = *v;
    if (on_event_) on_event_(e);
    return false;
  };
};

// Numbers as events::event_kind gives them. The partial version test compares partial_landed with
// the variant's index() instead, so for that event both must give the same number; a change in the
// order of the events has to be carried over here.
constexpr std::size_t round_started = 0, version_listed = 7, bytes_to_fetch = 8, saved_other = 9, top_rows = 10,
                      partial_landed = 13, file_landed = 18, already_there = 21, file_occupied = 22,
                      kept_from_earlier = 23;

TEST_F(Receive, EveryFileLandsUnderASavableNameWithItsTimeAndAgainNothingIsFetched) {
  // Names with a colon or angle brackets, a reserved device name and a trailing dot can't be saved
  // as they are on Windows, and Docs and docs collide where case is ignored.
  const std::vector<std::string> names{"a.txt",  "report:1.txt", "CON",          "a<b>",
                                       "trail.", "Docs/x.txt",   "docs/y.txt",   "sub/large.bin"};
  // Small sizes follow the length of the name (a.txt has 1005 bytes, report:1.txt 1012). The large
  // one is 5 MiB and 7 bytes, so its end falls on no round block boundary.
  for (const auto& n : names) put(share() / n, n == "sub/large.bin" ? 5 * 1024 * 1024 + 7 : 1000 + n.size());
  const auto version = owner_fx::make_owner_version(coffer_, "Photos", 1);
  with_owner([&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
    co_await owner_fx::serve_owner_version(owner, coffer_, version);
    auto first = co_await receive(context);
    if (!first) ADD_FAILURE() << first.error().message();
    CO_ASSERT(first);
    std::uint64_t bytes = 0;
    for (const auto& e : version.manifest->entries) bytes += e.size;
    EXPECT_EQ(first->seq, 1u);
    EXPECT_EQ(first->bytes, bytes);
    // Only a lower bound holds: this figure counts what came in over the whole call, not just the
    // files' own bytes.
    EXPECT_GE(first->bytes_received, bytes);
    EXPECT_EQ(first->occupied, 0u);
    EXPECT_EQ(first->cannot_place, 0u);
    // Guards the range below, which reads four entries from the front.
    CO_ASSERT(kinds_.size() > 4);
    EXPECT_EQ((std::vector<std::size_t>(kinds_.begin(), kinds_.begin() + 4)),
              (std::vector<std::size_t>{round_started, version_listed, top_rows, bytes_to_fetch}));

    // Saved under savable names, told once each, with their rows.
    const auto places = saved_as();
    CO_ASSERT(places.size() == names.size());
    for (const auto& n : {"report:1.txt", "CON", "a<b>", "trail."}) EXPECT_NE(places.at(n), n) << n;
    EXPECT_NE(places.at("Docs/x.txt").substr(0, 4), places.at("docs/y.txt").substr(0, 4));
    EXPECT_EQ(first->saved_elsewhere_files, lines_.size());
    EXPECT_EQ(count(saved_other), lines_.size());
    // Four names that must change, and at least one of the two folders that differ only in case,
    // make five.
    EXPECT_GE(lines_.size(), 5u);
    for (const auto& [path, saved] : places) {
      EXPECT_EQ(read_all(out() / saved), read_all(share() / path)) << path;
      EXPECT_EQ(mtime_of(out() / saved), file_time) << path;
    }
    EXPECT_FALSE(fs::exists(out() / ".lumbrel-partial"));
    // The outer value() opens the store's result, the inner one the optional row. The name in the
    // row is the one the version was made with.
    const auto row = store_->get_joined_coffer(id()).value().value();
    EXPECT_EQ(row.name, std::optional<std::string>("Photos"));
    CO_ASSERT(row.completed.has_value());
    EXPECT_EQ(row.completed->seq, 1u);

    // The same version again: complete already, nothing fetched, same places.
    auto again = co_await receive(context);
    CO_ASSERT(again);
    // receive() cleared the listing of the first call, so this one was announced by the second.
    CO_ASSERT(listed_.has_value());
    EXPECT_TRUE(listed_->already_complete);
    EXPECT_EQ(count(file_landed), 0u);
    EXPECT_EQ(count(already_there), names.size());
    EXPECT_EQ(again->already_there, names.size());
    EXPECT_EQ(saved_as(), places);
  });
}

TEST_F(Receive, ANewVersionFetchesOnlyWhatChangedAndLeavesEditsAndRemovalsAlone) {
  for (const auto& n : {"a.txt", "b.txt", "c.txt", "report:1.txt"}) put(share() / n, 3000);
  const auto v1 = owner_fx::make_owner_version(coffer_, "Notes", 1);
  with_owner([&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
    co_await owner_fx::serve_owner_version(owner, coffer_, v1);
    CO_ASSERT(co_await receive(context));
    const auto places = saved_as();
    // The temporary stream closes at the end of the statement, so the 11 bytes are on disk before
    // the next receive looks at the file.
    std::ofstream(out() / "a.txt") << "my own edit";

    // The owner changes a.txt and c.txt and removes b.txt.
    auto make_v2 = [this] {
      // Both files get a new size (3000 to 4000 and to 5000 bytes) because their times stay equal
      // to those of version 1.
      put(share() / "a.txt", 4000);
      put(share() / "c.txt", 5000);
      fs::remove(share() / "b.txt");
      return owner_fx::make_owner_version(coffer_, "Notes", 2);
    };
    // Writing and reading files blocks, so it runs away from the two workers that carry the
    // connections.
    const auto v2 = co_await blocking::run_blocking(std::move(make_v2));
    co_await owner_fx::serve_owner_version(owner, coffer_, v2);
    const follow::ReachabilityCallback quiet = [](const auto&) { return false; };
    // Waits until the client itself finds a record newer than 1. Without this the second receive
    // could start while version 1 is still the newest it can see, and end with that one.
    auto newer = co_await follow::follow_coffer(1ms, context.fetcher, context.ticket, quiet, 1);
    CO_ASSERT(newer && *newer == 2u);
    auto second = co_await receive(context);
    CO_ASSERT(second);
    EXPECT_EQ(second->seq, 2u);
    // The four names split up: a.txt is occupied by the user's edit, b.txt is kept from version 1,
    // c.txt is fetched, and report:1.txt is unchanged.
    EXPECT_EQ(second->occupied, 1u);
    EXPECT_EQ(count(file_occupied), 1u);
    EXPECT_EQ(count(kept_from_earlier), 1u);
    EXPECT_EQ(count(file_landed), 1u);  // c.txt only
    EXPECT_EQ(read_all(out() / "a.txt"), "my own edit");
    EXPECT_TRUE(fs::exists(out() / "b.txt"));
    EXPECT_EQ(read_all(out() / "c.txt"), read_all(share() / "c.txt"));
    EXPECT_EQ(saved_as().at("report:1.txt"), places.at("report:1.txt"));  // the place is kept
    // The user's own edit kept at its place leaves the version complete.
    EXPECT_EQ(store_->get_joined_coffer(id()).value()->completed->seq, 2u);
  });
}

TEST_F(Receive, APartialVersionIsFollowedByTheLoopUntilTheCompleteOne) {
  put(share() / "a.txt", 2000);
  // The last argument makes the version a partial one, which lands but doesn't complete the
  // coffer.
  const auto v1 = owner_fx::make_owner_version(coffer_, "Notes", 1, true);
  with_owner([&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
    co_await owner_fx::serve_owner_version(owner, coffer_, v1);
    bool partial_seen = false;
    on_event_ = [&](const events::DownloadEvent& e) { partial_seen = partial_seen || e.index() == partial_landed; };
    // Has to run as its own task: the call doesn't return after a partial version, and the test
    // must serve version 2 while it is still going on. The hook above is set first so that no
    // event is missed.
    auto receiving = platform::runtime::spawn(receive(context));
    CO_ASSERT(co_await transport::quay::handler::testing::eventually([&] { return partial_seen; }));
    EXPECT_EQ(read_all(out() / "a.txt"), read_all(share() / "a.txt"));
    // The file is in place by now, yet the row must not claim a completed version.
    EXPECT_FALSE(store_->get_joined_coffer(id()).value()->completed.has_value());
    auto make_v2 = [this] {
      put(share() / "b.txt", 2000);
      return owner_fx::make_owner_version(coffer_, "Notes", 2);
    };
    const auto v2 = co_await blocking::run_blocking(std::move(make_v2));
    co_await owner_fx::serve_owner_version(owner, coffer_, v2);
    auto done = co_await receiving.wait();
    // The first check is for the task having ended normally, the second for the receive's own
    // result.
    CO_ASSERT(done && *done);
    EXPECT_EQ((*done)->seq, 2u);
    EXPECT_EQ(read_all(out() / "b.txt"), read_all(share() / "b.txt"));
    EXPECT_EQ(store_->get_joined_coffer(id()).value()->completed->seq, 2u);
  });
}

TEST_F(Receive, AnEmptyVersionIsRecordedAsCompleted) {
  const auto version = owner_fx::make_owner_version(coffer_, "Empty", 1);
  with_owner([&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
    co_await owner_fx::serve_owner_version(owner, coffer_, version);
    // An optional tells an announcement of zero bytes from no announcement at all; the event is
    // expected even when there is nothing to fetch.
    std::optional<std::uint64_t> claimed;
    on_event_ = [&](const events::DownloadEvent& e) {
      if (const auto* b = std::get_if<ev::BytesToFetch>(&e)) claimed = b->bytes;
    };
    auto done = co_await receive(context);
    CO_ASSERT(done);
    EXPECT_EQ(claimed, std::optional<std::uint64_t>(0));
    EXPECT_EQ(store_->get_joined_coffer(id()).value()->completed->seq, 1u);
    EXPECT_FALSE(fs::exists(out() / ".lumbrel-partial"));
  });
}

// The room's ledger refuses the claim: nothing is fetched and no claim stays.
TEST_F(Receive, ARefusedClaimCancelsBeforeAnythingIsFetched) {
  // 3,145,728 bytes, more than the 1,000,000 given to the fake disk below, so the claim can't be
  // granted.
  put(share() / "big.bin", 3 * 1024 * 1024);
  const auto version = owner_fx::make_owner_version(coffer_, "Big", 1);
  auto probe = std::make_shared<disk::testing::FakeDiskProbe>();
  probe->add_disk(dir_.path(), "dev:1", 1'000'000, 100'000'000'000);
  auto claims = std::make_shared<space::testing::FakeClaimStore>();
  // Set before with_owner, which copies it into the context. The room is shared, so the problem it
  // noted can still be taken from it afterwards.
  room_ = std::make_shared<space::DownloadRoom>(claims, probe, dir_ / "data", out(), id());
  auto lock = locks::take_download_lock(dir_ / "data", id());
  ASSERT_TRUE(lock);
  with_owner([&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
    co_await owner_fx::serve_owner_version(owner, coffer_, version);
    auto refused = co_await receive(context);
    CO_ASSERT(!refused);
    // The caller sees only a cancellation; the reason is kept in the room and read from there
    // below.
    EXPECT_TRUE(refused.error().is<DownloadError::DownloadCancelled>());
  });
  const auto problem = space::take_room_problem(*room_);
  ASSERT_TRUE(problem.has_value());
  EXPECT_FALSE(problem->message().empty());
  EXPECT_TRUE(claims->claims().empty());
  EXPECT_EQ(count(file_landed), 0u);
  EXPECT_FALSE(fs::exists(out() / "big.bin"));
}

// Moved onto another disk, the folder keeps its files' times: the next
// round finds everything there and fetches nothing.
// A round cut off at once, as a kill leaves it: nothing after the cut runs.
struct CutOff : std::runtime_error {
  CutOff() : std::runtime_error("cut off") {}
};

// A round cut off right after it moved files into place, before their rows
// were written (among small files, as a large one starts), then the sender
// changes a file placed in that window while the receiver is away: the
// next round knows the file as this coffer's and updates it.
TEST_F(Receive, FilesPlacedByARoundCutOffAreStillUpdated) {
  struct Case {
    std::string what;
    std::function<bool(const events::DownloadEvent&)> cut;
  };
  const std::vector<Case> cases{
      {"among small files, right after one is placed",
       [](const events::DownloadEvent& e) {
         // The path is fixed to s0, the folder made for index 0, so this case has to stay first in
         // the list.
         const auto* p = std::get_if<ev::FilePlaced>(&e);
         return p && p->saved_path == "s0/a.txt";
       }},
      {"as a large file starts", [](const events::DownloadEvent& e) {
         return std::holds_alternative<ev::LargeFileStarted>(e);
       }}};
  with_owner([&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
    // Goes on rising across the cases, as they share one coffer: the first uses versions 1 and 2,
    // the second 3 and 4.
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string small = "s" + std::to_string(i) + "/a.txt";
      auto make = [&, this] {
        const fs::path in = share() / ("s" + std::to_string(i));
        // Forty small files besides a.txt and one large file give the round both of the moments at
        // which the cases cut it.
        for (int n = 0; n < 40; ++n) put(in / (std::to_string(n) + ".txt"), 3000);
        put(share() / small, 3000);
        put(in / "z-large.bin", 6 * 1024 * 1024);
        return owner_fx::make_owner_version(coffer_, "Cut", ++seq);
      };
      const auto v = co_await blocking::run_blocking(std::move(make));
      co_await owner_fx::serve_owner_version(owner, coffer_, v);
      // The exception passes from the callback up through the receive loop to the catch below, so
      // the code that would have followed the event doesn't run.
      on_event_ = [&](const events::DownloadEvent& e) {
        if (cases[i].cut(e)) throw CutOff();
      };
      bool cut = false;
      try {
        (void)co_await receive(context);
      } catch (const CutOff&) {
        // A handler can't contain co_await, so it only sets a flag and the work goes on after it.
        cut = true;
      }
      // Otherwise the next receive would be cut off at the same kind of event.
      on_event_ = nullptr;
      if (!cut) ADD_FAILURE() << cases[i].what;
      CO_ASSERT(cut);
      // Shows that the cut came after the file was moved into place; a cut before that would test
      // nothing.
      CO_ASSERT(fs::exists(out() / small));

      auto change = [&, this] {
        // Same size and same time as before, so only the bytes tell the new file from the old one.
        write_file(share() / small, 3000, 'x');
        stamp(share() / small);
        return owner_fx::make_owner_version(coffer_, "Cut", ++seq);
      };
      const auto changed = co_await blocking::run_blocking(std::move(change));
      co_await owner_fx::serve_owner_version(owner, coffer_, changed);
      auto again = co_await receive(context);
      if (!again) ADD_FAILURE() << again.error().message();
      CO_ASSERT(again);
      // Had the round taken the placed file for the user's own, it would count as occupied and
      // keep its old bytes, as the edited a.txt does in the test of a new version.
      EXPECT_EQ(again->occupied, 0u) << cases[i].what;
      EXPECT_EQ(read_all(out() / small), read_all(share() / small)) << cases[i].what;
      EXPECT_EQ(store_->get_joined_coffer(id()).value()->completed->seq, seq);
      // The notes about files being placed must be gone once a round has completed.
      EXPECT_TRUE(store_->list_placing_files(id()).value().empty());
    }
  });
}

TEST_F(Receive, AFolderMovedAcrossDisksIsNotFetchedAgain) {
  struct stat here {}, shm {};
  // Equal device numbers mean both paths lie on one file system, where a move wouldn't have to
  // copy the files and so couldn't lose their times.
  if (::stat(dir_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  platform::fs::testing::TempDir other("/dev/shm", "lumbrel-moved-");
  for (const auto& n : {"a.txt", "sub/b.bin"}) put(share() / n, 70'000);
  const auto version = owner_fx::make_owner_version(coffer_, "Moved", 1);
  with_owner([&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
    co_await owner_fx::serve_owner_version(owner, coffer_, version);
    CO_ASSERT(co_await receive(context));
    auto move = [&] { return received::relocate_received_folder(*store_, dir_ / "data", id(), other.path()); };
    auto moved = co_await blocking::run_blocking(std::move(move));
    CO_ASSERT(moved);
    EXPECT_EQ(mtime_of(*moved / "sub" / "b.bin"), file_time);
    // The loop checks the coffer's row against the folder it is given, so the context must name
    // the new place too.
    context.output_folder = *moved;
    auto again = co_await receive(context);
    CO_ASSERT(again);
    EXPECT_EQ(count(file_landed), 0u);
    EXPECT_EQ(again->already_there, 2u);
    // Stricter than counting landed files: not a byte of the two 70,000-byte files may be fetched
    // and then thrown away.
    EXPECT_EQ(again->bytes_received, 0u);
  });
}

}  // namespace
}  // namespace lumbrel_core::download::receive
