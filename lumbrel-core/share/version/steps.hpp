// The blocking steps of building a version and of forgetting file records:
// each takes its inputs by value, does one piece of hashing or database
// work and gives back one value. Run each on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/share/error/share_error.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::share::version {

using error::ShareError;
using Hash = std::array<std::uint8_t, 32>;

struct ManifestBlob {
  std::vector<std::uint8_t> bytes;  // the encrypted manifest, whole
  Hash hash{};                      // BLAKE3 of `bytes`: the record's manifest hash
};

// The manifest bytes in the cipher's blob format, made exactly as a shared
// file's blob is (so equal bytes give an equal blob), and its hash. Every
// failure is `Cipher`.
std::expected<ManifestBlob, ShareError> make_manifest_blob(std::vector<std::uint8_t> manifest_bytes,
                                                           std::shared_ptr<const blob::BlobCipher> cipher);

// `StateStore::save_signed_record`, its answer unchanged.
store::StoreResult<void> store_signed_record(std::shared_ptr<store::StateStore> store,
                                             store::SignedManifestRecord record, bool partial);

// Deletes the coffer's file records of `paths` in one transaction, so the
// next pass reads those files again; the store's answer unchanged.
store::StoreResult<void> forget_file_records(std::shared_ptr<store::StateStore> store, CofferId coffer_id,
                                             std::vector<std::string> paths);

}  // namespace lumbrel_core::share::version
