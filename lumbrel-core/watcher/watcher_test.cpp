#include "lumbrel-core/watcher/watcher.hpp"

#include <deque>
#include <fstream>

#include <gtest/gtest.h>

#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "platform/log/testing/capture.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ends a scripted run: the watcher's task is dropped there.
struct ScriptOver {};

// A steered clock shared by the scripted feed and world: time moves only
// when the watcher waits, settles or passes.
struct Script {
  Instant start = Instant{} + 1000h;
  Instant now = start;
  Instant end = start + 10min;
  std::deque<Instant> changes;  // when changes arrive, in order
  std::optional<Instant> closed_at;
  // The change at or after this wakes the watcher to finish.
  std::optional<Instant> finish_at;
  std::shared_ptr<std::atomic<bool>> finishing = std::make_shared<std::atomic<bool>>(false);

  void change_at(Duration after_start) { changes.push_back(start + after_start); }
  Duration since_start(Instant t) const { return t - start; }
};

class ScriptedFeed final : public ChangeFeed {
 public:
  explicit ScriptedFeed(Script& s) : s_(s) {}
  std::vector<std::vector<WatchFailure>> failures;  // per sync, the last one repeating
  int syncs = 0;

  asio::awaitable<FeedWait> next(std::optional<Instant> deadline) override {
    auto& c = s_.changes;
    if (!c.empty() && c.front() <= s_.now) {
      take();
      co_return FeedWait::Changed;
    }
    std::optional<Instant> event = c.empty() ? std::nullopt : std::optional(c.front());
    if (s_.closed_at && (!event || *s_.closed_at < *event)) event = s_.closed_at;
    if (event && (!deadline || *event <= *deadline)) {
      s_.now = std::max(s_.now, *event);
      if (!c.empty() && c.front() == *event) {
        take();
        co_return FeedWait::Changed;
      }
      co_return FeedWait::Closed;
    }
    if (!deadline || *deadline >= s_.end) throw ScriptOver{};
    s_.now = std::max(s_.now, *deadline);
    co_return FeedWait::TimedOut;
  }

  std::vector<WatchFailure> sync_watches(const std::vector<CofferFolder>&) override {
    ++syncs;
    if (failures.empty()) return {};
    return failures[std::min<std::size_t>(syncs - 1, failures.size() - 1)];
  }

  Instant now() const override { return s_.now; }

  // Each change names the folder "d<n>", n counting from 1; everything
  // changed from the start, as with the watched feed.
  std::optional<ChangedRoots> changes() const override { return gathered; }
  std::optional<ChangedRoots> take_changes() override {
    return std::exchange(gathered, ChangedRoots{});
  }
  void changes_lost() override { gathered.reset(); }
  std::optional<ChangedRoots> gathered;
  int changes_told = 0;

 private:
  void take() {
    if (s_.finish_at && s_.changes.front() >= *s_.finish_at) s_.finishing->store(true);
    s_.changes.pop_front();
    ++changes_told;
    if (gathered) (*gathered)["/coffer"].folders.insert("d" + std::to_string(changes_told));
  }
  Script& s_;
};

using PassResult = std::expected<PassOutcome, ShareError>;

PassResult finished(bool new_version, std::uint64_t left_out = 0, SharedManifest manifest = nullptr) {
  PassOutcome o;
  o.left_out = left_out;
  o.version.new_version = new_version;
  o.version.manifest = manifest ? manifest : std::make_shared<const manifest::Manifest>();
  return o;
}

class ScriptedWorld final : public WatcherWorld {
 public:
  explicit ScriptedWorld(Script& s) : s_(s) {}
  FolderList folders{{{"/coffer", false}}, false};
  // From each moment on, in order, the folders read are these instead.
  std::vector<std::pair<Instant, FolderList>> folders_from;
  std::deque<bool> settle_answers;                       // default: settled
  std::deque<std::function<PassResult(Script&)>> passes;  // default: finished, nothing new
  Duration pass_takes = 5s;
  std::vector<Instant> settles, pass_starts;
  std::vector<std::optional<ChangedRoots>> settle_changes, pass_changes;

  asio::awaitable<FolderList> read_folders() override {
    const FolderList* now = &folders;
    for (const auto& [from, list] : folders_from) {
      if (from <= s_.now) now = &list;
    }
    co_return *now;
  }

  asio::awaitable<bool> settled(std::vector<CofferFolder>, Duration settle,
                                std::optional<ChangedRoots> changed) override {
    settles.push_back(s_.now);
    settle_changes.push_back(std::move(changed));
    s_.now += settle;
    if (settle_answers.empty()) co_return true;
    const bool answer = settle_answers.front();
    settle_answers.pop_front();
    co_return answer;
  }

  asio::awaitable<PassResult> pass(PartialTiming, share::pass::PassEventSink,
                                   std::optional<ChangedRoots> changed) override {
    if (s_.now >= s_.end) throw ScriptOver{};
    pass_starts.push_back(s_.now);
    pass_changes.push_back(std::move(changed));
    auto outcome = passes.empty() ? std::function<PassResult(Script&)>([](Script&) { return finished(false); })
                                  : passes.front();
    if (!passes.empty()) passes.pop_front();
    PassResult result = outcome(s_);
    s_.now += pass_takes;
    co_return result;
  }

 private:
  Script& s_;
};

struct Harness {
  Script script;
  ScriptedFeed feed{script};
  ScriptedWorld world{script};
  std::vector<SharingEvent> events;

  // Whether the watcher ended of itself (not at the script's end).
  bool run(bool pass_now = false, SharedManifest current = nullptr) {
    platform::runtime::Runtime runtime;
    bool ended = true;
    runtime.block_on([&]() -> asio::awaitable<void> {
      try {
        co_await run_watcher(feed, world, [this](SharingEvent e) { events.push_back(std::move(e)); }, current,
                             WatchTimings{}, pass_now, script.finishing);
      } catch (const ScriptOver&) {
        ended = false;
      }
    }());
    return ended;
  }

  std::vector<Duration> pass_times() const {
    std::vector<Duration> out;
    for (Instant t : world.pass_starts) out.push_back(script.since_start(t));
    return out;
  }
  template <class Kind>
  int count() const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [](const SharingEvent& e) { return std::holds_alternative<Kind>(e.kind); }));
  }
};

TEST(FolderWatcher, BurstsOfChangesCostOnePassAfterTwoQuietSecondsAndTheSettleCheck) {
  {
    Harness h;
    for (int i = 0; i < 10; ++i) h.script.change_at(i * 100ms);
    h.run();
    EXPECT_EQ(h.world.settles, std::vector<Instant>{h.script.start + 900ms + 2s});
    EXPECT_EQ(h.pass_times(), std::vector<Duration>{900ms + 3s});
  }
  {
    // A file written for a minute, less than 2 s between its changes.
    Harness h;
    for (Duration t = 0s; t <= 60s; t += 1500ms) h.script.change_at(t);
    h.run();
    EXPECT_EQ(h.pass_times(), std::vector<Duration>{60s + 3s});
  }
}

TEST(FolderWatcher, PassNowPassesWithoutAChangeAndOtherwiseNothingHappensUntilOne) {
  Harness now;
  now.run(true);
  EXPECT_EQ(now.pass_times(), std::vector<Duration>{3s});
  EXPECT_EQ(now.count<SharingEvent::Unchanged>(), 1);
  Harness idle;
  idle.run(false);
  EXPECT_TRUE(idle.world.pass_starts.empty());
  EXPECT_TRUE(idle.events.empty());
}

TEST(FolderWatcher, FinishingPublishesAChangeItHasSeenAtOnceAndEnds) {
  {
    // Woken to finish within the debounce of a change: no settle check.
    Harness h;
    h.script.change_at(0s);
    h.script.change_at(500ms);
    h.script.finish_at = h.script.start + 500ms;
    EXPECT_TRUE(h.run());
    EXPECT_TRUE(h.world.settles.empty());
    EXPECT_EQ(h.pass_times(), std::vector<Duration>{500ms});
    EXPECT_EQ(h.count<SharingEvent::Unchanged>(), 1);
  }
  {
    // Nothing seen: it ends without a pass.
    Harness h;
    h.script.change_at(10s);
    h.script.finish_at = h.script.start + 10s;
    EXPECT_TRUE(h.run());
    EXPECT_TRUE(h.world.pass_starts.empty());
  }
}

TEST(FolderWatcher, OutcomesOfThePass) {
  platform::log::testing::CaptureLog log("lumbrel_core::watcher=warn");
  Harness h;
  h.script.end = h.script.start + 150s;
  h.script.change_at(90s);
  const auto drive = [](Script&) -> PassResult { return std::unexpected(ShareError(ShareError::DriveMissing{"/d"})); };
  h.world.passes = {drive, drive, [](Script&) { return finished(false); }, drive,
                    [](Script&) -> PassResult { return std::unexpected(ShareError(ShareError::LayoutChanged{})); },
                    [](Script&) -> PassResult { return std::unexpected(ShareError(ShareError::NotOwned{})); }};
  h.run(true);
  // DriveMissing retries every 30 s and is told once until a pass finishes;
  // LayoutChanged passes again 3 s later, telling nothing; another error is
  // told and logged, and retried.
  EXPECT_EQ(h.pass_times(), (std::vector<Duration>{3s, 41s, 79s, 93s, 131s, 139s}));
  ASSERT_EQ(h.events.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<SharingEvent::DriveMissing>(h.events[0].kind));
  EXPECT_TRUE(std::holds_alternative<SharingEvent::Unchanged>(h.events[1].kind));
  EXPECT_TRUE(std::holds_alternative<SharingEvent::DriveMissing>(h.events[2].kind));
  EXPECT_EQ(std::get<SharingEvent::Failed>(h.events[3].kind).error.message(), "this device does not own that coffer");
  EXPECT_EQ(log.count("publishing a change failed"), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(FolderWatcher, ANewVersionIsPublishedWithItsChangesAndBecomesTheCurrentOne) {
  Harness h;
  manifest::Manifest m;
  m.entries.push_back({"a.txt", 1, 1, {}});
  const auto v1 = std::make_shared<const manifest::Manifest>(m);
  h.world.passes = {[&](Script&) { return finished(true, 1, v1); }};
  h.script.end = h.script.start + 60s;
  h.run(true);
  ASSERT_GE(h.events.size(), 1u);
  const auto& published = std::get<SharingEvent::Published>(h.events[0].kind);
  EXPECT_EQ(published.changes.added, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(published.outcome.has_value());
  // A file left out keeps a retry running: the next pass comes 30 s + 3 s later.
  EXPECT_EQ(h.pass_times(), (std::vector<Duration>{3s, 41s}));
}

TEST(FolderWatcher, EachPassLooksAtTheFoldersChangedSinceThePassBeforeEndedWellAndAtEverythingAfterATrouble) {
  Harness h;
  h.feed.gathered = ChangedRoots{};  // the first pass was done before the script
  h.script.end = h.script.start + 120s;
  for (const Duration at : {0s, 20s, 40s, 60s, 80s}) h.script.change_at(at);
  h.world.passes = {[](Script&) { return finished(false); },
                    [](Script&) -> PassResult { return std::unexpected(ShareError(ShareError::NotOwned{})); },
                    [](Script&) { return finished(false, 1); }, [](Script&) { return finished(false); },
                    [](Script&) { return finished(false); }};
  platform::log::testing::CaptureLog log("lumbrel_core::watcher=warn");
  h.run();
  EXPECT_EQ(h.pass_times(), (std::vector<Duration>{3s, 23s, 43s, 63s, 83s}));
  const auto only = [](std::string folder) {
    return std::optional(ChangedRoots{{"/coffer", {{std::move(folder)}, {}}}});
  };
  // A failed pass and one that left a file out are followed by a whole one.
  const std::vector<std::optional<ChangedRoots>> told{only("d1"), only("d2"), std::nullopt, std::nullopt,
                                                        only("d5")};
  EXPECT_EQ(h.world.pass_changes, told);
  EXPECT_EQ(h.world.settle_changes, told);
}

TEST(FolderWatcher, ChangesDuringAPassLeadToAnotherPass) {
  Harness h;
  h.world.passes = {[](Script& s) {
    s.changes.push_back(s.now + 1s);
    return finished(false);
  }};
  h.run(true);
  EXPECT_EQ(h.pass_times(), (std::vector<Duration>{3s, 3s + 5s + 3s}));
}

TEST(FolderWatcher, FoldersStillChangingOrUnwatchableRetryWithinThirtySeconds) {
  {
    Harness h;
    h.world.settle_answers = {false};
    h.script.end = h.script.start + 40s;
    h.run(true);
    EXPECT_EQ(h.count<SharingEvent::Settling>(), 1);
    EXPECT_EQ(h.pass_times(), std::vector<Duration>{3s + 30s + 3s});
  }
  {
    platform::log::testing::CaptureLog log("lumbrel_core::watcher=warn");
    Harness h;
    h.feed.failures = {{{"/coffer", "the system's limit of watched folders is reached"}}};
    h.script.end = h.script.start + 100s;
    h.run(false);
    EXPECT_EQ(h.count<SharingEvent::NotWatched>(), 1);
    EXPECT_EQ(h.pass_times(), (std::vector<Duration>{33s, 71s}));
    EXPECT_EQ(log.count("a folder of the coffer cannot be watched"), static_cast<std::size_t>(h.feed.syncs));
    EXPECT_TRUE(log.contains("cannot watch /coffer for changes: the system's limit of watched folders is reached"));
  }
  {
    // A linked entry gone keeps the timer going as well.
    Harness h;
    h.world.folders.missing = true;
    h.script.end = h.script.start + 40s;
    h.run(false);
    EXPECT_EQ(h.pass_times(), std::vector<Duration>{33s});
  }
}

// The changes gathered while a linked folder was away say nothing of it: its
// disk may have come back with anything on it.
TEST(FolderWatcher, ALinkedFolderThatComesBackIsPassedWholeAtOnce) {
  const FolderList away{{{"/coffer", false}}, true};
  const FolderList back{{{"/coffer", false}, {"/disk", true}}, false};
  {
    // Back while the watcher waits for its retry: that pass walks it whole.
    Harness h;
    h.feed.gathered = ChangedRoots{};
    h.world.folders = away;
    h.world.folders_from = {{h.script.start + 10s, back}};
    h.script.end = h.script.start + 100s;
    h.run();
    EXPECT_EQ(h.pass_times(), std::vector<Duration>{33s});
    EXPECT_EQ(h.world.pass_changes, std::vector<std::optional<ChangedRoots>>{std::nullopt});
  }
  {
    // Back during a pass that walked without it: another pass follows at
    // once, whole, with no change told and no retry due.
    Harness h;
    h.feed.gathered = ChangedRoots{};
    h.world.folders = away;
    h.world.folders_from = {{h.script.start + 35s, back}};
    h.script.end = h.script.start + 100s;
    h.run();
    EXPECT_EQ(h.pass_times(), (std::vector<Duration>{33s, 33s + 5s + 3s}));
    EXPECT_EQ(h.world.pass_changes, (std::vector<std::optional<ChangedRoots>>{ChangedRoots{}, std::nullopt}));
  }
}

TEST(FolderWatcher, AClosedFeedEndsTheWatcherWhileItWaits) {
  Harness h;
  h.script.change_at(0s);
  h.script.closed_at = h.script.start + 1s;  // during the debounce: ends only the debounce
  h.run();
  EXPECT_EQ(h.pass_times(), std::vector<Duration>{1s + 1s});
}

// Only a count of milliseconds up to the usual 30 s brings the first partial
// version forward; nothing else changes and anything else leaves the timings
// as they are.
TEST(WatchTimingsWith, OnlyACountUpToThirtySecondsBringsTheFirstPartialVersionForward) {
  platform::log::testing::CaptureLog log("lumbrel_core::watcher=warn");
  const WatchTimings usual;
  const std::vector<std::pair<std::optional<std::string_view>, Duration>> cases = {
      {std::nullopt, 30s}, {"", 30s},         {"0", 0s},       {"1500", 1500ms}, {"30000", 30s},
      {"30001", 30s},      {"99999", 30s},    {"100000", 30s}, {"-1", 30s},      {"1.5", 30s},
      {" 5", 30s},         {"5 ", 30s},       {"0x10", 30s},   {"+5", 30s},      {"00250", 250ms}};
  for (const auto& [value, first] : cases) {
    const auto t = watch_timings_with(value);
    const auto shown = value ? "\"" + std::string(*value) + "\"" : std::string("none");
    EXPECT_EQ(t.partial_timing.first, first) << shown;
    EXPECT_EQ(t.partial_timing.every, usual.partial_timing.every) << shown;
    EXPECT_EQ(t.debounce, usual.debounce) << shown;
    EXPECT_EQ(t.settle, usual.settle) << shown;
    EXPECT_EQ(t.retry, usual.retry) << shown;
  }
  // Each value taken says so: "0", "1500", "30000", "00250".
  EXPECT_EQ(log.count("a test brings each pass's first partial version forward"), 4u);
}

TEST(ReadCofferFolders, KeepsEntriesStillAsLinkedAndNeverFails) {
  share::testing::CofferDb f;
  const auto link = [&](const std::string& name, bool is_dir, const std::string& tail = "") {
    store::LinkedEntry e{name, (f.root / name).string() + tail, is_dir, std::nullopt, 1, false};
    ASSERT_TRUE(f.db->add_linked_entry(f.coffer.coffer_id, e));
  };
  fs::create_directories(f.root / "a-kept");
  link("a-kept", true);
  link("b-deleted", true);
  std::ofstream(f.root / "c-now-a-file") << "x";
  link("c-now-a-file", true);
  fs::create_directories(f.root / "target");
  fs::create_directory_symlink(f.root / "target", f.root / "d-now-a-link");
  link("d-now-a-link", true);
  // Rows stored with a trailing "/" or "/." are read as their normal form.
  fs::create_directory_symlink(f.root / "target", f.root / "e-link-slash");
  link("e-link-slash", true, "/");
  fs::create_directory_symlink(f.root / "target", f.root / "f-link-dot");
  link("f-link-dot", true, "/.");
  fs::create_directories(f.root / "g-kept-slash");
  link("g-kept-slash", true, "//");
  const share::pass::SharingContext context = f.sharing();
  platform::runtime::Runtime runtime;
  const FolderList list = runtime.block_on(read_coffer_folders(context));
  EXPECT_EQ(list.folders, (std::vector<CofferFolder>{{f.coffer.root_path, false},
                                                     {f.root / "a-kept", true},
                                                     {f.root / "g-kept-slash", true}}));
  EXPECT_EQ(list.folders.back().path.native(), (f.root / "g-kept-slash").native());
  EXPECT_TRUE(list.missing);

  platform::log::testing::CaptureLog log("lumbrel_core::watcher=warn");
  f.store->fail("list_linked_entries", lumbrel_core::testing::store_faults::FaultyStateStore::busy());
  const FolderList failed = runtime.block_on(read_coffer_folders(context));
  EXPECT_TRUE(failed.folders.empty());
  EXPECT_TRUE(failed.missing);
  EXPECT_TRUE(log.contains("the coffer's folders could not be read from the database"));
}

TEST(WatchedFeed, NeverWatchesTheDataFolderInsideASharedFolder) {
  share::testing::CofferDb f;
  fs::create_directories(f.coffer.root_path / "Lumbrel" / "cache" / "outboards");
  fs::create_directories(f.coffer.root_path / "Photos");
  auto made = WatchedFeed::make(f.coffer.root_path / "Lumbrel");
  ASSERT_TRUE(made) << made.error().message();
  auto& [feed, wake] = *made;
  EXPECT_TRUE(feed->sync_watches({{f.coffer.root_path, false}}).empty());
  // Only the coffer's folder and "Photos": a pass writing the database and
  // outboards wakes nothing.
  EXPECT_EQ(feed->watch_count(), 2u);
  EXPECT_TRUE(feed->sync_watches({}).empty());
  EXPECT_EQ(feed->watch_count(), 0u);
}

}  // namespace
}  // namespace lumbrel_core::watcher
