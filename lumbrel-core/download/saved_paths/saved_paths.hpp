// Saved places: where in the receiving folder each file of a version goes.
//
// A saved path is written like a coffer path, relative to the receiving
// folder, with as many components as the file's own path: the own path, or
// the smallest change of it that this computer can save and that is not in
// the way. A place once recorded stays for later versions; a received
// folder's saved name holds for all of it; no two files get one place, and
// places that differ only in letter case are one place.
//
// `choose_saved_places` only plans (it writes nothing) and never fails. Runs
// on one blocking-pool thread; its bookkeeping is its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lumbrel-core/download/folder/disk/disk.hpp"
#include "lumbrel-core/download/saved_lines/saved_lines.hpp"

namespace lumbrel_core::download::saved_paths {

using saved_lines::SavedLine;

// What is at a place, as the plan's place test sees it.
enum class PlaceAnswer : std::uint8_t {
  Usable = 0,    // nothing, unreadable, or (for a file) a file already holding the entry's content
  InTheWay = 1,  // a file or link, or a way through a link
  Folder = 2,    // a folder that is no link
};

struct PlaceProbe {
  const folder::disk::FolderDisk& disk;
  // (saved path, a file is to go there, the entry's index for a file).
  std::function<PlaceAnswer(std::string_view saved, bool file, std::size_t entry)> probe_place;
};

struct SavedPlaces {
  // One per entry: none when it is saved under its own path.
  std::vector<std::optional<std::string>> saved;
  std::vector<SavedLine> renamings;
  std::vector<std::string> chosen_again;  // received paths whose recorded place was dropped
  std::vector<std::size_t> no_place;      // entries for which every place was in the way
};

// `paths`: the version's entry paths in manifest order. `recorded`: pairs
// (path, saved_as) of the recorded places still worth keeping. `left_out`:
// indices of entries the receiver chose not to get.
SavedPlaces choose_saved_places(std::span<const std::string> paths,
                                std::span<const std::pair<std::string, std::string>> recorded,
                                const std::unordered_set<std::size_t>& left_out, const PlaceProbe& probe);

// `folder` with each component of `saved` appended.
std::filesystem::path place_on_disk(const std::filesystem::path& folder, std::string_view saved);

}  // namespace lumbrel_core::download::saved_paths
