// Manifest and ManifestEntry: one version's file list, as the manifest
// format reads and writes it and as the sending and receiving sides use it.
//
// Entries are strictly increasing by path (byte-wise); no two share a path.
// A built or decoded manifest does not change afterwards: share it read-only
// (through a shared_ptr) between the tasks of one version.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lumbrel_core::manifest {

struct ManifestEntry {
  std::string path;                 // components below the coffer's top, joined by "/"
  std::uint64_t size = 0;           // bytes
  std::uint64_t mtime_secs = 0;     // whole seconds since 1970
  std::array<std::uint8_t, 32> hash{};  // the BLAKE3 hash of the file's blob
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::string name;
  std::vector<ManifestEntry> entries;
  bool partial = false;  // published while the folders were still being read
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace lumbrel_core::manifest
