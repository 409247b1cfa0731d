/*
 * Turns a download error into one sentence for the window by testing its kinds in turn, from a
 * rejected record to a disk failure. The advice is fetched in two forms, one to open a sentence
 * and one to follow a comma, and spliced in where the user can act. Errors matching no test get a
 * general sentence and a warning in the log.
 */
#include "app/receiving/words/stop_reason.hpp"

#include "lumbrel-core/download/shown.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::receiving {

namespace {

using lumbrel_core::errors::DownloadError;
using lumbrel_core::errors::RecordError;

constexpr std::string_view log_target = "lumbrel_app::receiving::words";

// Record refusals 0 to 4 say the record is not this link's; 5 to 8 that it
// goes back.
bool not_this_link(const RecordError& e) {
  return e.is<RecordError::WrongLength>() || e.is<RecordError::UnsupportedRecordVersion>() ||
         e.is<RecordError::BadCofferId>() || e.is<RecordError::OtherCoffer>() || e.is<RecordError::BadSignature>();
}

}  // namespace

std::string_view advice_words(StopAdvice advice, bool capitalised) {
  switch (advice) {
    case StopAdvice::TryAgain: return capitalised ? "Use Try again" : "use Try again";
    case StopAdvice::LookAgain: return capitalised ? "Look at it again" : "look at it again";
    case StopAdvice::ForgetAndAddAgain:
      return capitalised ? "Forget it and add the link again" : "forget it and add the link again";
    // Begins with the program's name, so it reads the same after a comma as at the start of a
    // sentence.
    case StopAdvice::TriesByItself: return "Lumbrel tries again by itself";
  }
  return "Use Try again";
}

std::string stop_reason_words(const DownloadError& error, StopAdvice advice) {
  const std::string upper(advice_words(advice, true));
  const std::string lower(advice_words(advice, false));
  // A rejected record ignores the advice: both of its sentences send the user to the sender for a
  // new link.
  if (const auto* r = error.get_if<DownloadError::RecordRejected>()) {
    if (not_this_link(r->error)) return "What came does not belong to this sharing link. Ask the sender for a new one.";
    return "This coffer went back to an older version, which Lumbrel does not take. Ask the sender for a new sharing "
           "link.";
  }
  if (const auto* w = error.get_if<DownloadError::RefusedWrite>()) {
    return "\u201c" + lumbrel_core::download::escape_controls_and_bidi(w->path) +
           "\u201d cannot be saved in this folder: a shortcut to another place is in its way. Move the shortcut out "
           "of the folder, then " +
           lower + ".";
  }
  if (error.is<DownloadError::Manifest>() || error.is<DownloadError::Cipher>()) {
    return "What came from the sender could not be read. " + upper +
           "; if it goes on, ask the sender for a new sharing link.";
  }
  if (error.is<DownloadError::AppReceives>() || error.is<DownloadError::AppForgetting>()) {
    return "Another Lumbrel program on this computer has this coffer. Close it, then " + lower + ".";
  }
  if (error.is<DownloadError::Io>()) return "Saving it on this computer failed. " + upper + ".";
  // The full chain goes to the log, since the window's sentence says nothing about the cause.
  LOG_WARN(log_target, "a received coffer stopped", {{"error", platform::error::chain_text(error)}});
  return "It stopped. " + upper + ".";
}

}  // namespace lumbrel_app::receiving
