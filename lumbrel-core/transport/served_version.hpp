// The served version: for each blob hash of the version served now, which
// shared file it stands for, how large its made blob is and whether the file
// still matches what was recorded, together with the coffer's blob cipher.
//
// The files keeper fills the slot once per version; the made store asks it
// for files and sizes while it answers requests; the made store's readiness
// probe asks `served_blob_is_ready` before a blob is served.
//
// Thread-safe: the files and the cipher have one lock each and no function
// holds both. The change callback runs under the files lock and must take
// neither that lock nor any lock taken before it, and must not wait.
// `served_blob_is_ready` reads the file system: blocking threads only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/manifest/catalogue/catalogue.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "platform/error/io_error.hpp"
#include "quay-blobs/hash/hash.hpp"

namespace lumbrel_core::transport {

using quay_blobs::hash::Hash;

// What a ready blob stands for: its file's plaintext hash and its entry in
// the version's manifest.
struct ServedBlob {
  std::array<std::uint8_t, 32> plaintext_hash{};
  std::uint32_t entry = 0;
  friend bool operator==(const ServedBlob&, const ServedBlob&) = default;
};

struct ServedVersion {
  manifest::CofferLayout layout;
  std::shared_ptr<const manifest::Manifest> manifest;
  // One key per distinct blob ready to be served; entry numbers lie within
  // the manifest.
  std::unordered_map<Hash, ServedBlob> blobs;
};

struct ServedFileEntry {
  std::filesystem::path file_path;
  std::string coffer_path;
  std::array<std::uint8_t, 32> plaintext_hash{};
  std::uint64_t recorded_size = 0;
  friend bool operator==(const ServedFileEntry&, const ServedFileEntry&) = default;
};

// Called with a blob's hash and whether its file's size changed.
using ServedChangeCallback = std::function<void(const Hash&, bool)>;

struct ServedVersionSlot {
  std::filesystem::path outboards;

  mutable std::mutex cipher_mutex;
  std::shared_ptr<const blob::BlobCipher> cipher;  // guarded by cipher_mutex

  mutable std::mutex files_mutex;
  std::optional<ServedVersion> files;  // guarded by files_mutex
  ServedChangeCallback on_changed;     // guarded by files_mutex
};
using SharedServedVersionSlot = std::shared_ptr<ServedVersionSlot>;

// A slot with no version yet and no change callback.
SharedServedVersionSlot new_served_version_slot(std::filesystem::path outboards,
                                                std::shared_ptr<const blob::BlobCipher> cipher);

// The coffer's current cipher (a new reference, taken under its lock).
std::shared_ptr<const blob::BlobCipher> current_blob_cipher(const ServedVersionSlot& slot);

// The made blob of a plaintext of `size` bytes: size + 2 + nonce prefix +
// tag per 64 KiB chunk (at least one chunk).
std::uint64_t made_blob_size(const blob::BlobCipher& cipher, std::uint64_t size);
// The outboard of a blob of `blob_size` bytes: none up to one 16 KiB chunk
// group, else (groups - 1) x 64 bytes.
std::uint64_t made_outboard_length(std::uint64_t blob_size);

// The file of a served blob, or NotFound "no version is served yet" / "this
// blob is not in the version served".
std::expected<ServedFileEntry, platform::error::IoError> served_blob_lookup(const ServedVersionSlot& slot,
                                                                            const Hash& hash);
// The made blob's size; none when the blob is not served. Reads no file.
std::optional<std::uint64_t> served_blob_size(const ServedVersionSlot& slot, const Hash& hash);
// Whether the blob's file still has its recorded size and its outboard its
// length; a mismatch is noted as a change (once: the hash leaves the map).
bool served_blob_is_ready(ServedVersionSlot& slot, const Hash& hash);
// Drops the hash from the version and calls the change callback, unless the
// hash now stands for another file than `entry`.
void note_served_file_changed(ServedVersionSlot& slot, const Hash& hash, const ServedFileEntry& entry,
                              bool size_changed);

// Where a coffer path lies on this device: under the linked entry whose name
// is its first component, else under the first at-top entry, else under the
// coffer's root folder. Components are taken as they are.
std::filesystem::path join_coffer_path(const manifest::CofferLayout& layout, std::string_view coffer_path);

}  // namespace lumbrel_core::transport
