/*
 * Converts levels to their fixed names and reads thresholds from a word or a digit.
 */
#include "platform/log/level.hpp"

#include <array>
#include <cctype>

namespace platform::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only by a value that is none of the enumerators.
  return "TRACE";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    // Relies on the enumerators being numbered 0 to 5: '3' - '0' is 3, which is Info.
    return static_cast<LevelFilter>(text[0] - '0');
  }
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> names{{
      {"off", LevelFilter::Off},
      {"error", LevelFilter::Error},
      {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},
      {"debug", LevelFilter::Debug},
      {"trace", LevelFilter::Trace},
  }};
  for (const auto& [name, level] : names) {
    if (name.size() != text.size()) continue;
    bool same = true;
    // Only the input is lowered, so the names in the table must stay lower case. The size check
    // above keeps text[i] in range.
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(text[i])) == name[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

}  // namespace platform::log
