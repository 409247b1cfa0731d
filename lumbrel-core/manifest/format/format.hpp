// The bytes of a version's manifest: format 2 written, formats 1 and 2 read,
// and the three checks (name, paths, order) both directions apply.
//
// Format 2: 0x02, partial (bool), name (text), entry count, then each entry:
// path (text), size (varint), mtime_secs (varint), hash (32 bytes).
// Format 1: 0x01, entry count, entries; it reads with an empty name and
// partial false. Nothing may follow the last entry.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "lumbrel-core/errors/manifest_error.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"

namespace lumbrel_core::manifest {

using errors::ManifestError;

inline constexpr std::uint8_t manifest_format_written = 2;

// The largest manifest blob (encrypted, as fetched) a reader takes, and so
// the largest a coffer publishes: 64 MiB.
inline constexpr std::uint64_t manifest_blob_cap = 67'108'864;

// Checks, then writes format 2. A manifest that fails a check writes nothing.
std::expected<std::vector<std::uint8_t>, ManifestError> encode_manifest(const Manifest& manifest);
// Reads format 1 or 2 and checks the result; never returns a manifest in part.
std::expected<Manifest, ManifestError> decode_manifest(std::span<const std::uint8_t> bytes);

// The name rule, every path in order, then the order rule; the first failure.
std::expected<void, ManifestError> check_manifest_entries(const Manifest& manifest);
// At most 60 characters, none a control or invisible character; may be empty.
std::expected<void, ManifestError> check_manifest_name(std::string_view name);
// Not empty, no NUL or backslash, no empty, "." or ".." component.
std::expected<void, ManifestError> check_manifest_path(std::string_view path);

}  // namespace lumbrel_core::manifest
