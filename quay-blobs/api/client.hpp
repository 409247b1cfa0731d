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
// owns its reply channel. A call's awaitable refers to the client it was made
// on, so the free calls below take their client by value.
//
// Inside a coroutine, an argument of a coroutine call that is itself awaited is
// always a named value (or std::move of one), never a temporary: GCC 12 copies
// such a temporary bit by bit, and a short string in it then points into the
// caller's frame.
#pragma once

#include <cstddef>
#include <expected>
#include <utility>

#include <asio/awaitable.hpp>

#include "quay-blobs/api/message.hpp"
#include "quay-blobs/error/store_error.hpp"

namespace quay_blobs::api {

using error::StoreRpcError;

// A request-channel failure as the client's error.
inline StoreRpcError make_store_rpc_error(error::ChannelError e) { return StoreRpcError::from(std::move(e)); }

// The client's failure to deliver a message: the store's actor has ended.
StoreRpcError store_gone_error();
// The store dropped a one-answer reply without answering.
StoreRpcError reply_dropped_error();

class BlobStoreClient {
 public:
  using CommandSender = ItemSender<StoreMessage>;

  explicit BlobStoreClient(CommandSender commands) : commands_(std::move(commands)) {}

  // A one-answer call: the store's reply, or the channel's failure.
  template <class R>
  asio::awaitable<std::expected<typename message_for_t<R>::reply_type, StoreRpcError>> rpc(R request) {
    using Msg = message_for_t<R>;
    using Reply = typename Msg::reply_type;
    auto channel = platform::runtime::oneshot::channel<Reply>();
    ReplySender<Reply> tx = std::move(channel.first);
    platform::runtime::oneshot::Receiver<Reply> rx = std::move(channel.second);
    StoreMessage message(Msg{std::move(request), std::move(tx), {}});
    // A named result: GCC 12 mishandles a co_await inside a condition.
    const bool sent = co_await send(std::move(message));
    if (!sent) co_return std::unexpected(store_gone_error());
    std::optional<Reply> reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(reply_dropped_error());
    co_return std::move(*reply);
  }

  // A streaming call: the receiving end of the reply stream (of `capacity`
  // items, at least 1), or the failure to send.
  template <class R>
  asio::awaitable<std::expected<ItemReceiver<typename message_for_t<R>::item_type>, StoreRpcError>>
  server_streaming(R request, std::size_t capacity) {
    using Msg = message_for_t<R>;
    using Item = typename Msg::item_type;
    auto channel = platform::runtime::mpsc::channel<Item>(capacity);
    ItemSender<Item> tx = std::move(channel.first);
    ItemReceiver<Item> rx = std::move(channel.second);
    StoreMessage message(Msg{std::move(request), std::move(tx), {}});
    const bool sent = co_await send(std::move(message));
    if (!sent) co_return std::unexpected(store_gone_error());
    co_return std::move(rx);
  }

  // Sends a message the caller built (the update kinds); false when the store is gone.
  asio::awaitable<bool> send(StoreMessage message) {
    auto sent = co_await commands_.send(std::move(message));
    co_return sent.has_value();
  }

  const CommandSender& commands() const { return commands_; }

 private:
  CommandSender commands_;
};

// The command channel of a store and the client on it; the store's actor reads
// the receiver.
std::pair<BlobStoreClient, ItemReceiver<StoreMessage>> local_store_channel(std::size_t capacity);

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
