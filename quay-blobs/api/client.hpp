// BlobStoreClient: the handle through which every user reaches a blob store,
// and the frame every call runs in.
//
// A call builds one request, makes its reply channel, sends the StoreMessage on
// the store's bounded command channel (waiting while it is full) and awaits the
// answer. Calls are lazy: nothing is sent until the returned awaitable is first
// awaited; dropping it unawaited sends nothing.
//
// Failures: `Rpc` when the call was not carried through (the store's channel is
// closed, or its reply was dropped unanswered); `Inner` when the store answered
// with an error or its replies broke the call's contract.
//
// Thread-safe: clients are cheap to copy and shared between tasks; each call
// owns its reply channel.
#pragma once

#include <expected>
#include <utility>

#include <asio/awaitable.hpp>

#include "quay-blobs/api/channel.hpp"
#include "quay-blobs/api/message.hpp"
#include "quay-blobs/error/store_error.hpp"

namespace quay_blobs::api {

using error::StoreRpcError;

class BlobStoreClient {
 public:
  explicit BlobStoreClient(channel::Sender<StoreMessage> commands) : commands_(std::move(commands)) {}

  // A one-answer call: the store's reply, or the channel's failure.
  template <class R>
  asio::awaitable<std::expected<typename message_for_t<R>::reply_type, StoreRpcError>> rpc(R request) {
    using Msg = message_for_t<R>;
    using Reply = typename Msg::reply_type;
    auto [tx, rx] = channel::oneshot::make<Reply>();
    StoreMessage message(Msg{std::move(request), std::move(tx), {}});
    // (GCC 12 mishandles a co_await inside a condition's declaration.)
    auto refused = co_await commands_.send(std::move(message));
    if (refused) {
      co_return std::unexpected(StoreRpcError::from(error::SendError(error::SendError::ReceiverClosed{})));
    }
    auto reply = co_await rx.recv();
    if (!reply) {
      co_return std::unexpected(
          StoreRpcError::from(error::OneshotRecvError(error::OneshotRecvError::SenderClosed{})));
    }
    co_return std::move(*reply);
  }

  // A streaming call: the receiving end of the reply stream, or the failure to send.
  template <class R>
  asio::awaitable<std::expected<channel::Receiver<typename message_for_t<R>::item_type>, StoreRpcError>>
  server_streaming(R request, std::size_t capacity) {
    using Msg = message_for_t<R>;
    using Item = typename Msg::item_type;
    auto [tx, rx] = channel::mpsc<Item>(capacity);
    StoreMessage message(Msg{std::move(request), std::move(tx), {}});
    // (GCC 12 mishandles a co_await inside a condition's declaration.)
    auto refused = co_await commands_.send(std::move(message));
    if (refused) {
      co_return std::unexpected(StoreRpcError::from(error::SendError(error::SendError::ReceiverClosed{})));
    }
    co_return std::move(rx);
  }

  const channel::Sender<StoreMessage>& commands() const { return commands_; }

 private:
  channel::Sender<StoreMessage> commands_;
};

// The command channel of a store and the client on it; the store's actor reads
// the receiver.
std::pair<BlobStoreClient, channel::Receiver<StoreMessage>> local_store_channel(std::size_t capacity);

// A one-answer call whose reply is a result: the store's error becomes `Inner`.
template <class T>
std::expected<T, StoreRpcError> flatten(std::expected<std::expected<T, error::BlobApiError>, StoreRpcError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(StoreRpcError::from(std::move(r->error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**r);
  }
}

}  // namespace quay_blobs::api
