#include "lumbrel-core/received/relocate.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "lumbrel-core/checks/folder_checks.hpp"
#include "lumbrel-core/checks/receive_checks.hpp"
#include "lumbrel-core/download/files/files.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/paths/paths.hpp"
#include "platform/error/error.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::received {

namespace fs = std::filesystem;
using checks::RelocateError;
using platform::error::IoError;
using platform::error::IoErrorKind;

namespace {

std::optional<download::files::FileStamp> stamp_at(const fs::path& place) {
  struct stat st {};
  if (::lstat(place.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return download::files::file_stamp_of(st);
}

// The recorded files that still are as recorded, before the move.
std::vector<store::DownloadedFile> unchanged_files(store::StateStore& store, const CofferId& coffer_id,
                                                   const fs::path& folder) {
  std::vector<store::DownloadedFile> unchanged;
  auto rows = store.list_downloaded_files(coffer_id);
  if (!rows) return unchanged;
  for (auto& row : *rows) {
    const auto now = stamp_at(folder / row.saved_as);
    if (now && download::files::stamp_still_matches({row.size, row.mtime_ns, row.ctime_ns, row.inode}, *now)) {
      unchanged.push_back(std::move(row));
    }
  }
  return unchanged;
}

// A move across disks gives every file a new inode and change time: the
// files that were as recorded before it are recorded as they are now, so
// the next round knows them without reading them again.
void record_moved_stamps(store::StateStore& store, const CofferId& coffer_id, const fs::path& folder,
                         std::vector<store::DownloadedFile> unchanged) {
  std::vector<store::DownloadedFile> moved;
  for (auto& row : unchanged) {
    const auto now = stamp_at(folder / row.saved_as);
    if (!now || now->size != row.size || now->mtime_ns != row.mtime_ns) continue;
    if (now->ctime_ns == row.ctime_ns && now->inode == row.inode) continue;
    row.ctime_ns = now->ctime_ns;
    row.inode = now->inode;
    moved.push_back(std::move(row));
  }
  // Not recorded, the next round reads the files and records them then.
  (void)store.record_downloaded_file(coffer_id, moved);
}

}  // namespace

std::expected<fs::path, RelocateError> relocate_received_folder(store::StateStore& store, const fs::path& data_folder,
                                                                const CofferId& coffer_id,
                                                                const fs::path& new_parent) {
  auto row = store.get_joined_coffer(coffer_id);
  if (!row) return std::unexpected(RelocateError(std::move(row.error())));
  if (!row->has_value()) return std::unexpected(RelocateError::NotReceived{});
  const fs::path old_folder = (*row)->output_dir;

  fs::path name = old_folder.filename();
  if (name.empty()) name = old_folder.parent_path().filename();  // "a/b/"
  if (name.empty() || name == "." || name == "..") return std::unexpected(RelocateError::NotReceived{});
  const fs::path new_folder = new_parent / name;

  const fs::path old_canonical = download::paths::canonicalize_allowing_missing(old_folder);
  const fs::path new_canonical = download::paths::canonicalize_allowing_missing(new_folder);
  if (old_canonical == new_canonical) return old_folder;

  struct stat there {};
  if (::lstat(new_folder.c_str(), &there) == 0) {
    return std::unexpected(RelocateError::FolderExists{platform::error::lossy_utf8(name.native())});
  }
  if (auto refused = checks::check_receive_folder(store, data_folder, new_folder, coffer_id); !refused) {
    return std::unexpected(RelocateError(std::move(refused.error())));
  }
  if (download::paths::lies_in_or_is(new_canonical, old_canonical)) {
    return std::unexpected(
        RelocateError::NotMoved{new_folder, IoError(IoErrorKind::Other, "a folder cannot go inside itself")});
  }

  // A folder that was removed is received into afresh at the new place:
  // the next round fetches what is missing there.
  if (::lstat(old_folder.c_str(), &there) != 0 && errno == ENOENT) {
    std::error_code made;
    fs::create_directory(new_folder, made);
    if (made) return std::unexpected(RelocateError::NotMoved{new_folder, IoError::from_errno(made.value())});
    if (auto marked = download::files::write_received_mark(new_folder, coffer_id); !marked) {
      fs::remove(new_folder, made);
      return std::unexpected(RelocateError::NotMoved{new_folder, std::move(marked.error())});
    }
    auto recorded =
        store.update_joined_coffer(coffer_id, store::JoinedChange{store::JoinedChange::OutputDir{new_folder}});
    if (!recorded) {
      fs::remove_all(new_folder, made);
      return std::unexpected(RelocateError(std::move(recorded.error())));
    }
    return new_folder;
  }
  auto unchanged = unchanged_files(store, coffer_id, old_folder);
  auto moved = checks::move_folder(old_folder, new_folder);
  if (!moved) return std::unexpected(RelocateError::NotMoved{old_folder, std::move(moved.error())});
  // One made again in its place after it was removed has lost its mark.
  if (!download::files::received_mark_matches(new_folder, coffer_id)) {
    if (auto marked = download::files::write_received_mark(new_folder, coffer_id); !marked) {
      LOG_WARN(relocate_log_target, "a moved folder's mark could not be written",
               {{"path", new_folder}, {"error", marked.error()}});
    }
  }
  if (moved->source_left) {
    // The whole folder is at its new place; what stays behind is a copy.
    LOG_WARN(relocate_log_target, "the old place of a moved folder could not be emptied",
             {{"path", old_folder}, {"error", *moved->source_left}});
  }

  auto recorded = store.update_joined_coffer(coffer_id, store::JoinedChange{store::JoinedChange::OutputDir{new_folder}});
  if (!recorded) {
    // Put back the same way it came, so a move across disks can return too.
    if (auto back = checks::move_folder(new_folder, old_folder); !back) {
      LOG_WARN(relocate_log_target, "a moved folder could not be put back", {{"back", back.error()}});
    }
    return std::unexpected(RelocateError(std::move(recorded.error())));
  }
  record_moved_stamps(store, coffer_id, new_folder, std::move(unchanged));
  return new_folder;
}

}  // namespace lumbrel_core::received
