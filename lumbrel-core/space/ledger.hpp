// The space ledger: every writer claims its room before it writes, so that
// two downloads (in this program or another one on the same data folder)
// cannot both count on the same free bytes.
//
// A claim counts only while its holder's lock file is held: a "cache" claim
// belongs to the holder of the coffer's share lock, "download" and "scratch"
// claims to the holder of its download lock. Claims of a program that ended
// or crashed therefore cost nothing; the next claim of that coffer replaces
// them. Holders are probed without taking their locks, so a probe never
// makes a real taker fail.
//
// The room on a disk is its available bytes less a reserve (a tenth of the
// disk, at most 20 GiB), less the bytes of the live claims on it, each step
// floored at zero.
//
// Everything here is blocking work (file system and database).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/disk/disk_probe.hpp"
#include "lumbrel-core/errors/lock_error.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "lumbrel-core/space/space_error.hpp"

namespace lumbrel_core::space {

using store::ClaimKind;
using store::SpaceClaim;
using store::StateStore;

inline constexpr std::uint64_t reserve_cap = 21'474'836'480;  // 20 GiB
// The room a download keeps on the data folder's disk for its batches.
inline constexpr std::uint64_t scratch_room = 2'147'483'648;  // 2 GiB

// min(total ÷ 10, 20 GiB).
std::uint64_t disk_reserve(std::uint64_t total_bytes);
// available − reserve (floored at 0) − claimed (floored at 0).
std::uint64_t room_on_disk(std::uint64_t available_bytes, std::uint64_t total_bytes, std::uint64_t claimed);

// The caller's own claims that are not to be counted: one coffer's claims of
// the given kinds.
struct ClaimExclusion {
  CofferId coffer_id;
  std::vector<ClaimKind> kinds;
};

// The claims whose holders hold their lock files, in the given order
// (pointers into `claims`), skipping the excluded ones. A lock file that
// cannot be probed fails the whole filter.
std::expected<std::vector<const SpaceClaim*>, errors::LockError> live_space_claims(
    const std::filesystem::path& data_folder, std::span<const SpaceClaim> claims,
    const std::optional<ClaimExclusion>& exclusion);

// The room left on the disk of `folder`, counting every live claim on that
// disk except the excluded one (a coffer and one kind). `Io` names the folder.
std::expected<std::uint64_t, SpaceError> free_room_for_folder(
    const disk::DiskProbe& probe, StateStore& store, const std::filesystem::path& data_folder,
    const std::filesystem::path& folder, const std::optional<std::pair<CofferId, ClaimKind>>& exclusion);

// One disk's need inside `decide_space`.
struct SpaceNeed {
  std::string disk;
  std::filesystem::path folder;
  std::uint64_t bytes;
  std::uint64_t available;
  std::uint64_t total;
};

struct SpaceJudgement {
  std::expected<void, SpaceError> decision;
  std::vector<SpaceClaim> rows;  // what to write: the prepared rows when it fits, else none
};

// The decision `decide_space` hands the store: with every claim in the
// database, do the needs fit beside the live claims of others (this coffer's
// "download" and "scratch" claims not counted)?
SpaceJudgement judge_space_claims(const std::filesystem::path& data_folder, const CofferId& coffer_id,
                                  const std::vector<SpaceNeed>& needs, std::vector<SpaceClaim> rows,
                                  std::span<const SpaceClaim> claims);

// Claims `download_bytes` on the download folder's disk and `scratch_bytes`
// on the data folder's disk for the coffer, in one transaction with the check
// that they fit. Both rows are written even when both lie on one disk (whose
// need is then their sum). Nothing is written on any failure.
std::expected<void, SpaceError> decide_space(const disk::DiskProbe& probe, StateStore& store,
                                             const CofferId& coffer_id,
                                             const std::filesystem::path& download_folder,
                                             std::uint64_t download_bytes,
                                             const std::filesystem::path& data_folder,
                                             std::uint64_t scratch_bytes);

}  // namespace lumbrel_core::space
