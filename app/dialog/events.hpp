// The main window's events and the confirmation dialogs: closing "main"
// minimizes it and shows the "still open" notice until the user has
// acknowledged it once; an exit request becomes the quit confirmation.
//
// Threading: the handler runs on the main thread and only spawns; the tasks
// read the database on the pool for blocking work.
#pragma once

#include <asio/awaitable.hpp>

#include "app/dialog/windows.hpp"

namespace lumbrel_app::dialog {

void on_main_window_event(const platform::shell::Window& window, platform::shell::WindowEvent& event);
asio::awaitable<void> show_still_open(AppHandle app);
asio::awaitable<void> show_quit_dialog(AppHandle app, DialogKind kind);

}  // namespace lumbrel_app::dialog
