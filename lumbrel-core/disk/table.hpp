// TurnTable: the disk turns of one hashing task, one entry per disk. A
// `TurnReader` (turn_reader.hpp) over a file of a disk takes that entry's
// turn when it reads and keeps it across reads and files, filling the
// entry's report, until 64 counted files or 64 MiB; then it gives the turn
// back so that a long task cannot keep the disk.
//
// At most one disk of a table holds a turn at a time: entering another disk
// gives the current one's turn back first. Dropping the table gives back
// every turn it still holds; readers must not outlive their table.
//
// Thread-compatible: a table and its readers are used by one thread at a
// time, a blocking one (taking a turn waits and rests).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>

#include "lumbrel-core/disk/registry.hpp"
#include "lumbrel-core/disk/turns.hpp"

namespace lumbrel_core::disk {

// One disk's turn within a table. The report's `snapshot_state` also tells
// whether the entry holds a turn: `no_turn`, or 1 (a turn, counters
// snapshot taken) or 0 (a turn, no snapshot). Its reports have `kind` 0.
struct TurnTableEntry {
  static constexpr std::uint64_t no_turn = 2;

  TurnReport report;
  std::shared_ptr<DiskTurns> turns;
  StopCheck stop;
  TurnClass turn_class = TurnClass::Background;

  bool holds_turn() const { return report.snapshot_state != no_turn; }
  // Waits for a turn (the stop's error when stopped) and starts a fresh
  // report with the disk's counters.
  std::expected<void, platform::error::IoError> take_turn();
  // Finishes the counters and returns the turn with the report; nothing
  // when no turn is held.
  void give_turn_back();
};

class TurnTable {
 public:
  // Every entry's tickets are of `turn_class` and consult `stop`.
  TurnTable(DiskRegistry registry, StopCheck stop, TurnClass turn_class);
  // Gives back every turn still held.
  ~TurnTable();
  TurnTable(const TurnTable&) = delete;
  TurnTable& operator=(const TurnTable&) = delete;

  const std::optional<DiskId>& current_disk() const { return current_; }
  const std::unordered_map<DiskId, TurnTableEntry>& entries() const { return entries_; }

 private:
  friend TurnTableEntry& turn_table_enter(TurnTable& table, const DiskId& disk);
  friend void drop_turn_table(TurnTable& table);

  std::optional<DiskId> current_;
  DiskRegistry registry_;
  StopCheck stop_;
  TurnClass turn_class_;
  std::unordered_map<DiskId, TurnTableEntry> entries_;  // nodes stay put: readers point at them
};

// The entry of `disk`, made on first use; the previous disk's turn, if any,
// is given back first. The entry lives as long as the table.
TurnTableEntry& turn_table_enter(TurnTable& table, const DiskId& disk);
// Gives back every turn the table holds and forgets its entries. Tickets
// still waiting belong to the threads waiting in `take_disk_turn`.
void drop_turn_table(TurnTable& table);

}  // namespace lumbrel_core::disk
