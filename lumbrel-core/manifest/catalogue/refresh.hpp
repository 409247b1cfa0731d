// The catalogue refresh: what the next version says about each walked file,
// in bounded batches so the pass can publish, show progress and stop between
// them.
//
// An unchanged file (the same stamp as its record: size, modification time,
// and inode change time and number where the record has them) costs one
// metadata read and is not read; a new or changed one is
// hashed into its blob. A file that vanished, became a folder, a link or
// anything but a regular file, or changed while it was read, is `Gone` and
// is looked at again by the next pass.
//
// Files are found below their walked root without following any link on the
// way, so a folder swapped for a link after the walk cannot lead the refresh
// out of the coffer's folders.
//
// A file that cannot be read (no permission, a read error of its disk) is
// `Unreadable` with the cause in plain words: it is left out of the version
// and looked at again by the next pass. A failure of Lumbrel's own folders
// (an outboard that cannot be written) is fatal.
//
// A fatal error leaves the cursor where the call began, so a later call
// looks at the same files again and no verdict is lost.
//
// Blocking file work: run on the blocking pool, with exclusive use of the
// catalogue.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/errors/manifest_error.hpp"
#include "lumbrel-core/manifest/catalogue/catalogue.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"

namespace lumbrel_core::manifest {

inline constexpr std::uint64_t refresh_item_limit = 256;
inline constexpr std::uint64_t refresh_byte_limit = 268'435'456;  // 256 MiB of freshly hashed plaintext

// A batch's disk pacing: the handle of the disk each hashed file lies on.
class DiskPacing {
 public:
  virtual ~DiskPacing() = default;
  // The handle of the disk of a file on device `device` (its st_dev); none
  // leaves its reads unpaced.
  virtual ReadPacing* handle_for(std::uint64_t device) = 0;
  // Gives back every turn still held.
  virtual void release() = 0;
};

struct RefreshedFile {
  struct Gone {
    std::string path;
    friend bool operator==(const Gone&, const Gone&) = default;
  };
  struct Present {
    std::string path;
    std::uint64_t size = 0;        // plaintext bytes
    std::uint64_t mtime_secs = 0;  // whole seconds since 1970, 0 before
    Hash hash{};                   // the blob's
    std::uint64_t seen_size = 0;   // the size to record
    std::uint64_t mtime_ns = 0;    // nanoseconds since 1970, 0 before, at most a stamp's limit
    std::uint64_t ctime_ns = 0;    // the inode change time, likewise
    std::uint64_t inode = 0;
    std::optional<Hash> plaintext_hash;
    bool hashed = false;  // read and hashed by this refresh

    ManifestEntry manifest_entry() const { return {path, size, mtime_secs, hash}; }
    OwnedFile owned_file() const { return {path, seen_size, mtime_ns, ctime_ns, hash, plaintext_hash, inode}; }
    friend bool operator==(const Present&, const Present&) = default;
  };

  struct Unreadable {
    std::string path;
    std::string cause;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };

  std::variant<Gone, Present, Unreadable> verdict;
  const std::string& path() const;
  friend bool operator==(const RefreshedFile&, const RefreshedFile&) = default;
};

// The verdicts on the items from the cursor on, at most `item_limit` of them,
// starting no new item once `byte_limit` plaintext bytes were hashed; empty
// once the cursor is at the end. `pacing` is released before returning.
std::expected<std::vector<RefreshedFile>, ManifestError> refresh_catalogue(
    Catalogue& catalogue, const std::shared_ptr<const blob::BlobCipher>& cipher,
    std::uint64_t item_limit = refresh_item_limit, std::uint64_t byte_limit = refresh_byte_limit,
    DiskPacing* pacing = nullptr);

}  // namespace lumbrel_core::manifest
