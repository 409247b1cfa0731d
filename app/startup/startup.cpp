/*
 * Brings the program's coffers up after launch, as one coroutine spawned in the background. It
 * runs the desktop upkeep, mounts and shares the owned coffers, clears leftover copies and then
 * starts the received ones; a step that reports failure does not keep the next from running.
 * Blocking work goes through state::blocking, whose result has two layers: the outer says whether
 * the work finished, the inner what it returned. Both have to be checked before the value is used.
 */
#include "app/startup/startup.hpp"

#include <sys/stat.h>

#include <thread>

#include "app/keys/keys.hpp"
#include "app/problems/problems.hpp"
#include "app/sharing/sharing.hpp"
#include "app/startup/waiting.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/coffer_life/coffer_life.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::startup {

namespace {

namespace fs = std::filesystem;
using lumbrel_core::base::CofferId;
using lumbrel_core::store::CofferKind;
using lumbrel_core::store::OwnedCoffer;
using state::AppError;
using state::AppState;

constexpr std::string_view sharing_target = "lumbrel_app::sharing";
constexpr std::string_view receiving_target = "lumbrel_app::receiving";
// The pause between the two tries in take_download_lock.
constexpr std::chrono::milliseconds lock_retry{50};
constexpr std::chrono::seconds waiting_link_delay{15};

// One coffer's mount step, blocking.
std::expected<void, AppError> mount_owned_coffer(AppState& st, const CofferId& id) {
  auto row = st.store->get_owned_coffer(id);
  if (!row) return std::unexpected(AppError(row.error()));
  // The row is read again here, after the list was loaded, so a coffer that has gone meanwhile
  // ends as an error. Cli coffers get the same answer and are not mounted.
  if (!*row || (*row)->kind == CofferKind::Cli) return std::unexpected(AppError::msg(std::string(state::not_on_device)));
  const OwnedCoffer& coffer = **row;
  // Without a folder of its own there is nothing to mount, which counts as success.
  if (!coffer.has_own_folder) return {};
  if (auto mounted = st.seams.desktop->mount_coffer_drive(coffer); !mounted) return std::unexpected(mounted.error());
  auto letters = st.seams.desktop->read_drive_marker(coffer.root_path);
  // The store is written only when the marker's first letter differs from the stored one; an empty
  // marker leaves the stored letter alone.
  if (!letters.empty() && coffer.drive_letter != letters.front()) {
    if (auto r = st.store->set_drive_letter(id, letters.front()); !r) return std::unexpected(AppError(r.error()));
  }
  return {};
}

// Mounts the coffers one after another, then announces the change, refreshes the tray, finishes
// waiting work and only then starts sharing. If the list cannot be loaded, one problem is set and
// all of these are skipped.
asio::awaitable<void> start_owned_coffers(AppHandle app) {
  auto& st = app.state<AppState>();
  auto owned = co_await state::load_owned_coffers(st);
  if (!owned) {
    problems::set_problem(app, std::nullopt, problems::Failed{words::error_to_words(owned.error())});
    co_return;
  }
  for (const auto& coffer : *owned) {
    auto work = [app, id = coffer.coffer_id] { return mount_owned_coffer(app.state<AppState>(), id); };
    auto r = co_await state::blocking(std::move(work));
    // The outer failure means the blocking step itself did not finish and is only logged; the
    // inner one comes from the mount and is also shown as this coffer's problem.
    if (!r) {
      LOG_WARN(sharing_target, "mounting did not finish", {{"error", r.error().full_text()}});
    } else if (!*r) {
      LOG_WARN(sharing_target, "a coffer could not be mounted", {{"error", r->error().full_text()}});
      problems::set_problem(app, coffer.coffer_id,
                            problems::Failed{"The coffer could not be mounted: " + words::error_to_words(r->error())});
    }
  }
  app.emit("mount-changed", nullptr);
  co_await st.seams.desktop->refresh_tray(app);
  co_await finish_waiting_work(app);
  for (const auto& coffer : *owned) {
    // This goes by the list read before mounting; a coffer whose mount failed is not left out.
    if (coffer.sharing_wanted) co_await sharing::start_sharing_coffer(app, coffer.coffer_id);
  }
}

// stat follows symbolic links, so a link to a regular file counts; a path that cannot be read
// gives false.
bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Looks only at the folder's direct entries and deletes those whose name starts with the copying
// prefix. It is best effort: a folder that cannot be opened yields no entries, and an entry that
// cannot be removed is passed over.
void remove_cut_short_copies(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (!e.path().filename().string().starts_with(".lumbrel-copying-")) continue;
    std::error_code ignored;
    // is_directory follows links, so a link to a directory needs the second test. It then goes to
    // fs::remove, which deletes the link and leaves its target alone.
    if (e.is_directory(ignored) && !e.is_symlink(ignored)) {
      fs::remove_all(e.path(), ignored);
    } else {
      fs::remove(e.path(), ignored);
    }
  }
}

std::expected<void, AppError> clear_cut_short_copies(lumbrel_core::store::StateStore& store) {
  auto owned = state::filter_owned_coffers(store);
  if (!owned) return std::unexpected(owned.error());
  for (const auto& c : *owned) {
    // Deletion goes by name prefix alone, so it is limited to coffers with their own folder whose
    // root holds the marker file. Where the marker is absent, nothing is touched.
    if (!c.has_own_folder || !regular_file_at(c.root_path / ".lumbrel-drive")) continue;
    remove_cut_short_copies(c.root_path);
  }
  return {};
}

namespace {

// What the received coffers' start needs from the disk, read in one step.
struct StartingItem {
  lumbrel_core::base::CofferId coffer_id;
  bool waiting = false;
  bool paused = false;
  fs::path output_dir;
  std::uint64_t added_at_ms = 0;
  // Three outcomes: an error when locking failed, an empty optional when the lock is held
  // elsewhere, and a guard when it was taken.
  std::expected<std::optional<lumbrel_core::locks::LockFileGuard>, lumbrel_core::errors::LockError> lock{std::nullopt};
  // Starts as an error because a Ticket is there only once the link was loaded;
  // read_received_for_start overwrites it for each item.
  std::expected<lumbrel_core::ticket::Ticket, AppError> link{std::unexpected(AppError::msg(""))};
};

std::expected<std::optional<lumbrel_core::locks::LockFileGuard>, lumbrel_core::errors::LockError> take_download_lock(
    const fs::path& data_dir, const CofferId& id) {
  auto path = lumbrel_core::locks::download_lock_path(data_dir, id);
  auto r = lumbrel_core::locks::try_lock_file(path);
  // Only a lock that is held elsewhere gets a second try, after 50 ms; an error is returned at
  // once. The sleep blocks its thread, so this belongs in blocking work.
  if (r && !*r) {
    std::this_thread::sleep_for(lock_retry);
    r = lumbrel_core::locks::try_lock_file(path);
  }
  return r;
}

// Collects the joined coffers of kind App, then the waiting links, and afterwards adds lock and
// link to each. A failed list or unopened device secrets end the whole read, while a failed lock
// or link stays inside its item, so the other coffers can still start.
std::expected<std::vector<StartingItem>, AppError> read_received_for_start(AppState& st, state::Receivers& receivers) {
  auto joined = st.store->list_joined_coffers();
  if (!joined) return std::unexpected(AppError(joined.error()));
  auto waiting = st.store->list_waiting_links();
  if (!waiting) return std::unexpected(AppError(waiting.error()));
  std::vector<StartingItem> items;
  for (const auto& j : *joined) {
    if (j.kind != CofferKind::App) continue;
    StartingItem item;
    item.coffer_id = j.coffer_id;
    item.paused = j.paused;
    item.output_dir = j.output_dir;
    items.push_back(std::move(item));
  }
  for (const auto& w : *waiting) {
    StartingItem item;
    item.coffer_id = w.coffer_id;
    item.waiting = true;
    item.added_at_ms = w.added_at_ms;
    items.push_back(std::move(item));
  }
  // With nothing to start, the device secrets are not opened at all.
  if (items.empty()) return items;
  auto secrets = keys::open_device_secrets(*st.store);
  if (!secrets) return std::unexpected(secrets.error());
  for (auto& item : items) {
    item.lock = take_download_lock(st.data_dir, item.coffer_id);
    item.link = receivers.load_received_link(**secrets, item.coffer_id);
  }
  return items;
}

}  // namespace

// Reads all items in one blocking step, then registers each with the receivers and marks it
// stopped or paused, or starts it. An item is registered first, and one that is already there is
// skipped.
asio::awaitable<void> start_received_at_start(AppHandle app) {
  auto work = [app] { return read_received_for_start(app.state<AppState>(), app.state<state::Receivers>()); };
  auto read = co_await state::blocking(std::move(work));
  if (!read) {
    LOG_WARN(receiving_target, "received coffers were not read", {{"error", read.error().full_text()}});
    co_return;
  }
  if (!*read) {
    problems::set_problem(app, std::nullopt,
                          problems::Failed{"The coffers you receive: " + words::receive_error_words(read->error())});
    co_return;
  }
  auto& receivers = app.state<state::Receivers>();
  for (auto& item : **read) {
    // True only when locking worked and gave a guard; an empty optional becomes DownloadInUse
    // below, while a real error keeps its own words. A waiting link goes on without a lock.
    const bool locked = item.lock && *item.lock;
    if (!item.waiting && !locked) {
      auto lock_error = item.lock ? lumbrel_core::errors::LockError(lumbrel_core::errors::LockError::DownloadInUse{})
                                  : item.lock.error();
      // An entry a command made meanwhile (a running receiver and its
      // lock) is left as it is.
      bool registered = co_await receivers.insert_if_absent(app, item.coffer_id, std::nullopt);
      if (registered) receivers.mark_stopped(app, item.coffer_id, words::lock_problem_words(lock_error));
      continue;
    }
    std::optional<lumbrel_core::locks::LockFileGuard> guard;
    // The guard moves out of the item and on to the receivers, so the lock is not released when
    // the list of items is destroyed.
    if (locked) guard.emplace(std::move(**item.lock));
    bool registered = co_await receivers.insert_if_absent(app, item.coffer_id, std::move(guard));
    if (!registered) continue;
    // Paused is tested before the link, so a paused coffer whose link failed to load is still
    // marked paused, not stopped.
    if (!item.waiting && item.paused) {
      receivers.mark_paused(item.coffer_id);
      continue;
    }
    if (!item.link) {
      receivers.mark_stopped(app, item.coffer_id, words::receive_error_words(item.link.error()));
      continue;
    }
    if (item.waiting) {
      co_await receivers.start_waiting_link(app, item.coffer_id, std::move(*item.link), item.added_at_ms,
                                            std::nullopt, waiting_link_delay);
    } else {
      co_await receivers.start_receiver(app, item.coffer_id, std::move(*item.link), item.output_dir);
    }
  }
  // One notice covers the whole loop; the early returns above leave without it.
  receivers.emit_received_changed(app);
}

// The steps run strictly one after another. Clearing copies comes after mounting, since it looks
// for the marker file in each coffer's folder, and the received coffers come last.
asio::awaitable<void> start_sharing_and_receiving(AppHandle app) {
  auto& st = app.state<AppState>();
  auto upkeep = [app] { return app.state<AppState>().seams.desktop->start_up_upkeep(app); };
  auto kept = co_await state::blocking(std::move(upkeep));
  if (!kept) {
    LOG_WARN(sharing_target, "the start did not finish", {{"error", kept.error().full_text()}});
  } else if (!*kept) {
    problems::set_problem(app, std::nullopt,
                          problems::Failed{"Lumbrel could not start: " + words::error_to_words(kept->error())});
  } else {
    show_unfinished(app, **kept);
  }

  co_await start_owned_coffers(app);

  auto clear = [store = st.store] { return clear_cut_short_copies(*store); };
  auto cleared = co_await state::blocking(std::move(clear));
  if (cleared && !*cleared) {
    LOG_WARN(sharing_target, "copies cut short not cleared", {{"error", words::error_to_words(cleared->error())}});
  }
  co_await start_received_at_start(app);
}

// Returns at once; the detached coroutine runs on the app's runtime and keeps its own copy of the
// handle, so no caller learns of its end.
void spawn_start_sharing_and_receiving(const AppHandle& app) {
  app.runtime().spawn(start_sharing_and_receiving(app)).detach();
}

}  // namespace lumbrel_app::startup
