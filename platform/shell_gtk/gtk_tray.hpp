// Tray icons of the GTK shell as StatusNotifier items (their menus over
// dbusmenu), through the application indicator library. Pictures are
// written once each as PNG files into a folder of this run, which the
// indicator names to the desktop; the folder goes when the program ends,
// and a start clears the folders that runs which did not get there left.
//
// Thread-safe: calls from other threads are handed to the main thread.
#pragma once

#include <memory>
#include <string>

#include "platform/shell/shell.hpp"

namespace platform::shell {

// `program_name` becomes the items' id on the bus.
std::unique_ptr<Tray> make_gtk_tray(Backend& backend, std::string program_name);
// Takes a GTK tray's pictures folder away, just before the process ends; on
// the main thread.
void remove_tray_pictures(Tray& tray);

}  // namespace platform::shell
