/*
 * Turns manifest bytes into an encrypted blob with its hash, and wraps two store calls as plain
 * functions that own their inputs, which suits them to running on another thread. Store answers
 * pass through as they come.
 */
#include "lumbrel-core/share/version/steps.hpp"

#include <span>

#include "lumbrel-core/blob/stream.hpp"
#include "platform/blake3/blake3.hpp"

namespace lumbrel_core::share::version {

std::expected<ManifestBlob, ShareError> make_manifest_blob(std::vector<std::uint8_t> manifest_bytes,
                                                           std::shared_ptr<const blob::BlobCipher> cipher) {
  const platform::blake3::Hash plaintext_hash = platform::blake3::hash(manifest_bytes);
  blob::BytesSource source(manifest_bytes);
  blob::EncryptingReader reader(cipher, plaintext_hash, source);
  ManifestBlob made;
  made.bytes.reserve(blob::encrypted_size(*cipher, manifest_bytes.size()));
  for (;;) {
    auto piece = reader.next();
    if (!piece) return std::unexpected(ShareError(ShareError::Cipher{std::move(piece.error())}));
    // An empty piece marks the end of the blob; a failed one has already returned, dropping the
    // bytes gathered so far.
    if (piece->empty()) break;
    made.bytes.insert(made.bytes.end(), piece->begin(), piece->end());
  }
  // Taken over the encrypted bytes, unlike `plaintext_hash`: `build_version` compares this value
  // with the held record's to tell whether the manifest is new.
  made.hash = platform::blake3::hash(made.bytes);
  return made;
}

store::StoreResult<void> store_signed_record(std::shared_ptr<store::StateStore> store,
                                             store::SignedManifestRecord record, bool partial) {
  return store->save_signed_record(record, partial);
}

store::StoreResult<void> forget_file_records(std::shared_ptr<store::StateStore> store, CofferId coffer_id,
                                             std::vector<std::string> paths) {
  return store->delete_owned_file(coffer_id, paths);
}

}  // namespace lumbrel_core::share::version
