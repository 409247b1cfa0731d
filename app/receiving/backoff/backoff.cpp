/*
 * Decides what a receiver does after a failed round: whether to wait, how long, and which reason
 * the window shows. backoff_after_error sorts the failure by its type and leaves fetch failures to
 * after_fetch; an empty NextWait means there is nothing to wait out. No state is kept here, so the
 * caller passes in the last wait, from which growing_wait makes the next. waiting_reason_words
 * turns the chosen reason into the sentence shown.
 */
#include "app/receiving/backoff/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/shown.hpp"

namespace lumbrel_app::receiving::backoff {

namespace {

using lumbrel_core::download::escape_controls_and_bidi;
using lumbrel_core::download::escaped_error_text;
using lumbrel_core::errors::DownloadError;
using lumbrel_core::errors::FetchError;
using std::chrono::nanoseconds;
namespace wr = wait_reason;

constexpr nanoseconds fixed_long = longest_wait;
constexpr int sqlite_full = 13;  // SQLITE_FULL

NextWait fixed(WaitReason reason, nanoseconds wait) {
  NextWait out(std::in_place);
  out->reason = std::move(reason);
  out->wait = wait;
  return out;
}
// The next wait depends on the last one alone, so it goes on growing even when the reason changes
// between rounds.
NextWait growing(WaitReason reason, nanoseconds last) { return fixed(std::move(reason), growing_wait(last)); }

// Sorts a fetch failure. An unknown coffer and corrupt data wait the longest time at once, a
// cancelled fetch does not wait, and the others wait longer each round. error is the whole failure
// that f was found in, and the texts are made from it.
NextWait after_fetch(const FetchError& f, const DownloadError& error, nanoseconds last) {
  // A lambda, so the text is built only in the branches that use it.
  const auto text = [&] { return escaped_error_text(error); };
  if (f.get_if<FetchError::Bind>()) return growing(wr::LocalFailure{text()}, last);
  if (const auto* u = f.get_if<FetchError::Unreachable>()) return growing(unreachable_reason(*u), last);
  if (f.get_if<FetchError::NoRecord>()) return growing(wr::SenderAway{text()}, last);
  if (f.get_if<FetchError::UnknownCoffer>()) return fixed(wr::LinkNotShared{}, fixed_long);
  if (f.get_if<FetchError::Refused>()) return growing(wr::Changing{}, last);
  if (f.get_if<FetchError::NotReady>()) return growing(wr::SenderAway{text()}, last);
  if (f.get_if<FetchError::Corrupt>()) return fixed(wr::Damaged{text()}, fixed_long);
  if (f.get_if<FetchError::OwnerFailed>()) return growing(wr::Changing{}, last);
  if (const auto* i = f.get_if<FetchError::Interrupted>()) {
    // This reason is taken straight from the failure and not through escaped_error_text, so it has
    // to be escaped here.
    return growing(wr::SenderAway{escape_controls_and_bidi(i->reason)}, last);
  }
  if (f.get_if<FetchError::Cancelled>()) return std::nullopt;
  if (f.get_if<FetchError::Protocol>()) return growing(wr::SenderAway{text()}, last);
  // Storage and Io: something on this computer.
  return growing(wr::LocalFailure{text()}, last);
}

std::string whole_or_rounded(double x) {
  // Rounded before printing, because printf alone would usually take a half to the even neighbour:
  // 2.5 would print as 2, while this gives 3.
  const double r = std::round(x);  // half away from zero
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", r);
  return buf;
}

}  // namespace

// Tells a sender that cannot be reached from one that answered wrongly. An answer about versions
// or keys gets its own reason; without an answer the failure's own text is kept, escaped, as a
// sender that is away.
WaitReason unreachable_reason(const FetchError::Unreachable& unreachable) {
  using Answer = lumbrel_core::errors::fetch_error::OwnerAnswer;
  switch (unreachable.answer) {
    case Answer::ProtocolNotSpoken: return wr::VersionsApart{};
    case Answer::OlderProtocol: return wr::VersionsApart{wr::VersionsApart::Update::Sender};
    case Answer::NewerProtocol: return wr::VersionsApart{wr::VersionsApart::Update::This};
    case Answer::OtherKey: return wr::OtherAnswered{};
    case Answer::None: break;
  }
  return wr::SenderAway{escape_controls_and_bidi(unreachable.reason)};
}

nanoseconds growing_wait(nanoseconds last_wait) {
  const nanoseconds shortest = shortest_wait;
  const nanoseconds longest = longest_wait;
  // Compared with half the longest wait before doubling, so the product can neither pass the
  // longest wait nor overflow. A last wait of zero doubles to zero and is lifted to the shortest
  // wait.
  if (last_wait > longest / 2) return longest;
  const auto doubled = last_wait * 2;
  return doubled < shortest ? shortest : doubled;
}

// The order of the checks decides which reason wins: the records' full disk, then the room found
// by the round, then the type of the error itself. An error that none of them matches ends with no
// wait.
NextWait backoff_after_error(const DownloadError& error, const std::optional<lumbrel_core::space::SpaceError>& room,
                             nanoseconds last_wait) {
  using lumbrel_core::space::SpaceError;
  // The records' disk full goes on by itself once there is room. Named so even
  // when the round also found no room: the database's failure says which disk.
  const auto* store = error.get_if<DownloadError::Store>();
  const auto* sqlite = store ? store->error.get_if<lumbrel_core::errors::StoreError::Sqlite>() : nullptr;
  if (sqlite && sqlite->error.code() == sqlite_full) return growing(wr::DiskFull{true}, last_wait);
  // Once the round found a problem with room, that is the reason given, whatever else the error
  // says.
  if (room) {
    if (const auto* d = room->get_if<SpaceError::DoesNotFit>()) {
      // Both sizes go along because the sentence names them.
      return fixed(wr::NoRoom{d->needed, d->available}, fixed_long);
    }
    return growing(wr::LocalFailure{escape_controls_and_bidi(room->message())}, last_wait);
  }
  const auto text = [&] { return escaped_error_text(error); };
  if (error.get_if<DownloadError::WrongSize>()) return fixed(wr::Damaged{text()}, fixed_long);
  // Tried again soon: a folder put right goes on without waiting long.
  if (error.get_if<DownloadError::RefusedWrite>()) {
    // Doubles like the other growing waits, but is held to longest_folder_wait.
    return fixed(wr::NotSavable{text()}, std::min<nanoseconds>(growing_wait(last_wait), longest_folder_wait));
  }
  // Both the inner failure and the whole one are passed: the first chooses the reason, the second
  // gives the text.
  if (const auto* f = error.get_if<DownloadError::Fetch>()) return after_fetch(f->error, error, last_wait);
  // Any other failure of the database is nothing to wait out.
  if (store) return std::nullopt;
  if (error.get_if<DownloadError::Manifest>()) return fixed(wr::NotSavable{text()}, fixed_long);
  if (error.get_if<DownloadError::Cipher>()) return fixed(wr::Damaged{text()}, fixed_long);
  if (const auto* io = error.get_if<DownloadError::Io>()) {
    using platform::error::IoErrorKind;
    switch (io->source.kind()) {
      // The shortest wait every time and not a growing one, so a disk plugged in again is noticed
      // soon however long it was away.
      case IoErrorKind::NotFound: return fixed(wr::FolderMissing{}, shortest_wait);
      case IoErrorKind::PermissionDenied:
      case IoErrorKind::ReadOnlyFilesystem: {
        // Tried again soon: a folder made writable again goes on at once.
        const auto& path = io->path;
        const bool partial = path.filename() == lumbrel_core::download::files::partial_folder_name;
        // Names the folder the user knows. If the path ends in the partial folder inside Photos,
        // its parent Photos is named; a path that ends in a slash has an empty file name, and its
        // parent again is Photos.
        const auto named = partial || path.filename().empty() ? path.parent_path() : path;
        return fixed(wr::NotWritable{escape_controls_and_bidi(named.filename().string())}, shortest_wait);
      }
      case IoErrorKind::StorageFull: return fixed(wr::DiskFull{}, fixed_long);
      default: return growing(wr::LocalFailure{text()}, last_wait);
    }
  }
  // Cancelled, reconnecting, a rejected record, the database, the other
  // program's coffer: nothing to wait out.
  return std::nullopt;
}

// Waits only when the record was refused as not newer than the accepted one, and only while
// older_for is below going_back_patience. From that limit on, and for any other error, the answer
// is empty.
NextWait wait_out_going_back(const DownloadError& error, nanoseconds older_for, nanoseconds last_wait) {
  using lumbrel_core::errors::RecordError;
  const auto* record = error.get_if<DownloadError::RecordRejected>();
  if (!record || older_for >= going_back_patience) return std::nullopt;
  if (!record->error.get_if<RecordError::NotNewerThanAccepted>()) return std::nullopt;
  return growing(wr::Changing{}, last_wait);
}

// Shortens a wait for a sender who went away not long ago. Other reasons, an unknown time away,
// and one of quick_redial_for or more leave next as it was.
NextWait redial_soon(NextWait next, std::optional<nanoseconds> away_for) {
  if (!next || !away_for || *away_for >= quick_redial_for) return next;
  if (!std::holds_alternative<wr::SenderAway>(next->reason)) return next;
  // The smaller of the two, so a wait that is already shorter is not made longer.
  next->wait = std::min<nanoseconds>(next->wait, quick_redial_wait);
  return next;
}

// Only an interrupted fetch counts. The other fetch failures give false, even those such as
// Refused that have a reason of their own.
bool sender_was_reached(const DownloadError& error) {
  const auto* f = error.get_if<DownloadError::Fetch>();
  return f && f->error.get_if<FetchError::Interrupted>() != nullptr;
}

std::string size_words(std::uint64_t n) {
  const double v = static_cast<double>(n);
  // Anything from 1 byte up shows at least 1 KB: 400 rounds to 0 and is lifted to 1. The unit is
  // chosen before rounding, so 999,999 gives "1000 KB".
  if (n >= 1 && n < 1'000'000) {
    const double k = std::max(1.0, std::round(v / 1000.0));
    return whole_or_rounded(k) + " KB";
  }
  // Zero was kept out of the branch above and comes here, as "0 MB". 1,500,000 gives "2 MB".
  if (n < 1'000'000'000) return whole_or_rounded(v / 1'000'000.0) + " MB";
  const double x = v / 1'000'000'000.0;
  // Whole gigabytes go without a decimal, others get one: 2,000,000,000 gives "2 GB",
  // 1,500,000,000 gives "1.5 GB", and 2,040,000,000 gives "2.0 GB".
  if (x == std::floor(x)) return whole_or_rounded(x) + " GB";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return std::string(buf) + " GB";
}

// std::visit needs an overload for each kind of reason, so a new kind has to get its sentence here
// before this compiles.
std::string waiting_reason_words(const WaitReason& reason) {
  struct Words {
    std::string operator()(const wr::SenderAway&) const {
      return "Cannot reach the sender: its computer may be off, Lumbrel closed there, or the network between "
             "you is down. It goes on by itself when they are back.";
    }
    std::string operator()(const wr::LinkNotShared&) const {
      return "The sender no longer shares this coffer with this sharing link. If they gave it a new one, add that "
             "one.";
    }
    std::string operator()(const wr::NoRoom& r) const {
      return "Not enough room on this computer: it needs up to " + size_words(r.needed) + ", and " +
             size_words(r.free) +
             " are left. It goes on when there is room, or leave something out with Choose what to get\u2026 (in "
             "\u22ef).";
    }
    std::string operator()(const wr::DiskFull& r) const {
      // The flag is set when the database itself reported a full disk, which may be another disk
      // than the one the coffer is saved to.
      if (r.records) return "The disk Lumbrel keeps its records on is full. It goes on when there is room.";
      return "The disk it is saved to is full. It goes on when there is room.";
    }
    std::string operator()(const wr::FolderMissing& r) const {
      if (r.removed) return "Its folder was removed. Choose a folder to receive it into again.";
      return "Its folder is not there (is its disk unplugged?). It goes on when it is back.";
    }
    std::string operator()(const wr::Changing&) const {
      return "The sender's coffer keeps changing while it comes; trying again in a moment.";
    }
    std::string operator()(const wr::Damaged&) const {
      return "What came from the sender was damaged; trying again in a few minutes.";
    }
    std::string operator()(const wr::NotSavable& r) const {
      // The text is shown as it stands; it was escaped when the reason was made in
      // backoff_after_error. Any new maker of this reason must do the same.
      return "This version of the coffer cannot be saved in this folder (" + r.text +
             "). It goes on when the sender or the folder changes.";
    }
    std::string operator()(const wr::VersionsApart& r) const {
      using Update = wr::VersionsApart::Update;
      switch (r.update) {
        case Update::Sender:
          return "The sender's Lumbrel is an older version that cannot work with this one. Update Lumbrel on the "
                 "sender's computer; it goes on by itself then.";
        case Update::This:
          return "The sender's Lumbrel is a newer version that cannot work with this one. Update Lumbrel on this "
                 "computer; it goes on by itself then.";
        // Leaves the switch for the sentence below, which asks for an update on both computers.
        case Update::Both: break;
      }
      return "The sender's Lumbrel and this one are versions that cannot work together. Update Lumbrel on both "
             "computers; it goes on by itself then.";
    }
    std::string operator()(const wr::OtherAnswered&) const {
      return "Something else answered at the sender's address, not the sender's Lumbrel. It goes on by itself when "
             "the sender is back there.";
    }
    std::string operator()(const wr::NotWritable& r) const {
      // place is the bare folder name, already escaped, and not the whole path.
      return "Lumbrel may not write in \u201c" + r.place + "\u201d. It goes on when that is allowed.";
    }
    std::string operator()(const wr::LocalFailure& r) const {
      return "Something on this computer failed (" + r.text + "); trying again in a moment.";
    }
  };
  return std::visit(Words{}, reason);
}

}  // namespace lumbrel_app::receiving::backoff
