// The main window and the dialog windows: showing, minimizing, opening a
// confirmation. Failures of showing and minimizing are dropped.
//
// Threading: any thread; the shell marshals window work to the main thread.
#pragma once

#include <expected>
#include <string>

#include "lumbrel-core/base/coffer_id.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::dialog {

using lumbrel_core::base::CofferId;
using platform::shell::AppHandle;

// Shows "main", restores it and gives it the focus; while quitting, does so
// for every window whose label begins with "confirm" instead.
void show_main_window(const AppHandle& app);
void minimize_main_window(const AppHandle& app);

struct StopDialog {
  CofferId coffer_id;
};
struct QuitDialog {};
struct StillOpenDialog {};
using DialogKind = std::variant<StopDialog, QuitDialog, StillOpenDialog>;

// Opens a window labelled "confirm-<n>" on the page of the dialog's kind.
std::expected<void, std::string> open_dialog_window(const AppHandle& app, const DialogKind& kind);

}  // namespace lumbrel_app::dialog
