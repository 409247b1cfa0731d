/*
 * Three steps that lead from a coffer id to an opened manifest. The record's `manifest_hash` picks
 * out the matching file, and the bytes of that file are then decrypted and decoded. The hash is
 * compared only while loading, so `open_latest_manifest` takes whatever blob it is given.
 */
#include "lumbrel-core/share/latest/steps.hpp"

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/manifest/format/format.hpp"
#include "lumbrel-core/share/latest/latest.hpp"

namespace lumbrel_core::share::latest {

std::expected<std::optional<LatestRecord>, ShareError> load_latest_record(std::shared_ptr<store::StateStore> store,
                                                                          CofferId coffer_id) {
  auto row = store->get_owned_coffer(coffer_id);
  // The order matters: the outer result must hold a value before the row is looked at, and the row
  // must exist before its record is.
  if (!row) return std::unexpected(ShareError(ShareError::Store{std::move(row.error())}));
  if (!*row) return std::unexpected(ShareError(ShareError::NotOwned{}));
  // Owned but never signed is a success holding an empty optional, so callers have to test both
  // layers.
  if (!(*row)->latest_record) return std::optional<LatestRecord>{};
  const auto& record = (*row)->latest_record->record;
  return std::optional<LatestRecord>(LatestRecord{record.seq, record.manifest_hash});
}

std::optional<std::vector<std::uint8_t>> load_latest_manifest_blob(std::filesystem::path folder,
                                                                   std::array<std::uint8_t, 32> manifest_hash) {
  return read_latest_manifest(folder, manifest_hash);
}

std::expected<OpenedManifest, ShareError> open_latest_manifest(std::vector<std::uint8_t> blob,
                                                               std::shared_ptr<const blob::BlobCipher> cipher) {
  std::vector<std::uint8_t> plain;
  if (auto read = blob::read_blob_plaintext(*cipher, blob, plain); !read) {
    return std::unexpected(ShareError(ShareError::Cipher{std::move(read.error())}));
  }
  auto decoded = manifest::decode_manifest(plain);
  if (!decoded) return std::unexpected(ShareError(ShareError::Manifest{std::move(decoded.error())}));
  // The blob is moved out only now, after decryption has finished reading it.
  return OpenedManifest{std::move(blob), std::make_shared<const manifest::Manifest>(std::move(*decoded))};
}

}  // namespace lumbrel_core::share::latest
