// The blob handler of a served coffer: the protocol handler of "/quay-bytes/4".
//
// Each reader connection gets two companion tasks (reader paths, local
// network) and at most 16 request streams served at once; each stream serves
// one GET for one blob of the version served now, from the store that holds
// it ready, and every other request is ended on its stream with a reset code
// (1 refused, 2 not ready, 3 failed while serving). The connection stays open
// for further streams. A connection's end is reported once its streams have
// all ended, so no late stream marks a forgotten connection.
//
// The readers' asks go to the files keeper's notice channel, which is
// unbounded; the handler adds one only while fewer than 1,024 wait (the
// keeper keeps few asks and readers ask again).
//
// `watch_provider_events` is the handler's provider events task: it starts
// one byte-counting task per GET notice and drops every other event.
//
// Thread-safe: a `BlobsHandler` is shared by the router's connection tasks;
// each stream task holds its own copies of the handler's shared parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "lumbrel-core/local_network/declined/declined.hpp"
#include "lumbrel-core/share/files_keeper/notice.hpp"
#include "lumbrel-core/transport/quay/activity/counters.hpp"
#include "lumbrel-core/transport/quay/local_network/local_network.hpp"
#include "lumbrel-core/transport/quay/serving/serving.hpp"
#include "platform/net/router.hpp"
#include "quay-blobs/provider/events/events.hpp"

namespace lumbrel_core::transport::quay::handler {

inline constexpr std::string_view log_target = "lumbrel_core::transport::quay::handler";
inline constexpr std::string_view blobs_alpn = "/quay-bytes/4";
inline constexpr std::size_t event_capacity = 32;
inline constexpr std::size_t max_streams_per_connection = 16;
inline constexpr std::size_t max_waiting_asks = 1024;
inline constexpr std::chrono::seconds relay_only_after_default{30};

// The events the handler asks the provider for: GET notices with their
// transfer updates, nothing else; the other request kinds are refused.
quay_blobs::provider::events::EventMask core_event_mask();

struct BlobsHandlerParts {
  serving::Serving serving;
  activity::Activity activity;
  quay_blobs::provider::events::EventSender events;
  std::chrono::nanoseconds relay_only_after = relay_only_after_default;
  share::files_keeper::KeeperNoticeSender demand;
  platform::net::Endpoint endpoint;
  std::shared_ptr<::lumbrel_core::local_network::declined::SharedProbe> probe;
  local_network::LocalNetworkTiming local_network_timing;
};

class BlobsHandler final : public platform::net::AlpnProtocol {
 public:
  explicit BlobsHandler(BlobsHandlerParts parts) : parts_(std::move(parts)) {}

  std::string debug() const override;
  asio::awaitable<std::expected<void, platform::net::AcceptError>> accept(
      platform::net::Connection connection) override;

  const BlobsHandlerParts& parts() const { return parts_; }

 private:
  BlobsHandlerParts parts_;
};

// Makes the handler with its provider events channel and starts the events
// task on the calling thread's runtime (nobody waits for it; it ends when the
// last copy of the event sender is gone).
std::shared_ptr<BlobsHandler> spawn_provider_events_task(
    serving::Serving serving, activity::Activity activity, std::chrono::nanoseconds relay_only_after,
    share::files_keeper::KeeperNoticeSender demand, platform::net::Endpoint endpoint,
    std::shared_ptr<::lumbrel_core::local_network::declined::SharedProbe> probe,
    local_network::LocalNetworkTiming local_network_timing = {});

// Serves one request stream of connection `key` to its end.
asio::awaitable<void> serve_blobs_stream(BlobsHandlerParts parts, platform::net::SendStream send,
                                         platform::net::RecvStream recv, std::uint64_t key);

// Serves one reader connection until it ends.
asio::awaitable<void> serve_blobs_connection(BlobsHandlerParts parts, platform::net::Connection connection);

asio::awaitable<void> watch_provider_events(quay_blobs::provider::events::EventReceiver events,
                                            activity::SharedCounters counters, activity::ActivitySender sender);

}  // namespace lumbrel_core::transport::quay::handler
