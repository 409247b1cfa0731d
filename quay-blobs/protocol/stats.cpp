/*
 * Formats fetch counts and durations as single-line text. The stats form nests the counters form
 * and the duration form as fields. A duration is split by one unit into a whole part and a padded
 * decimal remainder.
 */
#include "quay-blobs/protocol/stats.hpp"

#include <algorithm>

#include "platform/error/error.hpp"

namespace quay_blobs::protocol {

namespace {

// "." and the digits of `value` over `digits` places, trailing zeros dropped;
// nothing when zero.
std::string fraction(std::uint64_t value, std::size_t digits) {
  // Returning here also keeps the trimming loop below from emptying the string.
  if (value == 0) return "";
  std::string text = std::to_string(value);
  // Left padding keeps the place value: 1000 over 9 digits becomes 000001000, then .000001. The
  // value must fit in the digits, or the subtraction wraps.
  text.insert(0, digits - text.size(), '0');
  while (text.back() == '0') text.pop_back();
  text.insert(0, 1, '.');
  return text;
}

std::string with_unit(std::uint64_t ns, std::uint64_t unit, std::size_t digits, std::string_view name) {
  std::string out = std::to_string(ns / unit);
  out += fraction(ns % unit, digits);
  out += name;
  return out;
}

}  // namespace

std::string duration_debug(std::chrono::nanoseconds d) {
  // Clamping comes before the cast, since a negative count would become a huge unsigned one.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_unit(ns, 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_unit(ns, 1'000, 3, "µs");
  // Unit 1 leaves remainder 0, so no fraction is made.
  return with_unit(ns, 1, 0, "ns");
}

std::string request_counters_debug(const RequestCounters& c) {
  return platform::error::DebugBuilder("RequestCounters")
      .field("payload_bytes_written", std::to_string(c.payload_bytes_written))
      .field("other_bytes_written", std::to_string(c.other_bytes_written))
      .field("payload_bytes_read", std::to_string(c.payload_bytes_read))
      .field("other_bytes_read", std::to_string(c.other_bytes_read))
      .finish();
}

std::string stats_debug(const Stats& s) {
  return platform::error::DebugBuilder("Stats")
      .field("counters", request_counters_debug(s.counters))
      .field("elapsed", duration_debug(s.elapsed))
      .finish();
}

}  // namespace quay_blobs::protocol
