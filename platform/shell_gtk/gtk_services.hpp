// The clipboard, opener and native dialogs of the GTK shell. GTK is bound to
// the main thread: calls from other threads are handed to it.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/shell/shell.hpp"

namespace platform::shell {

class GtkServices {
 public:
  virtual ~GtkServices() = default;
  virtual Clipboard& clipboard() = 0;
  virtual Opener& opener() = 0;
  virtual Dialogs& dialogs() = 0;
};

// `toplevel` finds a window by label on the main thread (nullptr: none).
std::unique_ptr<GtkServices> make_gtk_services(Backend& backend,
                                               std::function<GtkWindow*(const std::string&)> toplevel);

}  // namespace platform::shell
