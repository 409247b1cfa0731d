/*
 * Moves disk turns in and out of a table's entries. turn_table_enter only picks the entry, after
 * giving back the turn of the disk being left; the wait for a new turn happens in take_turn.
 */
#include "lumbrel-core/disk/table.hpp"

#include <utility>

namespace lumbrel_core::disk {

std::expected<void, platform::error::IoError> TurnTableEntry::take_turn() {
  auto grant = take_disk_turn(*turns, turn_class, stop);
  if (!grant) return std::unexpected(std::move(grant.error()));
  // Replaced only after the grant, so an error leaves the old report and its snapshot state as
  // they were.
  report = TurnReport{};
  begin_stretch_counters(*turns, report);
  return {};
}

void TurnTableEntry::give_turn_back() {
  if (!holds_turn()) return;
  // Finish while the snapshot is still there, then mark the turn gone.
  finish_stretch_counters(*turns, report);
  report.snapshot_state = no_turn;
  return_disk_turn(*turns, report);
}

TurnTable::TurnTable(DiskRegistry registry, StopCheck stop, TurnClass turn_class)
    : registry_(std::move(registry)), stop_(std::move(stop)), turn_class_(turn_class) {}

TurnTable::~TurnTable() { drop_turn_table(*this); }

TurnTableEntry& turn_table_enter(TurnTable& table, const DiskId& disk) {
  if (table.current_ != disk) {
    std::optional<DiskId> previous = std::exchange(table.current_, std::nullopt);
    if (previous) {
      if (auto it = table.entries_.find(*previous); it != table.entries_.end()) it->second.give_turn_back();
    }
    table.current_ = disk;
  }
  auto [it, made] = table.entries_.try_emplace(disk);
  TurnTableEntry& entry = it->second;
  if (made) {
    // Set at once, so giving back an entry that never took a turn does nothing.
    entry.report.snapshot_state = TurnTableEntry::no_turn;
    entry.turns = table.registry_.disk_turns_for(disk);
    entry.stop = table.stop_;
    entry.turn_class = table.turn_class_;
  }
  return entry;
}

void drop_turn_table(TurnTable& table) {
  // Turns go back before the entries, which hold the records and reports this needs, are cleared.
  // The destructor's call after an explicit drop finds an empty table.
  for (auto& [disk, entry] : table.entries_) entry.give_turn_back();
  table.entries_.clear();
  table.current_.reset();
}

}  // namespace lumbrel_core::disk
