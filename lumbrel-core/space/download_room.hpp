// DownloadRoom: the room guard of one running download, shared by the tasks
// that download the coffer.
//
// `claim_download_room` claims the bytes still to come on the output
// folder's disk (and 2 GiB of scratch room on the data folder's disk) while
// the caller holds the coffer's download lock; `update_download_room` lowers
// the claim as bytes arrive, touching the database at most once per 64 MiB
// and once more at the end; `give_back_download_room` deletes both claims on
// every way out. Update and give-back never fail their caller: they log.
//
// Thread-safe. The counters sit under one mutex that is never held across a
// store call; the last refusal under a second one. The calls block (probe and
// database): run them on a blocking thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/disk/disk_probe.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "lumbrel-core/space/ledger.hpp"
#include "lumbrel-core/space/space_error.hpp"

namespace lumbrel_core::space {

// Less than this written since the claim was last lowered leaves the
// database alone.
inline constexpr std::uint64_t claim_lowering_step = 67'108'864;  // 64 MiB

class DownloadRoom {
 public:
  // `scratch` is the room claimed on the data folder's disk; only tests on
  // a small file system of their own ask for less than `scratch_room`.
  DownloadRoom(std::shared_ptr<store::StateStore> store, std::shared_ptr<const disk::DiskProbe> probe,
               std::filesystem::path data_folder, std::filesystem::path output_folder, CofferId coffer_id,
               std::uint64_t scratch = scratch_room);
  DownloadRoom(const DownloadRoom&) = delete;
  DownloadRoom& operator=(const DownloadRoom&) = delete;

  // The bytes still to come, and the claim's bytes as last written (0: none held).
  std::uint64_t remaining() const;
  std::uint64_t stored() const;
  // The error of the last claim that was refused, until the next claim.
  std::optional<SpaceError> last_refusal() const;

  const CofferId& coffer_id() const { return coffer_id_; }

 private:
  friend bool claim_download_room(DownloadRoom& room, std::uint64_t bytes);
  friend std::optional<std::uint64_t> count_download_room(DownloadRoom& room, std::uint64_t bytes_received);
  friend void lower_download_claim(DownloadRoom& room, std::uint64_t bytes);
  friend void give_back_download_room(DownloadRoom& room);
  friend std::optional<SpaceError> take_room_problem(DownloadRoom& room);

  std::shared_ptr<store::StateStore> store_;
  std::shared_ptr<const disk::DiskProbe> probe_;
  std::filesystem::path data_folder_;
  std::filesystem::path output_folder_;
  CofferId coffer_id_;
  std::uint64_t scratch_;

  mutable std::mutex counts_mutex_;
  std::uint64_t remaining_ = 0;
  std::uint64_t stored_ = 0;

  mutable std::mutex refusal_mutex_;
  std::optional<SpaceError> last_refusal_;
};

// Claims `bytes` (0 gives the room back). True when the claim was refused;
// its error is then in `last_refusal` and the coffer holds no claims.
bool claim_download_room(DownloadRoom& room, std::uint64_t bytes);
// Counts `bytes_received` off the bytes to come and lowers the claim once at
// least 64 MiB came since it was last written, or when nothing is left.
void update_download_room(DownloadRoom& room, std::uint64_t bytes_received);
// The two halves of `update_download_room`, so a caller on an asynchronous
// worker goes to the blocking pool only when the database is due: the count
// (never blocks) answers the bytes to lower the claim to when it is, and
// `lower_download_claim` writes them (blocks).
std::optional<std::uint64_t> count_download_room(DownloadRoom& room, std::uint64_t bytes_received);
void lower_download_claim(DownloadRoom& room, std::uint64_t bytes);
// Moves the last refusal out, leaving none: the receiver reports it once.
std::optional<SpaceError> take_room_problem(DownloadRoom& room);

// Deletes the coffer's "download" and "scratch" claims; a failure of one
// still lets the other go.
void give_back_download_room(DownloadRoom& room);

}  // namespace lumbrel_core::space
