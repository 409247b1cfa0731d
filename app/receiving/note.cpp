/*
 * Turns a download's notices into the coffer's status, the busy flag and calls to the reporter.
 * on_notice sends download events to on_event, which keeps the byte and file counters of the
 * round, and sends the sender's coming and going to the note methods. RoundStarted clears the
 * counters, and later events add to them until the round is up to date, rests with files unwritten
 * or waits. Each event path writes the status first and ends in finish, which reads that status
 * back.
 */
#include "app/receiving/note.hpp"

#include <limits>
#include <string_view>

#include "lumbrel-core/download/shown.hpp"

namespace lumbrel_app::receiving {

namespace {

namespace ev = lumbrel_core::download::events::event;
namespace wr = backoff::wait_reason;
using holder::ReceivedStatus;

// Compares before adding, because an unsigned sum would wrap: with a = max - 1 and b = 3, a is
// above max - 3 and the result is max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string files_count(std::uint64_t n) { return n == 1 ? "1 file was" : std::to_string(n) + " files were"; }

}  // namespace

std::string left_unwritten_words(std::uint64_t occupied, const InTheWay& in_the_way, const NotWritable& not_writable) {
  std::string words;
  // Adds one sentence for a count above zero, with a space only between sentences. One occupied
  // place and two bad names give "1 file was not written: a file of yours is at its place, and
  // stays as it is. 2 files were not written: their names cannot be stored here."
  const auto add = [&](std::uint64_t n, std::string_view one, std::string_view more) {
    if (n == 0) return;
    if (!words.empty()) words += " ";
    words += files_count(n) + " not written: " + std::string(n == 1 ? one : more);
  };
  add(occupied, "a file of yours is at its place, and stays as it is.",
      "a file of yours is at each one's place, and stays as it is.");
  add(in_the_way.names, "its name cannot be stored here.", "their names cannot be stored here.");
  add(in_the_way.shortcuts, "a shortcut to another place is in its way.",
      "a shortcut to another place is in each one's way.");
  add(in_the_way.files, "a file here is in the way of its folder.", "a file here is in the way of each one's folder.");
  // Built apart from add because the sentence names a folder: the first one met, with any others
  // told only as "and other folders".
  if (not_writable.files > 0) {
    if (!words.empty()) words += " ";
    words += files_count(not_writable.files) + " not written: Lumbrel may not write in \u201c" + not_writable.place +
             "\u201d" + (not_writable.other_places ? " and other folders." : ".");
  }
  return words;
}

ReceivingState::ReceivingState(holder::AppHandle app, holder::CofferId coffer_id,
                               platform::runtime::watch::Sender<bool> busy,
                               std::shared_ptr<reports::Reporter> reporter)
    : app_(std::move(app)), coffer_id_(coffer_id), busy_(std::move(busy)), reporter_(std::move(reporter)) {}

std::uint64_t ReceivingState::counted() const {
  // Finished files plus the current large file, held to its size. With 100 bytes completed and a
  // file of 50 that had 20 and received 40, the sum is 100 + min(50, 60) = 150.
  return add_saturating(completed_, std::min(file_bytes_, add_saturating(file_base_, file_received_)));
}

bool ReceivingState::on_notice(const lumbrel_core::download::events::ReceiverNotice& notice) {
  using namespace lumbrel_core::download::events;
  if (const auto* e = std::get_if<DownloadEvent>(&notice)) {
    on_event(*e);
  } else if (const auto* back = std::get_if<OwnerBackNotice>(&notice)) {
    note_up_to_date(back->value);
  } else if (const auto* away = std::get_if<OwnerAwayNotice>(&notice)) {
    if (away->not_shared) {
      note_waiting(wr::LinkNotShared{});
    } else {
      note_waiting(wr::SenderAway{away->reason.value_or("")});
    }
  }
  return false;
}

std::string kept_files_words(std::uint64_t kept) {
  if (kept == 0) return {};
  return kept == 1 ? "1 file of yours was kept as it is." : std::to_string(kept) + " files of yours were kept as they are.";
}

void ReceivingState::note_up_to_date(std::uint64_t value) {
  // Unwritten files come first: the coffer then rests as an unfinished download instead of being
  // called up to date.
  if (left_unwritten()) return note_left_unwritten(value);
  auto& r = holder::receivers_of(app_);
  // The user's own files kept at their places leave it up to date.
  r.write_status(coffer_id_, [&](ReceivedStatus& s) {
    s = holder::cleared_status("up_to_date");
    if (occupied_ > 0) s.message = kept_files_words(occupied_);
  });
  if (reporter_) reporter_->note_up_to_date(value);
  finish(false);
}

void ReceivingState::note_left_unwritten(std::uint64_t value) {
  auto& r = holder::receivers_of(app_);
  // The state stays "downloading" below, so this flag is what makes finish report the coffer as
  // not busy.
  resting_ = true;
  // Passes 0 for the occupied places because they are told as kept files just below, and would
  // otherwise be named twice.
  auto words = left_unwritten_words(0, in_the_way_, not_writable_);
  if (occupied_ > 0) {
    if (!words.empty()) words += ' ';
    words += kept_files_words(occupied_);
  }
  const auto status = r.write_status(coffer_id_, [&](ReceivedStatus& s) {
    s.state = "downloading";
    s.since_ms.reset();
    // Moves the words out, so this callback must not be run a second time; the one in note_waiting
    // does the same.
    s.message = std::move(words);
    s.done = std::min(s.total, counted());
  });
  if (reporter_) {
    reporter_->note_downloading(status.done, status.total, true);
    reporter_->note_value(value);
  }
  finish(false);
}

void ReceivingState::note_waiting(const backoff::WaitReason& reason) {
  auto& r = holder::receivers_of(app_);
  const auto now = holder::now_ms();
  auto words = backoff::waiting_reason_words(reason);
  resting_ = false;
  r.write_status(coffer_id_, [&](ReceivedStatus& s) {
    // Read before the status is replaced, so that a repeated notice keeps the start of the wait.
    // Waiting since 1000 and told again at 5000, it stays 1000; coming from "downloading" it
    // becomes 5000.
    const auto since = s.state == "waiting" ? s.since_ms : std::optional<std::uint64_t>(now);
    s = holder::cleared_status("waiting");
    s.since_ms = since;
    s.message = std::move(words);
  });
  if (reporter_) reporter_->note_waiting(reason);
  finish(false);
}

void ReceivingState::file_progress() {
  auto& r = holder::receivers_of(app_);
  const auto status = r.write_status(coffer_id_, [&](ReceivedStatus& s) { s.done = std::min(s.total, counted()); });
  if (reporter_) reporter_->note_downloading(status.done, status.total, false);
  finish(true);
}

void ReceivingState::on_event(const lumbrel_core::download::events::DownloadEvent& event) {
  auto& r = holder::receivers_of(app_);
  if (std::holds_alternative<ev::RoundStarted>(event)) {
    // Bytes left from the last round would otherwise count towards this one's progress, and
    // resting_ would keep it from being busy.
    completed_ = file_bytes_ = file_base_ = file_received_ = 0;
    occupied_ = 0;
    in_the_way_ = {};
    not_writable_ = {};
    not_writable_places_.clear();
    partial_landed_ = resting_ = false;
    r.clear_saved_as(coffer_id_);
    r.write_status(coffer_id_, [](ReceivedStatus& s) { s = holder::cleared_status("downloading"); });
    if (reporter_) reporter_->note_downloading(0, 0, true);
    return finish(false);
  }
  if (const auto* bytes = std::get_if<ev::BytesToFetch>(&event)) {
    const auto status = r.write_status(coffer_id_, [&](ReceivedStatus& s) {
      s.total = bytes->bytes;
      // Uses the total set just above, so the order of the two lines matters.
      s.done = std::min(s.total, counted());
    });
    if (reporter_) reporter_->note_downloading(status.done, status.total, true);
    return finish(false);
  }
  if (const auto* saved = std::get_if<ev::SavedUnderOtherName>(&event)) {
    r.add_saved_as(coffer_id_, saved->line);
    return finish(true);
  }
  if (const auto* rows = std::get_if<ev::TopLevelRows>(&event)) {
    r.keep_manifest(coffer_id_, rows->manifest);
    return finish(true);
  }
  if (const auto* started = std::get_if<ev::LargeFileStarted>(&event)) {
    file_bytes_ = started->size;
    // Bytes already here count as progress: a file of 100 with 30 present and 50 received stands
    // at 80. Each progress event replaces the received figure, so it must be a running total, not
    // a step.
    file_base_ = started->present;
    file_received_ = 0;
    return file_progress();
  }
  if (const auto* progress = std::get_if<ev::LargeFileProgress>(&event)) {
    file_received_ = progress->received;
    return file_progress();
  }
  const auto file_done = [&](std::uint64_t size) {
    completed_ = add_saturating(completed_, size);
    // The file's bytes now sit in completed_; without this reset counted() would add them a second
    // time.
    file_bytes_ = file_base_ = file_received_ = 0;
    file_progress();
  };
  if (const auto* landed = std::get_if<ev::FileLanded>(&event)) return file_done(landed->size);
  if (const auto* copied = std::get_if<ev::FileCopiedLocally>(&event)) return file_done(copied->size);
  if (const auto* listed = std::get_if<ev::VersionListed>(&event)) {
    // Only the reporter hears of the listed version; the status is left unchanged.
    if (reporter_) {
      if (listed->already_complete) {
        reporter_->note_up_to_date(listed->seq);
      } else {
        reporter_->note_value(listed->seq);
      }
    }
    return finish(true);
  }
  if (std::holds_alternative<ev::FileOccupied>(event) || std::holds_alternative<ev::PlaceOccupied>(event)) {
    occupied_ = add_saturating(occupied_, 1);
    return finish(true);
  }
  if (const auto* cannot = std::get_if<ev::FileCannotPlace>(&event)) {
    if (!cannot->not_writable_in) {
      using Why = lumbrel_core::download::folder::EntryPlan::InTheWay;
      // Any cause other than a shortcut or a file is counted under names.
      auto& count = cannot->in_the_way == Why::Shortcut ? in_the_way_.shortcuts
                    : cannot->in_the_way == Why::File   ? in_the_way_.files
                                                        : in_the_way_.names;
      count = add_saturating(count, 1);
    } else {
      not_writable_places_.add(cannot->path);
      // The first file sets the place and later ones are compared with it. Folders A, A, B, A give
      // place A, four files and other_places true, which stays true until the next round.
      if (not_writable_.files++ == 0) {
        not_writable_.place = *cannot->not_writable_in;
      } else {
        not_writable_.other_places = not_writable_.other_places || not_writable_.place != *cannot->not_writable_in;
      }
    }
    return finish(true);
  }
  if (const auto* partial = std::get_if<ev::PartialLanded>(&event)) {
    // Kept for the rest of the round, so that OwnerBack can tell which state to return to.
    partial_landed_ = true;
    if (left_unwritten()) return note_left_unwritten(partial->seq);
    if (reporter_) reporter_->note_value(partial->seq);
    // Changes the state alone, so the progress figures stay as they were.
    r.write_status(coffer_id_, [](ReceivedStatus& s) { s.state = "getting_more"; });
    return finish(false);
  }
  if (const auto* away = std::get_if<ev::OwnerAway>(&event)) {
    // An unreachable sender has its own wait reason; other errors are shown by their message,
    // escaped because it may hold control or bidi characters.
    if (const auto* unreachable = away->error.get_if<lumbrel_core::errors::FetchError::Unreachable>()) {
      return note_waiting(backoff::unreachable_reason(*unreachable));
    }
    return note_waiting(wr::SenderAway{lumbrel_core::download::escape_controls_and_bidi(away->error.message())});
  }
  if (std::holds_alternative<ev::OwnerBack>(event)) {
    // Without this, a sender's return would turn a resting coffer busy again as "getting_more".
    // The 0 is not used, since note_left_unwritten passes the value on only when there is a
    // reporter.
    if (partial_landed_ && left_unwritten()) return note_left_unwritten(reporter_ ? reporter_->value_or_zero() : 0);
    // The waiting words go with the wait.
    r.write_status(coffer_id_, [&](ReceivedStatus& s) {
      s.state = partial_landed_ ? "getting_more" : "downloading";
      s.message.reset();
      s.since_ms.reset();
    });
    return finish(false);
  }
  finish(true);
}

void ReceivingState::finish(bool progress_notice) {
  // Taken from the stored status, so callers must write it before they call finish. Busy is sent
  // ahead of the check below and is not held back by it.
  const auto state = holder::receivers_of(app_).status_snapshot(coffer_id_).state;
  (void)busy_.send((state == "downloading" && !resting_) || state == "getting_more");
  const auto now = platform::runtime::Clock::now();
  // Progress notices within the gap are dropped, not queued; the status is already stored for the
  // next emit to show. A clock that reads earlier than the last emit lets the notice through, as
  // the negative difference would otherwise hold notices back. Other notices are emitted at once
  // and start the gap anew.
  if (progress_notice && last_emitted_ && (now < *last_emitted_ || now - *last_emitted_ < progress_emit_gap)) return;
  last_emitted_ = now;
  holder::emit_received_changed(app_);
}

}  // namespace lumbrel_app::receiving
