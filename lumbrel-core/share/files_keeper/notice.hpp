// KeeperNotice: what the files keeper of a shared coffer is told by the
// serving side, over one unbounded channel with many senders and the keeper
// as its one receiver. Senders never wait.
//
// The blob handler sends `Asked` (a reader's GET for a blob the coffer
// serves; `served` false when no store held it ready) and `ConnectionEnded`;
// the made store sends `BlobForgotten` when a served blob turned out not to
// be servable (`changed` when its file's content or size changed). The
// handler's own items are capped by the handler; `BlobForgotten` is sent
// under the served version's lock and so is never dropped and never waits.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "platform/runtime/mpsc.hpp"
#include "quay-blobs/hash/hash.hpp"

namespace lumbrel_core::share::files_keeper {

namespace keeper_notice {
struct Asked {
  bool served = false;
  std::uint64_t connection = 0;
  quay_blobs::hash::Hash hash;
  friend bool operator==(const Asked&, const Asked&) = default;
};
struct ConnectionEnded {
  std::uint64_t connection = 0;
  friend bool operator==(const ConnectionEnded&, const ConnectionEnded&) = default;
};
struct BlobForgotten {
  quay_blobs::hash::Hash hash;
  bool changed = false;
  friend bool operator==(const BlobForgotten&, const BlobForgotten&) = default;
};
}  // namespace keeper_notice

// Kinds 0, 1, 2 in this order.
using KeeperNotice = std::variant<keeper_notice::Asked, keeper_notice::ConnectionEnded, keeper_notice::BlobForgotten>;

using KeeperNoticeSender = platform::runtime::mpsc::UnboundedSender<KeeperNotice>;
using WeakKeeperNoticeSender = platform::runtime::mpsc::WeakUnboundedSender<KeeperNotice>;
using KeeperNoticeReceiver = platform::runtime::mpsc::Receiver<KeeperNotice>;

inline std::pair<KeeperNoticeSender, KeeperNoticeReceiver> keeper_notice_channel() {
  return platform::runtime::mpsc::unbounded_channel<KeeperNotice>();
}

}  // namespace lumbrel_core::share::files_keeper
