// Planning a version for the receiving folder: the version's manifest laid
// over the folder as it is on disk and as the records remember it, with one
// decision per entry (fetch, fetch over this coffer's earlier copy, nothing
// because the content is there, because something else is in the way,
// because no place can be found, or because the receiver left it out).
//
// It only looks: it examines places and hashes files in the way, and writes
// nothing. A plan describes the folder at planning time; the landing checks
// again before each move, so a stale plan is harmless.
//
// Blocking: one call runs on one blocking-pool thread, its caches its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/download/files/files.hpp"
#include "lumbrel-core/download/saved_lines/saved_lines.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/store/rows.hpp"

namespace lumbrel_core::download::folder {

using errors::DownloadError;
using files::FileStamp;
using saved_lines::SavedLine;
using Hash = std::array<std::uint8_t, 32>;

struct EntryPlan {
  enum class Kind : std::uint8_t {
    Fetch = 0,         // the place is free
    Replace = 1,       // this coffer's earlier copy is there with other content: land over it if unchanged
    AlreadyThere = 2,  // the place holds the version's content
    Occupied = 3,      // a folder, a link, or a file that is not this coffer's copy: it stays
    CannotPlace = 4,   // no savable place, a link on the way, or a file where a folder should be
    LeftOut = 5,       // the receiver chose not to get it
  };
  // For CannotPlace: what stands in the way, for the words the user sees.
  enum class InTheWay : std::uint8_t {
    Name = 0,      // no savable name or place
    Shortcut = 1,  // a symbolic link on the way
    File = 2,      // a file where a folder of the way should be
  };
  Kind kind = Kind::Fetch;
  FileStamp now;  // for Replace: the stamp the file at the place has now
  InTheWay in_the_way = InTheWay::Name;
  friend bool operator==(const EntryPlan&, const EntryPlan&) = default;
};

struct LeftOutTotal {
  std::string name;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // saturating
  friend bool operator==(const LeftOutTotal&, const LeftOutTotal&) = default;
};

struct FolderPlan {
  std::vector<EntryPlan> entries;                        // in manifest order
  std::vector<std::optional<std::string>> saved_paths;  // none: saved under its own path
  std::vector<SavedLine> renamings;
  std::vector<std::string> forget;                    // paths whose records the round deletes
  std::vector<LeftOutTotal> left_out_totals;          // in name order
  std::vector<store::DownloadedFile> found_in_place;  // records for content found already there
  std::uint64_t kept_from_earlier = 0;                // recorded files of earlier versions still lying here
};

// The blob hash a file at a place would have as a blob of this coffer, each
// place computed once (a failure is remembered too).
class LocalHashes {
 public:
  LocalHashes(const std::filesystem::path& folder, std::shared_ptr<const blob::BlobCipher> cipher);
  std::optional<Hash> local_blob_hash(const std::filesystem::path& place);
  std::size_t hashed() const { return hashes_.size(); }

 private:
  const std::filesystem::path& folder_;
  std::shared_ptr<const blob::BlobCipher> cipher_;
  std::map<std::filesystem::path, std::optional<Hash>> hashes_;
};

// Fails only with `Io` {place, error} when a planned place cannot be examined.
// `hashed`, when given, is told how many files were hashed.
std::expected<FolderPlan, DownloadError> plan_version_for_folder(const std::filesystem::path& folder,
                                                                 const manifest::Manifest& manifest,
                                                                 std::span<const store::DownloadedFile> recorded,
                                                                 std::span<const std::string> left_out_names,
                                                                 std::shared_ptr<const blob::BlobCipher> cipher,
                                                                 std::size_t* hashed = nullptr);

// Of the files a cut-off round was placing, those that are at their place
// with the content they were to get (at the size and the entry's time, then
// read): their rows, stamped as they are now. Only looks, like the planner.
std::vector<store::DownloadedFile> files_placed_before(const std::filesystem::path& folder,
                                                       std::span<const store::PlacingFile> placing,
                                                       std::shared_ptr<const blob::BlobCipher> cipher);

}  // namespace lumbrel_core::download::folder
