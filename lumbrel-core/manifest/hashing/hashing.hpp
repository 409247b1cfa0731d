// Hashing a shared file into its made blob's hash and outboard, and the
// outboards folder of a coffer.
//
// The owner keeps no copy of what it shares: the file is read twice, once for
// its plaintext hash, once through the coffer's cipher to hash the made blob
// and, for a blob of more than one 16 KiB chunk group, write its outboard.
// A file that changes between the passes is refused (PlaintextChanged), and a
// half-written outboard never takes its final name.
//
// Blocking file work: run on the blocking pool. Several files may be hashed at
// once; temporary outboards have random names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/errors/manifest_error.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/error/io_error.hpp"
#include "platform/fs/file.hpp"

namespace lumbrel_core::manifest {

using errors::ManifestError;
using platform::error::IoError;
using Hash = std::array<std::uint8_t, 32>;

// 16 chunks of 1,024 bytes.
inline constexpr std::uint64_t chunk_group_len = 16'384;
inline constexpr unsigned chunk_group_log = 4;

struct HashedFile {
  ManifestEntry entry;  // size is the plaintext length; hash the blob's
  Hash plaintext_hash{};
};

std::filesystem::path outboards_dir(const std::filesystem::path& cache_folder);
// <folder>/<64 lowercase hex digits>.obao
std::filesystem::path outboard_file_path(const std::filesystem::path& outboards, const Hash& hash);

// How the bytes of one read are brought in: from the descriptor's position,
// which it moves past them, perhaps by several threads at once.
class PieceRead {
 public:
  virtual ~PieceRead() = default;
  // Up to out.size() bytes; 0 at the end.
  virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) = 0;
};

// Paces the reads of files on one disk: each read is made inside a turn on
// that disk and accounted to it. Used by one thread at a time.
class ReadPacing {
 public:
  virtual ~ReadPacing() = default;
  // The reads of another file begin.
  virtual void begin_file() = 0;
  // One read from the descriptor's position into `out`; 0 at the end.
  virtual std::expected<std::size_t, IoError> read(int fd, std::span<std::uint8_t> out) = 0;
  // The same read, its bytes brought in by `how`; a pacing that cannot hand
  // the reading out makes it as `read` does.
  virtual std::expected<std::size_t, IoError> read_by(int fd, std::span<std::uint8_t> out, PieceRead& how) {
    (void)how;
    return read(fd, out);
  }
};

// The file is opened without following a link and must be a regular file.
// With `pacing`, every read of both passes goes through it.
std::expected<HashedFile, ManifestError> hash_shared_file(std::string coffer_path, const std::filesystem::path& file,
                                                          std::shared_ptr<const blob::BlobCipher> cipher,
                                                          ReadPacing* pacing,
                                                          const std::optional<std::filesystem::path>& outboards);
// The same over a regular file the caller opened for reading, positioned at
// its start; `file` names it in errors.
std::expected<HashedFile, ManifestError> hash_open_file(std::string coffer_path, platform::fs::File opened,
                                                        const std::filesystem::path& file,
                                                        std::shared_ptr<const blob::BlobCipher> cipher,
                                                        ReadPacing* pacing,
                                                        const std::optional<std::filesystem::path>& outboards);

namespace parallel {
struct Tuning;
}  // namespace parallel
// The same, with the sharing out of large files tuned (tests).
std::expected<HashedFile, ManifestError> hash_open_file(std::string coffer_path, platform::fs::File opened,
                                                        const std::filesystem::path& file,
                                                        std::shared_ptr<const blob::BlobCipher> cipher,
                                                        ReadPacing* pacing,
                                                        const std::optional<std::filesystem::path>& outboards,
                                                        const parallel::Tuning& tuning);

// The same over a file the caller read twice, whole: `first` for its
// plaintext hash, `second` to make the blob from; they must be equal
// (PlaintextChanged otherwise). `mtime_secs` is the file's. Holds the blob in
// memory: for small files. Thread-safe.
std::expected<HashedFile, ManifestError> hash_file_copies(std::string coffer_path, const std::filesystem::path& file,
                                                          std::uint64_t mtime_secs, std::span<const std::uint8_t> first,
                                                          std::span<const std::uint8_t> second,
                                                          const blob::BlobCipher& cipher,
                                                          const std::optional<std::filesystem::path>& outboards);

// The outboard of a blob of `size` bytes has (max(1, ceil(size / 2^(log+10))) - 1) * 64 bytes.
std::expected<void, IoError> check_outboard_length(const std::filesystem::path& outboards, const Hash& hash,
                                                   std::uint64_t size, unsigned group_log = chunk_group_log);
// The same, keeping the outboard open for reading; a length other than the
// blob's is kind InvalidData, "the outboard is not of its blob's length".
std::expected<platform::fs::File, IoError> open_checked_outboard(const std::filesystem::path& outboards,
                                                                 const Hash& hash, std::uint64_t size,
                                                                 unsigned group_log = chunk_group_log);

// Byte-for-byte equal; any failure to open or read counts as not equal.
bool files_equal(const std::filesystem::path& a, const std::filesystem::path& b);

struct HashHasher {
  std::size_t operator()(const Hash& h) const noexcept {
    std::size_t v = 0;
    for (std::size_t i = 0; i < sizeof v; ++i) v = v << 8 | h[i];
    return v;
  }
};
using HashSet = std::unordered_set<Hash, HashHasher>;

// Removes every entry of the folder but the outboards of `keep`; a missing
// folder is nothing to do. Goes on after a failure and returns the first.
std::expected<void, IoError> remove_old_outboards(const std::filesystem::path& outboards, const HashSet& keep);
// The same, keeping the outboards whose blob `keep` answers true for.
std::expected<void, IoError> remove_outboards_but(const std::filesystem::path& outboards,
                                                  const std::function<bool(const Hash&)>& keep);

}  // namespace lumbrel_core::manifest
