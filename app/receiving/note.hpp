// The received coffer's status writer: every notice of its download (and
// the runner's own up-to-date and waiting notes) becomes its status for the
// window, its saved-as list, its manifest and, when it reports to the
// sender, the Reporter's state.
//
// Reading of the download's notices: a round begins (kind 0, "downloading"),
// its total (8), a saved-as line (9), the version's manifest (10), a file
// begun, progressing and done (16, 17, 18, 24), the value to report (7,
// 13; 7 of a version already complete says up to date), the owner away
// (kind 14, notice 2) and back (kind 15: still downloading; notice 1: up to
// date at its value). Every other kind is a bare progress notice.
//
// A version that left files unwritten (a name this folder cannot store, a
// link or a file in the way, a folder it may not write in) is not up to date: after it the coffer
// stays "downloading" with the words of `left_unwritten_words` as its
// message (no longer busy), and reports downloading to the sender. After a
// partial version the state is "getting_more" while the sender is followed.
//
// Threading: runs on the coffer's task; takes only the holder's plain locks,
// one at a time, and tells the window after releasing them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/receiving/backoff/backoff.hpp"
#include "app/receiving/holder/holder.hpp"
#include "app/receiving/places.hpp"
#include "app/receiving/reports/reporter.hpp"
#include "lumbrel-core/download/events/events.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/watch.hpp"

namespace lumbrel_app::receiving {

inline constexpr std::chrono::milliseconds progress_emit_gap{250};

// Files of a version the program was not allowed to write: how many, and
// the folder named (the first one met; whether there were others).
struct NotWritable {
  std::uint64_t files = 0;
  std::string place;
  bool other_places = false;
};

// Files of the user's left as they are at their places keep the coffer up
// to date, its message counting them (`kept_files_words`).
std::string kept_files_words(std::uint64_t kept);

// Files of a version that had no place here, by what stood in the way.
struct InTheWay {
  std::uint64_t names = 0;      // a name this folder cannot store
  std::uint64_t shortcuts = 0;  // a link on the way to another place
  std::uint64_t files = 0;      // a file where a folder of the way should be
  bool any() const { return names > 0 || shortcuts > 0 || files > 0; }
};

// How many files of a version were not written, and why, in plain words.
std::string left_unwritten_words(std::uint64_t occupied, const InTheWay& in_the_way,
                                 const NotWritable& not_writable = {});

class ReceivingState {
 public:
  ReceivingState(holder::AppHandle app, holder::CofferId coffer_id, platform::runtime::watch::Sender<bool> busy,
                 std::shared_ptr<reports::Reporter> reporter);

  // The download's callback: never asks to stop.
  bool on_notice(const lumbrel_core::download::events::ReceiverNotice& notice);
  // Up to date at `value`, unless the last round left files unwritten.
  void note_up_to_date(std::uint64_t value);
  void note_waiting(const backoff::WaitReason& reason);
  // The folders the last round was not allowed to write files in.
  const UnwritablePlaces& not_writable_places() const { return not_writable_places_; }

 private:
  void on_event(const lumbrel_core::download::events::DownloadEvent& event);
  void file_progress();
  void note_left_unwritten(std::uint64_t value);
  // Files of the user's kept at their places do not count.
  bool left_unwritten() const { return in_the_way_.any() || not_writable_.files > 0; }
  void finish(bool progress_notice);
  std::uint64_t counted() const;

  holder::AppHandle app_;
  holder::CofferId coffer_id_;
  platform::runtime::watch::Sender<bool> busy_;
  std::shared_ptr<reports::Reporter> reporter_;
  std::optional<platform::runtime::Instant> last_emitted_;
  std::uint64_t completed_ = 0;
  std::uint64_t file_bytes_ = 0;
  std::uint64_t file_base_ = 0;
  std::uint64_t file_received_ = 0;
  // Of the current round: entries not written, and whether a partial version landed.
  std::uint64_t occupied_ = 0;
  InTheWay in_the_way_;
  NotWritable not_writable_;
  UnwritablePlaces not_writable_places_;
  bool partial_landed_ = false;
  bool resting_ = false;  // showing what a round left unwritten
};

}  // namespace lumbrel_app::receiving
