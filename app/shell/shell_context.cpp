/*
 * Gathers the program's identity, main window, policy and icon into one record, then turns that
 * record into the options of the GTK backend. build_shell_context must run first, as
 * make_window_backend reads everything but the automation flag and the program name from its
 * result. Page requests and command checks reach PageAssets::serve and page_may_call through the
 * two callbacks set here.
 */
#include "app/shell/shell_context.hpp"

#include "app/shell/page_access.hpp"
#include "platform/shell_gtk/gtk_backend.hpp"

#ifndef LUMBREL_APP_IDENTIFIER
#error "the build sets LUMBREL_APP_IDENTIFIER"
#endif

namespace lumbrel_app {

ShellContext build_shell_context(const PageAssets& assets) {
  ShellContext context;
  context.config.product_name = std::string(kProductName);
  context.config.identifier = LUMBREL_APP_IDENTIFIER;
  context.config.version = std::string(kVersion);
  platform::shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.width = 700;
  main.height = 600;
  main.resizable = false;
  main.visible = false;
  main.center = true;
  context.config.windows.push_back(std::move(main));
  context.policy = std::string(kContentSecurityPolicy);
  // Only the address is kept, so `assets` must outlive the context and the backend made from it.
  context.assets = &assets;
  for (const auto& asset : assets.list()) {
    if (asset.content_type != "image/png") continue;
    // If the picture does not unpack, icon_png stays empty and the start goes on; with several
    // pictures the last one that unpacks would win.
    if (auto png = assets.get_asset(asset.key)) context.icon_png.assign(png->begin(), png->end());
  }
  return context;
}

std::unique_ptr<platform::shell::Backend> make_window_backend(const ShellContext& context, bool automation) {
  platform::shell::GtkOptions options;
  const PageAssets* assets = context.assets;
  // The callback holds the assets pointer and its own copy of the policy, so it does not refer to
  // `context` after this function returns.
  options.serve = [assets, policy = context.policy](std::string_view path) -> std::optional<platform::shell::PageFile> {
    auto response = assets->serve(path, policy);
    if (!response) return std::nullopt;
    return platform::shell::PageFile{std::move(response->content_type), std::move(response->policy),
                                     std::move(response->body)};
  };
  options.may_call = [](std::string_view label, std::string_view command) { return page_may_call(label, command); };
  options.program_name = "lumbrel";
  options.application_name = context.config.product_name;
  options.version = context.config.version;
  options.icon_png = context.icon_png;
  options.automation = automation;
  return platform::shell::make_gtk_backend(std::move(options));
}

}  // namespace lumbrel_app
