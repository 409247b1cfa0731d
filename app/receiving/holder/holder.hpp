// Receivers: the program's one holder of received coffers and waiting links.
// It keeps which of them run (each with its download lock and its task), the
// status the window shows for each, the files of the current round saved
// under another name, the manifest being received, the last link preview,
// and the closing flag set when the program quits.
//
// Invariants: a coffer has at most one entry in `running`, so it never runs
// twice; a task is always signalled and awaited before its entry loses it,
// so no task of a coffer outlives its entry's lock unnoticed.
//
// Threading: `running` is an asynchronous lock, held across awaits (the
// stop of a task); a receiver task never takes it. The other maps sit behind
// plain locks held only for one short map operation, never across an await;
// the order is `running` first, then at most one plain lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/state/seams.hpp"
#include "lumbrel-core/disk/disk_probe.hpp"
#include "lumbrel-core/download/saved_lines/saved_lines.hpp"
#include "lumbrel-core/download/events/stop.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/task.hpp"

namespace lumbrel_app::receiving::holder {

using lumbrel_core::base::CofferId;
using lumbrel_core::locks::LockFileGuard;
using lumbrel_core::manifest::Manifest;
using platform::shell::AppHandle;
using ReceiverStop = lumbrel_core::download::events::StopSignal;
using SavedAsLine = lumbrel_core::download::saved_lines::SavedLine;

// A coffer path of one or two components to the bytes below it.
using FolderTree = std::map<std::string, std::uint64_t, std::less<>>;

struct ReceiverTask {
  std::shared_ptr<ReceiverStop> stop;
  platform::runtime::JoinHandle<void> handle;
};

struct RunningReceived {
  std::optional<LockFileGuard> lock;
  std::optional<ReceiverTask> task;
};

using RunningMap = std::unordered_map<CofferId, RunningReceived>;

// What the window shows for one coffer; a coffer never written reads as
// this value as it is made.
struct ReceivedStatus {
  std::optional<std::uint64_t> since_ms;
  std::optional<std::string> message;
  std::string state;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool local_network_declined = false;
  friend bool operator==(const ReceivedStatus&, const ReceivedStatus&) = default;
};

// A state word with everything else cleared.
ReceivedStatus cleared_status(std::string state);

struct PreviewedCoffer {
  std::shared_ptr<const Manifest> manifest;
  std::shared_ptr<const FolderTree> tree;
};

// The holder. Starting a coffer or a waiting link is left to the receiving
// module, which derives from this class.
class Receivers : public state::Receivers {
 public:
  platform::runtime::Mutex<RunningMap> running;
  // Set by `stop_all_receivers`, never cleared.
  std::atomic<bool> closing{false};

  // Statuses.
  ReceivedStatus status_snapshot(const CofferId& coffer_id) const;
  // Runs `change` on the coffer's status (made when missing) under its lock
  // and answers the status after it.
  template <class F>
  ReceivedStatus write_status(const CofferId& coffer_id, F change) {
    std::lock_guard lock(statuses_m_);
    auto& status = statuses_[coffer_id];
    change(status);
    return status;
  }
  std::vector<CofferId> coffers_receiving_now() const override;
  bool following() const override;
  state::ReceivedProgress progress_of(const CofferId& coffer_id) const override;

  // Files of the current round saved under another name.
  void clear_saved_as(const CofferId& coffer_id);
  void add_saved_as(const CofferId& coffer_id, SavedAsLine line);
  std::vector<SavedAsLine> saved_as_of(const CofferId& coffer_id) const;
  // Copies of every coffer's list that has one.
  std::map<CofferId, std::vector<SavedAsLine>> saved_as_lists() const;

  // The manifest being received; a manifest equal to the kept one keeps it.
  void keep_manifest(const CofferId& coffer_id, const std::shared_ptr<const Manifest>& manifest);
  std::shared_ptr<const Manifest> manifest_of(const CofferId& coffer_id) const;

  // The last link preview.
  std::optional<PreviewedCoffer> previewed_coffer() const;
  void keep_preview(PreviewedCoffer preview);

  // Drops the coffer's status, saved-as list and manifest, in this order.
  void forget_statuses(const CofferId& coffer_id);

  // The start-up seam.
  asio::awaitable<bool> insert_if_absent(AppHandle app, CofferId coffer_id,
                                         std::optional<LockFileGuard> lock) override;
  void mark_stopped(const AppHandle& app, const CofferId& coffer_id, std::string words) override;
  void mark_paused(const CofferId& coffer_id) override;
  void emit_received_changed(const AppHandle& app) override;
  asio::awaitable<void> stop_all(std::chrono::milliseconds limit) override;
  std::expected<state::Ticket, state::AppError> load_received_link(const state::KeyStore& keys,
                                                                   const CofferId& coffer_id) override;
  std::expected<std::vector<std::pair<std::string, state::AppError>>, state::AppError> forget_received_coffers(
      state::StateStore& store, const state::KeyStore& keys, const std::filesystem::path& data_dir) override;

  // Set while a tray refresh is scheduled and has not begun.
  std::atomic<bool> tray_refresh_pending{false};

  // How running coffers and waiting links wait after a failed attempt:
  // `receive_pause` unless set (tests record and shorten the waits). Set
  // before anything starts.
  std::function<asio::awaitable<bool>(std::chrono::nanoseconds, ReceiverStop&)> pause_after_failure;

  // The disks a running coffer's room is judged on: the system's unless set
  // (tests give a fake one). Set before anything starts.
  std::shared_ptr<const lumbrel_core::disk::DiskProbe> disk_probe;

 private:
  mutable std::mutex statuses_m_;
  std::unordered_map<CofferId, ReceivedStatus> statuses_;
  mutable std::mutex saved_as_m_;
  std::unordered_map<CofferId, std::vector<SavedAsLine>> saved_as_;
  mutable std::mutex manifests_m_;
  std::unordered_map<CofferId, std::shared_ptr<const Manifest>> manifests_;
  mutable std::mutex preview_m_;
  std::optional<PreviewedCoffer> preview_;
};

// The holder the shell manages; a program that manages another is a
// programming error (std::logic_error).
Receivers& receivers_of(const AppHandle& app);

// Puts the coffer into `running` with `lock` and no task. An entry already
// there has its task stopped and awaited first, then its lock closed.
asio::awaitable<void> receivers_insert(Receivers& receivers, std::optional<LockFileGuard> lock, CofferId coffer_id);
// `receivers_insert`, then the status "stopped" with `words`.
asio::awaitable<void> receivers_keep_stopped(Receivers& receivers, std::optional<LockFileGuard> lock,
                                             std::string words, AppHandle app, CofferId coffer_id);
asio::awaitable<bool> receivers_contains(Receivers& receivers, CofferId coffer_id);
// Takes the entry out (its task stopped and awaited) and drops the coffer's
// statuses; answers the entry's lock, still held, when it had one.
asio::awaitable<std::optional<LockFileGuard>> receivers_remove(Receivers& receivers, CofferId coffer_id);
// Takes the entry's task out, signals it and awaits its end (a panic or a
// cancellation counts as an end). The entry keeps its lock. Callers hold
// `running` locked around it.
asio::awaitable<void> stop_received_task(RunningReceived& entry);
// Sets `closing`, signals every task, then awaits them until all ended or
// `limit` passed; the tasks left are dropped uncancelled. Entries and their
// locks stay.
asio::awaitable<void> stop_all_receivers(Receivers& receivers,
                                         std::chrono::milliseconds limit = std::chrono::seconds(12));

// A coffer's entry with `running` locked and any older task of it stopped.
struct HeldEntry {
  platform::runtime::MutexGuard<RunningMap> map;
  RunningReceived* entry;
};
// What a start begins with; none when the program is closing or `running`
// does not hold the coffer (then nothing may be started).
asio::awaitable<std::optional<HeldEntry>> hold_for_start(Receivers& receivers, CofferId coffer_id);

// Waits `wait` after a failed attempt, or until `stop`: true when the time
// ran out.
asio::awaitable<bool> pause_after_failure(Receivers& receivers, std::chrono::nanoseconds wait, ReceiverStop& stop);

// The status marks: each replaces the whole status, then tells the window.
void mark_received_stopped(const AppHandle& app, const CofferId& coffer_id, std::string words);
void mark_waiting_sender(const AppHandle& app, const CofferId& coffer_id, std::uint64_t since_ms,
                         std::optional<std::string> words);
void mark_wait_ended(const AppHandle& app, const CofferId& coffer_id, std::uint64_t since_ms, std::string words);
// "received-changed" to every window, then one tray refresh a second later
// for any number of changes within that second.
void emit_received_changed(const AppHandle& app);

// The wall clock in milliseconds since 1970 (0 before it).
std::uint64_t now_ms();

}  // namespace lumbrel_app::receiving::holder
