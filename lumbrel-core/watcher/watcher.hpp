// The folder watcher: one task per served coffer that keeps its published
// version current. It reads the coffer's folders, waits for a change (or a
// retry while something is unfinished), lets changes settle (2 s without
// one, then two equal snapshots 1 s apart), runs a publishing pass and
// tells the application what happened.
//
// Changes come from a `ChangeFeed`: the watched feed (the system's change
// notification) or, where folders cannot be watched, the polled feed (a
// tick every 60 s). Reading the folders, the settle check and the pass are
// reached through a `WatcherWorld`, so that the cycle can be driven by a
// scripted feed and world on a steered clock.
//
// One task runs the whole watcher and never two passes at once; it holds no
// lock. The feed's notification handler only posts a unit message.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumbrel-core/share/pass/pass.hpp"
#include "lumbrel-core/watcher/debounce.hpp"
#include "lumbrel-core/watcher/events.hpp"
#include "lumbrel-core/watcher/snapshot.hpp"
#include "platform/fs/change_watch.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_core::watcher {

using platform::runtime::Duration;
using platform::runtime::Instant;
using share::pass::PartialTiming;
using share::pass::SharingContext;

struct FolderList {
  std::vector<CofferFolder> folders;  // the coffer's own folder first, then the linked entries kept
  bool missing = false;               // an entry was left out, or nothing could be read
};

struct WatchTimings {
  PartialTiming partial_timing{std::chrono::seconds(30), std::chrono::seconds(180)};
  Duration debounce = std::chrono::seconds(2);
  Duration settle = std::chrono::seconds(1);
  Duration retry = std::chrono::seconds(30);
};

inline constexpr Duration poll_period = std::chrono::seconds(60);

// The variable with which a test of real programs brings a pass's first
// partial version forward: whole milliseconds, 0 to 30000. A sender would
// otherwise need a pass of more than 30 s, tens of GiB hashed, to publish one.
inline constexpr const char* first_partial_variable = "LUMBREL_TEST_FIRST_PARTIAL_MS";

// The default timings, with the first partial version after `first_partial_ms`
// when that holds a count from 0 to 30000 (never later than the default;
// anything else is ignored, and nothing else changes). WARN when it is taken.
WatchTimings watch_timings_with(std::optional<std::string_view> first_partial_ms);
// The program's: as above with the value of `first_partial_variable` in the
// process environment, which no user sets.
WatchTimings program_watch_timings();

using WatchFailure = platform::fs::ChangeWatch::Failure;
using manifest::ChangedFolders;
using manifest::ChangedRoots;

enum class FeedWait { Changed, Closed, TimedOut };

class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;
  // The next change, or `TimedOut` once `deadline` has passed; `Closed`
  // (watched feed only) once every sender is gone.
  virtual asio::awaitable<FeedWait> next(std::optional<Instant> deadline) = 0;
  // Brings the watched paths in line with `folders`; the ones that cannot
  // be watched. The polled feed watches nothing and fails nothing.
  virtual std::vector<WatchFailure> sync_watches(const std::vector<CofferFolder>& folders) = 0;
  virtual Instant now() const { return platform::runtime::Clock::now(); }
  // The folders changed since the last take, by the watched folder they are
  // under, or none when the feed cannot tell them (then everything may have
  // changed).
  virtual std::optional<ChangedRoots> changes() const { return std::nullopt; }
  // The same, after which the feed gathers afresh.
  virtual std::optional<ChangedRoots> take_changes() { return std::nullopt; }
  // What was taken was not published: the next take says everything.
  virtual void changes_lost() {}
};

// The system's change notification over the coffer's folders, feeding an
// unbounded channel of unit messages. A message is only posted when none is
// waiting: messages carry nothing, so a burst costs one. The changed folders
// are gathered beside it; from its start, whenever the notification cannot
// tell them and whenever other folders are watched, everything counts as
// changed until the next take. A folder or file watched again by a sync of
// the same folders (its watch dropped, or not to be had before) counts as
// made anew, and is told as a change.
class WatchedFeed final : public ChangeFeed {
 public:
  // The feed and a sender for whoever else may wake the watcher; the feed
  // is closed once that sender and its copies are gone. Fails with the
  // facility's reason when it cannot be started. The data folder is never
  // watched.
  static std::expected<std::pair<std::unique_ptr<WatchedFeed>, ChangeSender>, platform::error::IoError> make(
      const std::filesystem::path& data_folder);

  asio::awaitable<FeedWait> next(std::optional<Instant> deadline) override;
  std::vector<WatchFailure> sync_watches(const std::vector<CofferFolder>& folders) override;
  std::size_t watch_count() const { return watch_->watch_count(); }
  std::optional<ChangedRoots> changes() const override;
  std::optional<ChangedRoots> take_changes() override;
  void changes_lost() override;

  // What the notifications have changed, shared with their thread.
  struct Gathered {
    mutable std::mutex mutex;
    std::vector<std::filesystem::path> roots;  // the watched folders and files
    bool everything = true;
    ChangedRoots changed;
    // Notices the watch posted that the watcher has not taken yet: any other
    // notice is a wake from elsewhere, which tells nothing of what changed.
    std::size_t posted = 0;
    void add(const platform::fs::ChangeWatch::Changes& changes);
    // A notice taken by the watcher.
    void taken();
  };

 private:
  using Tell = std::function<void(const platform::fs::ChangeWatch::Changes&)>;
  WatchedFeed(ChangeReceiver receiver, std::unique_ptr<platform::fs::ChangeWatch> watch,
              std::shared_ptr<Gathered> gathered, Tell tell)
      : receiver_(std::move(receiver)),
        watch_(std::move(watch)),
        gathered_(std::move(gathered)),
        tell_(std::move(tell)) {}
  ChangeReceiver receiver_;
  std::unique_ptr<platform::fs::ChangeWatch> watch_;
  std::shared_ptr<Gathered> gathered_;
  Tell tell_;  // as the watch tells a change: gathered, and the watcher woken
};

// A tick every 60 s (the first one period after making) or a wake-up.
class PolledFeed final : public ChangeFeed {
 public:
  static asio::awaitable<std::unique_ptr<PolledFeed>> make(Duration period = poll_period);
  // A sender that wakes the watcher at once.
  ChangeSender sender() const { return changes_.sender; }

  asio::awaitable<FeedWait> next(std::optional<Instant> deadline) override;
  std::vector<WatchFailure> sync_watches(const std::vector<CofferFolder>&) override { return {}; }

 private:
  explicit PolledFeed(PollingChanges changes) : changes_(std::move(changes)) {}
  PollingChanges changes_;
};

// Reading the folders, the settle check and the pass.
class WatcherWorld {
 public:
  virtual ~WatcherWorld() = default;
  virtual asio::awaitable<FolderList> read_folders() = 0;
  // With `changed`, only the changed folders are looked at (none: all).
  virtual asio::awaitable<bool> settled(std::vector<CofferFolder> folders, Duration settle,
                                        std::optional<ChangedRoots> changed) = 0;
  virtual asio::awaitable<std::expected<PassOutcome, ShareError>> pass(PartialTiming timing,
                                                                       share::pass::PassEventSink events,
                                                                       std::optional<ChangedRoots> changed) = 0;
};

// The world of a served coffer: its database, its folders, real passes.
// `context` must outlive it.
std::unique_ptr<WatcherWorld> coffer_world(const SharingContext& context);

// The folder list of the coffer: its own folder, then each linked entry
// still there as it was linked (not a link, a folder exactly when linked as
// one). Never fails: a database failure is logged and gives an empty list
// with `missing` set. Runs on the blocking pool.
asio::awaitable<FolderList> read_coffer_folders(const SharingContext& context);

// Set when the coffer stops, then the watcher woken: a change it has seen
// is published at once (its debounce and settle check cut short) and the
// watcher ends; one that has seen none ends at once.
using Finishing = std::shared_ptr<const std::atomic<bool>>;

// The watcher's cycle until the feed is closed, it is finishing (or the
// task dropped).
asio::awaitable<void> run_watcher(ChangeFeed& feed, WatcherWorld& world, SharingEventSink sink,
                                  SharedManifest current_manifest, WatchTimings timings, bool pass_now,
                                  Finishing finishing = nullptr);

// The two forms the serving side starts. The polled form ends only when
// its task is dropped.
asio::awaitable<void> watch_coffer_folders(SharingEventSink sink, const SharingContext& context,
                                           std::unique_ptr<WatchedFeed> feed, SharedManifest current_manifest,
                                           WatchTimings timings, bool pass_now, Finishing finishing = nullptr);
asio::awaitable<void> poll_coffer_folders(SharingEventSink sink, const SharingContext& context,
                                          std::unique_ptr<PolledFeed> feed, SharedManifest current_manifest,
                                          WatchTimings timings, bool pass_now, Finishing finishing = nullptr);

}  // namespace lumbrel_core::watcher
