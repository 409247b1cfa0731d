/*
 * Turns errors into the sentences the window shows. The error chain is first searched from the
 * outside in for a failure of the state database or the secret store, which has a fixed sentence.
 * If there is none, `error_to_words` shows the full text, while `receive_error_words` tries its
 * own rules on the outer error, then on the error inside a message, and finally falls back to the
 * outer message. Words that hide the full text are logged with it.
 */
#include "app/words/words.hpp"

#include "lumbrel-core/checks/receive_error.hpp"
#include "lumbrel-core/coffer_life/coffer_life_error.hpp"
#include "lumbrel-core/download/shown.hpp"
#include "lumbrel-core/errors/key_store_error.hpp"
#include "lumbrel-core/errors/receive_folder_error.hpp"
#include "lumbrel-core/errors/setup_error.hpp"
#include "lumbrel-core/errors/store_error.hpp"
#include "lumbrel-core/share/error/share_error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/log/log.hpp"
#include "platform/unicode/text.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_app::words {

namespace {

using lumbrel_core::checks::ReceiveError;
using lumbrel_core::coffer_life::CofferLifeError;
using lumbrel_core::errors::KeyStoreError;
using lumbrel_core::errors::LockError;
using lumbrel_core::errors::SetupError;
using lumbrel_core::errors::StoreError;
using lumbrel_core::share::error::ShareError;

// Lines about receiving keep the receiving side's targets although they are written here, so a log
// filter on that prefix finds them.
constexpr std::string_view log_target = "lumbrel_app::words";
constexpr std::string_view receiving_target = "lumbrel_app::receiving::words";
constexpr std::string_view lock_target = "lumbrel_app::receiving";

// Shared by the two ways a `ShareError` arrives: as an error of its own, and held inside a
// `CofferLifeError`.
std::optional<std::string> share_words(const ShareError& e) {
  if (e.is<ShareError::Store>()) return std::string(records_sentence);
  return std::nullopt;
}

}  // namespace

// Judges this one value and does not follow `source()`; walking the chain is
// `words_in_error_chain`'s part. An error type that gains a store or secret variant needs a branch
// here, unless a later link of its chain is already recognised.
std::optional<std::string> store_problem_words(const platform::error::Error& error) {
  if (dynamic_cast<const KeyStoreError*>(&error)) return std::string(passwords_sentence);
  if (dynamic_cast<const StoreError*>(&error)) return std::string(records_sentence);
  if (const auto* e = dynamic_cast<const SetupError*>(&error)) {
    if (e->is<SetupError::Store>()) return std::string(records_sentence);
    if (e->is<SetupError::Secret>()) return std::string(passwords_sentence);
    // None means just that this link has no words; the chain walk goes on to its source.
    return std::nullopt;
  }
  if (const auto* e = dynamic_cast<const CofferLifeError*>(&error)) {
    if (e->is<CofferLifeError::Store>()) return std::string(records_sentence);
    if (e->is<CofferLifeError::Secret>()) return std::string(passwords_sentence);
    // The share error is held inside the variant, so it is unpacked here instead of waiting for
    // the walk to reach it.
    if (const auto* s = e->get_if<CofferLifeError::Share>()) return share_words(s->error);
    return std::nullopt;
  }
  if (const auto* e = dynamic_cast<const ShareError*>(&error)) return share_words(*e);
  if (const auto* e = dynamic_cast<const ReceiveError*>(&error)) {
    if (e->is<ReceiveError::Store>()) return std::string(records_sentence);
    if (e->is<ReceiveError::Secret>()) return std::string(passwords_sentence);
  }
  return std::nullopt;
}

std::optional<std::string> words_in_error_chain(const AppError& error) {
  // The outermost link with words wins. For "cannot rename the coffer" around a store failure, the
  // message gives none and the link beneath it gives the records sentence.
  for (const platform::error::Error* cur = &error.outer(); cur != nullptr; cur = cur->source()) {
    if (auto w = store_problem_words(*cur)) {
      // Logs the text of the whole chain, not of the matching link, since the context around it is
      // lost from the window.
      LOG_WARN(log_target, "said in the window in words", {{"error", error.full_text()}});
      return w;
    }
  }
  return std::nullopt;
}

std::string error_to_words(const AppError& error) {
  if (auto w = words_in_error_chain(error)) return *w;
  // Nothing is logged on this path: the user sees the full text, so no detail is hidden.
  return error.full_text();
}

std::string map_err_to_words(AppError error) { return error_to_words(error); }

std::string as_sentence(std::string_view text) {
  if (text.empty()) return std::string();
  // Works on code points, not bytes, so a first letter such as é is upper-cased whole.
  std::u32string scalars = platform::unicode::decode_utf8(text);
  // Text that decodes to nothing is handed back unchanged; `front()` and `back()` below need at
  // least one code point.
  if (scalars.empty()) return std::string(text);
  std::string first;
  platform::unicode::append_utf8(first, scalars.front());
  // Upper case may be longer than the original (ß becomes SS), so the result is put together anew,
  // not changed in place.
  std::string out = platform::unicode::to_upper(first);
  out += platform::unicode::encode_utf8(std::u32string_view(scalars).substr(1));
  char32_t last = scalars.back();
  // Looks at the very last character: a text ending in a closing quote gets its full stop after
  // the quote.
  if (last != U'.' && last != U'!' && last != U'?') out.push_back('.');
  return out;
}

std::string lock_problem_words(const LockError& error) {
  // The one lock failure the user can end without help, so it says what to close; the others share
  // the sentence below and leave their cause to the log.
  if (error.is<LockError::DownloadInUse>()) {
    return "Another Lumbrel program on this computer is getting this coffer right now. Close it, then use Try "
           "again.";
  }
  LOG_WARN(lock_target, "a received coffer's lock", {{"error", error.message()}});
  return "Lumbrel could not reserve this coffer on this computer. Use Try again.";
}

namespace {

// The rules of the receiving side for one error; none when no rule of the
// first five matches. A folder's path comes from the page or a peer's
// name: written out, its control and direction characters cannot reorder
// the sentence around it.
std::optional<std::string> receive_rule(const platform::error::Error& e) {
  // Set-up and receive errors may carry a lock failure inside them, so these branches unpack it
  // and give the same words as a bare `LockError`.
  if (const auto* s = dynamic_cast<const SetupError*>(&e)) {
    if (s->is<SetupError::NoHome>() || s->is<SetupError::Io>()) return std::string(folder_or_file_sentence);
    if (const auto* l = s->get_if<SetupError::Lock>()) return lock_problem_words(l->error);
    // The remaining set-up failures speak for themselves: their own message, made into a sentence.
    return as_sentence(s->message());
  }
  if (const auto* l = dynamic_cast<const LockError*>(&e)) return lock_problem_words(*l);
  if (const auto* r = dynamic_cast<const ReceiveError*>(&e)) {
    if (const auto* l = r->get_if<ReceiveError::Lock>()) return lock_problem_words(l->error);
    if (r->is<ReceiveError::Io>()) return std::string(folder_or_file_sentence);
    return as_sentence(r->message());
  }
  if (const auto* f = dynamic_cast<const lumbrel_core::errors::ReceiveFolderError*>(&e)) {
    // Escaped first, so that `as_sentence` judges the first and last characters as they will be
    // shown.
    return as_sentence(lumbrel_core::download::escape_controls_and_bidi(f->message()));
  }
  if (dynamic_cast<const platform::error::IoError*>(&e)) return std::string(folder_or_file_sentence);
  return std::nullopt;
}

}  // namespace

std::string receive_error_words(const AppError& error) {
  // Comes before the receiving rules, which would otherwise answer a `ReceiveError::Secret` with
  // its own message. This path has already logged, hence the return ahead of the next log line.
  if (auto w = words_in_error_chain(error)) return *w;
  // Logged before a rule is chosen, because each way out below drops part of the full text.
  LOG_WARN(receiving_target, "told in the window in words", {{"error", error.full_text()}});
  if (auto w = receive_rule(error.outer())) return *w;
  // A context message matches no rule itself, so the error it wraps gets a try: "cannot make the
  // folder" around an I/O error gives the folder-or-file sentence.
  if (const auto* inner = error.inner_of_message()) {
    if (auto w = receive_rule(*inner)) return *w;
  }
  // Shows the outer message alone: "outer words" around "cause" becomes "Outer words.", and the
  // cause is found in the log.
  return as_sentence(error.outer().message());
}

}  // namespace lumbrel_app::words
