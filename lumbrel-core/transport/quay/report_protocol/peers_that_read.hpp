// The peers that read a served coffer's signed record, and the one reader
// each of them speaks for. Anyone holding a link can sign reports with keys
// made on the spot; a real receiver also reads the coffer from the endpoint
// it reports from. The record server notes each peer it answered with the
// record; the report keeper asks whether a report's sender is such a peer.
//
// Bounded: past `capacity` peers the one noted longest ago is forgotten.
// Thread-safe: one mutex, held for each call only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace lumbrel_core::transport::quay::report_protocol {

using PeerId = std::array<std::uint8_t, 32>;
using ReaderKeyId = std::array<std::uint8_t, 32>;

class PeersThatRead {
 public:
  static constexpr std::size_t default_capacity = 8192;
  explicit PeersThatRead(std::size_t capacity = default_capacity) : capacity_(capacity) {}

  // `peer` was answered with the coffer's record.
  void note_read(const PeerId& peer);
  // True when `peer` read the record and speaks for `reader`: the first
  // reader a peer reports for is its own, and it speaks for no other.
  bool speaks_for(const PeerId& peer, const ReaderKeyId& reader);

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::map<PeerId, std::optional<ReaderKeyId>> peers_;  // guarded by `mutex_`
  std::deque<PeerId> order_;                            // guarded by `mutex_`; oldest first
};

}  // namespace lumbrel_core::transport::quay::report_protocol
