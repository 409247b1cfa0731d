/*
 * Serves blob requests on reader connections and reports what readers do. The handler is made
 * together with an event channel: the sending end stays in its parts, the receiving end goes to a
 * detached task that starts byte counting. Each accepted connection runs two companion tasks and a
 * bounded set of stream tasks, and each stream reads one request, asks the serving state about it,
 * then resets or transfers. All these tasks share the activity counters, keyed by the connection's
 * stable id. A connection therefore joins its streams before it clears its counters and reports
 * its end.
 */
#include "lumbrel-core/transport/quay/handler/handler.hpp"

#include <variant>

#include "lumbrel-core/transport/quay/reader_paths/reader_paths.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/get/request.hpp"
#include "quay-blobs/get/wire.hpp"
#include "quay-blobs/provider/provider.hpp"
#include "quay-blobs/provider/read_request.hpp"

namespace lumbrel_core::transport::quay::handler {

namespace events = quay_blobs::provider::events;
namespace notice = share::files_keeper::keeper_notice;
using quay_blobs::get::reset_not_ready;
using quay_blobs::get::reset_refused;

// The get notice must stay on: it carries the updates from which watch_provider_events has the
// sent bytes counted.
events::EventMask core_event_mask() {
  events::EventMask m;
  m.connected = events::ConnectionEventMode::None;
  m.get = events::RequestEventMode::NotifyLog;
  m.get_many = events::RequestEventMode::Disabled;
  m.push = events::RequestEventMode::Disabled;
  m.observe = events::ObserveEventMode::None;
  m.throttle = events::ThrottleEventMode::None;
  return m;
}

// Prints names only for most parts. The delay is cut to whole milliseconds, so the default 30
// seconds shows as 30000ms.
std::string BlobsHandler::debug() const {
  return "BlobsHandler { serving, activity, events, relay_only_after: " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(parts_.relay_only_after).count()) +
         "ms, demand, endpoint: " + parts_.endpoint.debug() + ", probe }";
}

// Finishes only when the connection has ended, and reports success however it ended; failures of
// single streams are logged where they occur.
asio::awaitable<std::expected<void, platform::net::AcceptError>> BlobsHandler::accept(
    platform::net::Connection connection) {
  co_await serve_blobs_connection(parts_, std::move(connection));
  co_return std::expected<void, platform::net::AcceptError>{};
}

std::shared_ptr<BlobsHandler> spawn_provider_events_task(
    serving::Serving serving, activity::Activity activity, std::chrono::nanoseconds relay_only_after,
    share::files_keeper::KeeperNoticeSender demand, platform::net::Endpoint endpoint,
    std::shared_ptr<::lumbrel_core::local_network::declined::SharedProbe> probe,
    local_network::LocalNetworkTiming local_network_timing) {
  auto [sender, receiver] = events::new_event_channel(event_capacity, core_event_mask());
  // The counters and the sender are copied here, before the next statement moves `activity` into
  // the handler.
  platform::runtime::spawn(watch_provider_events(std::move(receiver), activity.counters, activity.sender));
  return std::make_shared<BlobsHandler>(BlobsHandlerParts{std::move(serving), std::move(activity), std::move(sender),
                                                          relay_only_after, std::move(demand), std::move(endpoint),
                                                          std::move(probe), local_network_timing});
}

namespace {

// A stream counted as being served until it ends, also by an abort.
class StreamMark {
 public:
  // Shares ownership of the counters, so they are still there when the mark is destroyed.
  StreamMark(activity::SharedCounters counters, std::uint64_t key) : counters_(std::move(counters)), key_(key) {
    activity::note_stream_started(*counters_, key_);
  }
  ~StreamMark() { activity::note_stream_ended(*counters_, key_); }
  // A copy would note the end of the same stream twice.
  StreamMark(const StreamMark&) = delete;
  StreamMark& operator=(const StreamMark&) = delete;

 private:
  activity::SharedCounters counters_;
  std::uint64_t key_;
};

// The keeper's channel has no bound of its own: what readers cause to be
// sent into it is dropped once this many wait.
bool keeper_has_room(const share::files_keeper::KeeperNoticeSender& demand, std::string_view what) {
  if (!demand.valid()) return false;
  // With 1,023 waiting a notice still goes in; with 1,024 it is dropped.
  if (demand.len() < max_waiting_asks) return true;
  LOG_DEBUG(log_target, "dropped a notice for the keeper: too many are waiting", {{"notice", std::string(what)}});
  return false;
}

// A dropped ask doesn't change the reader's answer, as the stream goes on either way.
void send_ask(share::files_keeper::KeeperNoticeSender& demand, bool served, std::uint64_t key,
              const quay_blobs::hash::Hash& hash) {
  if (keeper_has_room(demand, "asked")) (void)demand.send(notice::Asked{served, key, hash});
}

// Runs the store's check on a blocking thread, so that slow file work doesn't hold up the
// runtime's workers. The job owns its copies of the check and the hash and needs nothing from this
// coroutine's frame.
asio::awaitable<bool> run_probe(const serving::Probe& probe, const quay_blobs::hash::Hash& hash) {
  auto check = probe.check;
  auto task = probe.runtime.spawn_blocking([check = std::move(check), hash] { return check(hash); });
  try {
    const bool ok = co_await task.join();
    co_return ok;
  } catch (const std::system_error&) {
    throw;  // this task was aborted
  } catch (...) {
    // A check that throws counts as a blob that isn't ready.
    co_return false;
  }
}

}  // namespace

// Takes the parts by value, so the task owns all it uses. The order of the steps matters: refusals
// come before the ask, so the keeper hears only of served hashes, and the ask comes before the
// probe, so it tells what the store claimed.
asio::awaitable<void> serve_blobs_stream(BlobsHandlerParts parts, platform::net::SendStream send,
                                         platform::net::RecvStream recv, std::uint64_t key) {
  auto request = co_await quay_blobs::provider::read_request(recv);
  if (!request) {
    LOG_DEBUG(log_target, "unreadable request", {{"error", request.error()}});
    (void)send.reset(reset_refused);
    co_return;
  }
  // Kind 0 is a get; the second test protects the dereference below.
  if (request->kind != 0 || !request->get) {
    LOG_DEBUG(log_target, "refused a request that is not a get");
    (void)send.reset(reset_refused);
    co_return;
  }
  quay_blobs::protocol::GetRequest get = std::move(*request->get);
  // There are three outcomes: not served, a guard that holds a store with the blob, or served with
  // no store ready.
  serving::ServedAnswer answer = serving::is_blob_served(parts.serving, get.hash, quay_blobs::get::is_single_blob_request(get));
  if (std::holds_alternative<serving::NotServed>(answer)) {
    LOG_DEBUG(log_target, "refused a request for a blob that is not served");
    (void)send.reset(reset_refused);
    co_return;
  }
  // Points into `answer`, which must stay in place until the guard is released.
  auto* guard = std::get_if<serving::ServeGuard>(&answer);
  send_ask(parts.demand, guard != nullptr, key, get.hash);
  if (guard == nullptr) {
    // Marked before the reset, so a reader who sees the code finds the counters already updated.
    activity::note_not_ready(*parts.activity.counters, key);
    (void)send.reset(reset_not_ready);
    co_return;
  }
  if (guard->probe()) {
    const bool ready = co_await run_probe(*guard->probe(), get.hash);
    if (!ready) {
      // The store is let go before the reader hears anything, so a quick retry doesn't meet this
      // request's hold.
      serving::release_serve_guard(std::move(*guard));
      activity::note_not_ready(*parts.activity.counters, key);
      (void)send.reset(reset_not_ready);
      co_return;
    }
  }
  {
    // Made only now, so refused and not-ready requests never count as active. The scope ends the
    // mark before the store is released.
    StreamMark mark(parts.activity.counters, key);
    quay_blobs::provider::StreamContext ctx{send, recv, key, quay_blobs::provider::request_index_of(send.id())};
    auto served = co_await quay_blobs::provider::provider_handle_get(guard->store(), std::move(get), ctx, parts.events);
    if (!served) LOG_DEBUG(log_target, "a transfer ended early", {{"error", served.error()}});
  }
  serving::release_serve_guard(std::move(*guard));
  // Releasing the stream finishes a response that was not reset.
}

// Runs until no more streams can be accepted, then winds down in a fixed order: streams,
// companions, counters, end notice.
asio::awaitable<void> serve_blobs_connection(BlobsHandlerParts parts, platform::net::Connection connection) {
  const std::uint64_t key = connection.stable_id();
  auto paths = platform::runtime::spawn(reader_paths::reader_paths_task(
      connection, parts.relay_only_after, parts.activity.counters, parts.activity.sender));
  // If this coroutine is itself aborted, its companions end with it.
  paths.set_abort_on_drop();
  auto counters = parts.activity.counters;
  auto sender = parts.activity.sender;
  // Captures by value, as the callback runs in another task.
  local_network::DeclinedPublish publish = [counters, sender, key](bool declined) {
    activity::set_declined(*counters, key, declined);
  };
  auto local = platform::runtime::spawn(local_network::local_network_task(
      connection, parts.endpoint, parts.probe, std::move(publish), parts.local_network_timing));
  local.set_abort_on_drop();
  (void)co_await parts.events.notify_connected(key, connection.remote_node_id());

  platform::runtime::JoinSet<void> streams;
  for (;;) {
    // A full set waits for one of its streams to end before taking the next.
    while (streams.len() >= max_streams_per_connection) (void)co_await streams.join_next();
    auto accepted = co_await connection.accept_bi();
    if (!accepted) break;
    streams.spawn(serve_blobs_stream(parts, std::move(accepted->first), std::move(accepted->second), key));
  }
  // Every stream has ended before the end is reported.
  while (auto ended = co_await streams.join_next()) {
  }
  paths.abort();
  local.abort();
  try {
    // Waits until the task is really over, as its callback could otherwise set a declined mark for
    // this key after the counters are forgotten.
    co_await local.join();
  } catch (const platform::runtime::TaskCancelled&) {
  }
  (void)co_await parts.events.notify_closed(key);
  // Comes before the end notice, so whoever receives that notice finds the counters cleared.
  activity::forget_connection_counters(*parts.activity.counters, key);
  if (keeper_has_room(parts.demand, "connection ended")) (void)parts.demand.send(notice::ConnectionEnded{key});
}

// Ends when the channel has closed and its last event has been taken.
asio::awaitable<void> watch_provider_events(events::EventReceiver rx, activity::SharedCounters counters,
                                            activity::ActivitySender sender) {
  while (auto event = co_await rx.recv()) {
    if (auto* get = std::get_if<events::proto::GetNotice>(&*event)) {
      auto wanted = get->request.ranges.root_ranges();
      // Spawned on its own, so a long transfer doesn't delay the next event; a counting task may
      // outlive this loop and ends with its updates.
      platform::runtime::spawn(
          activity::count_request_bytes(counters, sender, std::move(get->updates), std::move(wanted)));
    }
    // Every other event is dropped unanswered (an answer slot closes with it).
  }
}

}  // namespace lumbrel_core::transport::quay::handler
