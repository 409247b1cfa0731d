/*
 * Refuses a folder that overlaps a protected one in either direction, then looks through the
 * folder's own components for two drive system names, a test that exempt folders still go through.
 */
#include "lumbrel-core/download/folder/protected.hpp"

#include <algorithm>

#include "lumbrel-core/download/paths/paths.hpp"
#include "platform/unicode/text.hpp"

namespace lumbrel_core::download::folder {

namespace {

namespace fs = std::filesystem;

std::string shown_name(const fs::path& folder) {
  const fs::path name = folder.filename();
  // A root such as "/" has no last component, so the whole path is shown instead of an empty name.
  return name.empty() ? folder.string() : name.string();
}

}  // namespace

std::optional<std::string> check_not_protected_folder(const fs::path& folder, std::span<const fs::path> exempt,
                                                      std::span<const fs::path> protected_folders) {
  const bool is_exempt = std::any_of(exempt.begin(), exempt.end(), [&](const fs::path& e) {
    return paths::lies_in_or_is(folder, paths::canonicalize_allowing_missing(e));
  });
  if (!is_exempt) {
    for (const fs::path& p : protected_folders) {
      // Both lists are resolved here but `folder` is compared as given, so an unresolved link in
      // it would miss a match.
      const fs::path canonical = paths::canonicalize_allowing_missing(p);
      if (paths::lies_in_or_is(folder, canonical) || paths::lies_in_or_is(canonical, folder)) return shown_name(p);
    }
  }
  for (const fs::path& component : folder) {
    const std::string lower = platform::unicode::to_lower(component.string());
    if (lower == "system volume information" || lower == "$recycle.bin") return lower;
  }
  return std::nullopt;
}

}  // namespace lumbrel_core::download::folder
