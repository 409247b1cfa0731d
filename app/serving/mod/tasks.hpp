// The long-running tasks of one served coffer: the folder task (the watch
// or the 60-second polling, the readers' activity, the stop) that anchors
// the serving and tears it down in order, and the files keeper's task.
//
// Threading: each runs as a task of its own on the asynchronous workers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/inhibit/inhibit.hpp"
#include "app/serving/mod/serve.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/share/files_keeper/keeper.hpp"
#include "lumbrel-core/transport/quay/publisher/publisher.hpp"
#include "lumbrel-core/transport/reader_activity.hpp"
#include "lumbrel-core/watcher/watcher.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::serving {

using lumbrel_core::transport::ReaderActivity;
using platform::shell::Json;

// The link of a running coffer; filled later when no version was known at
// the start.
struct LinkSlot {
  mutable std::mutex mutex;
  std::optional<std::string> link;  // guarded by mutex
  // Receivers outside this computer's network cannot reach it (see `unreachable_outside`).
  // Guarded by mutex.
  bool unreachable_outside = false;
};

// Holds blocking work that serving handed out: each copy of `token()` keeps
// it open; `drained()` drops the gate's own copy and waits for the rest.
class WorkGate {
 public:
  WorkGate();
  std::shared_ptr<const void> token() const { return token_; }
  asio::awaitable<void> drained();

 private:
  std::shared_ptr<const void> token_;
  platform::runtime::oneshot::Receiver<std::monostate> done_;
};

// What makes a link once a version is known: the coffer, its endpoint and
// the link's secret part.
struct LinkMaker {
  CofferId coffer_id;
  platform::net::Endpoint endpoint;
  platform::crypto::SecretKey32 coffer_key;
  std::chrono::milliseconds address_wait{30'000};
};

// The link for version (seq, manifest hash): waits at most `address_wait`
// for the endpoint's first address, then at most 8 hints.
asio::awaitable<std::expected<std::string, AppError>> make_link(const LinkMaker& maker, std::uint64_t seq,
                                                                const std::array<std::uint8_t, 32>& manifest_hash);

// Everything the folder task owns until it ends.
struct FolderTaskInputs {
  AppHandle app;
  CofferId coffer_id;
  lumbrel_core::transport::quay::publisher::Publisher publisher;
  std::optional<ServingKeys> keys;
  // The watch's context; it lives as long as the task.
  std::unique_ptr<lumbrel_core::share::pass::SharingContext> context;
  lumbrel_core::watcher::WatchTimings timings;
  bool pass_now = true;
  lumbrel_core::share::version::SharedManifest current;
  platform::runtime::watch::Receiver<ReaderActivity> activity;
  platform::runtime::oneshot::Receiver<std::monostate> stop;
  inhibit::Requester keep_awake;
  // Started by serving; awaited once the publisher stopped.
  std::vector<platform::runtime::JoinHandle<void>> companions;
  std::shared_ptr<WorkGate> work;
  std::shared_ptr<LinkSlot> link;
  LinkMaker link_maker;
  // Set to true once everything is released.
  std::shared_ptr<platform::runtime::watch::Sender<bool>> ended;
  // At a stop: set, then the watch woken, so that a change it has seen is
  // published before it ends (within `finish_limit`).
  std::shared_ptr<std::atomic<bool>> finishing = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> wake;
};

// How long a stop waits for the watch to publish a change it has seen:
// well within the time a quit gives all sharing to stop.
inline constexpr std::chrono::milliseconds finish_limit{8'000};

asio::awaitable<void> serving_watch_task(FolderTaskInputs inputs,
                                         std::unique_ptr<lumbrel_core::watcher::WatchedFeed> feed);
asio::awaitable<void> serving_poll_task(FolderTaskInputs inputs,
                                        std::unique_ptr<lumbrel_core::watcher::PolledFeed> feed);

// The folder task's activity branch: for each change after the value seen
// at subscription, keep-awake exactly while someone reads, "activity", the
// tray. Ends when the activity's sender is gone; dropping it lets the
// computer sleep again.
asio::awaitable<void> follow_reader_activity(AppHandle app, CofferId coffer_id,
                                             platform::runtime::watch::Receiver<ReaderActivity> activity,
                                             inhibit::Requester keep_awake);

// Runs the files keeper; WARN "the files' keeper stopped" when it fails.
asio::awaitable<void> serving_keeper_task(lumbrel_core::share::files_keeper::KeeperServing serving,
                                          std::shared_ptr<StateStore> store, CofferId coffer_id,
                                          platform::crypto::SecretKey32 coffer_key,
                                          lumbrel_core::share::files_keeper::KeeperOptions options);

void log_warn_serving(std::string_view message, const platform::error::Error& error);

// Whether receivers outside this computer's network cannot reach the coffer: no gateway
// answered, every address is a private one, and no home relay is connected (its URL would
// be among the endpoint's addresses `addrs`).
bool unreachable_outside(const platform::net::PortMapState& port_map,
                         const std::set<platform::net::TransportAddr>& addrs);

// The "activity" payload, keys in the window's order.
Json activity_payload(const CofferId& coffer_id, const ReaderActivity& activity);
void emit_activity(const AppHandle& app, const Json& payload);

using words::relay_hint;

}  // namespace lumbrel_app::serving
