#include "app/send/pick.hpp"

#include "platform/shell/services.hpp"

namespace lumbrel_app::send {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> path_from_picked(std::string_view item) {
  if (!starts_with_no_case(item, "file:")) {
    if (item.find("://") != std::string_view::npos) return std::nullopt;  // a URL of another kind
    return std::filesystem::path(std::string(item));
  }
  std::string_view rest = item.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !(host.size() == 9 && starts_with_no_case(host, "localhost"))) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  // The query and the fragment are no part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string bytes;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      bytes += rest[i];
      continue;
    }
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return std::filesystem::path(bytes);
}

std::optional<std::vector<std::filesystem::path>> pick_paths_step(const platform::shell::AppHandle& app,
                                                                  bool folders) {
  platform::shell::PickRequest request;
  request.kind = folders ? platform::shell::PickKind::folders : platform::shell::PickKind::files;
  request.title = std::string(kPickTitle);
  return platform::shell::pick_blocking(app.dialogs(), std::move(request));
}

}  // namespace lumbrel_app::send
