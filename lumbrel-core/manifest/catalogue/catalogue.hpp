// The catalogue of a shared coffer: every regular file it shares, by coffer
// path, tied to the root it was found under, and what could not be walked.
//
// `walk_roots` walks the coffer's root folder and its linked entries. An
// entry below them that cannot be listed or named (or a linked entry that
// cannot be listed) is left out and listed in `unshareable` with its cause;
// any other error ends the walk and no partial catalogue comes back. A linked entry that is gone, has become a link or changed between
// file and folder is not an error: it is listed in `missing` and its
// recorded files are carried over, so a version made meanwhile still names
// them.
//
// Blocking file work: run on the blocking pool, one walk at a time per
// coffer. The walk shares nothing; its inputs are copies.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lumbrel-core/errors/manifest_error.hpp"
#include "lumbrel-core/manifest/catalogue/walk.hpp"
#include "lumbrel-core/store/rows.hpp"

namespace lumbrel_core::manifest {

using errors::ManifestError;
using store::OwnedFile;

struct CatalogueRoot {
  std::optional<std::uint64_t> disk;  // where the entry was when linked; not read by the walk
  std::filesystem::path path;
  std::optional<std::string> name;  // the first component of its coffer paths; none for the root folder
  bool is_dir = true;
  bool at_top = false;  // a folder listed at the coffer's top, without its name
  friend bool operator==(const CatalogueRoot&, const CatalogueRoot&) = default;
};

struct CofferLayout {
  CatalogueRoot root;
  std::vector<CatalogueRoot> entries;
  friend bool operator==(const CofferLayout&, const CofferLayout&) = default;
};

struct CatalogueItem {
  struct OnDisk {
    std::uint32_t root = 0;  // index into `Catalogue::roots`
    friend bool operator==(const OnDisk&, const OnDisk&) = default;
  };
  // Not looked at: carried over from the records because its root could not
  // be walked, or its folder did not change.
  struct Recorded {
    friend bool operator==(const Recorded&, const Recorded&) = default;
  };

  std::string path;
  std::variant<OnDisk, Recorded> place;
  friend bool operator==(const CatalogueItem&, const CatalogueItem&) = default;
};

struct WalkedRoot {
  std::filesystem::path path;
  std::optional<std::string> name;  // none for the root folder and an at-top entry
  bool is_dir = true;
  friend bool operator==(const WalkedRoot&, const WalkedRoot&) = default;
};

// An entry left out of the version: its coffer path as the window shows it
// (bytes that are not UTF-8 escaped) and why, in plain words.
struct LeftOutEntry {
  std::string shown;
  std::string cause;
  friend bool operator==(const LeftOutEntry&, const LeftOutEntry&) = default;
};

struct Catalogue {
  std::vector<CatalogueItem> items;  // ascending by the bytes of `path`
  std::vector<LeftOutEntry> unshareable;  // in the order found
  std::vector<WalkedRoot> roots;     // index 0 is the root folder
  std::vector<std::string> missing;  // linked entries that could not be walked, in layout order
  std::vector<std::string> shadowed;  // top-level names a linked entry hides, as found on disk
  std::optional<std::filesystem::path> outboards_folder;  // set by the pass before the refresh
  std::vector<OwnedFile> recorded;                        // ascending by the bytes of `path`
  // For each item, the index of its row in `recorded`, or `no_record`.
  std::vector<std::uint32_t> item_records;
  std::uint64_t cursor = 0;  // the next item the refresh looks at
  bool rehash_all = false;

  static constexpr std::uint32_t no_record = UINT32_MAX;
  // The recorded row of item `i`, if it has one (looked up by path for an
  // item added after the walk).
  const OwnedFile* record_of(std::size_t i) const;
};

// Whether the linked entry at `path` is still what it was linked as: there,
// not a link, a folder exactly when linked as one (a file entry a regular
// file), and, where its device was recorded, not the mount point its disk
// covered: a folder whose disk went away shows that mount point, which is
// not the folder shared, and its files are not gone.
bool linked_entry_there(const std::filesystem::path& path, bool is_dir, std::optional<std::uint64_t> disk);

// The whole walk: the root folder (root 0), then each linked entry in order,
// leaving out the folders of `left_out` and everything under them.
std::expected<Catalogue, ManifestError> walk_roots(const CofferLayout& layout, std::vector<OwnedFile> recorded,
                                                   bool rehash_all, std::span<const FolderIdentity> left_out = {});

// The folders where something changed since a coffer's last pass, below one
// of the folders it is walked from, as '/'-joined paths below it ("" is the
// folder itself, or a linked file itself).
struct ChangedFolders {
  std::set<std::string> folders;  // their own entries were made, changed or removed
  std::set<std::string> trees;    // made since: everything in them is new
  friend bool operator==(const ChangedFolders&, const ChangedFolders&) = default;
};

// What changed since the last pass, by the path of each folder (or linked
// file) the coffer is walked from: its own folder and its linked entries. One
// not named had no change.
using ChangedRoots = std::map<std::filesystem::path, ChangedFolders>;

// `walk_roots` that lists only the changed folders: the changed ones' own
// entries and the new ones whole, and a linked file only when it changed.
// Every other file is carried over from its record unread (`Recorded`),
// except under a listed folder whose subfolder is no longer there. The
// coffer's own folder and its at-top entries share the top of the coffer's
// paths, so a folder changed in one of them is listed in each. A layout with
// a linked entry that is not there as linked, or a changed folder that cannot
// be listed, is walked whole instead.
std::expected<Catalogue, ManifestError> walk_changed(const CofferLayout& layout, std::vector<OwnedFile> recorded,
                                                     const ChangedRoots& changed,
                                                     std::span<const FolderIdentity> left_out = {});

}  // namespace lumbrel_core::manifest
