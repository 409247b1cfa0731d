// The blocking steps that serve a coffer's latest version again without a
// pass: the latest signed record's facts, the latest manifest file that
// matches it, and that file opened into a manifest.
//
// Each runs on the blocking pool; inputs are moved in, nothing is kept.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/share/error/share_error.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::share::latest {

using error::ShareError;

struct LatestRecord {
  std::uint64_t seq = 0;
  std::array<std::uint8_t, 32> manifest_hash{};
  friend bool operator==(const LatestRecord&, const LatestRecord&) = default;
};

// The seq and manifest hash of the coffer's latest signed record; nothing
// when it has signed none. `NotOwned` without a row, `Store` when it cannot
// be read.
std::expected<std::optional<LatestRecord>, ShareError> load_latest_record(std::shared_ptr<store::StateStore> store,
                                                                          CofferId coffer_id);

// The bytes of "latest-manifest.blob" in `folder` when they hash to
// `manifest_hash`; nothing otherwise (never an error).
std::optional<std::vector<std::uint8_t>> load_latest_manifest_blob(std::filesystem::path folder,
                                                                   std::array<std::uint8_t, 32> manifest_hash);

struct OpenedManifest {
  std::vector<std::uint8_t> blob;  // as it was handed in
  std::shared_ptr<const manifest::Manifest> manifest;
};

// Decrypts the blob whole and decodes its manifest: `Cipher` or `Manifest`.
std::expected<OpenedManifest, ShareError> open_latest_manifest(std::vector<std::uint8_t> blob,
                                                               std::shared_ptr<const blob::BlobCipher> cipher);

}  // namespace lumbrel_core::share::latest
