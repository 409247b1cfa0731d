// The main window, the about window and the confirmation windows: showing,
// raising, minimizing, opening. Only building a new window can fail; every
// show, restore, focus, minimize and close request drops its failure.
//
// Threading: any thread; the shell marshals window work to the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "lumbrel-core/base/coffer_id.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::dialog {

using lumbrel_core::base::CofferId;
using platform::shell::AppHandle;

// Shows "main", restores it and gives it the focus; while quitting, does so
// for every confirmation window instead and leaves "main" alone.
void show_main_window(const AppHandle& app);
void minimize_main_window(const AppHandle& app);
// Raises the open about window, or makes one.
std::expected<void, std::string> open_about_window(const AppHandle& app);

struct StopDialog {
  CofferId coffer_id;
};
struct QuitDialog {};
struct StillOpenDialog {};
using DialogKind = std::variant<StopDialog, QuitDialog, StillOpenDialog>;

// Closes every open confirmation and opens "confirm-<n>" on the page of the
// dialog's kind; n counts up from 0 and is never handed out twice in a run.
std::expected<void, std::string> open_dialog_window(const AppHandle& app, const DialogKind& kind);

// A label of at least 7 characters beginning with "confirm".
bool is_confirmation(std::string_view label);

// Shows, restores and focuses one window.
void bring_forward(const platform::shell::Window& window);

}  // namespace lumbrel_app::dialog
