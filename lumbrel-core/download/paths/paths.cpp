/*
 * Turns paths into a comparable form and builds the names shown for coffers and batches.
 * `canonicalize_allowing_missing` reads the disk, while the other functions work on their
 * arguments alone.
 */
#include "lumbrel-core/download/paths/paths.hpp"

#include <span>
#include <system_error>
#include <vector>

#include "lumbrel-core/base/hex.hpp"

namespace lumbrel_core::download::paths {

namespace fs = std::filesystem;

std::filesystem::path canonicalize_allowing_missing(const std::filesystem::path& path) {
  std::error_code ec;
  fs::path folded = fs::absolute(path, ec);
  if (ec) folded = path;
  // Folds ".." by text before links are resolved, so "link/.." is the folder that holds the link,
  // not the parent of its target.
  folded = folded.lexically_normal();
  if (!folded.has_filename() && folded != folded.root_path()) {
    folded = folded.parent_path();  // no trailing separator
  }
  // The missing tail, innermost first.
  std::vector<fs::path> missing;
  fs::path existing = folded;
  while (!fs::exists(existing, ec)) {
    // The parent of a root is the root again, so without this the loop would never end.
    if (!existing.has_relative_path()) break;  // the root itself
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  fs::path out = fs::canonical(existing, ec);
  if (ec) out = existing;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  return out;
}

bool lies_in_or_is(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/a/bc" does not lie in "/a/b".
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string coffer_display_name(const std::optional<std::string>& name, const CofferId& coffer_id) {
  if (name && !name->empty()) return *name;
  std::string shown = "Coffer ";
  // Appends digits 0 to 7 of the id.
  shown.append(coffer_id.to_hex(), 0, 8);
  return shown;
}

std::string batch_dir_name(std::size_t batch_index, const std::array<std::uint8_t, 32>& first_hash) {
  std::string name = "b";
  name += std::to_string(batch_index);
  name += '-';
  name += base::to_hex(std::span(first_hash).first(8));
  return name;
}

}  // namespace lumbrel_core::download::paths
