// One owned coffer's view: its entries (linked entries and the items of its
// own folder) with sizes and missing marks, its sharing state with the live
// figures, and its problem. Everything is read anew on every call; nothing
// is changed.
//
// The blocking steps read the database and the file system: run them on
// the pool for blocking work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "platform/error/io_error.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::coffer_commands {

using error::AppError;
using lumbrel_core::store::LinkedEntry;
using lumbrel_core::store::OwnedCoffer;
using lumbrel_core::store::StateStore;
using platform::shell::Json;

using words::outside_unreachable_hint;
using words::relay_hint;

struct CofferEntryView {
  std::optional<std::uint64_t> size;
  std::string name;
  std::optional<std::string> place;
  bool is_dir = false;
  bool linked = false;
  bool missing = false;
  bool left_out = false;
  bool at_top = false;
  friend bool operator==(const CofferEntryView&, const CofferEntryView&) = default;
};

// {"name", "size", "is_dir", "linked", "missing", "left_out", "place", "at_top"}, in this order.
Json entry_json(const CofferEntryView& entry);

// A coffer's roots: its folder, and its linked entries in name order.
struct CofferRoots {
  std::filesystem::path root;
  std::vector<LinkedEntry> entries;
};
std::expected<CofferRoots, AppError> load_coffer_roots(StateStore& store, const lumbrel_core::CofferId& coffer_id);

// Whether a linked entry not at the top has `name`, letter case ignored.
bool shadowed_by_linked_entry(const CofferRoots& roots, std::string_view name);

struct TopItem {
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;
};
// The items directly inside `folder`, links, system names and the program's
// marks skipped; a folder's size is the total of the files a pass would walk.
std::expected<std::vector<TopItem>, AppError> list_top_items(const std::filesystem::path& folder);

struct CofferEntries {
  std::vector<CofferEntryView> entries;
  bool folder_there = false;
};
std::expected<CofferEntries, AppError> coffer_entries_step(const OwnedCoffer& coffer, StateStore& store);

// The "sharing" object of the view, from the coffer's entry in the map.
Json sharing_view_json(const state::SharingMap& map, const lumbrel_core::CofferId& coffer_id);

}  // namespace lumbrel_app::coffer_commands
