// A message shown before any shell runs, for a program that cannot start:
// started from the desktop menu, its standard error is seen by no one.
//
// Blocks until the dialog is closed. Call from the main thread before any
// other GTK use.
#pragma once

#include <string>

namespace platform::shell {

// Shows `text` as an error titled `title`; false when no display can be
// opened (nothing shown).
bool show_refusal_dialog(const std::string& title, const std::string& text);

}  // namespace platform::shell
