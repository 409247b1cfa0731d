// The fixed record the shell starts the program with: who the program is,
// its main window, the policy its page runs under, and the page itself.
// Nothing of it is read at run time; it is built once at start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/shell/page_assets.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app {

inline constexpr std::string_view kProductName = "Lumbrel";
inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kDescription = "The Lumbrel desktop app";
inline constexpr std::string_view kPackageName = "lumbrel-app";
// Sent with every HTML page, extended by the page script's hash.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

struct ShellContext {
  platform::shell::Config config;
  std::string policy;
  const PageAssets* assets = nullptr;
  // The program's icon as PNG bytes (the page's picture): every window's icon.
  std::vector<unsigned char> icon_png;
};

// The record for this build, over the embedded page.
ShellContext build_shell_context(const PageAssets& assets = PageAssets::embedded());

// The window shell for `context`: GTK and WebKitGTK; `automation` lets
// WebKitWebDriver drive its windows.
std::unique_ptr<platform::shell::Backend> make_window_backend(const ShellContext& context, bool automation);

}  // namespace lumbrel_app
