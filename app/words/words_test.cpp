/*
 * Checks which words an error ends up as and whether the replaced error reaches the log. One table
 * builds errors as callers would, bare, nested in other errors or wrapped in context messages, and
 * sends each through either the general or the receiving function under a log capture. A second
 * table tries the sentence-making alone.
 */
#include "app/words/words.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/checks/receive_error.hpp"
#include "lumbrel-core/coffer_life/coffer_life_error.hpp"
#include "lumbrel-core/errors/receive_folder_error.hpp"
#include "lumbrel-core/errors/setup_error.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_app::words {
namespace {

using lumbrel_core::checks::ReceiveError;
using lumbrel_core::coffer_life::CofferLifeError;
using lumbrel_core::errors::KeyStoreError;
using lumbrel_core::errors::LockError;
using lumbrel_core::errors::PathRelation;
using lumbrel_core::errors::ReceiveFolderError;
using lumbrel_core::errors::SetupError;
using lumbrel_core::errors::StoreError;
using lumbrel_core::share::error::ShareError;

// A store failure to nest in other errors; which variant it is makes no difference to the words,
// since the type alone decides.
StoreError not_found() { return StoreError(StoreError::CofferNotFound{}); }

TEST(ErrorWords, ChainsGiveTheirWordsAndLogWhatWasReplaced) {
  // `receiving` picks the function under test. `logged` also tells which path answered: "said in…"
  // comes from the search of the chain, "told in…" from the receiving side's own rules or
  // fallback.
  struct Case {
    const char* name;
    AppError error;
    bool receiving;
    std::string words;
    const char* logged;  // the log line's message, or nullptr for none
  };
  const Case cases[] = {
      {"records through a rename's chain",
       AppError(CofferLifeError(CofferLifeError::Share{ShareError(ShareError::Store{not_found()})}))
           .context("cannot rename the coffer"),
       false, std::string(records_sentence), "said in the window in words"},
      {"no recognised error", AppError::msg("the copy stopped").context("cannot send"), false,
       "cannot send: the copy stopped", nullptr},
      {"secret store", AppError(KeyStoreError(KeyStoreError::UserDenied{"the keyring"})), false,
       std::string(passwords_sentence), "said in the window in words"},
      {"receiving: a plain sentence", AppError::msg("it is not received here any more"), true,
       "It is not received here any more.", "told in the window in words"},
      {"receiving: its secret store", AppError(ReceiveError(ReceiveError::Secret{KeyStoreError(KeyStoreError::UserDenied{"k"})})),
       true, std::string(passwords_sentence), "said in the window in words"},
      {"receiving: a lock inside set-up", AppError(SetupError(LockError(LockError::DownloadInUse{}))), true,
       "Another Lumbrel program on this computer is getting this coffer right now. Close it, then use Try again.",
       "told in the window in words"},
      {"receiving: a message around an I/O failure",
       AppError(platform::error::IoError(platform::error::IoErrorKind::PermissionDenied, "no access"))
           .context("cannot make the folder"),
       true, std::string(folder_or_file_sentence), "told in the window in words"},
      {"receiving: a message around something else", AppError::msg("cause").context("outer words"), true,
       "Outer words.", "told in the window in words"},
      {"receiving: a folder in use, its name with a bidi override",
       AppError(ReceiveFolderError(ReceiveFolderError::Taken{"/home/a/\u202egpj.exe", PathRelation::IsInside,
                                                             "Lumbrel's data folder"})),
       true, "/home/a/\\u{202e}gpj.exe is inside Lumbrel's data folder, which only Lumbrel may use.",
       "told in the window in words"},
      {"receiving: a message around a folder in use, with controls and an isolate",
       AppError(ReceiveFolderError(ReceiveFolderError::Shared{"/m/in\n\x1b[2J\u2067x", PathRelation::Is,
                                                              "/m/in, shared on \u201cA\u201d", "choose another"}))
           .context("cannot add it"),
       true, "/m/in\\u{a}\\u{1b}[2J\\u{2067}x is /m/in, shared on \u201cA\u201d: choose another.",
       "told in the window in words"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure's output, as the checks below are the same lines for the whole
    // table.
    SCOPED_TRACE(c.name);
    // Made anew inside the loop and before the call, so the counts below cover this case's lines
    // alone.
    platform::log::testing::CaptureLog log("warn");
    // One call per case: converting the error a second time would log again and break the count of
    // one.
    EXPECT_EQ(c.receiving ? receive_error_words(c.error) : error_to_words(c.error), c.words);
    if (c.logged == nullptr) {
      // Shown in full, the error needs no log line, so silence is part of what is expected.
      EXPECT_TRUE(log.lines().empty());
    } else {
      // Exactly one line with this message: the same replacement must not be reported twice.
      EXPECT_EQ(log.count(c.logged), 1u);
      // The log holds the whole error, not only the words.
      EXPECT_TRUE(log.contains(c.error.full_text().substr(0, 10)));
    }
  }
}

TEST(ErrorWords, Sentences) {
  // Covers both ends of a sentence: "?" and "!" are kept without a full stop, a digit or a quote
  // has no upper case and stays, and a closing quote does not count as an end, so the stop follows
  // it. The é and ß cases are written as UTF-8 bytes; changing the first byte alone would damage
  // them.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"done?", "Done?"},
      {"stop!", "Stop!"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9."},     // é by the full mapping
      {"\xc3\x9f is sharp", "SS is sharp."},           // one character, two in upper case
      {"3 files", "3 files."},
      {"\"quoted\"", "\"quoted\"."},
  };
  // The input is added to the failure message, since one line checks the whole table.
  for (const auto& [in, out] : cases) EXPECT_EQ(as_sentence(in), out) << in;
}

}  // namespace
}  // namespace lumbrel_app::words
