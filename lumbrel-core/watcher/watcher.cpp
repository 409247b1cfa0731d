#include "lumbrel-core/watcher/watcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/manifest/catalogue/catalogue.hpp"
#include "lumbrel-core/share/pass/steps.hpp"
#include "platform/error/overloaded.hpp"
#include "platform/fs/normal_path.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::watcher {

namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view log_target = "lumbrel_core::watcher";

std::vector<manifest::FolderIdentity> data_folder_left_out(const fs::path& data_folder) {
  std::vector<manifest::FolderIdentity> out;
  if (auto id = manifest::folder_identity(data_folder)) out.push_back(*id);
  return out;
}

class CofferWorld final : public WatcherWorld {
 public:
  explicit CofferWorld(const SharingContext& context) : c_(context) {}

  asio::awaitable<FolderList> read_folders() override { co_return co_await read_coffer_folders(c_); }

  asio::awaitable<bool> settled(std::vector<CofferFolder> folders, Duration settle,
                                std::optional<ChangedRoots> changed) override {
    co_return co_await watched_paths(std::move(folders), settle, data_folder_left_out(c_.data_folder),
                                     std::move(changed));
  }

  asio::awaitable<std::expected<PassOutcome, ShareError>> pass(PartialTiming timing,
                                                               share::pass::PassEventSink events,
                                                               std::optional<ChangedRoots> changed) override {
    co_return co_await share::pass::start_pass(timing, false, c_, std::move(events), std::move(changed));
  }

 private:
  const SharingContext& c_;
};

// The entry's path in its normal form when it is still what it was linked
// as, on its disk: a row stored as "link/" is the link itself, never what
// it points to.
std::optional<fs::path> entry_still_there(const store::LinkedEntry& e) {
  auto path = platform::fs::normal_path(e.path.native());
  if (!path) return std::nullopt;
  std::optional<std::uint64_t> disk;
  if (e.disk) disk = static_cast<std::uint64_t>(*e.disk);
  if (!manifest::linked_entry_there(*path, e.is_dir, disk)) return std::nullopt;
  return std::move(*path);
}

// The '/'-joined path of `path` below `root` ("" for the root itself), or
// none when it is not below it.
std::optional<std::string> below_root(const fs::path& root, const fs::path& path) {
  std::string_view r = root.native();
  while (r.size() > 1 && r.ends_with('/')) r.remove_suffix(1);
  std::string_view p = path.native();
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  if (!p.starts_with(r)) return std::nullopt;
  p.remove_prefix(r.size());
  if (p.empty()) return std::string();
  if (r != "/") {
    if (p.front() != '/') return std::nullopt;
    p.remove_prefix(1);
  }
  if (p.empty() || p.find("//") != std::string_view::npos) return std::nullopt;
  return std::string(p);
}

}  // namespace

void WatchedFeed::Gathered::add(const platform::fs::ChangeWatch::Changes& changes) {
  std::lock_guard lock(mutex);
  if (everything) return;
  if (changes.everything) {
    everything = true;
    changed = {};
    return;
  }
  for (const auto* list : {&changes.folders, &changes.trees}) {
    for (const fs::path& p : *list) {
      // Under each watched folder it lies in: a linked entry may lie in
      // another one.
      bool placed = false;
      for (const fs::path& root : roots) {
        auto rel = below_root(root, p);
        if (!rel) continue;
        ChangedFolders& under = changed[root];
        (list == &changes.folders ? under.folders : under.trees).insert(std::move(*rel));
        placed = true;
      }
      if (!placed) {
        everything = true;
        changed = {};
        return;
      }
    }
  }
}

void WatchedFeed::Gathered::taken() {
  std::lock_guard lock(mutex);
  if (posted > 0) {
    --posted;
    return;
  }
  everything = true;
  changed = {};
}

std::optional<ChangedRoots> WatchedFeed::changes() const {
  std::lock_guard lock(gathered_->mutex);
  if (gathered_->everything) return std::nullopt;
  return gathered_->changed;
}

std::optional<ChangedRoots> WatchedFeed::take_changes() {
  std::lock_guard lock(gathered_->mutex);
  const bool everything = std::exchange(gathered_->everything, false);
  ChangedRoots taken = std::exchange(gathered_->changed, {});
  if (everything) return std::nullopt;
  return taken;
}

void WatchedFeed::changes_lost() {
  std::lock_guard lock(gathered_->mutex);
  gathered_->everything = true;
  gathered_->changed = {};
}

WatchTimings watch_timings_with(std::optional<std::string_view> first_partial_ms) {
  WatchTimings timings;
  if (!first_partial_ms || first_partial_ms->empty() || first_partial_ms->size() > 5) return timings;
  std::int64_t ms = 0;
  for (const char c : *first_partial_ms) {
    if (c < '0' || c > '9') return timings;
    ms = ms * 10 + (c - '0');
  }
  const std::chrono::milliseconds first(ms);
  if (first > timings.partial_timing.first) return timings;
  timings.partial_timing.first = first;
  // Never set for a user: a line that says so if it ever is.
  LOG_WARN(log_target, "a test brings each pass's first partial version forward", {{"after_ms", ms}});
  return timings;
}

WatchTimings program_watch_timings() {
  const char* value = std::getenv(first_partial_variable);
  return watch_timings_with(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::expected<std::pair<std::unique_ptr<WatchedFeed>, ChangeSender>, platform::error::IoError> WatchedFeed::make(
    const fs::path& data_folder) {
  auto [sender, receiver] = platform::runtime::mpsc::unbounded_channel<ChangeNotice>();
  // The handler does not keep the feed open, and posts nothing while a
  // message waits: the watcher takes one message per wait anyway.
  auto weak = sender.downgrade();
  auto gathered = std::make_shared<Gathered>();
  // What changed is gathered before the notice goes, so the watcher woken
  // by it finds it.
  auto on_changes = [weak, gathered](const platform::fs::ChangeWatch::Changes& changes) {
    gathered->add(changes);
    auto strong = weak.upgrade();
    if (!strong || strong->len() != 0) return;
    {
      std::lock_guard lock(gathered->mutex);
      ++gathered->posted;
    }
    if (!strong->send(ChangeNotice{})) {
      std::lock_guard lock(gathered->mutex);
      --gathered->posted;
    }
  };
  const auto data = manifest::folder_identity(data_folder);
  auto skip = [data](const fs::path& p) { return data && manifest::folder_identity(p) == data; };
  WatchedFeed::Tell tell = on_changes;
  auto watch = platform::fs::ChangeWatch::start_naming(std::move(on_changes), std::move(skip));
  if (!watch) return std::unexpected(std::move(watch.error()));
  std::unique_ptr<WatchedFeed> feed(
      new WatchedFeed(std::move(receiver), std::move(*watch), std::move(gathered), std::move(tell)));
  return std::pair{std::move(feed), std::move(sender)};
}

asio::awaitable<FeedWait> WatchedFeed::next(std::optional<Instant> deadline) {
  if (!deadline) {
    auto got = co_await receiver_.recv();
    if (!got) co_return FeedWait::Closed;
    gathered_->taken();
    co_return FeedWait::Changed;
  }
  switch (co_await next_change_before(receiver_, *deadline)) {
    case ChangeWait::Notice:
      gathered_->taken();
      co_return FeedWait::Changed;
    case ChangeWait::Closed:
      co_return FeedWait::Closed;
    case ChangeWait::Quiet:
      break;
  }
  co_return FeedWait::TimedOut;
}

std::vector<WatchFailure> WatchedFeed::sync_watches(const std::vector<CofferFolder>& folders) {
  std::vector<fs::path> paths;
  paths.reserve(folders.size());
  for (const CofferFolder& f : folders) paths.push_back(f.path);
  // A folder watched anew may have changed unseen before.
  bool others = false;
  {
    std::lock_guard lock(gathered_->mutex);
    if (gathered_->roots != paths) {
      gathered_->roots = paths;
      gathered_->everything = true;
      gathered_->changed = {};
      others = true;
    }
  }
  const std::vector<fs::path> before = others ? std::vector<fs::path>() : watch_->watched();
  auto failures = watch_->sync(paths);
  if (!failures.empty()) changes_lost();
  if (others) return failures;
  // The same folders, some watched again: whatever is in those may be new.
  platform::fs::ChangeWatch::Changes again;
  for (const fs::path& path : watch_->watched()) {
    if (std::find(before.begin(), before.end(), path) == before.end()) again.trees.push_back(path);
  }
  if (!again.trees.empty()) tell_(again);
  return failures;
}

asio::awaitable<std::unique_ptr<PolledFeed>> PolledFeed::make(Duration period) {
  auto changes = co_await polling_changes(period);
  co_return std::unique_ptr<PolledFeed>(new PolledFeed(std::move(changes)));
}

asio::awaitable<FeedWait> PolledFeed::next(std::optional<Instant> deadline) {
  if (!deadline) {
    co_await next_tick_or_change(changes_);
    co_return FeedWait::Changed;
  }
  auto won = co_await (next_tick_or_change(changes_) || platform::runtime::sleep_until(*deadline));
  co_return won.index() == 0 ? FeedWait::Changed : FeedWait::TimedOut;
}

std::unique_ptr<WatcherWorld> coffer_world(const SharingContext& context) {
  return std::make_unique<CofferWorld>(context);
}

asio::awaitable<FolderList> read_coffer_folders(const SharingContext& context) {
  auto read = [store = context.store, id = context.coffer_id]() -> std::expected<FolderList, store::StoreError> {
    auto layout = share::pass::load_coffer_layout(store, id);
    if (!layout) return std::unexpected(std::move(layout.error()));
    auto entries = store->list_linked_entries(id);
    if (!entries) return std::unexpected(std::move(entries.error()));
    FolderList list;
    list.folders.push_back({layout->root.path, false});
    for (const store::LinkedEntry& e : *entries) {
      if (auto path = entry_still_there(e)) {
        list.folders.push_back({std::move(*path), true});
      } else {
        list.missing = true;
      }
    }
    return list;
  };
  auto list = co_await blocking::run_blocking(std::move(read));
  if (!list) {
    LOG_WARN(log_target, "the coffer's folders could not be read from the database", {{"error", list.error()}});
    co_return FolderList{{}, true};
  }
  co_return std::move(*list);
}

asio::awaitable<void> run_watcher(ChangeFeed& feed, WatcherWorld& world, SharingEventSink sink,
                                  SharedManifest current_manifest, WatchTimings timings, bool pass_now,
                                  Finishing finishing) {
  const auto finish = [&] { return finishing && finishing->load(); };
  bool retry_due = false;
  bool drive_missing_told = false;
  bool unwatched = false;
  // The folders the changes are gathered over: none before the first sync.
  std::optional<std::vector<CofferFolder>> watched;
  // Brings the watches in line with `folders`; whether other folders were
  // watched before. What was gathered then says nothing of a folder watched
  // anew, such as a linked folder whose disk came back: it counts as lost.
  const auto watch = [&](const std::vector<CofferFolder>& folders) {
    const bool other = watched && *watched != folders;
    watched = folders;
    const std::vector<WatchFailure> failures = feed.sync_watches(folders);
    for (const WatchFailure& failure : failures) {
      LOG_WARN(log_target, "a folder of the coffer cannot be watched", {{"error", failure.message()}});
    }
    if (!failures.empty() && !unwatched) sink(SharingEvent{SharingEvent::NotWatched{}});
    unwatched = !failures.empty();
    if (other) feed.changes_lost();
    return other;
  };
  for (;;) {
    // 1, 2. The folders, and the watches in line with them. Folders other
    // than those watched through the last pass may have changed unseen:
    // they are passed at once.
    const FolderList list = co_await world.read_folders();
    if (watch(list.folders)) pass_now = true;

    // 3 to 5. A change, or a retry while something is unfinished.
    if (pass_now) {
      pass_now = false;
    } else {
      std::optional<Instant> timeout;
      if (retry_due || list.missing || unwatched) timeout = feed.now() + timings.retry;
      if (co_await feed.next(timeout) == FeedWait::Closed) co_return;
      if (finish()) co_return;
    }

    // 6. Debounce: 2 s without a change.
    while (!finish()) {
      if (co_await feed.next(feed.now() + timings.debounce) != FeedWait::Changed) break;
    }

    // 7, 8. The folders again (watched before they are walked), and the
    // settle check of what changed.
    FolderList again = co_await world.read_folders();
    if (again.folders != *watched) watch(again.folders);
    if (!finish() && !co_await world.settled(std::move(again.folders), timings.settle, feed.changes())) {
      sink(SharingEvent{SharingEvent::Settling{}});
      retry_due = true;
      continue;
    }

    // 9, 10. The pass and its outcome.
    auto adapter = watcher_event_adapter(sink, current_manifest);
    auto outcome = co_await world.pass(timings.partial_timing, std::move(adapter), feed.take_changes());
    const bool last = finish();
    if (outcome) {
      drive_missing_told = false;
      // What could not be read is looked at again by the next pass, all of
      // it: it is in no changed folder.
      retry_due = outcome->left_out != 0 || !outcome->unshareable.empty();
      if (retry_due) feed.changes_lost();
      if (outcome->version.new_version) {
        ManifestChanges changes = manifest_changes(current_manifest, outcome->version.manifest);
        SharedManifest published = outcome->version.manifest;
        sink(SharingEvent{SharingEvent::Published{std::move(changes), published, std::move(*outcome)}});
        current_manifest = std::move(published);
      } else {
        sink(SharingEvent{SharingEvent::Unchanged{std::move(outcome->unshareable)}});
      }
      if (last) co_return;
      continue;
    }
    feed.changes_lost();
    if (last) co_return;
    const ShareError& error = outcome.error();
    if (error.is<ShareError::DriveMissing>()) {
      if (!drive_missing_told) {
        drive_missing_told = true;
        sink(SharingEvent{SharingEvent::DriveMissing{}});
      }
      retry_due = true;
    } else if (error.is<ShareError::LayoutChanged>()) {
      pass_now = true;
    } else {
      LOG_WARN(log_target, "publishing a change failed", {{"error", error}});
      sink(SharingEvent{SharingEvent::Failed{error}});
      retry_due = true;
    }
  }
}

asio::awaitable<void> watch_coffer_folders(SharingEventSink sink, const SharingContext& context,
                                           std::unique_ptr<WatchedFeed> feed, SharedManifest current_manifest,
                                           WatchTimings timings, bool pass_now, Finishing finishing) {
  auto world = coffer_world(context);
  co_await run_watcher(*feed, *world, std::move(sink), std::move(current_manifest), timings, pass_now,
                       std::move(finishing));
}

asio::awaitable<void> poll_coffer_folders(SharingEventSink sink, const SharingContext& context,
                                          std::unique_ptr<PolledFeed> feed, SharedManifest current_manifest,
                                          WatchTimings timings, bool pass_now, Finishing finishing) {
  auto world = coffer_world(context);
  co_await run_watcher(*feed, *world, std::move(sink), std::move(current_manifest), timings, pass_now,
                       std::move(finishing));
}

}  // namespace lumbrel_core::watcher
