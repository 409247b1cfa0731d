#include "lumbrel-core/manifest/catalogue/catalogue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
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

  // What a top folder's files go through: the root folder's or an at-top
  // entry's files sit at the coffer's top, except where a named entry takes
  // the place of their first component.
  WalkVisitor top_files(const fs::path& folder, std::uint32_t index) {
    return [this, &folder, index](const fs::path& file) -> std::expected<void, ManifestError> {
      auto path = coffer_path_of(folder, file);
      if (!path) {
        leave_out(std::string(below(folder, file)), unnamed_cause(path.error()));
        return {};
      }
      const std::string_view first = first_component(*path);
      if (shadowed_by_entry(first)) {
        shadowed_.emplace(first);
        return {};
      }
      out_.items.push_back({std::move(*path), CatalogueItem::OnDisk{index}});
      return {};
    };
  }
  UnshareableSink top_left_out(const fs::path& folder) {
    return [this, &folder](Unshareable u) { leave_out(std::string(below(folder, u.path)), std::move(u.cause)); };
  }

  // The same for a named folder entry: its files below its name.
  WalkVisitor named_files(const CatalogueRoot& entry, std::uint32_t index) {
    return [this, &entry, index](const fs::path& file) -> std::expected<void, ManifestError> {
      const std::string& name = *entry.name;
      auto rel = coffer_path_of(entry.path, file);
      std::string path;
      if (rel) {
        path.reserve(name.size() + 1 + rel->size());
        path.append(name).append(1, '/').append(*rel);
        if (auto ok = check_manifest_path(path); !ok) rel = std::unexpected(std::move(ok.error()));
      }
      if (!rel) {
        leave_out(name + "/" + std::string(below(entry.path, file)), unnamed_cause(rel.error()));
        return {};
      }
      out_.items.push_back({std::move(path), CatalogueItem::OnDisk{index}});
      return {};
    };
  }
  UnshareableSink named_left_out(const CatalogueRoot& entry) {
    return [this, &entry](Unshareable u) {
      leave_out(*entry.name + "/" + std::string(below(entry.path, u.path)), std::move(u.cause));
    };
  }

  std::uint32_t next_root() const { return static_cast<std::uint32_t>(out_.roots.size()); }

  std::expected<void, ManifestError> top_folder(const fs::path& folder) {
    auto walked = walk_folder(folder, top_files(folder, next_root()), left_out_, top_left_out(folder));
    if (!walked) return walked;
    out_.roots.push_back({folder, std::nullopt, true});
    return {};
  }

  std::expected<void, ManifestError> named(const CatalogueRoot& entry) {
    const std::string& name = *entry.name;
    if (entry.is_dir) {
      auto walked = walk_folder(entry.path, named_files(entry, next_root()), left_out_, named_left_out(entry));
      if (!walked) {
        // A linked folder that cannot be listed is left out with its words.
        const auto* io = walked.error().get_if<ManifestError::Io>();
        if (io == nullptr || io->path != entry.path) return walked;
        leave_out(name, unshareable_cause(io->source));
        return {};
      }
    } else {
      if (auto ok = check_manifest_path(name); !ok) return ok;
      out_.items.push_back({name, CatalogueItem::OnDisk{next_root()}});
    }
    out_.roots.push_back({entry.path, name, entry.is_dir});
    return {};
  }

  // Whether a top folder's path with this first component is hidden by a
  // named entry.
  bool shadowed_by_entry(std::string_view first) const {
    return !named_lower_.empty() && named_lower_.contains(platform::unicode::to_lower(first));
  }
  const std::unordered_set<std::string>& names() const { return named_; }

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

// The changed folders of one part of the coffer's paths (its top, or a named
// folder entry's), and the subfolders each listed one still holds in the
// folders that part is walked from.
struct Spread {
  ChangedFolders changed;
  std::unordered_map<std::string, std::unordered_set<std::string>> present;

  // Whether `folder` lies in a new tree (`proper`: strictly below its top).
  bool in_tree(std::string_view folder, bool proper) const {
    for (const std::string& tree : changed.trees) {
      if (within(folder, tree) && !(proper && folder.size() == tree.size())) return true;
    }
    return false;
  }

  // Whether the recorded file at `path` (below this part) is carried over:
  // its folder was not looked at, and every listed folder above it still
  // holds the way to it.
  bool carries(std::string_view path) const {
    const std::string_view folder = folder_of(path);
    if (changed.folders.contains(std::string(folder)) || in_tree(folder, false)) return false;
    for (std::size_t from = 0; !present.empty() && !folder.empty();) {
      const std::size_t slash = folder.find('/', from);
      const std::string above(from == 0 ? std::string_view() : folder.substr(0, from - 1));
      const std::string step(folder.substr(from, slash == std::string_view::npos ? slash : slash - from));
      if (auto p = present.find(above); p != present.end() && !p->second.contains(step)) return false;
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    return true;
  }
};

// Lists `spread`'s changed folders below `base`: each one's own entries and
// each new one whole, noting the subfolders found. A changed folder that is
// gone holds nothing; false when one could not be listed, or `base` itself
// is gone.
bool list_changed(const fs::path& base, Spread& spread, const WalkVisitor& visit,
                  const UnshareableSink& left, std::span<const FolderIdentity> left_out) {
  const auto place = [&](const std::string& rel) { return rel.empty() ? base : base / rel; };
  const auto fine = [&](const std::string& rel, const std::expected<void, ManifestError>& done) {
    return done || (is_gone(done.error()) && !rel.empty());
  };
  for (const std::string& rel : spread.changed.folders) {
    if (spread.in_tree(rel, false)) continue;
    auto& names = spread.present[rel];
    const FolderSeen seen = [&](const fs::path& sub) {
      const std::string& p = sub.native();
      names.insert(p.substr(p.rfind('/') + 1));
    };
    if (!fine(rel, list_folder(place(rel), visit, seen, left_out, left))) return false;
  }
  for (const std::string& rel : spread.changed.trees) {
    if (spread.in_tree(rel, true)) continue;
    if (!fine(rel, walk_folder(place(rel), visit, left_out, left))) return false;
  }
  return true;
}

// The root folder, then each at-top entry.
std::vector<const CatalogueRoot*> top_roots(const CofferLayout& layout) {
  std::vector<const CatalogueRoot*> out{&layout.root};
  for (const CatalogueRoot& e : layout.entries) {
    if (e.at_top) out.push_back(&e);
  }
  return out;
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
  // On a later pass the files are mostly those recorded: their count is the
  // items' room from the start.
  out.items.reserve(recorded.size() + recorded.size() / 32);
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
  // Room grown by doubling is given back; a room held from the start is near enough.
  if (out.items.capacity() - out.items.size() > out.items.size() / 16) out.items.shrink_to_fit();
  out.shadowed = walk.take_shadowed();
  attach_records(out, std::move(recorded));
  out.rehash_all = rehash_all;
  return out;
}

std::expected<Catalogue, ManifestError> walk_changed(const CofferLayout& given, std::vector<OwnedFile> recorded,
                                                     const ChangedRoots& changed,
                                                     std::span<const FolderIdentity> left_out) {
  const CofferLayout layout = normal_layout(given);
  // A linked entry that is gone is carried over whole by the whole walk.
  for (const CatalogueRoot& entry : layout.entries) {
    if (!entry_present(entry) || (!entry.at_top && !entry.name)) {
      return walk_roots(given, std::move(recorded), false, left_out);
    }
  }
  std::map<fs::path, const ChangedFolders*> told;
  for (const auto& [path, folders] : changed) {
    if (auto normal = platform::fs::normal_path(path.native())) told.emplace(std::move(*normal), &folders);
  }
  const auto changes_of = [&](const fs::path& path) -> const ChangedFolders* {
    const auto found = told.find(path);
    return found == told.end() ? nullptr : found->second;
  };

  // The top of the coffer's paths is shared by the root folder and the
  // at-top entries: what changed in one is looked at in each.
  Spread top;
  for (const CatalogueRoot* r : top_roots(layout)) {
    if (const ChangedFolders* c = changes_of(r->path)) {
      top.changed.folders.insert(c->folders.begin(), c->folders.end());
      top.changed.trees.insert(c->trees.begin(), c->trees.end());
    }
  }
  std::unordered_map<std::string, Spread> by_name;  // the named folder entries that changed

  Catalogue out;
  // Nearly every item is a recorded file carried over: held at about their
  // count from the start, not grown by doubling.
  out.items.reserve(recorded.size() + recorded.size() / 32 + 64);
  Walk walk(layout, out, left_out);
  bool whole = false;
  const auto listed = [&](const CatalogueRoot& r, Spread& spread, const WalkVisitor& visit,
                          const UnshareableSink& left) {
    whole = whole || !list_changed(r.path, spread, visit, left, left_out);
  };
  for (std::size_t i = 0; i <= layout.entries.size() && !whole; ++i) {
    const CatalogueRoot& r = i == 0 ? layout.root : layout.entries[i - 1];
    const std::uint32_t index = walk.next_root();
    if (i == 0 || r.at_top) {
      listed(r, top, walk.top_files(r.path, index), walk.top_left_out(r.path));
      out.roots.push_back({r.path, std::nullopt, true});
    } else if (const ChangedFolders* c = changes_of(r.path); c == nullptr) {
      out.roots.push_back({r.path, r.name, r.is_dir});
    } else if (!r.is_dir) {
      if (auto ok = walk.named(r); !ok) return std::unexpected(std::move(ok.error()));
    } else {
      Spread& spread = by_name[*r.name];
      spread.changed = *c;
      listed(r, spread, walk.named_files(r, index), walk.named_left_out(r));
      out.roots.push_back({r.path, r.name, r.is_dir});
    }
  }
  if (whole) return walk_roots(given, std::move(recorded), false, left_out);

  // Every other recorded file, in the part of the coffer its path names.
  const std::unordered_set<std::string>& names = walk.names();
  for (const OwnedFile& row : recorded) {
    const std::string_view path = row.path;
    const std::string first(first_component(path));
    if (!names.contains(first)) {
      if (!walk.shadowed_by_entry(first) && top.carries(path)) out.items.push_back({row.path, CatalogueItem::Recorded{}});
      continue;
    }
    const auto named = std::find_if(layout.entries.begin(), layout.entries.end(),
                                    [&](const CatalogueRoot& e) { return e.name == first && !e.at_top; });
    if (named == layout.entries.end()) continue;
    if (!named->is_dir) {
      if (path == first && changes_of(named->path) == nullptr) out.items.push_back({row.path, CatalogueItem::Recorded{}});
      continue;
    }
    if (path.size() <= first.size()) continue;
    const auto spread = by_name.find(first);
    if (spread == by_name.end() || spread->second.carries(path.substr(first.size() + 1))) {
      out.items.push_back({row.path, CatalogueItem::Recorded{}});
    }
  }

  const auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::sort(out.items.begin(), out.items.end(), by_path);
  out.items.erase(std::unique(out.items.begin(), out.items.end(),
                              [](const CatalogueItem& a, const CatalogueItem& b) { return a.path == b.path; }),
                  out.items.end());
  out.shadowed = walk.take_shadowed();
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
