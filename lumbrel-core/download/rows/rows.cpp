/*
 * Gathers the entries under a prefix into a sorted map keyed by their next path component, then
 * moves the rows out in that order and gives each its second figure.
 */
#include "lumbrel-core/download/rows/rows.hpp"

#include "lumbrel-core/disk/disk_probe.hpp"

namespace lumbrel_core::download::rows {

std::vector<FolderRow> list_folder_rows(const manifest::Manifest& manifest, std::optional<std::string_view> prefix,
                                        const std::map<std::string, std::uint64_t>* other) {
  std::map<std::string, FolderRow, std::less<>> by_name;
  for (const auto& entry : manifest.entries) {
    std::string_view rest = entry.path;
    if (prefix) {
      // With prefix "docs", "docs" itself is too short and "docsx/e" has no slash after the
      // prefix, while "docs/b/c" goes on as "b/c".
      if (rest.size() <= prefix->size() || !rest.starts_with(*prefix) || rest[prefix->size()] != '/') continue;
      rest.remove_prefix(prefix->size() + 1);
    }
    const auto slash = rest.find('/');
    // Without a slash the length is `npos`, which takes the whole rest as the name.
    const std::string_view name = rest.substr(0, slash);
    auto it = by_name.find(name);
    if (it == by_name.end()) it = by_name.emplace(std::string(name), FolderRow{.name = std::string(name)}).first;
    FolderRow& row = it->second;
    row.files += 1;
    row.bytes = disk::saturating_add(row.bytes, entry.size);
    // Once true it stays true, whatever entries follow.
    row.folder = row.folder || slash != std::string_view::npos;
  }
  std::vector<FolderRow> rows;
  rows.reserve(by_name.size());
  for (auto& named : by_name) {
    FolderRow& row = named.second;
    if (other == nullptr) {
      row.other_bytes = row.bytes;
    } else if (auto found = other->find(row.name); found != other->end()) {
      row.other_bytes = found->second;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace lumbrel_core::download::rows
