#include "lumbrel-core/share/pass/pass.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/names/names.hpp"
#include "lumbrel-core/share/pass/steps.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::share::pass {

namespace {

constexpr std::string_view log_target = "lumbrel_core::share::pass";

using blocking::run_blocking_held;
using manifest::Manifest;
using manifest::ManifestEntry;
using Instant = platform::runtime::Instant;

// For each walked file with a recorded row, the entry that row describes.
std::vector<ManifestEntry> collect_known_entries(const Catalogue& walk) {
  std::vector<ManifestEntry> known;
  for (std::size_t i = 0; i < walk.items.size(); ++i) {
    const store::OwnedFile* row = walk.record_of(i);
    if (row == nullptr) continue;
    known.push_back({walk.items[i].path, row->size, row->mtime_ns / 1'000'000'000, row->blob_hash});
  }
  return known;
}

// The entries made so far, then the known ones sorting after `last`.
std::vector<ManifestEntry> lookup_entry_by_path(const std::vector<ManifestEntry>& known,
                                                const std::vector<ManifestEntry>& made,
                                                const std::optional<std::string>& last) {
  std::vector<ManifestEntry> merged = made;
  auto from = known.begin();
  if (last) {
    from = std::upper_bound(known.begin(), known.end(), *last,
                            [](const std::string& p, const ManifestEntry& e) { return p < e.path; });
  }
  merged.insert(merged.end(), from, known.end());
  return merged;
}

// Sets the pass's stop flag however the pass ends, a drop included.
struct StopOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~StopOnExit() { flag->store(true); }
};

class Pass {
 public:
  Pass(std::optional<PartialTiming> timing, bool walk_flag, const SharingContext& context, PassEventSink& events,
       bool& giving_way_reported, std::optional<manifest::ChangedRoots> changed)
      : timing_(timing),
        walk_flag_(walk_flag),
        changed_(std::move(changed)),
        c_(context),
        events_(events),
        giving_way_reported_(giving_way_reported) {}

  asio::awaitable<std::expected<PassOutcome, ShareError>> run() {
    // 1. The coffer's row.
    auto read = [store = c_.store, id = c_.coffer_id] { return read_coffer_step(store, id); };
    auto row = co_await run_blocking_held(c_.work, std::move(read));
    if (!row) co_return std::unexpected(std::move(row.error()));

    // 2. What the row decides.
    const auto cipher_id = blob::cipher_id_from_byte(row->cipher);
    if (!cipher_id) {
      co_return std::unexpected(ShareError(ShareError::Cipher{blob::BlobFormatError(blob::BlobFormatError::UnknownCipher{row->cipher})}));
    }
    cipher_ = blob::make_blob_cipher(*cipher_id, c_.coffer_key);
    name_ = names::strip_invisible_chars(row->name);
    root_ = row->root_path;
    drive_check_ = row->kind == store::CofferKind::App && row->has_own_folder;
    slot_ = version::record_slot_of(*row);
    const bool has_record = row->latest_record.has_value();
    // Nothing published yet: no record stands for an unchanged folder.
    if (!has_record) changed_.reset();

    // 3. The drive marker.
    if (drive_check_) {
      auto check = [root = root_, id = c_.coffer_id] { return check_drive_marker_first(root, id); };
      if (auto ok = co_await run_blocking_held(c_.work, std::move(check)); !ok) co_return std::unexpected(std::move(ok.error()));
    }

    // 4, 5. The recorded files and the layout.
    auto list = [store = c_.store, id = c_.coffer_id] { return list_recorded_files(store, id); };
    auto recorded = co_await run_blocking_held(c_.work, std::move(list));
    if (!recorded) co_return std::unexpected(ShareError(std::move(recorded.error())));
    auto load = [store = c_.store, id = c_.coffer_id] { return load_coffer_layout(store, id); };
    auto layout = co_await run_blocking_held(c_.work, std::move(load));
    if (!layout) co_return std::unexpected(ShareError(std::move(layout.error())));
    layout_ = std::move(*layout);

    // 6, 7. The walk.
    const fs::path outboards = manifest::outboards_dir(c_.cache_folder);
    auto walk_step = [layout = layout_, recorded = std::move(*recorded), outboards, walk_flag = walk_flag_,
                      data = c_.data_folder, changed = std::move(changed_)]() mutable {
      std::vector<FolderIdentity> left_out;
      if (auto id = manifest::folder_identity(data)) left_out.push_back(*id);
      return walk_coffer_layout(std::move(layout), std::move(recorded), std::move(outboards), walk_flag,
                                std::move(left_out), changed);
    };
    auto walked = co_await run_blocking_held(c_.work, std::move(walk_step));
    if (!walked) co_return std::unexpected(ShareError(ShareError::Manifest{std::move(walked.error())}));
    Catalogue walk = std::move(*walked);
    std::vector<manifest::LeftOutEntry> unshareable = std::move(walk.unshareable);
    if (!walk.missing.empty() || !walk.shadowed.empty()) {
      events_(PassEvent{PassEvent::WalkReport{walk.missing, walk.shadowed}});
    }

    // 8, 9. Known entries (made when a partial version is first due) and the first partial deadline.
    std::optional<std::vector<ManifestEntry>> known;
    std::optional<Instant> deadline;
    if (timing_) deadline = platform::runtime::Clock::now() + timing_->first;

    // 10. An empty version at once, so a new coffer can be opened before anything is hashed.
    if (timing_ && !has_record) {
      auto empty = std::make_shared<const Manifest>(Manifest{name_, {}, true});
      auto built = co_await build(std::move(empty), 0);
      if (!built) co_return std::unexpected(std::move(built.error()));
      events_(PassEvent{PassEvent::NewVersion{built->manifest}});
    }

    // 11. Hashing set-up.
    StopOnExit stop{std::make_shared<std::atomic<bool>>(false)};
    HashingContext hashing{c_.disks, pass_stop_check(root_, stop.flag, c_.coffer_id, drive_check_), {}};
    std::vector<ManifestEntry> entries;
    std::uint64_t reused = 0;
    std::uint64_t left_out = 0;
    SharedManifest last_partial;

    // 12. Batches. The entries are held at their count from the start: grown
    // by doubling, a large tree's would hold up to twice their room, and
    // three times while the last growth copies them.
    const std::uint64_t total = walk.items.size();
    entries.reserve(total);
    while (walk.cursor < total) {
      if (drive_check_ && !co_await drive_still_there()) co_return drive_missing();
      auto batch_step = [walk = std::move(walk), cipher = cipher_, hashing = std::move(hashing)]() mutable {
        return catalogue_batch(std::move(walk), std::move(cipher), std::move(hashing));
      };
      BatchResult batch = co_await run_blocking_held(c_.work, std::move(batch_step));
      walk = std::move(batch.walk);
      hashing = std::move(batch.context);
      if (!batch.items) {
        if (drive_check_ && !co_await drive_still_there()) co_return drive_missing();
        co_return std::unexpected(ShareError(ShareError::Manifest{std::move(batch.items.error())}));
      }
      if (auto same = co_await check_layout_unchanged(); !same) co_return std::unexpected(std::move(same.error()));

      std::vector<store::OwnedFile> rows;
      for (const RefreshedFile& item : *batch.items) {
        const auto* present = std::get_if<RefreshedFile::Present>(&item.verdict);
        if (present == nullptr) {
          if (const auto* u = std::get_if<RefreshedFile::Unreadable>(&item.verdict)) {
            unshareable.push_back({manifest::shown_name(u->path), u->cause});
          }
          ++left_out;
          continue;
        }
        // A file taken over from its record has that very row already.
        if (present->hashed) {
          rows.push_back(present->owned_file());
        } else {
          ++reused;
        }
        entries.push_back(present->manifest_entry());
      }
      if (!rows.empty()) {
        auto record = [store = c_.store, id = c_.coffer_id, rows = std::move(rows)]() mutable {
          return record_files_step(store, id, std::move(rows));
        };
        if (auto ok = co_await run_blocking_held(c_.work, std::move(record)); !ok) {
          co_return std::unexpected(ShareError(std::move(ok.error())));
        }
      }
      events_(PassEvent{PassEvent::Progress{walk.cursor, total}});
      if (const bool now = giving_way(hashing); now != giving_way_reported_) {
        giving_way_reported_ = now;
        events_(PassEvent{PassEvent::GivingWay{now}});
      }

      if (timing_ && walk.cursor < total && platform::runtime::Clock::now() >= *deadline) {
        const std::optional<std::string> last = walk.items[walk.cursor - 1].path;
        if (!known) known = collect_known_entries(walk);
        std::vector<ManifestEntry> merged = lookup_entry_by_path(*known, entries, last);
        if (merged != (last_partial ? last_partial->entries : *known)) {
          if (auto same = co_await check_layout_unchanged(); !same) {
            co_return std::unexpected(std::move(same.error()));
          }
          auto partial = std::make_shared<const Manifest>(Manifest{name_, std::move(merged), true});
          auto built = co_await build(std::move(partial), reused);
          if (!built) co_return std::unexpected(std::move(built.error()));
          events_(PassEvent{PassEvent::NewVersion{built->manifest}});
          last_partial = built->manifest;
        }
        deadline = platform::runtime::Clock::now() + timing_->every;
      }
    }

    // 13. The final version. What the walk and the partial versions held
    // is let go first: a large tree's catalogue and rows would otherwise
    // stay beside the version's blob while it is made.
    walk = Catalogue{};
    known.reset();
    last_partial.reset();
    // Their pages go back too: the version's blob is made in fresh memory,
    // which would otherwise come on top of them.
    auto give_back_walk = [] { give_back_freed_memory(); };
    co_await run_blocking_held(c_.work, std::move(give_back_walk));
    if (auto same = co_await check_layout_unchanged(); !same) co_return std::unexpected(std::move(same.error()));
    const SharedManifest whole = std::make_shared<const Manifest>(Manifest{name_, std::move(entries), false});
    auto final_version = co_await build(whole, reused);
    if (!final_version) co_return std::unexpected(std::move(final_version.error()));

    // The version is served even when its rows cannot be pruned; the pass
    // still fails, so its caller sees the store's trouble and passes again.
    auto prune = [store = c_.store, id = c_.coffer_id, whole] {
      std::vector<std::string> kept;
      kept.reserve(whole->entries.size());
      for (const ManifestEntry& e : whole->entries) kept.push_back(e.path);
      return prune_recorded_files(store, id, std::move(kept));
    };
    if (auto pruned = co_await run_blocking_held(c_.work, std::move(prune)); !pruned) {
      co_return std::unexpected(ShareError(std::move(pruned.error())));
    }
    // Outboards left behind cost only room: no failure of the pass.
    auto clean = [outboards, whole] { return pass::remove_old_outboards(outboards, manifest::EntryIndex(whole)); };
    if (auto cleaned = co_await run_blocking_held(c_.work, std::move(clean)); !cleaned) {
      LOG_WARN(log_target, "old outboards could not be removed", {{"error", cleaned.error()}});
    }
    // What the pass and the version it replaced held is gone.
    auto give_back = [] { give_back_freed_memory(); };
    co_await run_blocking_held(c_.work, std::move(give_back));
    if (!unshareable.empty()) {
      LOG_WARN(log_target, "entries were left out of the version",
               {{"count", static_cast<std::uint64_t>(unshareable.size())},
                {"first", unshareable.front().shown},
                {"cause", unshareable.front().cause}});
    }
    co_return PassOutcome{left_out, std::move(*final_version), std::move(unshareable)};
  }

 private:
  asio::awaitable<std::expected<PublishedVersion, ShareError>> build(SharedManifest manifest, std::uint64_t reused) {
    const version::PassContext context{c_.publisher, c_.store, c_.clock, c_.signing_key, cipher_, c_.work};
    co_return co_await version::build_version(std::move(manifest), context, slot_, reused);
  }

  asio::awaitable<bool> drive_still_there() {
    auto check = [root = root_, id = c_.coffer_id] { return recheck_drive_marker(root, id); };
    co_return co_await run_blocking_held(c_.work, std::move(check));
  }

  std::unexpected<ShareError> drive_missing() const {
    return std::unexpected(ShareError(ShareError::DriveMissing{root_}));
  }

  // The layout read afresh against the one read at the start.
  asio::awaitable<std::expected<void, ShareError>> check_layout_unchanged() {
    auto load = [store = c_.store, id = c_.coffer_id] { return load_coffer_layout(store, id); };
    auto now = co_await run_blocking_held(c_.work, std::move(load));
    if (!now) co_return std::unexpected(ShareError(std::move(now.error())));
    if (*now != layout_) co_return std::unexpected(ShareError(ShareError::LayoutChanged{}));
    co_return std::expected<void, ShareError>{};
  }

  std::optional<PartialTiming> timing_;
  bool walk_flag_;
  std::optional<manifest::ChangedRoots> changed_;
  const SharingContext& c_;
  PassEventSink& events_;
  bool& giving_way_reported_;

  std::shared_ptr<const blob::BlobCipher> cipher_;
  std::string name_;
  fs::path root_;
  bool drive_check_ = false;
  version::RecordSlot slot_;
  CofferLayout layout_;
};

}  // namespace

asio::awaitable<std::expected<PassOutcome, ShareError>> start_pass(std::optional<PartialTiming> timing,
                                                                   bool walk_flag, const SharingContext& context,
                                                                   PassEventSink events,
                                                                   std::optional<manifest::ChangedRoots> changed) {
  bool giving_way_reported = false;
  // Named: g++ 12 may destroy a temporary of a co_await expression twice.
  Pass pass(timing, walk_flag, context, events, giving_way_reported, std::move(changed));
  auto result = co_await pass.run();
  if (giving_way_reported) events(PassEvent{PassEvent::GivingWay{false}});
  co_return result;
}

}  // namespace lumbrel_core::share::pass
