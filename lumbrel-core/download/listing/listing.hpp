// What a listing makes of an owner's answer before anything of it is kept:
// whether a verified record is newer than what this device accepted, the
// manifest blob opened with the coffer key of the link, and the checks of
// the manifest: every entry path made of plain names, every size one that
// can be stored and made a blob (the first bad entry in manifest order is
// named, escaped, in the refusal).
//
// Pure functions; `open_manifest_blob` decrypts and decodes a whole blob, so
// call it on the blocking pool. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/errors/download_error.hpp"
#include "lumbrel-core/errors/record_error.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/store/rows.hpp"
#include "platform/crypto/secret.hpp"

namespace lumbrel_core::download::listing {

using errors::DownloadError;

inline constexpr std::string_view not_plain_here = "it is not a plain file or folder name here";
inline constexpr std::string_view size_too_large = "its size is too large";
// Sizes from 2^63 on can be neither stored nor made a blob.
inline constexpr std::uint64_t largest_entry_size = (std::uint64_t{1} << 63) - 1;

// True when the record is a version this device has not accepted yet: no
// floor, or a higher seq. The floor's own version again is not new; its seq
// with another manifest, or a lower seq, is refused.
std::expected<bool, errors::RecordError> is_new_against_floor(const store::ManifestRecord& record,
                                                              const std::optional<store::RecordFloor>& floor);

// The cipher a link's coffer key implies for every blob of the coffer.
inline constexpr blob::CipherId link_cipher = blob::CipherId::XChaCha20Poly1305;

struct OpenedManifest {
  manifest::Manifest manifest;
  std::shared_ptr<const blob::BlobCipher> cipher;  // the cipher the blob's header names
};

// The manifest in a fetched manifest blob: the cipher named by its header
// byte 1, keyed with `coffer_key`, decrypts it and the plaintext is decoded.
// `Cipher` errors for a short blob, an unknown cipher, a cipher other than
// `link_cipher` (a manifest in the clear) or a chunk that fails;
// `Manifest` for a plaintext that is not a manifest.
std::expected<OpenedManifest, DownloadError> open_manifest_blob(std::span<const std::uint8_t> blob,
                                                                const platform::crypto::SecretKey32& coffer_key);

// `RefusedWrite` {escaped path, "it is not a plain file or folder name here"}
// for the first entry with an empty, "." or ".." component, a NUL or a '\'.
std::expected<void, DownloadError> check_listing_paths(const manifest::Manifest& manifest);

// `RefusedWrite` {escaped path, "its size is too large"} for the first entry
// whose size is 2^63 or more.
std::expected<void, DownloadError> check_listing_sizes(const manifest::Manifest& manifest);

}  // namespace lumbrel_core::download::listing
