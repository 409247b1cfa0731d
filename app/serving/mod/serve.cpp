/*
 * Turns one owned coffer into a running share: take_keys_and_share_lock yields locks and keys,
 * bind_serving_endpoint opens the network side, and serve_coffer joins both to a publisher, its
 * companion tasks and a folder task. The order is part of the design: the share lock is held
 * before the cache or network is touched, the router accepts before the latest version is served,
 * and the folder task is spawned last, taking over keys, locks and companions. The caller gets a
 * CofferSharing, which talks to that task only through channels and shared slots. A start that
 * fails undoes what it had begun before the locks go.
 */
#include "app/serving/mod/serve.hpp"

#include <mutex>

#include "app/keys/keys.hpp"
#include "app/local_network/local_network.hpp"
#include "app/receiving/words/coffer_id_text.hpp"
#include "app/relays/relays.hpp"
#include "app/serving/mod/latest.hpp"
#include "app/serving/mod/port.hpp"
#include "app/serving/mod/tasks.hpp"
#include "app/serving/readers/readers.hpp"
#include "app/state/app_state.hpp"
#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/keys/self_test.hpp"
#include "lumbrel-core/local_network/declined/declined.hpp"
#include "lumbrel-core/share/version/publisher_server.hpp"
#include "lumbrel-core/transport/quay/activity/activity.hpp"
#include "lumbrel-core/transport/quay/handler/handler.hpp"
#include "lumbrel-core/transport/quay/publisher/made_disks.hpp"
#include "lumbrel-core/transport/quay/record_protocol/record_protocol.hpp"
#include "lumbrel-core/transport/quay/report_protocol/report_protocol.hpp"
#include "platform/error/io_error.hpp"
#include "platform/net/router.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_app::serving {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace quay = lumbrel_core::transport::quay;
using lumbrel_core::watcher::ChangeNotice;
using lumbrel_core::watcher::ChangeSender;

namespace {

// Where the rescan callback sends once the folder watch has started.
struct RescanSlot {
  std::mutex mutex;
  // Empty until step 9, so a rescan asked for during the first pass is dropped instead of queued.
  std::optional<ChangeSender> sender;  // guarded by mutex
};

// The caller's handle on a running sharing. It owns neither the locks nor the publisher: those sit
// with the folder task, and this object reads the task's state through link_ and activity_ and
// asks it to end through stop_.
class CofferSharing final : public state::RunningSharing {
 public:
  CofferSharing(std::shared_ptr<LinkSlot> link, rt::JoinHandle<void> task,
                rt::watch::Receiver<ReaderActivity> activity, ChangeSender notify,
                rt::oneshot::Sender<std::monostate> stop, std::shared_ptr<rt::watch::Sender<bool>> ended)
      : link_(std::move(link)),
        task_(std::move(task)),
        activity_(std::move(activity)),
        notify_(std::move(notify)),
        stop_(std::move(stop)),
        ended_(std::move(ended)) {}

  // May be called more than once: the first call uses up the stop sender, later ones find it no
  // longer valid and only wait. The lock's scope closes before the first co_await, since a
  // coroutine may resume on another thread and a std::mutex must be unlocked by the thread that
  // locked it.
  asio::awaitable<void> stop() override {
    {
      std::lock_guard lock(mutex_);
      if (stop_.valid()) (void)stop_.send(std::monostate{});
    }
    // The current value is read before waiting, so a stop asked for after the folder task has
    // already ended returns at once instead of waiting for a change that has gone by.
    auto ended = ended_->subscribe();
    while (!*ended.borrow()) {
      if (!co_await ended.changed()) break;
    }
  }
  ReaderActivity activity() const override { return *activity_.borrow(); }
  // Returns a copy made under the lock, because the folder task shares this slot and may replace
  // the link while the caller still uses the old one.
  std::optional<std::string> link() const override {
    std::lock_guard lock(link_->mutex);
    return link_->link;
  }
  bool unreachable_outside() const override {
    std::lock_guard lock(link_->mutex);
    return link_->unreachable_outside;
  }
  // Sends into the same feed as the folder watch or the poll, so a notice by hand takes the path
  // of a real change. The result is dropped: there is nothing to do when the task no longer
  // listens.
  void notify() override { (void)notify_.send(ChangeNotice{}); }

 private:
  std::shared_ptr<LinkSlot> link_;
  // Not what stop() waits on; that is ended_.
  rt::JoinHandle<void> task_;
  rt::watch::Receiver<ReaderActivity> activity_;
  ChangeSender notify_;
  std::mutex mutex_;
  rt::oneshot::Sender<std::monostate> stop_;  // guarded by mutex_
  std::shared_ptr<rt::watch::Sender<bool>> ended_;
};

using Started = std::expected<std::shared_ptr<state::RunningSharing>, AppError>;

// The path is made absolute before anything is created, so the cache stays in the same place if
// the working directory changes later. A folder that exists already is no error.
std::expected<fs::path, AppError> make_cache_folder(fs::path folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) return std::unexpected(AppError(platform::error::IoError::from_errno(ec.value())));
  fs::create_directories(absolute, ec);
  if (ec) return std::unexpected(AppError(platform::error::IoError::from_errno(ec.value())));
  return absolute;
}

}  // namespace

std::expected<platform::net::Endpoint, platform::net::BindError> bind_serving_endpoint(
    asio::any_io_executor executor, const platform::crypto::SecretKey32& node_key,
    const std::vector<platform::net::SocketAddr>& bind_addrs, std::optional<std::uint16_t> kept_port, bool map_port,
    const platform::net::RelayMode& relay_mode) {
  auto bind = [&](std::uint16_t port) {
    platform::net::EndpointOptions o(platform::net::SecretKey::from_seed(node_key.bytes()));
    // The addresses are copied afresh on each try, so the second one starts again from the
    // caller's zeros and not from the kept port written into the first copy.
    o.bind_addrs = bind_addrs;
    o.map_port = map_port;
    o.relay_mode = relay_mode;
    o.port = port;
    for (auto& a : o.bind_addrs) {
      // An address that names its own port keeps it in both tries, so for such an address the kept
      // port has no effect.
      if (a.port() == 0) a.port(port);
    }
    o.alpns = {std::string(quay::handler::blobs_alpn), std::string(quay::record_protocol::record_alpn),
               std::string(quay::report_protocol::report_alpn)};
    return platform::net::Endpoint::bind(executor, std::move(o));
  };
  if (kept_port) {
    auto again = bind(*kept_port);
    if (again) return again;
    // Links made before name the old port: worth a warning.
    LOG_WARN(log_target, "the coffer's earlier port cannot be listened on; serving on a new one",
             {{"port", *kept_port}, {"error", again.error()}});
  }
  return bind(0);
}

fs::path coffer_cache_folder(const fs::path& data_folder, const CofferId& coffer_id) {
  return data_folder / "cache" / receiving::coffer_id_to_hex(coffer_id);
}

// The secret store is opened and tested before the lock is taken, so a store that does not work
// never blocks another program from the coffer. The node key is loaded after the lock, from the
// coffer row that came with it.
std::expected<ServingKeys, AppError> take_keys_and_share_lock(fs::path data_folder, std::shared_ptr<StateStore> store,
                                                              CofferId coffer_id, const SecretsOpener& open_secrets,
                                                              const std::shared_ptr<std::atomic<bool>>& tested_once) {
  auto secrets = open_secrets ? open_secrets(*store) : keys::open_device_secrets(*store);
  if (!secrets) return std::unexpected(secrets.error());
  if (!tested_once || !tested_once->load()) {
    if (auto tested = lumbrel_core::keys::self_test_key_store(**secrets); !tested) {
      return std::unexpected(AppError(std::move(tested.error())));
    }
    // Set only after a pass, so a failed test is run again at the next start.
    if (tested_once) tested_once->store(true);
  }
  auto locks = lumbrel_core::locks::take_share_lock(data_folder, *store, coffer_id);
  if (!locks) return std::unexpected(AppError(std::move(locks.error())));
  // A failure drops `locks`: the share lock is closed first.
  auto loaded = lumbrel_core::keys::load_node_key(*store, **secrets, locks->coffer);
  if (!loaded) return std::unexpected(AppError(std::move(loaded.error())));
  return ServingKeys{std::move(locks->node_key_lock), std::move(locks->share_lock), std::move(*loaded)};
}

// Until step 5 a failure can simply return, as only locals are held. After that, tasks are running
// and each error path has to end them itself.
asio::awaitable<Started> serve_coffer(AppHandle app, fs::path data_folder, std::shared_ptr<StateStore> store,
                                      CofferId coffer_id, ServeOptions options) {
  auto& st = app.state<state::AppState>();
  const auto runtime = rt::Handle::current();

  // 1. Keys and locks.
  auto take = [data_folder, store, coffer_id, open = options.open_secrets, once = options.key_store_tested] {
    return take_keys_and_share_lock(data_folder, store, coffer_id, open, once);
  };
  auto taken = co_await state::blocking(std::move(take));
  // Two layers of result: the outer one says whether the blocking job ran at all, the inner one is
  // what the job itself returned.
  if (!taken) co_return std::unexpected(taken.error());
  if (!*taken) co_return std::unexpected((*taken).error());
  // Held here until step 9, so on every earlier error the locks are released only when this
  // coroutine's frame goes, after the clean-up. The reference coffer_keys points into it and must
  // not be read once keys has been moved into the folder task's inputs.
  std::optional<ServingKeys> keys(std::move(**taken));
  const auto& coffer_keys = keys->keys;

  // 2-4. The cache folder, once network work may begin, and the port the
  // coffer was served on before.
  co_await local_network::wait_local_network_step(st);
  // Both steps touch the disk, so they share one trip to the blocking pool; the port file lies in
  // the folder made just before. No kept port is a normal result, not an error.
  auto make_folder = [folder = coffer_cache_folder(data_folder, coffer_id)]
      -> std::expected<std::pair<fs::path, std::optional<std::uint16_t>>, AppError> {
    auto made = make_cache_folder(folder);
    if (!made) return std::unexpected(made.error());
    auto kept = read_kept_port(*made);
    return std::pair{std::move(*made), kept};
  };
  auto made = co_await state::blocking(std::move(make_folder));
  if (!made) co_return std::unexpected(made.error());
  if (!*made) co_return std::unexpected((*made).error());
  const fs::path cache = std::move((**made).first);
  const std::optional<std::uint16_t> kept_port = (**made).second;

  // 5. The publisher, its endpoint and router.
  auto record = std::make_shared<quay::publisher::RecordSlot>();
  auto activity = quay::activity::new_serving_state();
  quay::publisher::MadeDisks made_disks(*st.disks);
  auto activity_task = runtime.spawn(quay::activity::activity_loop(activity.counters, activity.sender,
                                                                   quay::publisher::giving_way_query(made_disks)));
  auto serving = quay::serving::new_serving();
  // Done under the share lock and before this start has a publisher, so what it finds was left by
  // earlier starts.
  quay::publisher::remove_old_suitcases(cache / "suitcases");
  // The two ends part here: demand goes to the handler that sees readers' requests, notices to the
  // files keeper through notice_slot. The report queue is split the same way between ReportServer
  // and keep_reader_reports.
  auto [demand, notices] = lumbrel_core::share::files_keeper::keeper_notice_channel();
  auto [reports_tx, reports_rx] = quay::report_protocol::report_queue();
  auto readers = std::make_shared<quay::report_protocol::PeersThatRead>();

  // The relays as the settings say now; a change applies from the coffer's next start.
  const auto relay_choice = co_await relays::relay_choice(st);
  const auto relay_mode = relays::relay_mode_of(relay_choice);
  auto endpoint = bind_serving_endpoint(runtime.executor(), coffer_keys.node_key, options.bind_addrs, kept_port,
                                        options.map_port, relay_mode);
  if (!endpoint) {
    // The activity loop was spawned before the bind and nothing else owns it yet, so it has to be
    // ended here.
    activity_task.abort();
    co_return std::unexpected(AppError(std::move(endpoint.error())));
  }
  // An empty kept_port is unequal to any port, so a first start stores its port; a start that got
  // its old port back writes nothing. Only the first socket's port is kept. A failed write is
  // logged and serving goes on, at the cost of a possibly different port next time.
  if (const auto port = endpoint->bound_sockets().front().port(); port != kept_port) {
    auto keep = [cache, port] { return keep_port(cache, port); };
    auto kept = co_await state::blocking(std::move(keep));
    if (kept && !*kept) log_warn_serving("the coffer's port could not be kept for its next start", (*kept).error());
  }
  auto handler = quay::handler::spawn_provider_events_task(serving, activity, quay::handler::relay_only_after_default,
                                                           demand, *endpoint,
                                                           lumbrel_core::local_network::declined::process_probe());
  // The names accepted here are the three that bind_serving_endpoint offers in alpns; a new
  // protocol has to be added in both places.
  auto router = platform::net::Router::builder(*endpoint)
                    .accept(std::string(quay::handler::blobs_alpn), handler)
                    .accept(std::string(quay::record_protocol::record_alpn),
                            std::make_shared<quay::record_protocol::RecordServer>(coffer_id, record, readers))
                    .accept(std::string(quay::report_protocol::report_alpn),
                            std::make_shared<quay::report_protocol::ReportServer>(coffer_id, std::move(reports_tx)))
                    .spawn();
  auto publisher = quay::publisher::new_publisher(cache, router, serving, made_disks, activity_task.abort_handle());
  // The same slot RecordServer was given, so a record the publisher sets is the one readers are
  // served. It must be assigned before the publisher is copied into the contexts below.
  publisher.record = record;
  // The loop runs on without this handle; the publisher holds the abort handle that ends it.
  activity_task.detach();

  // 6. The readers' reports keeper.
  std::vector<rt::JoinHandle<void>> companions;
  // Started before the latest version is served, because the router already accepts reports.
  companions.push_back(
      runtime.spawn(keep_reader_reports(app, std::move(reports_rx), store, coffer_id, coffer_keys.coffer_key,
                                        std::move(readers))));

  // 7. The rescan callback, live once the watch runs.
  auto rescan_slot = std::make_shared<RescanSlot>();
  // Owns the slot through a shared pointer, so copies of the callback stay usable after this
  // coroutine has returned.
  std::function<void()> rescan = [rescan_slot] {
    std::lock_guard lock(rescan_slot->mutex);
    if (rescan_slot->sender) (void)rescan_slot->sender->send(ChangeNotice{});
  };

  // 8. The latest version again, or a first pass; the link.
  auto signing_key = std::make_shared<const platform::crypto::Ed25519SigningKey>(
      platform::crypto::Ed25519SigningKey::from_seed(coffer_keys.signing_key));
  auto notice_slot = std::make_shared<lumbrel_core::share::files_keeper::NoticeSlot>();
  notice_slot->receiver.emplace(std::move(notices));
  // Counts blocking work still running: each holder of a token keeps drained() waiting. The
  // context carries one, and so do its copies.
  auto work = std::make_shared<WorkGate>();
  lumbrel_core::share::pass::SharingContext context{cache,
                                                    data_folder,
                                                    store,
                                                    *st.disks,
                                                    std::make_shared<lumbrel_core::disk::SystemClock>(),
                                                    coffer_id,
                                                    coffer_keys.coffer_key,
                                                    signing_key,
                                                    std::make_shared<lumbrel_core::share::version::PublisherServer>(publisher),
                                                    work->token()};
  LinkMaker link_maker{coffer_id, *endpoint, coffer_keys.coffer_key, options.address_wait};
  LatestInputs latest{app,
                      context,
                      {publisher, activity.counters, notice_slot, handler->parts().demand.downgrade()},
                      link_maker,
                      rescan,
                      options.pass_attempts};
  rt::JoinHandle<void> keeper_task;
  // keeper_task is filled by the call and may be valid even when the start failed, so it joins the
  // companions before the result is looked at.
  auto start = co_await serve_latest_again(std::move(latest), keeper_task);
  if (keeper_task.valid()) companions.push_back(std::move(keeper_task));
  if (!start) {
    // Order matters. This frame's own token goes first, or drained() below would wait for it
    // without end. Then the publisher stops, the companions are aborted and waited for, and the
    // remaining blocking work runs out. Only then does the return let go of the locks in keys.
    context.work.reset();
    co_await quay::publisher::publisher_stop(publisher);
    for (auto& task : companions) {
      task.abort();
      (void)co_await task.wait();
    }
    co_await work->drained();
    co_return std::unexpected(start.error());
  }

  // 9. The folder watch, or polling when the folders cannot be watched.
  auto link = std::make_shared<LinkSlot>();
  // Shared by the folder task and CofferSharing, so a link the task makes later is what link()
  // returns.
  link->link = start->link;
  auto [stop_tx, stop_rx] = rt::oneshot::channel<std::monostate>();
  auto ended = std::make_shared<rt::watch::Sender<bool>>(rt::watch::channel(false).first);
  // Ownership moves here: the locks, the companions and the stop receiver now belong to the folder
  // task, and ending them is its duty.
  FolderTaskInputs inputs{app,
                          coffer_id,
                          publisher,
                          std::move(keys),
                          std::make_unique<lumbrel_core::share::pass::SharingContext>(context),
                          options.timings,
                          // A version served again may predate changes made while the
                          // program was closed: one pass at once publishes them.
                          true,
                          start->manifest,
                          activity.sender->subscribe(),
                          std::move(stop_rx),
                          options.keep_awake,
                          std::move(companions),
                          work,
                          link,
                          link_maker,
                          ended,
                          std::make_shared<std::atomic<bool>>(false),
                          rescan};
  // The task's copy holds the work gate now; this one would keep it open.
  context.work.reset();
  auto opened = options.open_watch ? options.open_watch(data_folder)
                                   : lumbrel_core::watcher::WatchedFeed::make(data_folder);
  rt::JoinHandle<void> task;
  std::optional<ChangeSender> notify;
  if (opened) {
    auto [feed, sender] = std::move(*opened);
    // One sender is copied for CofferSharing::notify and the original goes to the rescan slot, so
    // both reach the feed the task reads.
    notify = sender;
    {
      // The lock is needed although the task is not yet running: the keeper and the other
      // companions already are, and may call rescan at this moment.
      std::lock_guard lock(rescan_slot->mutex);
      rescan_slot->sender = std::move(sender);
    }
    task = runtime.spawn(serving_watch_task(std::move(inputs), std::move(feed)));
  } else {
    log_warn_serving("the folder cannot be watched; checking it now and then", opened.error());
    // The poll feed has the same notice channel as the watch, so notify and rescan work alike in
    // both cases; only the source of the regular notices differs.
    auto feed = co_await lumbrel_core::watcher::PolledFeed::make(options.poll_period);
    notify = feed->sender();
    {
      std::lock_guard lock(rescan_slot->mutex);
      rescan_slot->sender = feed->sender();
    }
    task = runtime.spawn(serving_poll_task(std::move(inputs), std::move(feed)));
  }
  // notify was set in both branches above, so it can be dereferenced here.
  co_return std::shared_ptr<state::RunningSharing>(std::make_shared<CofferSharing>(
      link, std::move(task), activity.sender->subscribe(), std::move(*notify), std::move(stop_tx), ended));
}

asio::awaitable<Started> ProgramServing::serve_coffer(AppHandle app, fs::path data_dir, std::shared_ptr<StateStore> store,
                                                      CofferId coffer_id) {
  // The namespace is needed: the bare name would find this method and not the free function.
  // options_ is copied for each coffer, but the copies share the key_store_tested flag, so one
  // passed self-test counts for all.
  co_return co_await serving::serve_coffer(std::move(app), std::move(data_dir), std::move(store), coffer_id, options_);
}

}  // namespace lumbrel_app::serving
