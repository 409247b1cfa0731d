// Making one shared file's blob: the file is read where it lies, its blob
// hash taken and the blob's outboard written into the coffer's "outboards"
// folder (the made bytes are not kept). Never touches the database: the
// keeper records the rows it answers. Blocking: run on the blocking pool.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/disk/registry.hpp"
#include "lumbrel-core/share/files_keeper/state.hpp"
#include "lumbrel-core/store/rows.hpp"

namespace lumbrel_core::share::files_keeper {

namespace make_outcome {
struct Made {
  Hash hash;
  std::uint32_t entry = 0;
  std::vector<store::OwnedFile> rows;  // the job's first file first, with its plaintext hash
};
struct Changed {
  Hash hash;
};
struct Failed {
  Hash hash;
  std::string error;
};
// The file itself may not be read, or its reads fail, while its stamp may
// not show it (an I/O error, a mode the pass last saw otherwise).
struct Unreadable {
  Hash hash;
  std::string error;
};
}  // namespace make_outcome
using MakeOutcome =
    std::variant<make_outcome::Made, make_outcome::Changed, make_outcome::Failed, make_outcome::Unreadable>;

struct MakeInputs {
  MakeJob job;
  manifest::CofferLayout layout;
  std::filesystem::path cache_folder;
  std::shared_ptr<const blob::BlobCipher> cipher;
  // Set once sharing stops: the reads end with "sharing stopped".
  std::shared_ptr<const std::atomic<bool>> stop_flag;
  bool recently_active = false;
  // When present, the reads take turns on their disk.
  std::optional<disk::DiskRegistry> disks;
};

MakeOutcome make_file_blob(MakeInputs inputs);

// Nanoseconds since 1970 of a file time; 0 before 1970, and at most what a
// stamp holds.
std::uint64_t file_time_ns(std::int64_t secs, std::int64_t nsecs);

}  // namespace lumbrel_core::share::files_keeper
