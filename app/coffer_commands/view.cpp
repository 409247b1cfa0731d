/*
 * Builds the JSON parts of a coffer's view from the store, the disk and the sharing map.
 * coffer_entries_step joins two sources: items at the top of the coffer's own folder, measured on
 * disk, and linked entries, measured by their recorded files. Both become rows of one sorted list,
 * which entry_json later turns into JSON. sharing_view_json works apart from this on the map it is
 * given, so its caller must hold the map's lock meanwhile.
 */
#include "app/coffer_commands/view.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "lumbrel-core/locks/drive_marker.hpp"
#include "lumbrel-core/manifest/catalogue/catalogue.hpp"
#include "lumbrel-core/manifest/catalogue/walk.hpp"
#include "lumbrel-core/readers/readers.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/text.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_app::coffer_commands {

namespace fs = std::filesystem;

namespace {

Json or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// lstat does not follow links, so a symbolic link with the marker's name does not count; a failed
// look-up reads as no marker.
bool marker_there(const fs::path& root) {
  struct stat st {};
  return ::lstat((root / lumbrel_core::locks::drive_marker_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Missing means more than deleted: a linked file that has become a folder, or a folder replaced by
// a link, counts too.
bool is_missing(const LinkedEntry& e) {
  std::optional<std::uint64_t> disk;
  if (e.disk) disk = static_cast<std::uint64_t>(*e.disk);
  return !lumbrel_core::manifest::linked_entry_there(e.path, e.is_dir, disk);
}

// Gives the name of the folder that holds the path: /home/Documents/photos gives Documents. An
// entry directly under the root, such as /photos, has no named holder and gives nullopt.
std::optional<std::string> place_of(const fs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  const fs::path parent = path.parent_path();
  if (!parent.has_relative_path()) return std::nullopt;
  const fs::path name = parent.filename();
  if (name.empty()) return std::nullopt;
  return platform::error::display_path(name);
}

// The name must end at a slash or at the end of the path: photos owns photos and photos/a.jpg, but
// not photos2/x.
bool belongs_to(const std::string& file, const std::string& name) {
  return file == name || (file.size() > name.size() && file.starts_with(name) && file[name.size()] == '/');
}

}  // namespace

Json entry_json(const CofferEntryView& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["size"] = e.size ? Json(*e.size) : Json(nullptr);
  j["is_dir"] = e.is_dir;
  j["linked"] = e.linked;
  j["missing"] = e.missing;
  j["left_out"] = e.left_out;
  j["place"] = or_null(e.place);
  j["at_top"] = e.at_top;
  return j;
}

std::expected<CofferRoots, AppError> load_coffer_roots(StateStore& store, const lumbrel_core::CofferId& coffer_id) {
  auto row = store.get_owned_coffer(coffer_id);
  if (!row) return std::unexpected(AppError(std::move(row.error())));
  // Two layers: the outer one fails when the store cannot be read, the inner one is empty when the
  // coffer has no row.
  if (!*row) return std::unexpected(AppError::msg(std::string(state::not_on_device)));
  auto entries = store.list_linked_entries(coffer_id);
  if (!entries) return std::unexpected(AppError(std::move(entries.error())));
  return CofferRoots{(*row)->root_path, std::move(*entries)};
}

// Ignores case, so a linked photos hides an own Photos. An entry at the top hides nothing, as its
// name is not part of the paths recorded for its files.
bool shadowed_by_linked_entry(const CofferRoots& roots, std::string_view name) {
  const std::string lower = platform::unicode::to_lower(name);
  return std::any_of(roots.entries.begin(), roots.entries.end(), [&](const LinkedEntry& e) {
    return !e.at_top && platform::unicode::to_lower(e.name) == lower;
  });
}

std::expected<std::vector<TopItem>, AppError> list_top_items(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return std::unexpected(AppError(lumbrel_core::readers::ShareError(
        lumbrel_core::readers::ShareError::Io{folder, platform::error::IoError::last_os_error()})));
  }
  // The names are collected and the folder closed before sizes are taken, so the early return
  // further down leaves no handle open.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == ".." || !platform::unicode::is_valid_utf8(n) || lumbrel_core::manifest::is_system_name(n)) {
      continue;
    }
    names.emplace_back(n);
  }
  ::closedir(dir);
  std::vector<TopItem> items;
  for (const std::string& n : names) {
    const fs::path at = folder / n;
    struct stat st {};
    // An item that vanished since the listing is skipped like a symbolic link and does not fail
    // the whole list.
    if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    TopItem item{n, static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode)};
    if (item.is_dir) {
      // For a folder st_size does not cover its contents, so the tree is walked instead; one
      // folder that cannot be measured fails the whole list.
      auto size = lumbrel_core::readers::folder_tree_size(at, lumbrel_core::manifest::collect_catalogue_walk);
      if (!size) return std::unexpected(AppError(std::move(size.error())));
      item.size = *size;
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::expected<CofferEntries, AppError> coffer_entries_step(const OwnedCoffer& coffer, StateStore& store) {
  CofferEntries out;
  out.folder_there = marker_there(coffer.root_path);
  auto roots = load_coffer_roots(store, coffer.coffer_id);
  if (!roots) return std::unexpected(std::move(roots.error()));
  // Without the marker the own folder is not opened at all, and the view still shows the linked
  // entries.
  if (marker_there(coffer.root_path)) {
    auto items = list_top_items(coffer.root_path);
    if (!items) return std::unexpected(std::move(items.error()));
    for (TopItem& item : *items) {
      CofferEntryView v;
      v.size = item.size;
      v.is_dir = item.is_dir;
      // Has to come before the next line, which moves the name away.
      v.left_out = shadowed_by_linked_entry(*roots, item.name);
      v.name = std::move(item.name);
      out.entries.push_back(std::move(v));
    }
  }
  auto files = store.list_owned_files(coffer.coffer_id);
  if (!files) return std::unexpected(AppError(std::move(files.error())));
  for (const LinkedEntry& e : roots->entries) {
    // Stays empty when no recorded file belongs to the entry, which the view shows as null; a
    // recorded file of 0 bytes gives 0 instead.
    std::optional<std::uint64_t> size;
    for (const auto& f : *files) {
      bool mine = false;
      if (e.at_top) {
        // Cuts the path at its first slash: sub/u gives sub, and t.txt without a slash is kept
        // whole. The top entry takes the files whose first part is no other entry's name, so they
        // are not counted twice.
        const std::string first = f.path.substr(0, f.path.find('/'));
        mine = std::none_of(roots->entries.begin(), roots->entries.end(),
                            [&](const LinkedEntry& other) { return !other.at_top && other.name == first; });
      } else {
        mine = belongs_to(f.path, e.name);
      }
      if (mine) size = size.value_or(0) + f.size;
    }
    CofferEntryView v;
    v.size = size;
    v.name = e.name;
    v.place = place_of(e.path);
    v.is_dir = e.is_dir;
    v.linked = true;
    v.missing = is_missing(e);
    v.at_top = e.at_top;
    out.entries.push_back(std::move(v));
  }
  // The top entry leads, then names go by byte order; an own item comes before a linked one of the
  // same name.
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const CofferEntryView& a, const CofferEntryView& b) {
    if (a.at_top != b.at_top) return a.at_top;
    if (a.name != b.name) return a.name < b.name;
    return !a.linked && b.linked;
  });
  return out;
}

Json sharing_view_json(const state::SharingMap& map, const lumbrel_core::CofferId& coffer_id) {
  const state::SharingEntry* entry = state::sharing_entry(map, coffer_id);
  Json message = nullptr;
  bool has_link = false;
  bool unreachable_outside = false;
  // Stays at its defaults unless the coffer is running, so the figures below need no case of their
  // own.
  lumbrel_core::transport::ReaderActivity a;
  // No entry (null) is none of these.
  if (const auto* r = std::get_if<state::Running>(entry)) {
    has_link = r->sharing->link().has_value();
    unreachable_outside = r->sharing->unreachable_outside();
    a = r->sharing->activity();
  } else if (const auto* f = std::get_if<state::FailedToStart>(entry)) {
    message = f->words;
  } else if (const auto* b = std::get_if<state::Busy>(entry)) {
    message = b->what;
  }
  Json j = Json::object();
  j["state"] = state::sharing_word(entry);
  j["message"] = message;
  j["has_link"] = has_link;
  j["unreachable_outside"] = unreachable_outside ? Json(std::string(outside_unreachable_hint)) : Json(nullptr);
  j["readers"] = a.readers;
  j["bytes_per_second"] = a.bytes_per_second;
  j["preparing"] = a.preparing;
  // The hint needs both conditions: a relayed coffer whose local network was declined gets null
  // here and shows local_network_declined instead.
  j["relay_only"] = a.only_relayed && !a.local_network_declined ? Json(std::string(relay_hint)) : Json(nullptr);
  j["giving_way"] = a.giving_way;
  j["local_network_declined"] = a.local_network_declined;
  return j;
}

}  // namespace lumbrel_app::coffer_commands
