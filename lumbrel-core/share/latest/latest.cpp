/*
 * Keeps the bytes of the latest manifest in a folder and reads them back only if they match an
 * expected hash. Writing fills a second file and renames it over the final name, so a failed write
 * leaves the earlier manifest in place. Reading gives the same empty result for a missing,
 * unreadable or mismatched file, while the facts lookup in the store reports its errors.
 */
#include "lumbrel-core/share/latest/latest.hpp"

#include <cerrno>
#include <cstdio>

#include "lumbrel-core/manifest/format/format.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/error/io_error.hpp"
#include "platform/fs/file.hpp"

namespace lumbrel_core::share::latest {

namespace fs = std::filesystem;
using platform::error::IoError;

std::expected<void, ShareError> write_latest_manifest(const fs::path& folder, std::span<const std::uint8_t> bytes) {
  const fs::path fresh = folder / latest_manifest_new_name;
  const fs::path final_path = folder / latest_manifest_name;
  // Truncating matters when an earlier attempt left a longer file: its tail would otherwise follow
  // the new bytes.
  auto file = platform::fs::open_no_follow(
      fresh, {.access = platform::fs::Access::Write, .create = platform::fs::Create::IfMissing, .truncate = true});
  if (!file) return std::unexpected(ShareError(ShareError::Io{fresh, std::move(file.error())}));
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = file->write_all_at(view, 0); !written) {
    return std::unexpected(ShareError(ShareError::Io{fresh, std::move(written.error())}));
  }
  file->close();
  // Both names are in one folder, so the rename replaces the old manifest in a single step.
  if (std::rename(fresh.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(ShareError(ShareError::Io{final_path, IoError::last_os_error()}));
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> read_latest_manifest(const fs::path& folder,
                                                              const Hash& expected) {
  auto file = platform::fs::open_no_follow(folder / latest_manifest_name, {});
  if (!file) return std::nullopt;
  // One byte past the cap is enough to tell an oversized file from ours.
  auto bytes = file->read_from_start(static_cast<std::size_t>(manifest::manifest_blob_cap) + 1);
  if (!bytes) return std::nullopt;
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  // An oversized file was read only up to the cap plus one byte, and is turned away here as well.
  if (platform::blake3::hash(view) != expected) return std::nullopt;
  return std::vector<std::uint8_t>(view.begin(), view.end());
}

store::StoreResult<std::optional<LatestVersionFacts>> latest_version_facts(store::StateStore& store,
                                                                          const CofferId& coffer_id) {
  auto coffer = store.get_owned_coffer(coffer_id);
  if (!coffer) return std::unexpected(std::move(coffer.error()));
  // An unknown coffer and one without a latest record both give an empty success, not an error.
  if (!*coffer || !(*coffer)->latest_record) return std::optional<LatestVersionFacts>{};
  return LatestVersionFacts{(*coffer)->latest_record->record.seq, (*coffer)->latest_partial};
}

std::expected<std::vector<std::uint8_t>, ShareError> store_latest_manifest(fs::path folder,
                                                                           std::vector<std::uint8_t> bytes) {
  // The bytes are handed back only once they are in place under the final name.
  if (auto written = write_latest_manifest(folder, bytes); !written) return std::unexpected(std::move(written.error()));
  return bytes;
}

}  // namespace lumbrel_core::share::latest
