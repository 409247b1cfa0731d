/*
 * Names, compares, locks and moves the folders of owned coffers on disk. A typed name is made fit
 * for a folder and, for a rename, numbered while it is taken; the rename then releases the drive,
 * renames inside the same parent and mounts again from the new path. Nothing here writes the
 * database: the new root is returned, and the caller has to store it. Failures come back as an
 * AppError, with the system's error kept under a sentence for the user where there is one.
 */
#include "app/coffer_life_commands/folders.hpp"

#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "app/desktop/folders.hpp"
#include "lumbrel-core/download/saved_names/saved_names.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/names/names.hpp"
#include "platform/error/error.hpp"
#include "platform/error/io_error.hpp"

namespace lumbrel_app::coffer_life_commands {

namespace fs = std::filesystem;
using platform::error::display_path;

namespace {

// Empty parts from doubled or trailing slashes fall out, and the root is put back in front so that
// absolute and relative paths differ: "/a//b/" gives "/", "a", "b", while "a/b" gives "a", "b".
// The comparison is of text alone; links and ".." are not resolved.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& c : p) {
    if (!c.empty() && c != "/") out.push_back(c.native());
  }
  if (p.is_absolute()) out.insert(out.begin(), "/");
  return out;
}

// Follows links, so a link whose target is gone counts as nothing there.
bool something_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Looks at the link itself, so a link whose target is gone still counts as being in the way.
bool lexists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string safe_name(std::string_view name) {
  std::string n = lumbrel_core::names::normalize_name(name);
  for (char& c : n) {
    if (c == '/' || c == '\\') c = '_';
  }
  // Also true for an empty name. The separators are replaced first, so "/" has become "_" by now
  // and is kept, while ".." turns into "Coffer".
  if (n.find_first_not_of(". ") == std::string::npos) return "Coffer";
  return lumbrel_core::download::saved_names::make_name_savable(n, true).to_string();
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::expected<lumbrel_core::locks::LockFileGuard, AppError> take_coffer_share_lock(
    const fs::path& data_folder, const lumbrel_core::CofferId& coffer_id, const std::string& name) {
  const fs::path path = lumbrel_core::locks::share_lock_path(data_folder, coffer_id);
  auto lock = lumbrel_core::locks::try_lock_file(path);
  // The outer result is a failure to try the lock at all and is not retried; an empty inner value
  // means somebody holds it.
  if (lock && !*lock) {
    // The serving stopped a moment ago may release it a little late.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock = lumbrel_core::locks::try_lock_file(path);
  }
  if (!lock) return std::unexpected(AppError(std::move(lock.error())));
  if (!*lock) {
    return std::unexpected(AppError(lumbrel_core::errors::LockError(lumbrel_core::errors::LockError::CofferInUse{name})));
  }
  // The lock lasts as long as the returned guard, so the caller must keep it until its changes are
  // done.
  return std::move(**lock);
}

std::string moved_folder_name(std::string_view name) { return safe_name(name); }

std::string own_folder_name(std::string_view name, const std::optional<std::string>& current, const fs::path& parent) {
  const std::string candidate = safe_name(name);
  // The coffer's present folder name does not count as taken. Typing "Trip" for the coffer already
  // in "Trip" keeps that name instead of moving on to "Trip (2)".
  const auto taken = [&](const std::string& n) { return (!current || n != *current) && something_at(parent / n); };
  if (!taken(candidate)) return candidate;
  // A dot in first place starts a hidden name, not an extension: "notes.txt" becomes "notes
  // (2).txt", but ".cache" becomes ".cache (2)".
  const std::size_t dot = candidate.rfind('.');
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? candidate.substr(0, dot) : candidate;
  const std::string ext = split ? candidate.substr(dot) : "";
  for (std::uint64_t n = 2;; ++n) {
    std::string numbered = stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken(numbered)) return numbered;
  }
}

std::expected<RenamedFolder, AppError> rename_coffer_folder(state::Desktop& desktop, const OwnedCoffer& coffer,
                                                            const std::string& folder_name) {
  const fs::path& root = coffer.root_path;
  if (auto lumbrel = desktop::home_folder(); lumbrel && same_folder(root, *lumbrel)) {
    return std::unexpected(AppError::msg("the coffer moves into the Lumbrel folder first; try again"));
  }
  // Refuses "/", which has no name to change, and a bare relative name, which has no parent to
  // rename in.
  if (!root.has_relative_path() || !root.has_parent_path()) {
    return std::unexpected(AppError::msg(display_path(root) + " has no folder around it"));
  }
  const fs::path target = root.parent_path() / folder_name;
  const bool moves = !same_folder(target, root);
  // Checked beforehand because rename(2) replaces an empty folder at the target without an error.
  if (moves && lexists(target)) {
    return std::unexpected(AppError::msg(display_path(target) + " is in the way; choose another name"));
  }
  // Runs even when the folder name stays the same; the drive is then released and mounted again at
  // the same root.
  if (auto away = desktop.remove_coffer_drive(coffer); !away) return std::unexpected(AppError::msg(away.error()));
  if (moves && ::rename(root.c_str(), target.c_str()) != 0) {
    // Saved at once, since mounting the drive back at the old root may overwrite errno.
    const int err = errno;
    (void)desktop.mount_coffer_drive(coffer);
    return std::unexpected(AppError(platform::error::IoError::from_errno(err))
                               .context("cannot rename " + display_path(root) +
                                        ": if a file in it is open, close it and try again"));
  }
  RenamedFolder out{moves ? target : root, std::nullopt};
  OwnedCoffer moved = coffer;
  moved.root_path = out.root;
  // The folder already has its new name, so a failed mount is no error: the words travel beside
  // the new root, which the caller still needs.
  if (auto mounted = desktop.mount_coffer_drive(moved); !mounted) out.words = mounted.error().full_text();
  return out;
}

std::expected<fs::path, AppError> move_coffer_folder_into(const fs::path& parent, const fs::path& source,
                                                         const std::string& name) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(AppError(platform::error::IoError::from_errno(ec.value()))
                               .context("cannot create " + display_path(parent)));
  }
  const fs::path target = parent / name;
  // A plain rename works only within one file system. Across two it fails, and the coffer stays
  // where it was, as nothing is copied.
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return std::unexpected(AppError(platform::error::IoError::from_errno(errno))
                               .context("cannot move the coffer into " + display_path(parent)));
  }
  return target;
}

}  // namespace lumbrel_app::coffer_life_commands
