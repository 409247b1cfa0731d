// ReaderActivity: what the window shows of a served coffer's readers. The
// activity loop publishes it through a watch twice a second; before its
// first tick it is all zero and all false.
#pragma once

#include <cstdint>

namespace lumbrel_core::transport {

struct ReaderActivity {
  std::uint64_t readers = 0;
  std::uint64_t bytes_per_second = 0;
  bool preparing = false;
  bool only_relayed = false;
  bool giving_way = false;
  bool local_network_declined = false;
  friend bool operator==(const ReaderActivity&, const ReaderActivity&) = default;
};

}  // namespace lumbrel_core::transport
