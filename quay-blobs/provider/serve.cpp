/*
 * Runs a loop per connection that accepts bidirectional streams and hands each to a coroutine in a
 * JoinSet. `accept` enters that loop with copies of the provider's store and event sender, and
 * reports success once the loop ends, whatever became of the streams. The connection's stable id
 * ties together the connected notice, the context of each stream and the closed notice.
 */
#include "quay-blobs/provider/serve.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "quay-blobs/get/wire.hpp"
#include "quay-blobs/provider/provider.hpp"
#include "quay-blobs/provider/read_request.hpp"

namespace quay_blobs::provider {

asio::awaitable<void> serve_stream(api::BlobStoreClient store, events::EventSender events,
                                   platform::net::SendStream send, platform::net::RecvStream recv,
                                   std::uint64_t connection) {
  auto request = co_await read_request(recv);
  if (!request) {
    LOG_DEBUG(log_target, "unreadable request", {{"error", request.error()}});
    (void)send.reset(get::reset_refused);
    co_return;
  }
  if (!request->get) {
    LOG_DEBUG(log_target, "refused a request that is not a get");
    (void)send.reset(get::reset_refused);
    co_return;
  }
  StreamContext ctx{send, recv, connection, request_index_of(send.id())};
  auto served = co_await provider_handle_get(std::move(store), std::move(*request->get), ctx, std::move(events));
  // The error goes no further than the log: this coroutine returns nothing, so the connection's
  // loop neither sees it nor stops for it.
  if (!served) LOG_DEBUG(log_target, "a transfer ended early", {{"error", served.error()}});
  // Releasing the stream finishes a response that was not reset.
}

asio::awaitable<void> serve_connection(api::BlobStoreClient store, events::EventSender events,
                                       platform::net::Connection connection, ServeOptions options) {
  const std::uint64_t key = connection.stable_id();
  (void)co_await events.notify_connected(key, connection.remote_node_id());
  // A limit of zero is raised to one. With zero, the wait for room below would hold even for an
  // empty set, and no stream would be accepted.
  const std::size_t limit = options.max_concurrent_streams == 0 ? 1 : options.max_concurrent_streams;
  platform::runtime::JoinSet<void> streams;
  for (;;) {
    // Finished streams make room; a full set waits for one to end.
    while (streams.len() >= limit) {
      (void)co_await streams.join_next();
    }
    auto accepted = co_await connection.accept_bi();
    if (!accepted) break;
    streams.spawn(serve_stream(store, events, std::move(accepted->first), std::move(accepted->second), key));
  }
  (void)co_await events.notify_closed(key);
}

asio::awaitable<std::expected<void, platform::net::AcceptError>> BlobsProvider::accept(
    platform::net::Connection connection) {
  co_await serve_connection(store_, events_, std::move(connection), options_);
  co_return std::expected<void, platform::net::AcceptError>{};
}

}  // namespace quay_blobs::provider
