#include "lumbrel-core/manifest/catalogue/catalogue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "lumbrel-core/manifest/catalogue/walk.hpp"
#include "lumbrel-core/manifest/format/format.hpp"
#include "platform/fs/normal_path.hpp"
#include "platform/unicode/text.hpp"

namespace lumbrel_core::manifest {

namespace {

namespace fs = std::filesystem;

std::string_view first_component(std::string_view path) { return path.substr(0, path.find('/')); }

// The part of `walked` below `folder`, as bytes.
std::string_view below(const fs::path& folder, const fs::path& walked) {
  std::string_view w = walked.native();
  const std::string& f = folder.native();
  if (w.starts_with(f)) w.remove_prefix(f.size());
  while (w.starts_with('/')) w.remove_prefix(1);
  return w;
}

// Why a walked path could not become a coffer path, in plain words.
std::string unnamed_cause(const ManifestError& e) {
  if (e.is<ManifestError::NonUtf8Path>()) return std::string(not_utf8_cause);
  return "its name holds a character a coffer cannot carry";
}

class Walk {
 public:
  Walk(const CofferLayout& layout, Catalogue& out, std::span<const FolderIdentity> left_out)
      : out_(out), left_out_(left_out) {
    for (const CatalogueRoot& e : layout.entries) {
      if (!e.name || e.at_top) continue;
      named_.insert(*e.name);
      named_lower_.insert(platform::unicode::to_lower(*e.name));
    }
  }

  // The root folder or an at-top entry: its files sit at the coffer's top,
  // except where a named entry takes the place of their first component.
  std::expected<void, ManifestError> top_folder(const fs::path& folder) {
    const auto index = static_cast<std::uint32_t>(out_.roots.size());
    const auto left_out = [&](Unshareable u) { leave_out(std::string(below(folder, u.path)), std::move(u.cause)); };
    auto walked = walk_folder(folder, [&](const fs::path& file) -> std::expected<void, ManifestError> {
      auto path = coffer_path_of(folder, file);
      if (!path) {
        leave_out(std::string(below(folder, file)), unnamed_cause(path.error()));
        return {};
      }
      const std::string_view first = first_component(*path);
      if (!named_lower_.empty() && named_lower_.contains(platform::unicode::to_lower(first))) {
        shadowed_.emplace(first);
        return {};
      }
      out_.items.push_back({std::move(*path), CatalogueItem::OnDisk{index}});
      return {};
    }, left_out_, left_out);
    if (!walked) return walked;
    out_.roots.push_back({folder, std::nullopt, true});
    return {};
  }

  std::expected<void, ManifestError> named(const CatalogueRoot& entry) {
    const auto index = static_cast<std::uint32_t>(out_.roots.size());
    const std::string& name = *entry.name;
    if (entry.is_dir) {
      const auto shown = [&](const fs::path& p) { return name + "/" + std::string(below(entry.path, p)); };
      const auto left_out = [&](Unshareable u) { leave_out(shown(u.path), std::move(u.cause)); };
      auto walked = walk_folder(entry.path, [&](const fs::path& file) -> std::expected<void, ManifestError> {
        auto rel = coffer_path_of(entry.path, file);
        std::string path;
        if (rel) {
          path.reserve(name.size() + 1 + rel->size());
          path.append(name).append(1, '/').append(*rel);
          if (auto ok = check_manifest_path(path); !ok) rel = std::unexpected(std::move(ok.error()));
        }
        if (!rel) {
          leave_out(shown(file), unnamed_cause(rel.error()));
          return {};
        }
        out_.items.push_back({std::move(path), CatalogueItem::OnDisk{index}});
        return {};
      }, left_out_, left_out);
      if (!walked) {
        // A linked folder that cannot be listed is left out with its words.
        const auto* io = walked.error().get_if<ManifestError::Io>();
        if (io == nullptr || io->path != entry.path) return walked;
        leave_out(name, unshareable_cause(io->source));
        return {};
      }
    } else {
      if (auto ok = check_manifest_path(name); !ok) return ok;
      out_.items.push_back({name, CatalogueItem::OnDisk{index}});
    }
    out_.roots.push_back({entry.path, name, entry.is_dir});
    return {};
  }

  // The recorded files of an entry that could not be walked.
  void carry(const CatalogueRoot& entry, const std::vector<OwnedFile>& recorded,
             const std::unordered_set<std::string>& root_items) {
    for (const OwnedFile& f : recorded) {
      bool carried;
      if (entry.at_top) {
        carried = !named_.contains(std::string(first_component(f.path))) && !root_items.contains(f.path);
      } else {
        const std::string& name = *entry.name;
        carried = f.path == name || (f.path.size() > name.size() && f.path.starts_with(name) && f.path[name.size()] == '/');
      }
      if (carried) out_.items.push_back({f.path, CatalogueItem::Recorded{}});
    }
  }

  std::vector<std::string> take_shadowed() { return {shadowed_.begin(), shadowed_.end()}; }

  void leave_out(std::string path, std::string cause) {
    out_.unshareable.push_back({shown_name(path), std::move(cause)});
  }

 private:
  Catalogue& out_;
  std::span<const FolderIdentity> left_out_;
  std::unordered_set<std::string> named_;        // names of the entries not at top
  std::unordered_set<std::string> named_lower_;  // the same, lower-cased
  std::unordered_set<std::string> shadowed_;
};

// Whether a linked entry can be walked as what it was linked as: it is there,
// not a link, and a folder exactly when it was one. A file entry must be a
// regular file: a FIFO, socket or device could block or read forever.
bool entry_present(const CatalogueRoot& entry) { return linked_entry_there(entry.path, entry.is_dir, entry.disk); }

// The layout with every path in its normal form, so that a row stored as
// "link/" is judged as the link it names, not walked through it. A path that
// has no normal form becomes empty, which is nothing there.
CofferLayout normal_layout(const CofferLayout& given) {
  const auto normal = [](const fs::path& p) { return platform::fs::normal_path(p.native()).value_or(fs::path()); };
  CofferLayout layout = given;
  layout.root.path = normal(given.root.path);
  for (CatalogueRoot& e : layout.entries) e.path = normal(e.path);
  return layout;
}

// Gives each item its row: both lists sorted by path, side by side.
void attach_records(Catalogue& out, std::vector<OwnedFile> recorded) {
  const auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  if (!std::is_sorted(recorded.begin(), recorded.end(), by_path)) std::sort(recorded.begin(), recorded.end(), by_path);
  out.recorded = std::move(recorded);
  out.item_records.assign(out.items.size(), Catalogue::no_record);
  for (std::size_t i = 0, r = 0; i < out.items.size() && r < out.recorded.size();) {
    if (out.recorded[r].path < out.items[i].path) {
      ++r;
    } else {
      if (out.recorded[r].path == out.items[i].path) out.item_records[i] = static_cast<std::uint32_t>(r);
      ++i;
    }
  }
  out.cursor = 0;
}

// The folder part of a coffer path: "" for a file at the top.
std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Whether `folder` is `tree` or lies below it.
bool within(std::string_view folder, std::string_view tree) {
  if (tree.empty()) return true;
  return folder.starts_with(tree) && (folder.size() == tree.size() || folder[tree.size()] == '/');
}

bool is_gone(const ManifestError& e) {
  if (e.is<ManifestError::NotADirectory>()) return true;
  const auto* io = e.get_if<ManifestError::Io>();
  const std::optional<int> code = io == nullptr ? std::nullopt : io->source.raw_os_error();
  return code == ENOENT || code == ENOTDIR;
}

}  // namespace

bool linked_entry_there(const fs::path& path, bool is_dir, std::optional<std::uint64_t> disk) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return false;
  if (!(is_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) return false;
  if (!disk || static_cast<std::uint64_t>(st.st_dev) == *disk) return true;
  // Another device: the folder's own disk went away when what is there now
  // lies on its parent's (the mount point it covered). A disk numbered anew
  // and mounted there again is still the folder.
  struct stat parent {};
  if (::stat(path.parent_path().c_str(), &parent) != 0) return false;
  return parent.st_dev != st.st_dev;
}

std::expected<Catalogue, ManifestError> walk_roots(const CofferLayout& given, std::vector<OwnedFile> recorded,
                                                   bool rehash_all, std::span<const FolderIdentity> left_out) {
  const CofferLayout layout = normal_layout(given);
  Catalogue out;
  Walk walk(layout, out, left_out);
  if (auto ok = walk.top_folder(layout.root.path); !ok) return std::unexpected(std::move(ok.error()));

  // The root folder's files, for carrying over those of a missing at-top entry.
  std::unordered_set<std::string> root_items;
  const bool at_top_missing = std::any_of(layout.entries.begin(), layout.entries.end(), [](const CatalogueRoot& e) {
    return e.at_top && !entry_present(e);
  });
  if (at_top_missing) {
    root_items.reserve(out.items.size());
    for (const CatalogueItem& item : out.items) root_items.insert(item.path);
  }

  std::vector<const CatalogueRoot*> missing;
  for (const CatalogueRoot& entry : layout.entries) {
    if (!entry_present(entry) || (!entry.at_top && !entry.name)) {
      missing.push_back(&entry);
      out.missing.push_back(entry.name.value_or(std::string()));
      continue;
    }
    auto ok = entry.at_top ? walk.top_folder(entry.path) : walk.named(entry);
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  for (const CatalogueRoot* entry : missing) {
    if (entry->at_top || entry->name) walk.carry(*entry, recorded, root_items);
  }

  const auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::sort(out.items.begin(), out.items.end(), by_path);
  out.items.shrink_to_fit();
  out.shadowed = walk.take_shadowed();
  attach_records(out, std::move(recorded));
  out.rehash_all = rehash_all;
  return out;
}

std::expected<Catalogue, ManifestError> walk_changed(const CofferLayout& given, std::vector<OwnedFile> recorded,
                                                     const ChangedFolders& changed,
                                                     std::span<const FolderIdentity> left_out) {
  if (!given.entries.empty()) return walk_roots(given, std::move(recorded), false, left_out);
  const CofferLayout layout = normal_layout(given);
  const fs::path& root = layout.root.path;
  Catalogue out;
  const auto in_tree = [&](std::string_view folder, bool proper) {
    for (const std::string& tree : changed.trees) {
      if (within(folder, tree) && !(proper && folder.size() == tree.size())) return true;
    }
    return false;
  };
  const auto file = [&](const fs::path& f) -> std::expected<void, ManifestError> {
    auto path = coffer_path_of(root, f);
    if (!path) {
      out.unshareable.push_back({shown_name(below(root, f)), unnamed_cause(path.error())});
      return {};
    }
    out.items.push_back({std::move(*path), CatalogueItem::OnDisk{0}});
    return {};
  };
  const UnshareableSink left = [&](Unshareable u) {
    out.unshareable.push_back({shown_name(below(root, u.path)), std::move(u.cause)});
  };
  const auto place = [&](const std::string& rel) { return rel.empty() ? root : root / rel; };

  // The subfolders each listed folder still holds.
  std::unordered_map<std::string, std::unordered_set<std::string>> present;
  bool whole = false;
  for (const std::string& rel : changed.folders) {
    if (in_tree(rel, false)) continue;
    auto& names = present[rel];
    const FolderSeen seen = [&](const fs::path& sub) {
      const std::string& p = sub.native();
      names.insert(p.substr(p.rfind('/') + 1));
    };
    auto listed = list_folder(place(rel), file, seen, left_out, left);
    if (!listed && !(is_gone(listed.error()) && !rel.empty())) {
      whole = true;
      break;
    }
  }
  for (const std::string& rel : changed.trees) {
    if (whole) break;
    if (in_tree(rel, true)) continue;
    auto walked = walk_folder(place(rel), file, left_out, left);
    if (!walked && !(is_gone(walked.error()) && !rel.empty())) whole = true;
  }
  if (whole) return walk_roots(given, std::move(recorded), false, left_out);

  // Every other recorded file, unless its folder was listed or walked, or a
  // listed folder above it no longer holds the way to it.
  for (const OwnedFile& row : recorded) {
    const std::string_view folder = folder_of(row.path);
    if (changed.folders.contains(std::string(folder)) || in_tree(folder, false)) continue;
    bool reachable = true;
    for (std::size_t from = 0; reachable && !present.empty() && !folder.empty();) {
      const std::size_t slash = folder.find('/', from);
      const std::string above(from == 0 ? std::string_view() : folder.substr(0, from - 1));
      const std::string step(folder.substr(from, slash == std::string_view::npos ? slash : slash - from));
      if (auto p = present.find(above); p != present.end() && !p->second.contains(step)) reachable = false;
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    if (reachable) out.items.push_back({row.path, CatalogueItem::Recorded{}});
  }

  const auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::sort(out.items.begin(), out.items.end(), by_path);
  out.items.erase(std::unique(out.items.begin(), out.items.end(),
                              [](const CatalogueItem& a, const CatalogueItem& b) { return a.path == b.path; }),
                  out.items.end());
  out.roots.push_back({root, std::nullopt, true});
  attach_records(out, std::move(recorded));
  return out;
}

const OwnedFile* Catalogue::record_of(std::size_t i) const {
  if (i < item_records.size()) return item_records[i] == no_record ? nullptr : &recorded[item_records[i]];
  if (i >= items.size()) return nullptr;
  const auto at = std::lower_bound(recorded.begin(), recorded.end(), items[i].path,
                                   [](const OwnedFile& f, const std::string& p) { return f.path < p; });
  return at != recorded.end() && at->path == items[i].path ? &*at : nullptr;
}

}  // namespace lumbrel_core::manifest
