/*
 * Rewrites path text by splitting it at slashes, trimming trailing dots and joining the parts
 * again, and separately looks for control characters.
 */
#include "platform/fs/normal_path.hpp"

#include <string>
#include <vector>

namespace platform::fs {

std::expected<std::filesystem::path, PathFlaw> normal_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(PathFlaw::Nul);
  const bool absolute = text.starts_with('/');
  std::vector<std::string_view> parts;
  // Empty pieces are skipped: "//a/" yields only "a".
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  // Only a trailing "." goes (after a separator, or as the whole of "/.").
  while (!parts.empty() && parts.back() == "." && (absolute || parts.size() > 1)) parts.pop_back();
  std::string out = absolute ? "/" : "";
  for (std::string_view p : parts) {
    // A lone "." was kept by the trimming above so that it is refused here instead of becoming the
    // empty text.
    if (p == "." || p == "..") return std::unexpected(PathFlaw::DotComponent);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(p);
  }
  return std::filesystem::path(std::move(out));
}

bool holds_c0_control(std::string_view text) {
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for controls
    // without the cast.
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

}  // namespace platform::fs
