/*
 * Decides whether a path may be linked into an owned coffer and whether a folder may receive one.
 * Both questions are answered alike: gather the places that matter as canonical paths with a
 * label, then let find_path_overlap return the first that touches the candidate, whose label goes
 * into the refusal. Linking also compares names, ignoring case, with the other entries, the
 * coffer's own folder and the folders of top entries. The first refusal ends a check, so the order
 * of the steps decides which reason the user reads. Nothing is reserved: an accepted path can
 * change on disk before the caller stores it.
 */
#include "lumbrel-core/checks/folder_checks.hpp"

#include <sys/stat.h>

#include <vector>

#include "lumbrel-core/download/paths/paths.hpp"
#include "lumbrel-core/shared_ops/shared_ops.hpp"
#include "platform/fs/normal_path.hpp"
#include "platform/unicode/text.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::checks {

namespace fs = std::filesystem;
using download::paths::canonicalize_allowing_missing;
using errors::ReceiveFolderError;
using platform::error::IoError;

namespace {

// These two endings become the last field of ReceiveFolderError::Shared and tell the user why the
// folder is refused; the label before them tells which place it touches.
constexpr const char* shared_onward = "what you receive there would be shared onward; choose another folder";
constexpr const char* own_folder_each = "each received coffer needs a folder of its own; choose another folder";

std::string curly_quoted(const std::string& text) { return "\u201c" + text + "\u201d"; }

// The components of a path, without empty ones (a trailing separator).
std::vector<fs::path> components(const fs::path& path) {
  // Iterating "/a/b/" gives "/", "a", "b" and an empty part; without dropping the last one,
  // "/a/b/" and "/a/b" would not compare as equal.
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// True when `inner`'s components start with all of `outer`'s.
bool starts_with(const std::vector<fs::path>& inner, const std::vector<fs::path>& outer) {
  // Keeps the loop below from reading past the end of `inner`.
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    // Whole components are compared, byte for byte, so "/a/bc" does not start with "/a/b" and "/A"
    // is not "/a".
    if (inner[i].native() != outer[i].native()) return false;
  }
  return true;
}

// The path's own metadata, links not followed.
std::expected<struct stat, IoError> own_metadata(const fs::path& path) {
  struct stat st {};
  // errno must be read straight after the failed call, before another call can change it.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return st;
}

// Whether anything is there, links followed (a broken link is nothing).
bool exists_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The last component as text: none for a root, a path ending in "..",
// names that are not valid UTF-8 or that hold a backslash.
std::optional<std::string> last_name(const fs::path& path) {
  std::optional<fs::path> last;
  for (const fs::path& part : path) {
    // Skipping "." and empty parts makes "/a/Photos/." and "/a/Photos/" both give "Photos".
    if (part.empty() || part == ".") continue;
    last = part;
  }
  // For "/" the last part is the root itself, which equals root_path() and so yields no name.
  if (!last || *last == ".." || *last == path.root_path() || *last == path.root_directory()) return std::nullopt;
  const std::string& text = last->native();
  if (!platform::unicode::is_valid_utf8(text) || text.find('\\') != std::string::npos) return std::nullopt;
  return text;
}

// Names that differ only in case count as one, unlike the exact comparison of paths in
// find_path_overlap.
bool same_name(const std::string& a, const std::string& b) {
  return platform::unicode::to_lower(a) == platform::unicode::to_lower(b);
}

}  // namespace

std::optional<PathOverlap> find_path_overlap(const fs::path& path, std::span<const ProtectedPlace> places) {
  // Resolves links and ".." in the candidate, so a path that reaches a place through a linked
  // parent folder is still caught. The places are not resolved here; callers do that when they
  // build the list.
  const std::vector<fs::path> mine = components(canonicalize_allowing_missing(path));
  for (const ProtectedPlace& place : places) {
    const std::vector<fs::path> theirs = components(place.path);
    // Equality has to be tested first: two equal lists also start with each other and would be
    // reported as Contains.
    if (mine == theirs) return PathOverlap{place, PathRelation::Is};
    // The first place in the list wins, not the closest: with "/a/b" before "/a", the path "/" is
    // reported as containing "/a/b".
    if (starts_with(theirs, mine)) return PathOverlap{place, PathRelation::Contains};
    if (starts_with(mine, theirs)) return PathOverlap{place, PathRelation::IsInside};
  }
  return std::nullopt;
}

std::expected<store::LinkedEntry, EntryError> check_path_to_link(store::StateStore& store,
                                                                const CofferId& coffer_id,
                                                                const fs::path& data_folder,
                                                                std::span<const store::LinkedEntry> pending,
                                                                const fs::path& given, std::uint64_t now_ms) {
  // Two ways to fail: the read itself, or a successful read that finds no such coffer, which is
  // turned into CofferNotFound.
  auto coffer = store.get_owned_coffer(coffer_id);
  if (!coffer) return std::unexpected(EntryError(std::move(coffer.error())));
  if (!*coffer) return std::unexpected(EntryError(errors::StoreError(errors::StoreError::CofferNotFound{})));

  auto stored = store.list_linked_entries(coffer_id);
  if (!stored) return std::unexpected(EntryError(std::move(stored.error())));
  std::vector<store::LinkedEntry> entries = std::move(*stored);
  // From here on pending entries are treated like stored ones, so two things added in one step
  // cannot overlap or share a name.
  entries.insert(entries.end(), pending.begin(), pending.end());

  // Judged and stored in its normal form: "link/" is the link itself.
  auto normal = platform::fs::normal_path(given.native());
  if (!normal) {
    // A NUL would end the path early wherever it is handed to the system as a C string, so another
    // path would be judged than the one given.
    if (normal.error() == platform::fs::PathFlaw::Nul) return std::unexpected(EntryError(EntryError::BadName{given}));
    return std::unexpected(EntryError(EntryError::NotAbsolute{given}));
  }
  const fs::path& path = *normal;
  // lstat would resolve a relative path against the working directory of the process, so it must
  // be refused before the file system is asked.
  if (!path.is_absolute()) return std::unexpected(EntryError(EntryError::NotAbsolute{path}));

  // This needs the normal form: with a trailing "/" lstat would follow the link and the symbolic
  // link test below would miss it. Only the last component is judged here; links in parent folders
  // are resolved by find_path_overlap.
  auto meta = own_metadata(path);
  if (!meta) return std::unexpected(EntryError(EntryError::Io{path, std::move(meta.error())}));
  if (S_ISLNK(meta->st_mode)) return std::unexpected(EntryError(EntryError::SymbolicLink{path}));
  // A FIFO, socket or device would be opened and read as a file.
  if (!S_ISDIR(meta->st_mode) && !S_ISREG(meta->st_mode)) {
    return std::unexpected(EntryError(EntryError::NotFileOrFolder{path}));
  }

  // The order of `places` sets the reason given when several overlap: the coffer's own folder,
  // then entries already shared, then the program's protected places.
  const fs::path& root = (*coffer)->root_path;
  std::vector<ProtectedPlace> places{{canonicalize_allowing_missing(root), "the coffer's own folder"}};
  for (const store::LinkedEntry& entry : entries) {
    places.push_back({canonicalize_allowing_missing(entry.path), curly_quoted(entry.name) + ", already shared"});
  }
  auto protected_ = readers::protected_places(store, data_folder, coffer_id);
  if (!protected_) return std::unexpected(EntryError(std::move(protected_.error())));
  places.insert(places.end(), protected_->begin(), protected_->end());
  if (auto overlap = find_path_overlap(path, places)) {
    return std::unexpected(EntryError(EntryError::Overlaps{path, overlap->relation, overlap->place.label}));
  }

  std::optional<std::string> name = last_name(path);
  if (!name) return std::unexpected(EntryError(EntryError::BadName{path}));

  // Read before names are compared, so a failure to list the coffer's folder is reported as Io
  // even if an entry has the same name.
  auto root_names = readers::list_folder_names(root);
  if (!root_names) return std::unexpected(EntryError(EntryError::Io{root, std::move(root_names.error())}));

  // Entries go before the folder listing because they can say where the other thing lies, which
  // fills `other`.
  for (const store::LinkedEntry& entry : entries) {
    if (same_name(entry.name, *name)) {
      return std::unexpected(EntryError(EntryError::NameTaken{path, *name, entry.path}));
    }
  }
  for (const store::LinkedEntry& entry : entries) {
    // The contents of a top entry share the level of names with the other entries, so the new name
    // must be free in there too.
    if (!entry.at_top) continue;
    if (auto checked = check_linked_entry(entry, *name); !checked) return std::unexpected(std::move(checked.error()));
  }
  for (const std::string& existing : *root_names) {
    if (same_name(existing, *name)) return std::unexpected(EntryError(EntryError::NameTaken{path, *name, {}}));
  }
  // Asks the file system as well, since it may treat two names as one that to_lower keeps apart.
  if (exists_following(root / *name)) return std::unexpected(EntryError(EntryError::NameTaken{path, *name, {}}));

  // `at_top` keeps its default; a caller that wants a top entry has to set it.
  store::LinkedEntry entry;
  entry.name = *name;
  entry.path = path;
  entry.is_dir = S_ISDIR(meta->st_mode);
  // The disk it is on: a folder whose disk goes away is missing, not empty.
  entry.disk = static_cast<std::int64_t>(meta->st_dev);
  entry.added_at_ms = now_ms;
  return entry;
}

// check_path_to_link calls this for each entry with `at_top` set. A folder that cannot be examined
// refuses the name, because a clash in it could not be ruled out.
std::expected<void, EntryError> check_linked_entry(const store::LinkedEntry& top, const std::string& name) {
  // A row stored with a trailing "/" is read as its normal form.
  auto normal = platform::fs::normal_path(top.path.native());
  if (!normal) return std::unexpected(EntryError(EntryError::TopNotFound{top.name}));
  const fs::path& folder = *normal;
  auto meta = own_metadata(folder);
  // The entry must still be what was linked: if a folder was replaced by a file or by a symbolic
  // link, its names say nothing about the entry.
  if (!meta || S_ISLNK(meta->st_mode) || S_ISDIR(meta->st_mode) != top.is_dir) {
    return std::unexpected(EntryError(EntryError::TopNotFound{top.name}));
  }
  auto names = readers::list_folder_names(folder);
  if (!names) return std::unexpected(EntryError(EntryError::Io{folder, std::move(names.error())}));
  for (const std::string& existing : *names) {
    if (same_name(existing, name)) return std::unexpected(EntryError(EntryError::InTop{name, top.name}));
  }
  if (exists_following(folder / name)) return std::unexpected(EntryError(EntryError::InTop{name, top.name}));
  return {};
}

// Passes no coffer id to protected_places, where check_path_to_link passes the coffer being linked
// into.
std::expected<void, ReceiveFolderError> check_not_protected(store::StateStore& store, const fs::path& data_folder,
                                                            const fs::path& folder) {
  auto places = readers::protected_places(store, data_folder, std::nullopt);
  if (!places) return std::unexpected(ReceiveFolderError(std::move(places.error())));
  if (auto overlap = find_path_overlap(folder, *places)) {
    return std::unexpected(
        ReceiveFolderError(ReceiveFolderError::Taken{folder, overlap->relation, overlap->place.label}));
  }
  return {};
}

std::expected<void, ReceiveFolderError> check_receive_folder(store::StateStore& store, const fs::path& data_folder,
                                                             const fs::path& folder, const CofferId& coffer_id) {
  // Goes first, so a folder that is both protected and shared is refused as Taken.
  if (auto taken = check_not_protected(store, data_folder, folder); !taken) return taken;

  auto live = store.list_owned_coffers();
  if (!live) return std::unexpected(ReceiveFolderError(std::move(live.error())));
  // Coffers being removed still count: their folders are refused like those of live ones.
  auto removing = store.list_removing_owned_coffers();
  if (!removing) return std::unexpected(ReceiveFolderError(std::move(removing.error())));
  std::vector<ProtectedPlace> shared;
  // Loops over pointers so that neither list is copied.
  for (const auto* list : {&*live, &*removing}) {
    for (const store::OwnedCoffer& coffer : *list) {
      // Only a Cli coffer's folder is added here; the tests expect the folder of an App coffer to
      // be refused already, by check_not_protected. Linked entries are added below for both kinds.
      if (coffer.kind == store::CofferKind::Cli) {
        shared.push_back({canonicalize_allowing_missing(coffer.root_path),
                          "the folder of your coffer " + curly_quoted(coffer.name)});
      }
      auto entries = store.list_linked_entries(coffer.coffer_id);
      if (!entries) return std::unexpected(ReceiveFolderError(std::move(entries.error())));
      for (const store::LinkedEntry& entry : *entries) {
        shared.push_back({canonicalize_allowing_missing(entry.path),
                          platform::error::display_path(entry.path) + ", shared on " + curly_quoted(coffer.name)});
      }
    }
  }
  // Tested before the received folders are gathered, and apart from them, because the two refusals
  // end in different advice.
  if (auto overlap = find_path_overlap(folder, shared)) {
    return std::unexpected(ReceiveFolderError(
        ReceiveFolderError::Shared{folder, overlap->relation, overlap->place.label, shared_onward}));
  }

  auto joined = store.list_joined_coffers();
  if (!joined) return std::unexpected(ReceiveFolderError(std::move(joined.error())));
  // A coffer being forgotten keeps its folder to itself until it has left this list.
  auto forgetting = store.list_forgetting_joined_coffers();
  if (!forgetting) return std::unexpected(ReceiveFolderError(std::move(forgetting.error())));
  std::vector<store::JoinedCoffer> all = std::move(*joined);
  all.insert(all.end(), forgetting->begin(), forgetting->end());
  std::vector<ProtectedPlace> received;
  // Given `coffer_id` so that the coffer's own earlier folder does not count against it. The
  // returned list lives as long as the loop, so its strings and paths can be moved out.
  for (auto& [place, words] : shared_ops::other_received_folders(coffer_id, all)) {
    received.push_back({std::move(place), std::move(words)});
  }
  if (auto overlap = find_path_overlap(folder, received)) {
    return std::unexpected(ReceiveFolderError(
        ReceiveFolderError::Shared{folder, overlap->relation, overlap->place.label, own_folder_each}));
  }
  return {};
}

}  // namespace lumbrel_core::checks
