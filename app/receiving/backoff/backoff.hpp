// Waiting after a failed attempt: whether a failure of receiving is one to
// wait out, why the coffer then waits (shown in words and reported to the
// sender) and how long until the next attempt. One failure repeated waits
// longer each time, between 15 s and 300 s; some reasons wait a fixed time.
//
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lumbrel-core/errors/download_error.hpp"
#include "lumbrel-core/space/space_error.hpp"

namespace lumbrel_app::receiving::backoff {

// Every text a reason carries is escaped for display.
namespace wait_reason {
struct SenderAway { std::string text; friend bool operator==(const SenderAway&, const SenderAway&) = default; };
struct LinkNotShared { friend bool operator==(const LinkNotShared&, const LinkNotShared&) = default; };
struct NoRoom {
  std::uint64_t needed = 0;
  std::uint64_t free = 0;
  friend bool operator==(const NoRoom&, const NoRoom&) = default;
};
// `records`: the disk of the data folder, else the receiving folder's.
struct DiskFull {
  bool records = false;
  friend bool operator==(const DiskFull&, const DiskFull&) = default;
};
// `removed`: its place is there without it (or without its mark), so it
// will not come back by itself; else its disk may be away.
struct FolderMissing {
  bool removed = false;
  friend bool operator==(const FolderMissing&, const FolderMissing&) = default;
};
struct Changing { friend bool operator==(const Changing&, const Changing&) = default; };
struct Damaged { std::string text; friend bool operator==(const Damaged&, const Damaged&) = default; };
struct NotSavable { std::string text; friend bool operator==(const NotSavable&, const NotSavable&) = default; };
struct LocalFailure { std::string text; friend bool operator==(const LocalFailure&, const LocalFailure&) = default; };
// The sender's program answered, in no protocol this one speaks;
// `update`: whose program is the earlier, when that could be told.
struct VersionsApart {
  enum class Update : std::uint8_t { Both, Sender, This };
  Update update = Update::Both;
  friend bool operator==(const VersionsApart&, const VersionsApart&) = default;
};
// Something with another key answered at the sender's address.
struct OtherAnswered { friend bool operator==(const OtherAnswered&, const OtherAnswered&) = default; };
// The folder named: the receiving folder or one the program made in it.
struct NotWritable { std::string place; friend bool operator==(const NotWritable&, const NotWritable&) = default; };
}  // namespace wait_reason

// In this order: consumers choose by the index.
using WaitReason =
    std::variant<wait_reason::SenderAway, wait_reason::LinkNotShared, wait_reason::NoRoom, wait_reason::DiskFull,
                 wait_reason::FolderMissing, wait_reason::Changing, wait_reason::Damaged, wait_reason::NotSavable,
                 wait_reason::LocalFailure, wait_reason::NotWritable, wait_reason::VersionsApart,
                 wait_reason::OtherAnswered>;

// Reasons compared by kind alone, never by their text.
inline bool same_kind(const WaitReason& a, const WaitReason& b) { return a.index() == b.index(); }

struct Wait {
  WaitReason reason;
  std::chrono::nanoseconds wait{};
  friend bool operator==(const Wait&, const Wait&) = default;
};
// None: not a failure to wait out; the caller stops.
using NextWait = std::optional<Wait>;

inline constexpr std::chrono::seconds shortest_wait{15};
inline constexpr std::chrono::seconds longest_wait{300};
// The longest wait for something the user puts right in the folder (its
// words say it goes on when the folder changes): a retry costs one round's
// start, which ends at the same refusal.
inline constexpr std::chrono::seconds longest_folder_wait{30};

// Why an owner that could not be reached waits: what answered there, else
// the sender away (its reason escaped).
WaitReason unreachable_reason(const lumbrel_core::errors::FetchError::Unreachable& unreachable);

// Double the last wait, kept between 15 s and 300 s.
std::chrono::nanoseconds growing_wait(std::chrono::nanoseconds last_wait);

// The decision for one failure; a recorded room problem alone decides when
// there is one.
NextWait backoff_after_error(const lumbrel_core::errors::DownloadError& error,
                             const std::optional<lumbrel_core::space::SpaceError>& room_problem,
                             std::chrono::nanoseconds last_wait);

// How long a record older than one already taken is waited out (a sender
// put back from a backup serves a newer one soon) before receiving stops.
inline constexpr std::chrono::seconds going_back_patience{300};

// A sender reached a little while ago is most likely away for a moment (a network that
// dropped, a router that restarted): it is tried again every few seconds until it has been
// away this long, so that receiving goes on at once when the path comes back.
inline constexpr std::chrono::seconds quick_redial_wait{2};
inline constexpr std::chrono::seconds quick_redial_for{180};

// `next`, with a sender away for `away_for` since it was last reached (none: not reached
// yet) tried again soon while that is short.
NextWait redial_soon(NextWait next, std::optional<std::chrono::nanoseconds> away_for);

// Whether the failure shows the sender was reached (the connection was lost while in use).
bool sender_was_reached(const lumbrel_core::errors::DownloadError& error);

// For a record not newer than one already taken, seen for `older_for`
// since the first time in a row: a growing wait while within the patience;
// else none. One older than the link's stops at once.
NextWait wait_out_going_back(const lumbrel_core::errors::DownloadError& error, std::chrono::nanoseconds older_for,
                             std::chrono::nanoseconds last_wait);

// Bytes in decimal units for a sentence: "1 KB", "0 MB", "2.5 GB".
std::string size_words(std::uint64_t n);

// The sentence shown for a reason.
std::string waiting_reason_words(const WaitReason& reason);

}  // namespace lumbrel_app::receiving::backoff
