#include "lumbrel-core/share/files_keeper/version.hpp"

#include <algorithm>
#include <unordered_set>

#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/share/pass/steps.hpp"
#include "lumbrel-core/transport/served_version.hpp"

namespace lumbrel_core::share::files_keeper {

std::expected<VersionFiles, error::ShareError> keeper_version_files(std::shared_ptr<store::StateStore> store,
                                                                    CofferId coffer_id,
                                                                    std::filesystem::path cache_folder,
                                                                    std::shared_ptr<const blob::BlobCipher> cipher,
                                                                    std::shared_ptr<const manifest::Manifest> manifest,
                                                                    Bytes32 manifest_hash) {
  auto layout = pass::load_coffer_layout(store, coffer_id);
  if (!layout) return std::unexpected(error::ShareError(std::move(layout.error())));
  const auto& entries = manifest->entries;
  VersionFiles files;
  files.layout = std::move(*layout);
  files.manifest = manifest;
  files.manifest_hash = manifest_hash;
  // The rows go straight into the tables the version keeps, nothing beside
  // them: every entry with both hashes recorded counts as ready until its
  // outboard is looked at below. Of entries sharing a blob, the first in the
  // manifest stands for it.
  files.entries.resize(entries.size());
  files.ready.reserve(entries.size());
  auto walked = store->for_each_owned_file(coffer_id, [&](const store::OwnedFile& row) {
    // The entries are strictly sorted by path bytes.
    const auto at = std::lower_bound(entries.begin(), entries.end(), row.path,
                                     [](const manifest::ManifestEntry& e, const std::string& p) { return e.path < p; });
    if (at != entries.end() && at->path == row.path && at->hash == row.blob_hash) {
      const auto i = static_cast<std::uint32_t>(at - entries.begin());
      VersionEntry& e = files.entries[i];
      e.facts = EntryFacts{true, row.size, row.mtime_ns, row.ctime_ns};
      if (row.plaintext_hash) {
        e.servable = true;
        const transport::ServedBlob blob{*row.plaintext_hash, i};
        auto [it, fresh] = files.ready.try_emplace(Hash(at->hash), blob);
        if (!fresh && i < it->second.entry) it->second = blob;
      }
    }
    return false;  // go on
  });
  if (!walked) return std::unexpected(error::ShareError(std::move(walked.error())));

  // An outboard belongs to its blob: one look for all the entries sharing it.
  const std::filesystem::path outboards = manifest::outboards_dir(cache_folder);
  std::unordered_set<Hash> not_ready;
  for (auto it = files.ready.begin(); it != files.ready.end();) {
    const manifest::ManifestEntry& entry = entries[it->second.entry];
    const std::uint64_t made = transport::made_blob_size(*cipher, entry.size);
    if (transport::made_outboard_length(made) == 0 ||
        manifest::check_outboard_length(outboards, entry.hash, made).has_value()) {
      ++it;
    } else {
      not_ready.insert(it->first);
      it = files.ready.erase(it);
    }
  }
  if (!not_ready.empty()) {
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
      if (files.entries[i].servable && not_ready.contains(Hash(entries[i].hash))) files.entries[i].servable = false;
    }
  }
  return files;
}

}  // namespace lumbrel_core::share::files_keeper
