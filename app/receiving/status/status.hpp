// Shared types of the received list and the preview: the saved-as note and
// the advice that ends a stop sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumbrel-core/download/saved_lines/saved_lines.hpp"

namespace lumbrel_app::receiving::status {

// The one saved-line type of the download.
using SavedAsLine = lumbrel_core::download::saved_lines::SavedLine;

inline constexpr std::size_t saved_as_limit = 200;

// At most 200 lines, escaped; `more` those left out, `files` all their files.
struct SavedAsNote {
  std::vector<SavedAsLine> lines;
  std::uint64_t more = 0;
  std::uint64_t files = 0;
  friend bool operator==(const SavedAsNote&, const SavedAsNote&) = default;
};

// How a stop sentence ends.
enum class StopAdvice { TryAgain, LookAgain, ForgetAndAddAgain, TriesByItself };

}  // namespace lumbrel_app::receiving::status
