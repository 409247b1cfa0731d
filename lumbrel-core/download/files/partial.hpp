// Partial copies: a received file is written whole into ".lumbrel-partial"
// first, and only a complete, checked copy moves to its place, and only when
// the place is free or still holds exactly what this coffer put there.
//
// Every name below the receiving folder is resolved beneath a descriptor of
// that folder without following links; the place is walked for links before
// and after its folders are made; a partial copy is created exclusive, so
// nothing planted at its name is written through. A place with nothing
// expected is taken without replacing, so a file that appeared there since
// the plan stays.
//
// Partial copies and blob files are named by their file name inside the
// receiving folder's partial folder (the parent in the paths given is not
// used). Blocking file-system work: call on the blocking pool. No state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/download/files/files.hpp"

namespace lumbrel_core::download::files {

// Nothing at the place, or only this coffer's earlier copy with `expected`.
struct Landed {
  FileStamp stamp;
};
// The place holds something else; the partial copy is gone.
struct NotLanded {};
using Placed = std::variant<Landed, NotLanded>;

// The stamp of a placement that landed, else none.
inline std::optional<FileStamp> landed_stamp(const Placed& placed) {
  if (const auto* l = std::get_if<Landed>(&placed)) return l->stamp;
  return std::nullopt;
}

// `Io` {partial folder, not found} unless ".lumbrel-here" is there as a
// plain file (neither a folder nor a link) in a partial folder that is no link.
std::expected<void, DownloadError> check_here_mark(const std::filesystem::path& partial_folder);

// What a file of a version is: where it goes, how large, its time.
struct EntryFile {
  std::string_view saved_path;  // the place below the receiving folder
  std::uint64_t size = 0;
  std::uint64_t time = 0;  // whole seconds since the epoch
};

std::expected<Placed, DownloadError> move_partial_into_place(std::string_view saved_path,
                                                             const std::filesystem::path& partial_copy,
                                                             const std::filesystem::path& folder,
                                                             std::optional<FileStamp> expected);

// Decrypts the blob file into a new partial copy and moves it into place.
// A blob that is not exactly the made size of the entry is `WrongSize`
// {escaped path, entry size, size it holds} before anything is written; a
// blob that does not open is `Cipher` (the partial copy stays for the next
// attempt to remove); a write that fails (a full disk) is `Io` on the
// partial copy, which is removed. The blob file is removed once the move was
// made; a failure to remove it is logged, the landing stands.
std::expected<Placed, DownloadError> land_received_blob(const EntryFile& file, const std::filesystem::path& blob_file,
                                                        const std::filesystem::path& partial_copy,
                                                        const std::filesystem::path& folder,
                                                        const std::shared_ptr<const blob::BlobCipher>& cipher,
                                                        std::optional<FileStamp> expected);

// The local file no longer has the content (or could not be copied).
struct SourceUnusable {};
using LocalCopied = std::variant<SourceUnusable, Landed, NotLanded>;

// Fills a new partial copy from `source` (a place below `folder` known to
// have `source_stamp`) and moves it into place; the source is read without
// following links and must be unchanged before and after the copy.
std::expected<LocalCopied, DownloadError> land_from_local_copy(const EntryFile& file,
                                                               const std::filesystem::path& source,
                                                               const FileStamp& source_stamp,
                                                               const std::filesystem::path& partial_copy,
                                                               const std::filesystem::path& folder,
                                                               std::optional<FileStamp> expected);

}  // namespace lumbrel_core::download::files
