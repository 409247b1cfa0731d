/*
 * Opens the system picker and turns its answers into paths, with a check for those the page could
 * not take back unchanged.
 */
#include "app/send/pick.hpp"

#include "app/commands/file_url.hpp"
#include "platform/shell/services.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_app::send {

std::optional<std::filesystem::path> path_from_picked(std::string_view item) {
  // Must come first: a file URL also holds "://" and would be dropped by the next line.
  if (commands::is_file_url(item)) return commands::file_url_path(item);
  if (item.find("://") != std::string_view::npos) return std::nullopt;  // a URL of another kind
  return std::filesystem::path(std::string(item));
}

bool is_usable_picked_path(const std::filesystem::path& path) {
  // NUL is valid UTF-8, so it needs a test of its own.
  return platform::unicode::is_valid_utf8(path.native()) && path.native().find('\0') == std::string::npos;
}

std::optional<std::vector<std::filesystem::path>> pick_paths_step(const platform::shell::AppHandle& app,
                                                                  bool folders) {
  platform::shell::PickRequest request;
  request.kind = folders ? platform::shell::PickKind::folders : platform::shell::PickKind::files;
  request.title = std::string(kPickTitle);
  return platform::shell::pick_blocking(app.dialogs(), std::move(request));
}

}  // namespace lumbrel_app::send
