/*
 * Builds the two channel failures a call reports as `Rpc`, and the bounded channel that joins a
 * client to its store.
 */
#include "quay-blobs/api/client.hpp"

namespace quay_blobs::api {

StoreRpcError store_gone_error() {
  return StoreRpcError::from(error::SendError(error::SendError::ReceiverClosed{}));
}

StoreRpcError reply_dropped_error() {
  return StoreRpcError::from(error::OneshotRecvError(error::OneshotRecvError::SenderClosed{}));
}

// Once the returned receiver is destroyed, sends from the client fail.
std::pair<BlobStoreClient, ItemReceiver<StoreMessage>> local_store_channel(std::size_t capacity) {
  auto channel = platform::runtime::mpsc::channel<StoreMessage>(capacity);
  return {BlobStoreClient(std::move(channel.first)), std::move(channel.second)};
}

}  // namespace quay_blobs::api
