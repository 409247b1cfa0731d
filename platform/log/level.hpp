// Severity levels of log events and the thresholds a filter compares them with.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::log {

// Most severe first; a larger value is more verbose.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A threshold: events at or above this severity pass. `Off` lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr bool allows(LevelFilter filter, Level level) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

constexpr LevelFilter more_verbose(LevelFilter a, LevelFilter b) {
  return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(b) ? a : b;
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// "trace", "debug", "info", "warn", "error", "off" in any case, or a digit 0 (off) to 5 (trace).
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace platform::log
