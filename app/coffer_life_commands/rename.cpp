/*
 * Changes a coffer's name in the store together with the folder made for it, and moves a coffer
 * that occupies the whole Lumbrel folder into a folder inside it. The two step functions do the
 * blocking work under the coffer's share lock, so its sharing must have stopped before they run.
 * move_into_lumbrel_folder finds the coffer to move, marks it busy, runs its step through
 * state::blocking and settles the mark. If that coffer is the one being renamed, it stays marked
 * busy and the caller is told so by the answer true.
 */
#include <sys/stat.h>

#include <algorithm>

#include "app/busy/busy.hpp"
#include "app/coffer_life_commands/coffer_life_commands.hpp"
#include "app/coffer_life_commands/folders.hpp"
#include "app/desktop/folders.hpp"
#include "app/problems/problems.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/names/names.hpp"
#include "platform/error/error.hpp"

namespace lumbrel_app::coffer_life_commands {

namespace fs = std::filesystem;
using lumbrel_core::store::CofferKind;
using platform::error::display_path;

namespace {

// Only for these coffers does the folder follow the name; the others keep their root whatever they
// are called.
bool has_app_folder(const OwnedCoffer& c) { return c.kind == CofferKind::App && c.has_own_folder; }

std::expected<fs::path, AppError> lumbrel_folder() {
  auto folder = desktop::home_folder();
  if (!folder) return std::unexpected(AppError::msg(folder.error()));
  return *folder;
}

}  // namespace

// Answers with the words that came from renaming the folder, if there are some, and with none for
// a coffer without its own folder.
std::expected<std::optional<std::string>, AppError> rename_step(state::Desktop& desktop, const OwnedCoffer& coffer,
                                                                const fs::path& data_folder, const std::string& typed,
                                                                StateStore& store) {
  // The setup lock comes first, then the share lock, and both are held until the function returns.
  // The names are read and the new one written under the same setup lock, so another holder of it
  // cannot take the name in between.
  auto setup_lock = lumbrel_core::locks::take_setup_lock(data_folder);
  if (!setup_lock) return std::unexpected(AppError(std::move(setup_lock.error())));
  auto share_lock = take_coffer_share_lock(data_folder, coffer.coffer_id, coffer.name);
  if (!share_lock) return std::unexpected(std::move(share_lock.error()));

  auto coffers = state::filter_owned_coffers(store);
  if (!coffers) return std::unexpected(std::move(coffers.error()));
  std::vector<std::string> others;
  for (const OwnedCoffer& c : *coffers) {
    // The coffer's own name is left out, so "Trip" can become "TRIP" or stay as it is.
    if (c.coffer_id != coffer.coffer_id) others.push_back(c.name);
  }
  auto name = lumbrel_core::names::check_coffer_name(typed, others);
  // From here on the checked name counts, not `typed`: " notes.txt " has become "notes.txt".
  if (!name) return std::unexpected(AppError(std::move(name.error())));

  if (!has_app_folder(coffer)) {
    if (auto renamed = store.rename_owned_coffer(coffer.coffer_id, *name); !renamed) {
      return std::unexpected(AppError(std::move(renamed.error())));
    }
    return std::optional<std::string>{};
  }
  fs::path parent;
  // For "/home/u/Lumbrel/Trip" the parent is "/home/u/Lumbrel". A root such as "/" has no name
  // within a parent, so the Lumbrel folder serves instead and `current` stays empty.
  if (coffer.root_path.has_relative_path() && coffer.root_path.has_parent_path()) {
    parent = coffer.root_path.parent_path();
  } else {
    auto home = lumbrel_folder();
    if (!home) return std::unexpected(std::move(home.error()));
    parent = *home;
  }
  std::optional<std::string> current;
  if (coffer.root_path.has_relative_path()) current = display_path(coffer.root_path.filename());
  const std::string folder_name = own_folder_name(*name, current, parent);
  // The folder goes first because the store needs the root that comes out of it; if this fails,
  // the row still has its old name and root.
  auto renamed = rename_coffer_folder(desktop, coffer, folder_name);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  if (!same_folder(renamed->root, coffer.root_path)) {
    if (auto set = store.set_root_path(coffer.coffer_id, renamed->root); !set) {
      return std::unexpected(AppError(std::move(set.error())));
    }
  }
  if (auto set = store.rename_owned_coffer(coffer.coffer_id, *name); !set) {
    return std::unexpected(AppError(std::move(set.error())));
  }
  // Read at the new root, since the folder has moved by now. Without a marker the stored letter
  // stays as it is.
  if (auto letters = desktop.read_drive_marker(renamed->root); !letters.empty()) {
    if (auto set = store.set_drive_letter(coffer.coffer_id, letters.front()); !set) {
      return std::unexpected(AppError(std::move(set.error())));
    }
  }
  return renamed->words;
}

// Moves the folder in two hops, because a folder cannot be renamed into itself: "Lumbrel" becomes
// kMovingName beside it, and that becomes "Lumbrel/<name>". Then the row is updated and the drive
// mounted at the new root.
std::expected<void, AppError> move_into_lumbrel_folder_step(state::Desktop& desktop, const OwnedCoffer& coffer,
                                                            const fs::path& data_folder, StateStore& store) {
  auto share_lock = take_coffer_share_lock(data_folder, coffer.coffer_id, coffer.name);
  if (!share_lock) return std::unexpected(std::move(share_lock.error()));
  const std::string folder_name = moved_folder_name(coffer.name);
  auto home = lumbrel_folder();
  if (!home) return std::unexpected(std::move(home.error()));
  fs::path root = coffer.root_path;
  if (same_folder(root, *home)) {
    // The drive has to go before the folder beneath it moves; if it cannot be removed, the folder
    // stays where it is.
    if (auto away = desktop.remove_coffer_drive(coffer); !away) return std::unexpected(AppError::msg(away.error()));
    const fs::path moving = home->parent_path() / kMovingName;
    struct stat st {};
    // lstat also notices a link that leads nowhere. The check is needed because rename would
    // silently replace an empty folder of that name.
    if (::lstat(moving.c_str(), &st) == 0) {
      return std::unexpected(AppError::msg("cannot move " + display_path(*home) + " into itself: " +
                                           display_path(moving) + " is in the way; move it elsewhere and try again"));
    }
    if (::rename(home->c_str(), moving.c_str()) != 0) {
      return std::unexpected(AppError(platform::error::IoError::from_errno(errno))
                                 .context("cannot move " + display_path(*home) +
                                          ": if a file in it is open, close it and try again"));
    }
    auto moved = move_coffer_folder_into(*home, moving, folder_name);
    if (!moved) return std::unexpected(std::move(moved.error()));
    root = *moved;
  }
  if (auto set = store.set_root_path(coffer.coffer_id, root); !set) {
    return std::unexpected(AppError(std::move(set.error())));
  }
  // `coffer` still holds the old root, so the drive is mounted from a copy with the new one.
  OwnedCoffer moved = coffer;
  moved.root_path = root;
  if (auto mounted = desktop.mount_coffer_drive(moved); !mounted) return std::unexpected(std::move(mounted.error()));
  return {};
}

// Answers true only if the coffer it moved is `renamed`, which then stays marked busy for the
// caller. False means that there was nothing to move or that another coffer was moved.
asio::awaitable<std::expected<bool, std::string>> move_into_lumbrel_folder(platform::shell::AppHandle app,
                                                                          lumbrel_core::CofferId renamed) {
  state::AppState& st = app.state<state::AppState>();
  auto home = co_await state::blocking([] { return lumbrel_folder(); });
  // The outer error means the blocking work itself failed, the inner one that the folder could not
  // be determined.
  if (!home) co_return std::unexpected(words::map_err_to_words(std::move(home.error())));
  if (!*home) co_return std::unexpected(words::map_err_to_words(std::move(home->error())));
  auto coffers = co_await state::load_owned_coffers(st);
  if (!coffers) co_return std::unexpected(words::map_err_to_words(std::move(coffers.error())));
  const auto it = std::find_if(coffers->begin(), coffers->end(), [&](const OwnedCoffer& c) {
    return has_app_folder(c) && same_folder(c.root_path, **home);
  });
  if (it == coffers->end()) co_return false;
  const OwnedCoffer coffer = *it;
  if (auto marked = co_await busy::mark_busy_and_stop_serving(app, coffer.coffer_id, kMovingIn); !marked) {
    co_return std::unexpected(std::move(marked.error()));
  }
  auto step = [desktop = st.seams.desktop, coffer, data = st.data_dir, store = st.store] {
    return move_into_lumbrel_folder_step(*desktop, coffer, data, *store);
  };
  auto moved = words::step_words(co_await state::blocking(std::move(step)));
  const bool hand_over = moved && coffer.coffer_id == renamed;
  if (hand_over) {
    // The mark is replaced, not cleared, so the coffer is never free between the move and the
    // rename. The block ends the lock on the map before the events and the tray refresh below.
    auto map = co_await st.sharing.lock();
    (*map)[coffer.coffer_id] = state::Busy{std::string(kRenaming)};
  } else {
    co_await busy::clear_busy_mark(app, coffer.coffer_id);
  }
  // Sent after a failure too, as the step may already have removed the drive by then.
  app.emit("mount-changed", nullptr);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  if (hand_over) {
    app.emit("sharing-changed", nullptr);
    co_await st.seams.desktop->refresh_tray(app);
  }
  co_return hand_over;
}

}  // namespace lumbrel_app::coffer_life_commands
