/*
 * Gives coffer folders drive letters through the subst tool and finds them again by reading its
 * listing. Mounting looks for letters that already show the folder and maps a new one only if
 * there are none; unmounting takes away every letter it finds. No list of mapped letters is kept
 * here, so each call sees the state the tool reports at that moment. Both also update the
 * navigation pane, whose failures are logged and do not change the result.
 */
#include "app/drive/drives.hpp"

#include <algorithm>

#include "app/drive/pane.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/drive_marker.hpp"
#include "platform/desktop/drives.hpp"
#include "platform/desktop/registry_text.hpp"
#include "platform/desktop/subst.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::drive {

namespace fs = std::filesystem;

namespace {

// Drops the tool's closing line break, among other blanks, so its output can end an error message.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> read_marker(const fs::path& folder) {
  return platform::desktop::read_text_file(folder / lumbrel_core::locks::drive_marker_name);
}

// The same folder, however the two paths reach it.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Follows links on both sides. A path that leads nowhere gives an error, which counts as not the
  // same.
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

fs::path this_drives_folder() {
  auto data_dir = lumbrel_core::locks::data_folder();
  // Without a data folder the lookup goes on with an empty path instead of failing.
  return platform::desktop::drives_folder(data_dir ? *data_dir : fs::path());
}

std::expected<void, AppError> run_subst(const fs::path& drives, const std::string& a, const std::string& b) {
  auto outcome = platform::desktop::subst(drives, {a, b});
  if (outcome.status != 0) return std::unexpected(AppError::msg("subst failed: " + trimmed(outcome.out)));
  return {};
}

std::vector<char> read_drive_marker(const fs::path& drives, const fs::path& folder) {
  // The match below needs this marker to be present: two absent markers compare equal, and without
  // that condition a folder with no marker would claim the letters of other folders that have
  // none.
  const auto marker = read_marker(folder);
  auto listing = platform::desktop::subst(drives, {});
  std::vector<char> letters;
  // A view into the listing's text, so the listing has to outlive the loop.
  std::string_view rest = listing.out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    // A last line without a line break is still read; the rest then becomes empty and ends the
    // loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Skips lines that do not open with a letter and a colon, such as messages or blank lines.
    if (line.size() < 2 || line[1] != ':' || !std::isalpha(static_cast<unsigned char>(line[0]))) continue;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    const auto root = platform::desktop::drive_root(drives, letter);
    // A letter that leads to the folder is the folder's even when its
    // marker was lost: otherwise each mount would map another letter.
    if ((marker && read_marker(root) == marker) || same_folder(root, folder)) letters.push_back(letter);
  }
  return letters;
}

// Each letter appears once. With no preference there are 23 candidates, D to Z; a preferred 'b'
// becomes 'B' and makes 24, as B is otherwise not tried. A preference that is no letter is
// ignored.
std::vector<char> drive_letter_candidates(std::optional<char> preferred) {
  std::vector<char> order;
  if (preferred && std::isalpha(static_cast<unsigned char>(*preferred))) {
    order.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*preferred))));
  }
  if (std::ranges::find(order, 'O') == order.end()) order.push_back('O');
  for (char c = 'Z'; c >= 'D'; --c) {
    if (std::ranges::find(order, c) == order.end()) order.push_back(c);
  }
  return order;
}

std::expected<char, AppError> find_free_drive_letter(const fs::path& drives, const fs::path& folder,
                                                     std::optional<char> preferred) {
  for (char letter : drive_letter_candidates(preferred)) {
    std::error_code ec;
    // Looks at the link itself, so one that leads nowhere keeps its letter taken. A status that
    // cannot be read also skips the letter.
    if (fs::symlink_status(platform::desktop::drive_root(drives, letter), ec).type() != fs::file_type::not_found) {
      continue;
    }
    // The letter may have been taken since the check above; a refusal by the tool moves on to the
    // next candidate.
    if (run_subst(drives, std::string(1, letter) + ":", folder.string())) return letter;
  }
  return std::unexpected(AppError::msg("no drive letter is free for the coffer"));
}

// Stops at the first letter the tool will not release, leaving those after it mapped. A folder
// with no letters is a success.
std::expected<void, AppError> unmap_coffer_drive(const fs::path& drives, const fs::path& folder) {
  for (char letter : read_drive_marker(drives, folder)) {
    if (auto r = run_subst(drives, std::string(1, letter) + ":", "/D"); !r) {
      return std::unexpected(r.error().context("cannot take the letter " + std::string(1, letter) + ": away"));
    }
  }
  return {};
}

std::expected<fs::path, AppError> mount_coffer_drive(const fs::path& drives, const lumbrel_core::store::OwnedCoffer& row) {
  // Makes a repeated mount harmless: a folder that already has a letter gets no second one.
  if (read_drive_marker(drives, row.root_path).empty()) {
    auto letter = find_free_drive_letter(drives, row.root_path, row.drive_letter);
    if (!letter) return std::unexpected(letter.error());
  }
  // The marker's leading dot already hides it here.
  show_coffer_in_pane(row);
  return row.root_path;
}

// The pane entry is removed even when a letter could not be taken away; the result tells only
// about the letters.
std::expected<void, AppError> unmount_coffer_drive(const fs::path& drives, const lumbrel_core::store::OwnedCoffer& row) {
  auto unmapped = unmap_coffer_drive(drives, row.root_path);
  if (auto r = remove_pane_entry(row.coffer_id); !r) LOG_WARN(drive_log_target, r.error().full_text(), {});
  return unmapped;
}

}  // namespace lumbrel_app::drive
