// The files keeper's working state: which entries of the version it holds
// still need their blob made, in which order, and when a failed one is tried
// again. Owned by the keeper's task alone; every function takes `now` so the
// decisions can be checked on a steered clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lumbrel-core/manifest/catalogue/catalogue.hpp"
#include "lumbrel-core/manifest/index/entry_index.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/transport/served_version.hpp"
#include "quay-blobs/hash/hash.hpp"

namespace lumbrel_core::share::files_keeper {

using quay_blobs::hash::Hash;
using Instant = std::chrono::steady_clock::time_point;
using Bytes32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t early_changed_cap = 64;
inline constexpr std::chrono::seconds first_back_off{30};
inline constexpr std::chrono::seconds longest_back_off{600};
// An ask brings a failed file back only this long after its last attempt.
inline constexpr std::chrono::seconds ask_after_failure{30};

// What the entry's owned_files row recorded (`recorded`: a row with the
// entry's path and blob hash exists).
struct EntryFacts {
  bool recorded = false;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  friend bool operator==(const EntryFacts&, const EntryFacts&) = default;
};

struct VersionEntry {
  EntryFacts facts;
  bool servable = false;
};

// A version as the keeper reads it: which blobs are ready (as the made store
// serves them, so the table moves there whole), and each entry's facts in
// manifest order.
struct VersionFiles {
  manifest::CofferLayout layout;
  std::shared_ptr<const manifest::Manifest> manifest;
  std::unordered_map<Hash, transport::ServedBlob> ready;
  std::vector<VersionEntry> entries;
  Bytes32 manifest_hash{};
};

// One blob to make: the paths of every entry that shares it, the first first.
struct MakeJob {
  Hash hash;
  std::uint32_t entry = 0;
  std::vector<std::string> paths;
  std::vector<EntryFacts> facts;
};

struct Failure {
  Instant last_attempt;
  std::chrono::nanoseconds back_off{};
};

struct KeeperState {
  manifest::CofferLayout layout;
  std::vector<EntryFacts> facts;
  std::deque<std::uint32_t> priority;
  std::deque<Hash> early_changed;
  // Each blob's first entry, read from the manifest held.
  manifest::EntryIndex entries;
  std::unordered_map<Hash, std::vector<std::uint32_t>> duplicates;
  std::unordered_map<Hash, Failure> failed;
  // Blobs withdrawn as changed under the held version: not made again until
  // another version is loaded (the next pass reads their files afresh).
  std::unordered_set<Hash> forgotten;
  // Blobs made again at once after they could not be served under the held
  // version: a later failure to serve one waits out a failed make's back-off.
  std::unordered_set<Hash> remade;
  std::shared_ptr<const manifest::Manifest> manifest;
  std::map<std::uint32_t, Hash> to_make;
  bool has_version = false;
  Bytes32 manifest_hash{};
  bool unreadable = false;
  Bytes32 unreadable_hash{};
};

// Loads a version: rebuilds the maps and `to_make`, forgets priorities and
// failures, applies the early changed hashes. Logs "files to make ready".
void files_to_make_ready(KeeperState& state, const VersionFiles& files, Instant now);

// True when the hash is a blob of the held version (it is then put first).
bool prioritise_changed_blob(KeeperState& state, const Hash& hash, Instant now);
// A reader was refused this blob: put first, or remembered (64 at most).
void note_blob_changed(KeeperState& state, const Hash& hash, Instant now);
// A make failed: back-off 30 s, doubled at each further failure up to 600 s.
void note_make_failed(KeeperState& state, const Hash& hash, Instant now);
// A served blob could not be served (its file's reads failed, its outboard
// was not right): made again at once, ahead of the others, the first time
// under the held version, so a file that cannot be read is soon left out
// with its words; after that as a failed make.
void note_serve_failed(KeeperState& state, const Hash& hash, Instant now);
// The blob was made: it leaves the failures and the entries to make.
void note_made(KeeperState& state, const Hash& hash);
// The blob's file changed under the held version: never made again under it.
void note_forgotten(KeeperState& state, const Hash& hash);
// Puts every failed blob whose back-off has passed back into `to_make`.
void retry_due_failures(KeeperState& state, Instant now);

std::optional<MakeJob> next_make_job(KeeperState& state);
std::optional<MakeJob> make_job_for(const KeeperState& state, const Hash& hash);

}  // namespace lumbrel_core::share::files_keeper
