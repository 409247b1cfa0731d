// Serving the blob protocol from one store: each request stream of a
// connection is read, refused unless it is a readable get (reset with code 1),
// and otherwise answered by `provider_handle_get`.
//
// A connection's request streams are served by tasks of their own, at most
// `max_concurrent_streams` at once: the next stream is accepted only when one
// of them has ended, so one peer cannot make the provider hold many request
// bodies at a time. Every failure stays on its stream; the connection stays
// open for the next one.
//
// Runs on the asynchronous runtime (it spawns tasks); `BlobsProvider` is safe
// to share between the router's connection tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/net/router.hpp"
#include "quay-blobs/api/client.hpp"
#include "quay-blobs/provider/events/events.hpp"

namespace quay_blobs::provider {

struct ServeOptions {
  std::size_t max_concurrent_streams = 16;
};

// Serves one request stream to its end and releases it.
asio::awaitable<void> serve_stream(api::BlobStoreClient store, events::EventSender events,
                                   platform::net::SendStream send, platform::net::RecvStream recv,
                                   std::uint64_t connection);

// Serves a connection's request streams until the connection ends, then
// reports its end to the events.
asio::awaitable<void> serve_connection(api::BlobStoreClient store, events::EventSender events,
                                       platform::net::Connection connection, ServeOptions options = {});

// The protocol handler of the blob protocol's ALPN over one store.
class BlobsProvider final : public platform::net::AlpnProtocol {
 public:
  BlobsProvider(api::BlobStoreClient store, events::EventSender events, ServeOptions options = {})
      : store_(std::move(store)), events_(std::move(events)), options_(options) {}

  std::string debug() const override { return "BlobsProvider"; }
  asio::awaitable<std::expected<void, platform::net::AcceptError>> accept(
      platform::net::Connection connection) override;

 private:
  api::BlobStoreClient store_;
  events::EventSender events_;
  ServeOptions options_;
};

}  // namespace quay_blobs::provider
