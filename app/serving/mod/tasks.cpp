/*
 * Keeps one coffer served until its stop, then takes the serving down in a fixed order. The watch
 * and the poll entry points differ in the branch they build; both hand it to one loop, which waits
 * at once for a stop, a new version, changed addresses and a changed port map. A new version or
 * address leads to a link, kept in a slot behind a mutex. The locks are given up last, after the
 * branches, the publisher and outstanding blocking work have ended.
 */
#include "app/serving/mod/tasks.hpp"

#include <algorithm>

#include "app/receiving/words/coffer_id_text.hpp"
#include "app/serving/mod/events.hpp"
#include "app/state/app_state.hpp"
#include "lumbrel-core/ticket/hints.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_app::serving {

namespace rt = platform::runtime;
using lumbrel_core::transport::quay::publisher::publisher_stop;

namespace {

// The coffer's link from the version served now: the first one when the coffer had none at
// the start (`again` false), or, when it has one (`again`), made again from the endpoint's
// addresses now, so that the page's link, its copy and its QR code carry the address set as
// it is.
asio::awaitable<void> link_served(FolderTaskInputs& in, bool again) {
  {
    std::lock_guard lock(in.link->mutex);
    // A first version fills an empty slot, an address change renews a filled one. An address
    // change before there is a link thus ends here, with `again` true and the slot empty.
    if (in.link->link.has_value() != again) co_return;
  }
  std::optional<lumbrel_core::manifest::SignedManifestRecord> record;
  {
    // The record is copied out, so that neither mutex is held across the wait in `make_link`.
    std::shared_lock lock(in.publisher.record->mutex);
    record = in.publisher.record->record;
  }
  if (!record) co_return;
  auto link = co_await make_link(in.link_maker, record->record.seq, record->record.manifest_hash);
  if (!link) {
    LOG_WARN(log_target, "the link could not be made", {{"error", link.error().full_text()}});
    co_return;
  }
  {
    std::lock_guard lock(in.link->mutex);
    // Checked again because `make_link` may have waited for many seconds. A link that came out the
    // same ends here without an event.
    if (in.link->link.has_value() != again || in.link->link == *link) co_return;
    in.link->link = std::move(*link);
  }
  in.app.emit("sharing-changed", nullptr);
}

// Emits only when the answer flips: the slot starts at false, so a coffer reachable from the start
// causes no event.
void follow_reachability(FolderTaskInputs& in, const platform::net::PortMapState& state,
                         const std::set<platform::net::TransportAddr>& addrs) {
  const bool unreachable = unreachable_outside(state, addrs);
  {
    std::lock_guard lock(in.link->mutex);
    if (in.link->unreachable_outside == unreachable) return;
    in.link->unreachable_outside = unreachable;
  }
  in.app.emit("sharing-changed", nullptr);
}

template <class T>
asio::awaitable<void> end_task(rt::JoinHandle<T>& task) {
  if (!task.valid()) co_return;
  // Waiting after the abort is what gives the teardown its order: the next step must not start
  // while this task still uses what that step releases.
  task.abort();
  (void)co_await task.wait();
}

// Sets `ended` however the task ends, a drop included.
struct EndedOnExit {
  std::shared_ptr<rt::watch::Sender<bool>> ended;
  ~EndedOnExit() {
    if (ended) ended->send_replace(true);
  }
};

asio::awaitable<void> run_folder_task(FolderTaskInputs in, asio::awaitable<void> watch_branch) {
  EndedOnExit ended{in.ended};
  const auto runtime = rt::Handle::current();
  auto requester = in.keep_awake ? in.keep_awake : inhibit::system_requester();
  auto watch = runtime.spawn(std::move(watch_branch));
  auto activity = runtime.spawn(follow_reader_activity(in.app, in.coffer_id, std::move(in.activity), requester));
  auto manifests = in.publisher.current_manifest->subscribe();
  auto addrs = in.link_maker.endpoint.watch_local_addrs();
  auto port_map = in.link_maker.endpoint.watch_port_map();
  follow_reachability(in, *port_map.borrow(), *addrs.borrow());
  for (;;) {
    // The results below go by position: 0 watch, 1 activity, 2 stop, 3 version, 4 addresses, 5
    // port map; an entry put in between shifts them. An `on_changed` that yields false falls to
    // the last branch and ends the serving, as does a watch or activity task that ends by itself.
    auto woke = co_await rt::select(rt::on_join(watch), rt::on_join(activity), rt::on_recv(in.stop),
                                    rt::on_changed(manifests), rt::on_changed(addrs), rt::on_changed(port_map));
    if (woke.index() == 3 && std::get<3>(woke)) {
      co_await link_served(in, false);
    } else if (woke.index() == 4 && std::get<4>(woke)) {
      // The home relay coming or going shows here too.
      follow_reachability(in, *port_map.borrow(), *addrs.borrow());
      co_await link_served(in, true);
    } else if (woke.index() == 5 && std::get<5>(woke)) {
      follow_reachability(in, *port_map.borrow(), *addrs.borrow());
    } else {
      if (woke.index() == 2) {
        // A stop: a change the watch has seen is published first, briefly.
        in.finishing->store(true);
        // The flag is set before the wake, so that the woken watch finds it. It then has
        // `finish_limit`, 8 s, to end by itself before it is aborted below.
        if (in.wake) in.wake();
        (void)co_await rt::select(rt::on_join(watch), rt::on_sleep(finish_limit));
      }
      break;
    }
  }
  // The watch drops a pass where it stands; its blocking work sees the stop.
  co_await end_task(watch);
  co_await end_task(activity);
  // The watch is gone: its context's hold on the work gate goes too.
  in.context.reset();
  // Stopped after the watch, so that no pass publishes to a publisher that is going away.
  co_await publisher_stop(in.publisher);
  for (auto& task : in.companions) co_await end_task(task);
  // Aborting a task does not interrupt blocking work already running on a thread, so its tokens
  // are waited for here. Freeing the share lock earlier would let another program serve the coffer
  // while hashing still writes its files.
  co_await in.work->drained();
  // The share lock first, then the node-key lock.
  in.keys.reset();
}

}  // namespace

bool unreachable_outside(const platform::net::PortMapState& port_map,
                         const std::set<platform::net::TransportAddr>& addrs) {
  // An unreachable port map with only direct addresses, or with none, gives true; one relay
  // address among them gives false. Other kinds give false whatever the addresses.
  if (port_map.kind != platform::net::PortMapState::Kind::unreachable) return false;
  // A connected home relay is in the addresses (and so first in the link): readers anywhere
  // reach the coffer through it.
  return std::none_of(addrs.begin(), addrs.end(), [](const auto& a) { return a.is_relay(); });
}

asio::awaitable<void> follow_reader_activity(AppHandle app, CofferId coffer_id, rt::watch::Receiver<ReaderActivity> activity,
                                      inhibit::Requester keep_awake) {
  // Dropped with this task: any request to stay awake ends with it.
  inhibit::KeepAwakeSlot slot;
  auto& st = app.state<state::AppState>();
  while (co_await activity.changed()) {
    const ReaderActivity now = *activity.borrow();
    co_await inhibit::follow_busy(slot, now.readers != 0, keep_awake);
    emit_activity(app, activity_payload(coffer_id, now));
    co_await st.seams.desktop->show_tray_activity(app);
  }
}

WorkGate::WorkGate() {
  auto [tx, rx] = rt::oneshot::channel<std::monostate>();
  done_ = std::move(rx);
  auto sender = std::make_shared<rt::oneshot::Sender<std::monostate>>(std::move(tx));
  // A `shared_ptr` made with a deleter runs it even for a null pointer, once the last copy is
  // gone; that is the signal. With two tokens handed out, `drained` drops the gate's own and
  // returns after both others.
  token_ = std::shared_ptr<const void>(nullptr, [sender](const void*) { (void)sender->send(std::monostate{}); });
}

asio::awaitable<void> WorkGate::drained() {
  // Without this the gate's own copy would keep the wait from ending. Tokens taken afterwards are
  // empty and hold nothing.
  token_.reset();
  (void)co_await done_.recv();
}

asio::awaitable<std::expected<std::string, AppError>> make_link(const LinkMaker& maker, std::uint64_t seq,
                                                                const std::array<std::uint8_t, 32>& manifest_hash) {
  auto endpoint = maker.endpoint;
  // The endpoint is a parameter and not a capture: a coroutine keeps its parameters in its frame,
  // while captures die with the lambda object, which is gone after this statement.
  auto known = rt::Handle::current().spawn([](platform::net::Endpoint e) -> asio::awaitable<void> {
    co_await e.wait_addr_known();
  }(endpoint));
  (void)co_await rt::select(rt::on_join(known), rt::on_sleep(maker.address_wait));
  // Reached with an address known or after `address_wait`; in the latter case the link is still
  // made, from whatever addresses there are.
  co_await end_task(known);
  lumbrel_core::ticket::Ticket ticket;
  ticket.coffer_id = maker.coffer_id;
  ticket.owner_node_id = endpoint.node_id().bytes();
  ticket.seq = seq;
  ticket.manifest_hash = manifest_hash;
  ticket.hints = lumbrel_core::ticket::collect_address_hints(endpoint.local_addrs());
  ticket.key = maker.coffer_key;
  auto text = lumbrel_core::ticket::encode_ticket(ticket);
  if (!text) co_return std::unexpected(AppError(std::move(text.error())));
  co_return std::move(*text);
}

asio::awaitable<void> serving_watch_task(FolderTaskInputs inputs, std::unique_ptr<lumbrel_core::watcher::WatchedFeed> feed) {
  auto sink = sharing_event_sink(inputs.app, inputs.coffer_id);
  // The branch works on `*inputs.context`, which stays where it is when its owning pointer is
  // moved on. `run_folder_task` must get that pointer too, as it frees the context after the
  // branch has ended.
  auto branch = lumbrel_core::watcher::watch_coffer_folders(std::move(sink), *inputs.context, std::move(feed),
                                                            inputs.current, inputs.timings, inputs.pass_now,
                                                            inputs.finishing);
  co_await run_folder_task(std::move(inputs), std::move(branch));
}

asio::awaitable<void> serving_poll_task(FolderTaskInputs inputs, std::unique_ptr<lumbrel_core::watcher::PolledFeed> feed) {
  auto sink = sharing_event_sink(inputs.app, inputs.coffer_id);
  auto branch = lumbrel_core::watcher::poll_coffer_folders(std::move(sink), *inputs.context, std::move(feed),
                                                           inputs.current, inputs.timings, inputs.pass_now,
                                                           inputs.finishing);
  co_await run_folder_task(std::move(inputs), std::move(branch));
}

asio::awaitable<void> serving_keeper_task(lumbrel_core::share::files_keeper::KeeperServing serving,
                                          std::shared_ptr<StateStore> store, CofferId coffer_id,
                                          platform::crypto::SecretKey32 coffer_key,
                                          lumbrel_core::share::files_keeper::KeeperOptions options) {
  auto ran = co_await lumbrel_core::share::files_keeper::files_keeper_run(std::move(serving), std::move(store),
                                                                         coffer_id, coffer_key, std::move(options));
  if (!ran) log_warn_serving("the files' keeper stopped", ran.error());
}

void log_warn_serving(std::string_view message, const platform::error::Error& error) {
  LOG_WARN(log_target, message, {{"error", error}});
}

Json activity_payload(const CofferId& coffer_id, const ReaderActivity& a) {
  Json payload = Json::object();
  payload["coffer_id"] = receiving::coffer_id_to_hex(coffer_id);
  payload["readers"] = a.readers;
  payload["bytes_per_second"] = a.bytes_per_second;
  payload["preparing"] = a.preparing;
  // The key is present even when the hint does not apply, with null as its value. With
  // `only_relayed` and `local_network_declined` both true it is null as well, and the last key
  // tells of the declined network.
  payload["relay_only"] = a.only_relayed && !a.local_network_declined ? Json(std::string(relay_hint)) : Json(nullptr);
  payload["giving_way"] = a.giving_way;
  payload["local_network_declined"] = a.local_network_declined;
  return payload;
}

void emit_activity(const AppHandle& app, const Json& payload) { app.emit("activity", payload); }

}  // namespace lumbrel_app::serving
