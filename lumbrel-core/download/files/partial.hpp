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
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/blob/stream_decrypt.hpp"
#include "lumbrel-core/download/files/files.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/write_behind.hpp"

namespace lumbrel_core::download::files {

class PlaceFolders;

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

// The receiving folder and its partial folder (readable, for listing),
// opened by path without following links, once the here mark was found in
// the latter. A group of landings shares them: its copies are created in
// `partial`, and its moves, with a pair opened afresh, run from it.
struct LandingDirs {
  platform::fs::File folder;
  std::shared_ptr<const platform::fs::File> partial;
};

// `Io` {partial folder, not found}, as `check_here_mark` gives it, when
// either cannot be opened or the mark is not there.
std::expected<LandingDirs, DownloadError> open_landing_dirs(const std::filesystem::path& folder);

std::expected<Placed, DownloadError> move_partial_into_place(std::string_view saved_path,
                                                             const std::filesystem::path& partial_copy,
                                                             const std::filesystem::path& folder,
                                                             std::optional<FileStamp> expected);

// Flushes to the disk the folders that `saved_paths` (places below
// `folder`) were moved into, each once, the receiving folder with them, so
// that no later record names a move that a power loss could undo. Folders
// are opened without following links; `Io` on the first that fails.
std::expected<void, DownloadError> flush_folders_of(const std::filesystem::path& folder,
                                                    std::span<const std::string_view> saved_paths);

// Removes what an earlier attempt left under `names` (file names in the
// partial folder; none there is fine), then checks the here mark.
std::expected<void, DownloadError> clear_partial_names(const std::filesystem::path& partial_folder,
                                                       std::initializer_list<std::filesystem::path> names);
std::expected<void, DownloadError> clear_partial_names(const std::filesystem::path& partial_folder,
                                                       std::span<const std::filesystem::path> names);

// A partial copy filled from its blob's bytes as they come, in order: each
// piece is decrypted chunk by chunk (in place) and its plaintext written at
// once, a whole file-system block of zeros left as a hole; writeback to the
// disk starts as it goes, so the last flush is short.
// Once every byte is in, `land` checks it and moves it into place. Move-only;
// one thread at a time.
class PartialCopy {
 public:
  // Creates the partial copy, exclusive, beneath `folder` (its partial
  // folder); the blob of the entry is `blob_size` bytes. `Io` on the copy.
  static std::expected<PartialCopy, DownloadError> create(const EntryFile& file,
                                                          const std::filesystem::path& partial_copy,
                                                          const std::filesystem::path& folder,
                                                          std::shared_ptr<const blob::BlobCipher> cipher,
                                                          std::uint64_t blob_size);
  // The same in `partial_dir`, the partial folder of `folder` the caller
  // opened (`LandingDirs`), which the copy shares.
  static std::expected<PartialCopy, DownloadError> create_in(const EntryFile& file,
                                                             const std::filesystem::path& partial_copy,
                                                             const std::filesystem::path& folder,
                                                             std::shared_ptr<const platform::fs::File> partial_dir,
                                                             std::shared_ptr<const blob::BlobCipher> cipher,
                                                             std::uint64_t blob_size);

  // The blob's next bytes. A blob that does not open is `Cipher` (the copy
  // stays for the next attempt to remove); a failed write is `Io` on the
  // copy, which is removed.
  std::expected<void, DownloadError> write(std::span<std::uint8_t> blob_bytes);

  // After the last byte: a plaintext of another length than the entry's is
  // `WrongSize` (copy removed); then the entry's time, the flush, and the
  // move into place (`move_partial_into_place`).
  std::expected<Placed, DownloadError> land(std::optional<FileStamp> expected);

  std::uint64_t pushed() const { return opener_->pushed(); }

  // Reopens the copy an earlier attempt left in `partial_dir` (a plain file,
  // no link followed) where its opener stood at `point`: cut to the
  // plaintext of the chunks before it, the next bytes written those of the
  // chunk at it. `Io` on the copy when it cannot be opened; `Cipher` when
  // the point does not fit the blob.
  static std::expected<PartialCopy, DownloadError> reopen_in(const EntryFile& file,
                                                             const std::filesystem::path& partial_copy,
                                                             const std::filesystem::path& folder,
                                                             std::shared_ptr<const platform::fs::File> partial_dir,
                                                             std::shared_ptr<const blob::BlobCipher> cipher,
                                                             std::uint64_t blob_size, const blob::OpenedPoint& point);
  // Where the copy stands in its blob (none before its header came).
  std::optional<blob::OpenedPoint> point() const { return opener_->point(); }
  // The copy's bytes so far on the disk (its data, not its time).
  std::expected<void, DownloadError> sync_data();
  // The copy's device and inode, as an earlier attempt's record names it.
  std::expected<std::pair<std::uint64_t, std::uint64_t>, DownloadError> identity() const;

  // `land` in its three steps, for a group whose flushes run side by side:
  // the length checked and the entry's time set, the flush, the move.
  std::expected<void, DownloadError> complete();
  std::expected<void, DownloadError> flush();
  std::expected<Placed, DownloadError> move_into_place(std::optional<FileStamp> expected);
  // The move through `dirs`, opened (and the here mark found) for the group
  // after its flushes.
  std::expected<Placed, DownloadError> move_into_place(std::optional<FileStamp> expected, const LandingDirs& dirs);
  // The same, the folders of the place taken from those a group's moves share.
  std::expected<Placed, DownloadError> move_into_place(std::optional<FileStamp> expected, const LandingDirs& dirs,
                                                       PlaceFolders& folders);

 private:
  PartialCopy() = default;
  static PartialCopy of(const EntryFile& file, const std::filesystem::path& partial_copy,
                        const std::filesystem::path& folder, std::shared_ptr<const platform::fs::File> partial_dir,
                        std::shared_ptr<const blob::BlobCipher> cipher, std::uint64_t blob_size, platform::fs::File out);
  std::expected<void, DownloadError> drop(platform::error::IoError error);

  std::string saved_path_;
  std::uint64_t size_ = 0;
  std::uint64_t time_ = 0;
  std::filesystem::path partial_copy_;
  std::filesystem::path folder_;
  std::shared_ptr<const blob::BlobCipher> cipher_;
  std::unique_ptr<blob::BlobOpener> opener_;  // refers to *cipher_
  std::shared_ptr<const platform::fs::File> partial_dir_;
  platform::fs::File out_;
  std::uint64_t written_ = 0;  // plaintext pushed
  std::uint64_t end_ = 0;       // the end of the last bytes written
  std::size_t hole_block_ = 0;  // the file system's block, once known
  platform::fs::WriteBehind behind_;
};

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

// The same from `store_data`, a received blob's bytes where the batch store
// keeps them (outside the receiving folder; a link there is not followed),
// which stay where they are. What an earlier attempt left under `stale`
// (names in the partial folder, the partial copy's among them) is removed
// first and the here mark checked.
std::expected<Placed, DownloadError> land_stored_blob(const EntryFile& file, const std::filesystem::path& store_data,
                                                      const std::filesystem::path& partial_copy,
                                                      std::initializer_list<std::filesystem::path> stale,
                                                      const std::filesystem::path& folder,
                                                      const std::shared_ptr<const blob::BlobCipher>& cipher,
                                                      std::optional<FileStamp> expected);

// A small file whose blob was fetched into memory, as a group lands it.
struct BlobInMemory {
  std::string saved_path;
  std::uint64_t size = 0;
  std::uint64_t time = 0;
  std::vector<std::uint8_t> blob;  // decrypted in place as it is written
  std::filesystem::path partial_copy;
  std::filesystem::path stale_blob;  // a blob file an earlier attempt may have left
  std::optional<FileStamp> expected;
};

// Lands a group of small files from their blobs in memory: what earlier
// attempts left under their names is removed and the here mark checked; each
// blob is decrypted into its partial copy (a blob of another size than its
// entry's is `WrongSize` before anything is written, the other failures as
// for `land_received_blob`); then the copies are flushed side by side (on the
// blocking pool when called there) and, the here mark found again, moved
// into place in order, each only after its own flush has ended. One outcome
// per file, in order: a file's failure is its own. Each blob, once written,
// goes to `spent` (freed without one) before the flushes.
std::vector<std::expected<Placed, DownloadError>> land_blobs_in_memory(
    std::span<BlobInMemory> files, const std::filesystem::path& folder,
    const std::shared_ptr<const blob::BlobCipher>& cipher,
    const std::function<void(std::vector<std::uint8_t>)>& spent = {});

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
