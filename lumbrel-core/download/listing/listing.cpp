#include "lumbrel-core/download/listing/listing.hpp"

#include "lumbrel-core/download/shown.hpp"

namespace lumbrel_core::download::listing {

namespace {

bool is_plain_path(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos ||
        part.find('\\') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

DownloadError refused(std::string_view path, std::string_view reason) {
  return DownloadError(DownloadError::RefusedWrite{escape_controls_and_bidi(path), std::string(reason)});
}

}  // namespace

std::expected<void, DownloadError> check_listing_paths(const manifest::Manifest& manifest) {
  for (const auto& entry : manifest.entries) {
    if (!is_plain_path(entry.path)) return std::unexpected(refused(entry.path, not_plain_here));
  }
  return {};
}

std::expected<void, DownloadError> check_listing_sizes(const manifest::Manifest& manifest) {
  for (const auto& entry : manifest.entries) {
    if (entry.size > largest_entry_size) return std::unexpected(refused(entry.path, size_too_large));
  }
  return {};
}

}  // namespace lumbrel_core::download::listing
