// Taken: the bookkeeping of one choice of saved places. Which saved files
// are planned (compared lower-cased, so places that differ only in letter
// case are one place), which received folder owns each saved folder name,
// and which saved folder each received folder went to.
//
// Folder texts are interned once and compared as 32-bit ids. Saved texts in
// `names` and as owned folders are lower-cased; received folders are exact.
// One call's own; not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace lumbrel_core::download::saved_paths::taken {

// The whole text lower-cased (full mapping, final sigma included).
std::string lower_cased(std::string_view text);

// The prefix of `path` made of its first `levels` '/'-separated components.
std::string_view first_components(std::string_view path, std::size_t levels);

class Taken {
 public:
  std::uint32_t folder_id(std::string_view text);
  // The saved folder `received_folder` was put in.
  std::optional<std::string_view> saved_folder_of(std::string_view received_folder) const;
  // False when a planned file is at the saved folder or another received folder owns it.
  bool folder_is_free(std::string_view lower_saved_folder, std::string_view received_folder);
  // Makes `received_folder` the owner of the saved folder unless it has one.
  void claim_folder(std::string_view lower_saved_folder, std::string_view received_folder);
  // Records, at each folder level not yet placed, where the received folder went.
  void map_folders(std::string_view received, std::string_view saved);
  // Claims each saved folder of the way for its received folder and plans the file.
  void take(std::string_view saved, std::string_view received);
  // Whether the file `received` may be planned at `saved`.
  bool is_free(std::string_view saved, std::string_view received);
  // Records that `received_folder` went to `saved_folder`.
  void place_folder(std::string_view received_folder, std::string_view saved_folder);

 private:
  std::optional<std::uint32_t> id_of(std::string_view text) const;

  std::deque<std::string> folders_;  // stable storage; a text's id is its position
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::unordered_set<std::string> names_;
  std::unordered_map<std::uint32_t, std::uint32_t> owners_;
  std::unordered_map<std::uint32_t, std::uint32_t> placed_;
};

}  // namespace lumbrel_core::download::saved_paths::taken
