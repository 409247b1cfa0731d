/*
 * Condenses pairs of received and saved paths into one line per renamed file or folder, with the
 * number of files it covers. `write_saved_lines` sorts the rows by received path and hands them to
 * `saved_lines_of`, which keeps the order of first appearance.
 */
#include "lumbrel-core/download/saved_lines/saved_lines.hpp"

#include <algorithm>
#include <unordered_map>

namespace lumbrel_core::download::saved_lines {

namespace {

// The prefix of `path` that ends with its component `index` (0-based).
std::string_view prefix_through(std::string_view path, std::size_t index) {
  // For "a/b/c" and index 1 the slashes are found at 1 and 3, which gives "a/b".
  std::size_t end = 0;
  for (std::size_t i = 0;; ++i) {
    end = path.find('/', end);
    if (end == std::string_view::npos || i == index) break;
    ++end;
  }
  return path.substr(0, end);
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    // For the last component `slash` is `npos`, and `substr` cuts the length to what is left.
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

std::vector<SavedLine> saved_lines_of(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  std::vector<SavedLine> lines;
  // Key: the received and the saved prefix, joined by a NUL that no path holds.
  std::unordered_map<std::string, std::size_t> positions;
  for (const auto& [path, saved] : pairs) {
    if (path == saved) continue;
    const auto p = components(path);
    const auto s = components(saved);
    // Paths of different depth cannot be compared component by component, so they give no line.
    if (p.size() != s.size()) continue;
    std::size_t j = 0;
    while (j + 1 < p.size() && p[j] == s[j]) ++j;
    // "a/b/x" saved as "a/b2/x" first differs at index 1 and gives the line "a/b" to "a/b2",
    // shared by other files under that folder.
    const std::string_view line_path = prefix_through(path, j);
    const std::string_view line_saved = prefix_through(saved, j);
    std::string key(line_path);
    key += '\0';
    key += line_saved;
    const auto [it, fresh] = positions.try_emplace(std::move(key), lines.size());
    if (fresh) {
      lines.push_back(SavedLine{std::string(line_path), std::string(line_saved), 1});
    } else {
      ++lines[it->second].files;
    }
  }
  return lines;
}

std::vector<SavedLine> write_saved_lines(std::span<const store::DownloadedFile> rows) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(rows.size());
  for (const auto& row : rows) pairs.emplace_back(row.path, row.saved_as);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return saved_lines_of(pairs);
}

}  // namespace lumbrel_core::download::saved_lines
