/*
 * Decides whether a download fits on its disks next to the claims of others. Room is the available
 * space less a reserve and less the live claims on the same disk, where a claim is live while its
 * holder's lock file is held. decide_space probes the disks first, then judges and writes inside
 * one store transaction, so that no other claim slips in between reading the claims and writing
 * the rows. free_room_for_folder does the same sum for one folder without claiming anything.
 */
#include "lumbrel-core/space/ledger.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "lumbrel-core/locks/data_folder.hpp"
#include "platform/fs/lock_probe.hpp"

namespace lumbrel_core::space {

using errors::LockError;

namespace {

// Stops at the maximum, since a wrapped sum would look like a small claim and let too much in.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool excluded(const SpaceClaim& claim, const std::optional<ClaimExclusion>& exclusion) {
  return exclusion && claim.coffer_id == exclusion->coffer_id &&
         std::ranges::find(exclusion->kinds, claim.kind) != exclusion->kinds.end();
}

// A cache claim lives by the coffer's share lock, a download or scratch claim by its download
// lock, so the claims of a holder that is gone stop counting without being deleted.
std::filesystem::path holder_lock(const std::filesystem::path& data_folder, const SpaceClaim& claim) {
  return claim.kind == ClaimKind::Cache ? locks::share_lock_path(data_folder, claim.coffer_id)
                                             : locks::download_lock_path(data_folder, claim.coffer_id);
}

std::uint64_t claimed_on(const std::vector<const SpaceClaim*>& live, const std::string& disk) {
  std::uint64_t sum = 0;
  for (const SpaceClaim* c : live) {
    if (c->disk == disk) sum = saturating_add(sum, c->bytes);
  }
  return sum;
}

}  // namespace

std::uint64_t disk_reserve(std::uint64_t total_bytes) { return std::min(total_bytes / 10, reserve_cap); }

// Both subtractions stop at zero: 100 available, a reserve of 30 and 50 claimed leave 20, and with
// 90 claimed the room is 0.
std::uint64_t room_on_disk(std::uint64_t available_bytes, std::uint64_t total_bytes, std::uint64_t claimed) {
  return floored_sub(floored_sub(available_bytes, disk_reserve(total_bytes)), claimed);
}

// The result points into claims, so the caller must keep those rows alive and in place while using
// it. A lock that cannot be probed fails the whole call rather than being counted as free or held.
std::expected<std::vector<const SpaceClaim*>, LockError> live_space_claims(
    const std::filesystem::path& data_folder, std::span<const SpaceClaim> claims,
    const std::optional<ClaimExclusion>& exclusion) {
  std::vector<const SpaceClaim*> live;
  for (const SpaceClaim& claim : claims) {
    if (excluded(claim, exclusion)) continue;
    std::filesystem::path lock = holder_lock(data_folder, claim);
    auto held = platform::fs::lock_file_is_held(lock);
    if (!held) return std::unexpected(LockError(LockError::Io{std::move(lock), std::move(held.error())}));
    if (*held) live.push_back(&claim);
  }
  return live;
}

std::expected<std::uint64_t, SpaceError> free_room_for_folder(
    const disk::DiskProbe& probe, StateStore& store, const std::filesystem::path& data_folder,
    const std::filesystem::path& folder, const std::optional<std::pair<CofferId, ClaimKind>>& exclusion) {
  auto io = [&folder](platform::error::IoError e) {
    return std::unexpected(SpaceError(SpaceError::Io{folder, std::move(e)}));
  };
  auto disk = probe.volume_of(folder);
  if (!disk) return io(std::move(disk.error()));
  auto available = probe.available_bytes(folder);
  if (!available) return io(std::move(available.error()));
  auto total = probe.total_bytes(folder);
  if (!total) return io(std::move(total.error()));

  auto claims = store.list_space_claims();
  if (!claims) return std::unexpected(SpaceError(std::move(claims.error())));
  std::optional<ClaimExclusion> skip;
  if (exclusion) skip = ClaimExclusion{exclusion->first, {exclusion->second}};
  auto live = live_space_claims(data_folder, *claims, skip);
  if (!live) return std::unexpected(SpaceError(std::move(live.error())));
  return room_on_disk(*available, *total, claimed_on(*live, *disk));
}

SpaceJudgement judge_space_claims(const std::filesystem::path& data_folder, const CofferId& coffer_id,
                                  const std::vector<SpaceNeed>& needs, std::vector<SpaceClaim> rows,
                                  std::span<const SpaceClaim> claims) {
  // The coffer's own download and scratch rows are left out because the new rows replace them; its
  // cache claim, if live, still counts.
  auto live = live_space_claims(data_folder, claims,
                                ClaimExclusion{coffer_id, {ClaimKind::Download, ClaimKind::Scratch}});
  if (!live) return {std::unexpected(SpaceError(std::move(live.error()))), {}};
  for (const SpaceNeed& need : needs) {
    const std::uint64_t room = room_on_disk(need.available, need.total, claimed_on(*live, need.disk));
    if (room < need.bytes) {
      // Returns no rows, so the store's existing claims stay as they are; a need equal to the room
      // still fits.
      return {std::unexpected(SpaceError(SpaceError::DoesNotFit{need.bytes, room})), {}};
    }
  }
  return {{}, std::move(rows)};
}

std::expected<void, SpaceError> decide_space(const disk::DiskProbe& probe, StateStore& store,
                                             const CofferId& coffer_id,
                                             const std::filesystem::path& download_folder,
                                             std::uint64_t download_bytes,
                                             const std::filesystem::path& data_folder,
                                             std::uint64_t scratch_bytes) {
  auto io = [](const std::filesystem::path& path, platform::error::IoError e) {
    return std::unexpected(SpaceError(SpaceError::Io{path, std::move(e)}));
  };
  auto download_disk = probe.volume_of(download_folder);
  if (!download_disk) return io(download_folder, std::move(download_disk.error()));
  auto data_disk = probe.volume_of(data_folder);
  if (!data_disk) return io(data_folder, std::move(data_disk.error()));

  std::vector<SpaceNeed> needs;
  if (*data_disk == *download_disk) {
    // One disk needs one combined check: with 30 left, needs of 20 and 15 would each pass alone
    // though 35 does not fit.
    needs.push_back({*download_disk, download_folder, saturating_add(download_bytes, scratch_bytes), 0, 0});
  } else {
    needs.push_back({*download_disk, download_folder, download_bytes, 0, 0});
    needs.push_back({*data_disk, data_folder, scratch_bytes, 0, 0});
  }
  // Probed before the transaction opens, so it is not held during these disk calls.
  for (SpaceNeed& need : needs) {
    auto available = probe.available_bytes(need.folder);
    if (!available) return io(need.folder, std::move(available.error()));
    auto total = probe.total_bytes(need.folder);
    if (!total) return io(need.folder, std::move(total.error()));
    need.available = *available;
    need.total = *total;
  }

  const std::vector<SpaceClaim> rows{
      {coffer_id, ClaimKind::Download, *download_disk, download_bytes},
      {coffer_id, ClaimKind::Scratch, *data_disk, scratch_bytes},
  };
  // A refusal commits with no rows and put still succeeds, so the verdict has to travel out of the
  // callback here.
  std::optional<std::expected<void, SpaceError>> decided;
  auto put = store.put_space_claim([&](std::span<const SpaceClaim> claims) {
    SpaceJudgement j = judge_space_claims(data_folder, coffer_id, needs, rows, claims);
    decided = std::move(j.decision);
    return std::move(j.rows);
  });
  // Checked first: a granted decision means nothing if the rows were not written.
  if (!put) return std::unexpected(SpaceError(std::move(put.error())));
  // The store runs the decision before it reports success.
  if (!decided) throw std::logic_error("the space claim store committed without asking for a decision");
  return std::move(*decided);
}

}  // namespace lumbrel_core::space
