#include "app/shell/page_access.hpp"

#include <algorithm>
#include <array>

namespace lumbrel_app {

namespace {

constexpr std::array<std::string_view, 4> kAllowed = {
    "plugin:app|version",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|close",
};

// The windows the program opens: the main window, the about window and the
// confirmation windows with their counter.
constexpr std::array<std::string_view, 3> kWindows = {"about", "confirm-*", "main"};

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one back-track point: enough for "*" alone.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool page_may_call(std::string_view label, std::string_view command) {
  if (std::ranges::find(kAllowed, command) == kAllowed.end()) return false;
  return std::ranges::any_of(kWindows, [&](std::string_view pattern) { return label_matches(pattern, label); });
}

}  // namespace lumbrel_app
