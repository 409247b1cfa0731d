// The latest manifest file: the bytes of the manifest blob built last, kept
// in the coffer's cache folder so that serving can start again from it
// before a new pass has built anything.
//
// "latest-manifest.blob" has no header or checksum of its own: it is checked
// against the manifest hash of the coffer's latest signed record when read
// back. It is written under "latest-manifest.blob.new" and renamed over the
// old file, so a reader sees either the old or the new whole file; nothing is
// flushed, a torn write after a crash fails the hash check on reading.
//
// Blocking file and database work: run on the blocking pool. One writer per
// coffer (its one version build at a time).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/share/error/share_error.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::share::latest {

using error::ShareError;
using Hash = std::array<std::uint8_t, 32>;

inline constexpr std::string_view latest_manifest_name = "latest-manifest.blob";
inline constexpr std::string_view latest_manifest_new_name = "latest-manifest.blob.new";

// Writes the ".new" file (created or truncated), then renames it over the
// final name. `Io` names the ".new" path when the write fails, the final
// path when the rename does.
std::expected<void, ShareError> write_latest_manifest(const std::filesystem::path& folder,
                                                      std::span<const std::uint8_t> bytes);

// The file's bytes when they hash (BLAKE3) to `expected`; nothing when the
// file is missing, unreadable, stale or damaged.
std::optional<std::vector<std::uint8_t>> read_latest_manifest(const std::filesystem::path& folder,
                                                              const Hash& expected);

struct LatestVersionFacts {
  std::uint64_t seq = 0;
  bool partial = false;
  friend bool operator==(const LatestVersionFacts&, const LatestVersionFacts&) = default;
};

// The seq and partial flag of the coffer's latest signed record; nothing
// when the coffer is not owned here or has signed nothing yet.
store::StoreResult<std::optional<LatestVersionFacts>> latest_version_facts(store::StateStore& store,
                                                                          const CofferId& coffer_id);

// The blocking step of a version build: `write_latest_manifest` with inputs
// moved in; the bytes come back once written.
std::expected<std::vector<std::uint8_t>, ShareError> store_latest_manifest(std::filesystem::path folder,
                                                                           std::vector<std::uint8_t> bytes);

}  // namespace lumbrel_core::share::latest
