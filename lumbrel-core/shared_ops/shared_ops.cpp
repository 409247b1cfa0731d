/*
 * Cuts manifest entries into batches, splices two entry lists, totals sizes per folder and lists
 * the folders of received coffers. Each function reads its arguments and returns a new value; they
 * share no state and do not call one another.
 */
#include "lumbrel-core/shared_ops/shared_ops.hpp"

#include <limits>

#include "lumbrel-core/download/paths/paths.hpp"

namespace lumbrel_core::shared_ops {

std::vector<EntryBatch> split_into_batches(std::span<const ManifestEntry> entries, std::uint64_t max_bytes,
                                           std::size_t max_files) {
  std::vector<EntryBatch> batches;
  std::size_t start = 0;
  std::uint64_t bytes = 0;
  // The index in the name is the number of batches closed so far. `entries[start]` must exist, so
  // this is not called for an empty list.
  auto close = [&](std::size_t end) {
    batches.push_back({download::paths::batch_dir_name(batches.size(), entries[start].hash), start, end});
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t count = i - start;
    const std::uint64_t size = entries[i].size;
    // An empty batch takes any entry, so no batch is ever empty.
    const bool joins = count == 0 || (count < max_files && bytes <= max_bytes && size <= max_bytes - bytes);
    if (joins) {
      bytes += size;
      continue;
    }
    close(i);
    start = i;
    bytes = size;
  }
  // The loop closes a batch only when a later entry does not fit, so the last one is closed here.
  if (start < entries.size()) close(entries.size());
  return batches;
}

std::vector<ManifestEntry> splice_entries_after_path(std::span<const ManifestEntry> older,
                                                     std::span<const ManifestEntry> newer,
                                                     const std::optional<std::string_view>& after) {
  std::size_t keep_from = 0;
  if (after) {
    // std::string_view compares as bytes (char_traits<char> compares unsigned).
    auto it = std::upper_bound(older.begin(), older.end(), *after,
                               [](std::string_view a, const ManifestEntry& e) { return a < std::string_view(e.path); });
    // The search stops past an entry equal to `after`, which is thus left out: a, b, c with
    // `after` b keeps only c.
    keep_from = static_cast<std::size_t>(it - older.begin());
  }
  std::vector<ManifestEntry> out(newer.begin(), newer.end());
  out.insert(out.end(), older.begin() + static_cast<std::ptrdiff_t>(keep_from), older.end());
  return out;
}

Manifest new_partial_manifest(std::string name, std::vector<ManifestEntry> entries) {
  return Manifest{std::move(name), std::move(entries), true};
}

std::map<std::string, std::uint64_t> folder_size_totals(const Manifest& manifest) {
  std::map<std::string, std::uint64_t> totals;
  auto add = [&totals](std::string key, std::uint64_t size) {
    std::uint64_t& t = totals[std::move(key)];
    // On overflow the wrapped sum is already in `t`, so it is replaced by the maximum, and later
    // additions cannot lower it.
    if (__builtin_add_overflow(t, size, &t)) t = std::numeric_limits<std::uint64_t>::max();
  };
  for (const ManifestEntry& e : manifest.entries) {
    const std::string_view path = e.path;
    const std::size_t first = path.find('/');
    // Without a slash `first` is npos and `substr` takes the whole path.
    add(std::string(path.substr(0, first)), e.size);
    if (first == std::string_view::npos) continue;
    // "a/b/c.txt" counts under "a" and "a/b". "a/x.txt" has no second slash, so it counts under
    // "a" and its full path.
    const std::size_t second = path.find('/', first + 1);
    add(std::string(path.substr(0, second)), e.size);
  }
  return totals;
}

std::vector<std::pair<std::filesystem::path, std::string>> other_received_folders(
    const CofferId& excluded, std::span<const store::JoinedCoffer> joined) {
  std::vector<std::pair<std::filesystem::path, std::string>> out;
  for (const store::JoinedCoffer& coffer : joined) {
    if (coffer.coffer_id == excluded) continue;
    out.emplace_back(download::paths::canonicalize_allowing_missing(coffer.output_dir),
                     "the folder of the received coffer \u201c" +
                         download::paths::coffer_display_name(coffer.name, coffer.coffer_id) + "\u201d");
  }
  return out;
}

}  // namespace lumbrel_core::shared_ops
