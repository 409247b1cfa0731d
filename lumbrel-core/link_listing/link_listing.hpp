// The link listing: what a link holds and where it would land before the
// coffer is received. This part is the blocking step after the owner gave
// its manifest: the receiving folder (a given one, or a new name under a
// parent folder), the plan of the version over it, and what saving would
// write. It writes nothing to the disk or the database.
//
// Blocking file-system and database work: call on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/download/folder/folder.hpp"
#include "lumbrel-core/errors/download_error.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::link_listing {

using errors::DownloadError;

// A new receiving folder's path under `parent` for a coffer named
// `coffer_name`: the name normalized, slashes made "_", made savable ("Coffer"
// when nothing is left but dots and spaces), then numbered " (2)", " (3)"…
// before its extension until nothing is at the name. Only the name is chosen.
std::filesystem::path choose_receiving_folder(const std::filesystem::path& parent, std::string_view coffer_name);

// One listing row: an entry's coffer path split at "/", its size, and how
// the plan would land it.
struct ListingRow {
  std::vector<std::string> parts;
  std::uint64_t size = 0;
  download::folder::EntryPlan::Kind kind = download::folder::EntryPlan::Kind::Fetch;
};

// The rows of a planned listing, in manifest order (entries without a plan,
// should the plan be shorter, are left out).
std::vector<ListingRow> split_listing_paths(const download::folder::FolderPlan& plan,
                                            const std::vector<manifest::ManifestEntry>& entries);

struct LinkListing {
  manifest::Manifest manifest;
  std::filesystem::path folder;
  bool folder_exists = false;
  download::folder::FolderPlan plan;
  // Sizes of what saving would write (all entries for a new folder), saturating.
  std::uint64_t bytes_to_write = 0;
  std::vector<download::saved_lines::SavedLine> named_files;  // only when the folder exists
  std::vector<ListingRow> rows;                                // only when the folder exists
  std::map<std::string, std::uint64_t> folder_totals;
};

struct ListingFolder {
  std::filesystem::path parent;                // where a new receiving folder would be made
  std::optional<std::filesystem::path> given;  // a folder chosen earlier
  bool choose_new = false;                     // ignore `given`
};

// The listing step for a fetched manifest. A folder that exists is planned
// from this coffer's recorded files when the coffer is received into that
// same folder, else from nothing. Fails with `Io` (a path that is not a
// folder, or is a link, fails as "not a directory"), `Store`, or the plan's error.
std::expected<LinkListing, DownloadError> list_link_for_folder(store::StateStore& store, const CofferId& coffer_id,
                                                               const ListingFolder& where, manifest::Manifest manifest,
                                                               std::shared_ptr<const blob::BlobCipher> cipher);

}  // namespace lumbrel_core::link_listing
