/*
 * Keeps one download's space claim in step with the bytes that arrive. A claim goes through
 * decide_space and sets both counters; each count then lowers remaining_, and when that is far
 * enough below stored_ the store row is lowered too. Giving back, also done on a refusal or a
 * claim of zero, clears the counters and deletes both rows.
 */
#include "lumbrel-core/space/download_room.hpp"

#include <utility>

#include "lumbrel-core/space/ledger.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::space {

namespace {
constexpr std::string_view log_target = "lumbrel_core::space";
}

DownloadRoom::DownloadRoom(std::shared_ptr<store::StateStore> store, std::shared_ptr<const disk::DiskProbe> probe,
                           std::filesystem::path data_folder, std::filesystem::path output_folder,
                           CofferId coffer_id, std::uint64_t scratch)
    : store_(std::move(store)),
      probe_(std::move(probe)),
      data_folder_(std::move(data_folder)),
      output_folder_(std::move(output_folder)),
      coffer_id_(coffer_id),
      scratch_(scratch) {}

std::uint64_t DownloadRoom::remaining() const {
  std::lock_guard lock(counts_mutex_);
  return remaining_;
}

std::uint64_t DownloadRoom::stored() const {
  std::lock_guard lock(counts_mutex_);
  return stored_;
}

std::optional<SpaceError> DownloadRoom::last_refusal() const {
  std::lock_guard lock(refusal_mutex_);
  return last_refusal_;
}

bool claim_download_room(DownloadRoom& room, std::uint64_t bytes) {
  {
    std::lock_guard lock(room.refusal_mutex_);
    room.last_refusal_.reset();
  }
  if (bytes == 0) {
    give_back_download_room(room);
    return false;
  }
  auto decided = decide_space(*room.probe_, *room.store_, room.coffer_id_, room.output_folder_, bytes,
                              room.data_folder_, room.scratch_);
  if (decided) {
    std::lock_guard lock(room.counts_mutex_);
    room.remaining_ = bytes;
    room.stored_ = bytes;
    return false;
  }
  // A refusal writes no rows, so claims from an earlier call would stay in the store; this removes
  // them and zeroes the counters.
  give_back_download_room(room);
  std::lock_guard lock(room.refusal_mutex_);
  room.last_refusal_ = std::move(decided.error());
  return true;
}

std::optional<SpaceError> take_room_problem(DownloadRoom& room) {
  std::lock_guard lock(room.refusal_mutex_);
  // A plain move would leave the optional engaged with a moved-from error; the exchange empties
  // it.
  return std::exchange(room.last_refusal_, std::nullopt);
}

std::optional<std::uint64_t> count_download_room(DownloadRoom& room, std::uint64_t bytes_received) {
  std::lock_guard lock(room.counts_mutex_);
  room.remaining_ = room.remaining_ > bytes_received ? room.remaining_ - bytes_received : 0;
  if (room.stored_ == 0) return std::nullopt;
  const std::uint64_t written = room.stored_ > room.remaining_ ? room.stored_ - room.remaining_ : 0;
  // With 1 GiB stored, 10 MiB received gives no write, and 54 MiB more make written 64 MiB, which
  // does. At zero the step is ignored so the final lowering is not skipped.
  if (room.remaining_ > 0 && written < claim_lowering_step) return std::nullopt;
  // Set before the caller writes, so a second task counting meanwhile measures from the new value
  // and does not ask for the same lowering.
  room.stored_ = room.remaining_;
  return room.remaining_;
}

void lower_download_claim(DownloadRoom& room, std::uint64_t bytes) {
  auto set = room.store_->set_space_claim_bytes(room.coffer_id_, store::ClaimKind::Download, bytes);
  if (!set) LOG_WARN(log_target, "the download's room could not be updated", {{"error", set.error()}});
}

void update_download_room(DownloadRoom& room, std::uint64_t bytes_received) {
  if (const auto lower_to = count_download_room(room, bytes_received)) lower_download_claim(room, *lower_to);
}

void give_back_download_room(DownloadRoom& room) {
  {
    // With stored_ at zero before the rows go, later counts ask for no more writes.
    std::lock_guard lock(room.counts_mutex_);
    room.remaining_ = 0;
    room.stored_ = 0;
  }
  for (const store::ClaimKind kind : {store::ClaimKind::Download, store::ClaimKind::Scratch}) {
    auto deleted = room.store_->delete_space_claim(room.coffer_id_, kind);
    if (!deleted) LOG_WARN(log_target, "the download's room could not be given back", {{"error", deleted.error()}});
  }
}

}  // namespace lumbrel_core::space
