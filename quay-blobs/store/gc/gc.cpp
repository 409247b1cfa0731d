#include "quay-blobs/store/gc/gc.hpp"

#include "platform/error/overloaded.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/time.hpp"
#include "quay-blobs/protocol/stats.hpp"

namespace quay_blobs::store::gc {

namespace {

// Logs a phase's event as it arrives; `phase` names the phase in a failure.
void log_event(std::string_view phase, const GcEvent& event) {
  std::visit(platform::error::overloaded{
                 [](const gc_event::Note& n) { LOG_DEBUG(log_target, n.text); },
                 [](const gc_event::Warning& w) {
                   std::string text = w.text + ": ";
                   text += w.error ? "Some(" + w.error->debug() + ")" : "None";
                   LOG_WARN(log_target, text);
                 },
                 [&](const gc_event::Failure& f) {
                   LOG_ERROR(log_target, "error during gc " + std::string(phase) + ": " + f.error.debug());
                 },
             },
             event);
}

}  // namespace

std::string interval_debug(std::chrono::nanoseconds interval) { return protocol::duration_debug(interval); }

asio::awaitable<std::expected<void, BlobApiError>> gc_run(BlobStoreClient client, LiveSet& live) {
  LOG_DEBUG(log_target, "gc: start", {{"externally_protected", live.size()}});
  auto cleared = co_await api::blobs_clear_protected(client);
  if (!cleared) co_return std::unexpected(cleared.error().into_api_error());

  // The listing is opened before anything is marked: what the store gains from
  // here on is not in it, so the sweep cannot delete it. The store answers with
  // the blobs it holds now and sends them as the sweep reads.
  Listing listing = co_await api::blobs_list_call(client);

  GcEventSink mark_events = [](GcEvent e) { log_event("mark", e); };
  auto marked = co_await gc_mark(client, live, mark_events);
  if (!marked) {
    log_event("mark", gc_event::Failure{marked.error()});
    co_return marked;
  }
  LOG_DEBUG(log_target, "gc: sweep", {{"total_protected", live.size()}});

  GcEventSink sweep_events = [](GcEvent e) { log_event("sweep", e); };
  auto swept = co_await gc_sweep(client, live, std::move(listing), sweep_events);
  if (!swept) {
    log_event("sweep", gc_event::Failure{swept.error()});
    co_return swept;
  }
  LOG_DEBUG(log_target, "gc: done");
  co_return std::expected<void, BlobApiError>();
}

asio::awaitable<void> gc_task(BlobStoreClient client, GcConfig config) {
  LOG_DEBUG(log_target, "gc enabled with interval " + interval_debug(config.interval));
  LiveSet live;
  for (;;) {
    // Emptied in place: its room is reused from cycle to cycle.
    live.clear();
    co_await platform::runtime::sleep(config.interval);
    if (config.protect_callback) {
      const ProtectVerdict verdict = co_await (**config.protect_callback)(live);
      if (verdict == ProtectVerdict::Abort) {
        LOG_INFO(log_target, "abort gc run: protect callback indicated abort");
        continue;
      }
    }
    auto run = co_await gc_run(client, live);
    if (!run) {
      LOG_ERROR(log_target, "error during gc run: " + run.error().debug());
      co_return;
    }
  }
}

void spawn_gc_task(const platform::runtime::Handle& runtime, BlobStoreClient client, GcConfig config) {
  runtime.spawn(gc_task(std::move(client), std::move(config))).detach();
}

}  // namespace quay_blobs::store::gc
