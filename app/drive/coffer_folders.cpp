/*
 * Renames a coffer's folder beside itself, or moves a folder into a target folder. A rename first
 * makes its checks, then takes the drive letters away, renames, and gives one letter and the pane
 * entry to the new path. An error returned before the rename leaves the folder under its old name;
 * a failure after it is reported as a problem inside a successful result, because the caller still
 * has to store the new path.
 */
#include "app/drive/coffer_folders.hpp"

#include "app/desktop/folders.hpp"
#include "app/drive/drives.hpp"
#include "app/drive/pane.hpp"
#include "app/words/words.hpp"
#include "platform/error/io_error.hpp"

namespace lumbrel_app::drive {

namespace fs = std::filesystem;

namespace {

// Compares the spelling only, part by part after normalizing, so "/a/./b" equals "/a/b". The disk
// is not read and links are not followed.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::ranges::equal(a.lexically_normal(), b.lexically_normal());
}

// Does not follow links, so a link that leads nowhere still counts as something in the way.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

error::AppError io_failure(std::string text, const std::error_code& ec) {
  return error::AppError(platform::error::IoError::from_errno(ec.value())).context(std::move(text));
}

}  // namespace

std::expected<RenameResult, error::AppError> rename_coffer_folder(const fs::path& drives,
                                                                 const lumbrel_core::store::OwnedCoffer& row,
                                                                 std::string_view folder_name,
                                                                 std::string_view display_name) {
  auto home = desktop::home_folder();
  if (!home) return std::unexpected(error::AppError::msg(home.error()));
  const auto& folder = row.root_path;
  if (same_path(folder, *home)) {
    return std::unexpected(error::AppError::msg("the coffer moves into the Lumbrel folder first; try again"));
  }
  const auto parent = folder.lexically_normal().parent_path();
  // A bare "Photos" has an empty parent, and "/" is its own parent; neither has a place for the
  // renamed folder.
  if (parent.empty() || parent == folder) {
    return std::unexpected(error::AppError::msg(folder.string() + " has no folder around it"));
  }
  const auto target = parent / fs::path(std::string(folder_name));
  // Without this test a rename to the same name would find the folder itself in the way.
  const bool moves = !same_path(target, folder);
  if (moves && exists_at(target)) {
    return std::unexpected(error::AppError::msg(target.string() + " is in the way; choose another name"));
  }
  // Must be read before the unmapping below, which takes these letters away. The first letter
  // shown wins over the recorded one.
  auto shown = read_drive_marker(drives, folder);
  const std::optional<char> preferred = shown.empty() ? row.drive_letter : std::optional<char>(shown.front());
  if (auto r = unmap_coffer_drive(drives, folder); !r) return std::unexpected(r.error());
  if (moves) {
    std::error_code ec;
    fs::rename(folder, target, ec);
    // Puts a letter and the pane entry back for the old path. Failures of that are not returned,
    // so the caller sees why the rename itself failed.
    if (ec) {
      (void)find_free_drive_letter(drives, folder, preferred);
      show_coffer_in_pane(row);
      return std::unexpected(
          io_failure("cannot rename " + folder.string() + ": if a file in it is open, close it and try again", ec));
    }
  }
  // The row still holds the old path and name, so the new ones are passed from here on.
  auto letter = find_free_drive_letter(drives, target, preferred);
  auto pane = add_pane_entry(row.coffer_id, display_name, target);
  RenameResult result{target, std::nullopt};
  // One problem fits in the result: a pane failure hides a letter failure.
  if (!pane) {
    result.problem = words::map_err_to_words(pane.error());
  } else if (!letter) {
    result.problem = words::map_err_to_words(letter.error());
  }
  return result;
}

std::expected<fs::path, error::AppError> move_coffer_folder_into(const fs::path& target, const fs::path& current,
                                                                std::string_view name) {
  std::error_code ec;
  if (!exists_at(target)) {
    // Makes one level only; a missing parent is an error.
    fs::create_directory(target, ec);
    if (ec) return std::unexpected(io_failure("cannot create " + target.string(), ec));
  }
  const auto destination = target / fs::path(std::string(name));
  // A rename does not copy between file systems, so a target on another one ends in the error
  // below.
  fs::rename(current, destination, ec);
  if (ec) return std::unexpected(io_failure("cannot move the coffer into " + destination.string(), ec));
  return destination;
}

}  // namespace lumbrel_app::drive
