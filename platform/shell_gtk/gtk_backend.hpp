// The shell's windows on GTK 3 with WebKitGTK 4.1: one window with one web
// view per label, the page served from the program on its own scheme, and
// the page's bridge as a script message handler with replies.
//
// The page carries its own bridge (nothing is injected): it posts
// {"cmd", "args"} as JSON text to the handler "lumbrel" and gets back the
// answer's JSON text or an error. What the shell pushes (events a page
// listens to, progress channel messages, file drops) reaches the page through
// the function `__lumbrelShell` that the page defines. A page may only ever
// be ours: navigations away, new windows and answers to any other address
// are refused.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"

namespace platform::shell {

// One file of the page as the shell sends it.
struct PageFile {
  std::string content_type;
  // Sent as "Content-Security-Policy" when not empty.
  std::string policy;
  std::string body;
};

struct GtkOptions {
  // The file for a request path ("/index.html"); nothing answers "not found".
  std::function<std::optional<PageFile>(std::string_view path)> serve;
  // Whether the page of window `label` may call the shell's own command
  // `command` ("plugin:…"). The shell itself answers listening to events,
  // releasing a listener, closing the calling window and the version.
  std::function<bool(std::string_view label, std::string_view command)> may_call;
  // The program's name for the desktop (its window class and icon name), and
  // the name people see.
  std::string program_name;
  std::string application_name;
  // The application's version, for the page's "plugin:app|version".
  std::string version;
  // Every window's icon, as PNG bytes; empty: none.
  std::vector<unsigned char> icon_png;
  // Lets WebKitWebDriver drive the windows (decided at start: the views are
  // made for it).
  bool automation = false;
};

// The scheme the page is served on and the address of a window's page.
inline constexpr std::string_view kPageScheme = "lumbrel";
std::string page_address(std::string_view url);

std::unique_ptr<Backend> make_gtk_backend(GtkOptions options);

}  // namespace platform::shell
