// DownloadEvent: the notices of one receiver, from the round's start to each
// landed file, as typed structs in one variant. The kind of an event is its
// index in the variant and never changes: the runner and the page read it.
//
// Paths are saved paths or coffer paths as text, '/'-separated, relative to
// the receiving folder, raw and exact: whoever shows them escapes them.
// Sizes and counts are bytes and numbers as u64.
//
// ReceiverNotice: what the runner's callback is given: kind 0 a download
// event, kind 1 the owner back, kind 2 the owner away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lumbrel-core/download/folder/folder.hpp"
#include "lumbrel-core/download/rows/rows.hpp"
#include "lumbrel-core/download/saved_lines/saved_lines.hpp"
#include "lumbrel-core/errors/fetch_error.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"

namespace lumbrel_core::download::events {

// What `fetch_blobs` reports of one transfer, passed on unread: the bytes the
// batch already held and the bytes read from the owner.
struct TransferFigures {
  std::uint64_t held = 0;
  std::uint64_t read = 0;
  TransferFigures() = default;
  TransferFigures(std::uint64_t h, std::uint64_t r) : held(h), read(r) {}
  TransferFigures(std::pair<std::uint64_t, std::uint64_t> p) : held(p.first), read(p.second) {}  // NOLINT
  friend bool operator==(const TransferFigures&, const TransferFigures&) = default;
};

namespace event {
// Events that own memory have constructors: g++ 12 destroys an aggregate
// temporary inside a co_await expression twice, and events are built there.
struct RoundStarted { std::uint8_t path_kind = 0; };         // 0
struct MostlyRelayChanged { bool relay = false; };          // 1: true when relay paths carried more
struct RelayPaced { std::uint64_t bits_per_second = 0; };   // 2
struct RetryWait {                                          // 3: the interruption's text
  RetryWait() = default;
  explicit RetryWait(std::string r) : reason(std::move(r)) {}
  std::string reason;
};
struct PathKindChanged { std::uint8_t path_kind = 0; };     // 4
struct LookingForDirectPath {};                             // 5
struct FailureSuperseded { std::uint64_t seq = 0; };        // 6
struct VersionListed {                                      // 7
  bool already_complete = false;
  bool partial = false;
  std::uint64_t seq = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
struct BytesToFetch { std::uint64_t bytes = 0; };           // 8: the room's claim
struct SavedUnderOtherName {                                // 9
  SavedUnderOtherName() = default;
  explicit SavedUnderOtherName(saved_lines::SavedLine l) : line(std::move(l)) {}
  saved_lines::SavedLine line;
};
struct TopLevelRows {                                       // 10
  TopLevelRows() = default;
  TopLevelRows(std::vector<rows::FolderRow> r, std::shared_ptr<const manifest::Manifest> m)
      : rows(std::move(r)), manifest(std::move(m)) {}
  std::vector<rows::FolderRow> rows;
  std::shared_ptr<const manifest::Manifest> manifest;
};
struct LeftOutCounted {                                     // 11
  LeftOutCounted() = default;
  explicit LeftOutCounted(folder::LeftOutTotal t) : total(std::move(t)) {}
  folder::LeftOutTotal total;
};
struct FileCannotPlace {                                    // 12: the coffer path
  FileCannotPlace() = default;
  FileCannotPlace(std::uint64_t s, std::string p, std::optional<std::string> in = std::nullopt,
                  folder::EntryPlan::InTheWay w = folder::EntryPlan::InTheWay::Name)
      : size(s), path(std::move(p)), not_writable_in(std::move(in)), in_the_way(w) {}
  std::uint64_t size = 0;
  std::string path;
  // The folder it was not allowed to write in (shown, escaped); none when
  // something on this folder's side stands in its way (`in_the_way`).
  std::optional<std::string> not_writable_in;
  folder::EntryPlan::InTheWay in_the_way = folder::EntryPlan::InTheWay::Name;
};
struct PartialLanded { std::uint64_t seq = 0; };            // 13: the room is given back
struct OwnerAway {                                          // 14
  explicit OwnerAway(errors::FetchError e) : error(std::move(e)) {}
  errors::FetchError error;
};
struct OwnerBack {};                                        // 15
struct LargeFileStarted {                                   // 16
  LargeFileStarted() = default;
  LargeFileStarted(std::uint64_t s, std::uint64_t pr, std::string p) : size(s), present(pr), saved_path(std::move(p)) {}
  std::uint64_t size = 0;
  std::uint64_t present = 0;  // already in the batch store
  std::string saved_path;
};
struct LargeFileProgress {                                  // 17: bytes received in this attempt
  LargeFileProgress() = default;
  LargeFileProgress(std::uint64_t r, std::string p) : received(r), saved_path(std::move(p)) {}
  std::uint64_t received = 0;
  std::string saved_path;
};
struct FileLanded {                                         // 18: counted off the room
  FileLanded() = default;
  FileLanded(std::uint64_t s, TransferFigures f, std::string p) : size(s), figures(f), saved_path(std::move(p)) {}
  std::uint64_t size = 0;
  TransferFigures figures;
  std::string saved_path;
};
struct FilePlaced {                                         // 19
  FilePlaced() = default;
  FilePlaced(TransferFigures f, std::string p) : figures(f), saved_path(std::move(p)) {}
  TransferFigures figures;
  std::string saved_path;
};
struct PlaceOccupied {                                      // 20
  PlaceOccupied() = default;
  explicit PlaceOccupied(std::string p) : saved_path(std::move(p)) {}
  std::string saved_path;
};
struct FileAlreadyThere {                                   // 21
  FileAlreadyThere() = default;
  FileAlreadyThere(std::uint64_t s, std::string p) : size(s), saved_path(std::move(p)) {}
  std::uint64_t size = 0;
  std::string saved_path;
};
struct FileOccupied {                                       // 22
  FileOccupied() = default;
  FileOccupied(std::uint64_t s, std::string p) : size(s), saved_path(std::move(p)) {}
  std::uint64_t size = 0;
  std::string saved_path;
};
struct KeptFromEarlier { std::uint64_t count = 0; };        // 23
struct FileCopiedLocally {                                  // 24: counted off the room
  FileCopiedLocally() = default;
  FileCopiedLocally(std::uint64_t s, std::string p) : size(s), saved_path(std::move(p)) {}
  std::uint64_t size = 0;
  std::string saved_path;
};
struct OwnerPreparing {                                     // 25
  OwnerPreparing() = default;
  explicit OwnerPreparing(std::string p) : saved_path(std::move(p)) {}
  std::string saved_path;
};
}  // namespace event

using DownloadEvent =
    std::variant<event::RoundStarted, event::MostlyRelayChanged, event::RelayPaced, event::RetryWait,
                 event::PathKindChanged, event::LookingForDirectPath, event::FailureSuperseded, event::VersionListed,
                 event::BytesToFetch, event::SavedUnderOtherName, event::TopLevelRows, event::LeftOutCounted,
                 event::FileCannotPlace, event::PartialLanded, event::OwnerAway, event::OwnerBack,
                 event::LargeFileStarted, event::LargeFileProgress, event::FileLanded, event::FilePlaced,
                 event::PlaceOccupied, event::FileAlreadyThere, event::FileOccupied, event::KeptFromEarlier,
                 event::FileCopiedLocally, event::OwnerPreparing>;

static_assert(std::variant_size_v<DownloadEvent> == 26);

// The kind of an event: its position, 0 to 25.
inline std::size_t event_kind(const DownloadEvent& e) { return e.index(); }

// The kinds whose room step blocks (probe, database): only the asynchronous
// `DownloadEvents::emit` takes them.
inline bool is_room_event(const DownloadEvent& e) {
  return std::holds_alternative<event::BytesToFetch>(e) || std::holds_alternative<event::PartialLanded>(e) ||
         std::holds_alternative<event::FileLanded>(e) || std::holds_alternative<event::FileCopiedLocally>(e);
}

// Notice 1: the owner can be reached again, with the runner's value.
struct OwnerBackNotice {
  std::uint64_t value = 0;
};
// Notice 2: the owner cannot be reached. `reason` is escaped and present
// only when the coffer is still shared.
struct OwnerAwayNotice {
  std::chrono::nanoseconds wait{0};
  bool not_shared = false;
  std::optional<std::string> reason;
};

using ReceiverNotice = std::variant<DownloadEvent, OwnerBackNotice, OwnerAwayNotice>;

// The runner's callback; true answers stop. The download only uses the answer
// of notices 1 and 2.
using NoticeCallback = std::function<bool(ReceiverNotice)>;

}  // namespace lumbrel_core::download::events
