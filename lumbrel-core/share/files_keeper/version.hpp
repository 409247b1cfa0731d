// Reading a version as the files keeper sees it: which of its entries have a
// ready blob (a row with both hashes and the outboard in place) and which
// must be made. Blocking: run on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/share/error/share_error.hpp"
#include "lumbrel-core/share/files_keeper/state.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::share::files_keeper {

// `cache_folder` holds the "outboards" folder. A missing or short outboard
// makes its entry not ready; only the database fails (`Store`).
std::expected<VersionFiles, error::ShareError> keeper_version_files(std::shared_ptr<store::StateStore> store,
                                                                    CofferId coffer_id,
                                                                    std::filesystem::path cache_folder,
                                                                    std::shared_ptr<const blob::BlobCipher> cipher,
                                                                    std::shared_ptr<const manifest::Manifest> manifest,
                                                                    Bytes32 manifest_hash);

}  // namespace lumbrel_core::share::files_keeper
