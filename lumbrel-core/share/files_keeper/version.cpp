#include "lumbrel-core/share/files_keeper/version.hpp"

#include <algorithm>

#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/share/pass/steps.hpp"
#include "lumbrel-core/transport/served_version.hpp"

namespace lumbrel_core::share::files_keeper {

namespace {

struct Slot {
  bool found = false;
  std::optional<Bytes32> plaintext_hash;
  EntryFacts facts;
};

}  // namespace

std::expected<VersionFiles, error::ShareError> keeper_version_files(std::shared_ptr<store::StateStore> store,
                                                                    CofferId coffer_id,
                                                                    std::filesystem::path cache_folder,
                                                                    std::shared_ptr<const blob::BlobCipher> cipher,
                                                                    std::shared_ptr<const manifest::Manifest> manifest,
                                                                    Bytes32 manifest_hash) {
  auto layout = pass::load_coffer_layout(store, coffer_id);
  if (!layout) return std::unexpected(error::ShareError(std::move(layout.error())));
  const auto& entries = manifest->entries;
  std::vector<Slot> slots(entries.size());
  auto walked = store->for_each_owned_file(coffer_id, [&](const store::OwnedFile& row) {
    // The entries are strictly sorted by path bytes.
    const auto at = std::lower_bound(entries.begin(), entries.end(), row.path,
                                     [](const manifest::ManifestEntry& e, const std::string& p) { return e.path < p; });
    if (at != entries.end() && at->path == row.path && at->hash == row.blob_hash) {
      Slot& s = slots[static_cast<std::size_t>(at - entries.begin())];
      s.found = true;
      s.plaintext_hash = row.plaintext_hash;
      s.facts = EntryFacts{true, row.size, row.mtime_ns, row.ctime_ns};
    }
    return false;  // go on
  });
  if (!walked) return std::unexpected(error::ShareError(std::move(walked.error())));

  VersionFiles files;
  files.layout = std::move(*layout);
  files.manifest = manifest;
  files.manifest_hash = manifest_hash;
  files.entries.reserve(entries.size());
  const std::filesystem::path outboards = manifest::outboards_dir(cache_folder);
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const Slot& s = slots[i];
    VersionEntry e{s.facts, false};
    if (s.found && s.plaintext_hash) {
      const std::uint64_t made = transport::made_blob_size(*cipher, entries[i].size);
      e.servable = transport::made_outboard_length(made) == 0 ||
                   manifest::check_outboard_length(outboards, entries[i].hash, made).has_value();
    }
    if (e.servable) files.ready.try_emplace(Hash(entries[i].hash), transport::ServedBlob{*s.plaintext_hash, i});
    files.entries.push_back(e);
  }
  return files;
}

}  // namespace lumbrel_core::share::files_keeper
