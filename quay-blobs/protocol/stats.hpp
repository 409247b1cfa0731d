// The counts and time of one fetch from a peer, and their single-line forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quay_blobs::protocol {

// Bytes of blob payload and of other data a fetch wrote to and read from its
// connection.
struct RequestCounters {
  std::uint64_t payload_bytes_written = 0;
  std::uint64_t other_bytes_written = 0;
  std::uint64_t payload_bytes_read = 0;
  std::uint64_t other_bytes_read = 0;
  friend bool operator==(const RequestCounters&, const RequestCounters&) = default;
};

struct Stats {
  RequestCounters counters;
  std::chrono::nanoseconds elapsed{};
};

// "1.5s", "250ms", "1.000001s", "3µs", "0ns": the largest unit of s, ms, µs and
// ns that the duration reaches, with the rest as a fraction without trailing
// zeros. A negative duration prints as 0ns.
std::string duration_debug(std::chrono::nanoseconds d);

// "RequestCounters { payload_bytes_written: 1, other_bytes_written: 2, ... }".
std::string request_counters_debug(const RequestCounters& c);
// "Stats { counters: RequestCounters { ... }, elapsed: 1.5s }".
std::string stats_debug(const Stats& s);

}  // namespace quay_blobs::protocol
