/*
 * Keeps a map from peer to reader and a queue of the same peers in order of first note, so the
 * oldest can be dropped directly.
 */
#include "lumbrel-core/transport/quay/report_protocol/peers_that_read.hpp"

namespace lumbrel_core::transport::quay::report_protocol {

void PeersThatRead::note_read(const PeerId& peer) {
  std::lock_guard lock(mutex_);
  // A repeated note keeps the peer's reader and its place in the queue.
  if (!peers_.try_emplace(peer).second) return;
  order_.push_back(peer);
  while (order_.size() > capacity_) {
    peers_.erase(order_.front());
    order_.pop_front();
  }
}

bool PeersThatRead::speaks_for(const PeerId& peer, const ReaderKeyId& reader) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  if (!it->second) it->second = reader;
  return *it->second == reader;
}

}  // namespace lumbrel_core::transport::quay::report_protocol
