/*
 * Decides whether a file may go to a saved path given those planned before it, and remembers each
 * choice. `is_free` plans nothing and `take` does, so a path must be taken before the next is
 * tested, or two files could get one place. Both walk the folder prefixes of the saved and
 * received paths in step, level by level. Saved and received folders share one id table; `owners_`
 * leads from saved to received, `placed_` from received to saved.
 */
#include "lumbrel-core/download/saved_paths/taken/taken.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

#include "platform/unicode/text.hpp"

namespace lumbrel_core::download::saved_paths::taken {

std::string lower_cased(std::string_view text) {
  // Most received names are ASCII: spare them the full mapping.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return platform::unicode::to_lower(text);
}

// For "a/b/c" and 2 levels the slashes found are at 1 and 3, giving "a/b". A path with fewer
// slashes than `levels` comes back whole. The result points into `path`.
std::string_view first_components(std::string_view path, std::size_t levels) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < levels; ++i) {
    end = path.find('/', i == 0 ? 0 : end + 1);
    if (end == std::string_view::npos) return path;
  }
  return path.substr(0, end);
}

namespace {

std::size_t folder_levels(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

std::optional<std::uint32_t> Taken::id_of(std::string_view text) const {
  const auto it = ids_.find(text);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t Taken::folder_id(std::string_view text) {
  if (const auto id = id_of(text)) return *id;
  assert(folders_.size() < std::numeric_limits<std::uint32_t>::max());
  const auto id = static_cast<std::uint32_t>(folders_.size());
  // The key is a view of the string just stored; a deque never moves its elements on
  // `emplace_back`, so earlier keys stay valid.
  ids_.emplace(folders_.emplace_back(text), id);
  return id;
}

std::optional<std::string_view> Taken::saved_folder_of(std::string_view received_folder) const {
  const auto id = id_of(received_folder);
  if (!id) return std::nullopt;
  const auto it = placed_.find(*id);
  if (it == placed_.end()) return std::nullopt;
  return folders_[it->second];
}

bool Taken::folder_is_free(std::string_view lower_saved_folder, std::string_view received_folder) {
  if (names_.contains(std::string(lower_saved_folder))) return false;
  const auto saved = id_of(lower_saved_folder);
  if (!saved) return true;
  const auto it = owners_.find(*saved);
  // A text may have an id merely as a received folder; without an owner it is still free.
  return it == owners_.end() || it->second == folder_id(received_folder);
}

void Taken::claim_folder(std::string_view lower_saved_folder, std::string_view received_folder) {
  const std::uint32_t saved = folder_id(lower_saved_folder);
  const std::uint32_t received = folder_id(received_folder);
  owners_.try_emplace(saved, received);
}

void Taken::place_folder(std::string_view received_folder, std::string_view saved_folder) {
  const std::uint32_t received = folder_id(received_folder);
  const std::uint32_t saved = folder_id(saved_folder);
  placed_.try_emplace(received, saved);
}

void Taken::map_folders(std::string_view received, std::string_view saved) {
  const std::size_t levels = std::min(folder_levels(received), folder_levels(saved));
  for (std::size_t k = 1; k <= levels; ++k) place_folder(first_components(received, k), first_components(saved, k));
}

void Taken::take(std::string_view saved, std::string_view received) {
  std::string lower = lower_cased(saved);
  const std::size_t levels = std::min(folder_levels(lower), folder_levels(received));
  for (std::size_t k = 1; k <= levels; ++k) claim_folder(first_components(lower, k), first_components(received, k));
  // Last, because the prefixes claimed above are views into `lower`.
  names_.insert(std::move(lower));
}

bool Taken::is_free(std::string_view saved, std::string_view received) {
  const std::string lower = lower_cased(saved);
  if (names_.contains(lower)) return false;
  // A file cannot stand where a folder is: once "a/b" is taken, "a" is refused.
  if (const auto id = id_of(lower); id && owners_.contains(*id)) return false;
  const std::size_t levels = std::min(folder_levels(lower), folder_levels(received));
  for (std::size_t k = 1; k <= levels; ++k) {
    // After "Docs/x" is taken, "docs/y" fails here: "docs" belongs to the received folder "Docs",
    // compared exactly.
    if (!folder_is_free(first_components(lower, k), first_components(received, k))) return false;
  }
  return true;
}

}  // namespace lumbrel_core::download::saved_paths::taken
