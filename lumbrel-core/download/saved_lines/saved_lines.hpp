// Saved lines: where received files went under other names, told briefly.
// One line per highest folder or file whose name changed, with the number of
// files under it, so a folder saved as "photos (2)" costs one line however
// many files it holds.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumbrel-core/store/rows.hpp"

namespace lumbrel_core::download::saved_lines {

struct SavedLine {
  std::string path;      // the received path cut after its first changed component
  std::string saved_as;  // the saved path cut after the same component
  std::uint64_t files = 0;
  friend bool operator==(const SavedLine&, const SavedLine&) = default;
};

// The lines of (received path, saved path) pairs, taken in the given order;
// lines come out in the order of their first file. Pairs that are equal, or
// whose two paths have different numbers of components, give no line.
std::vector<SavedLine> saved_lines_of(std::span<const std::pair<std::string_view, std::string_view>> pairs);

// The lines of a received coffer's records, taken in path order.
std::vector<SavedLine> write_saved_lines(std::span<const store::DownloadedFile> rows);

}  // namespace lumbrel_core::download::saved_lines
