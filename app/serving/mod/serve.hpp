// Serving one owned coffer: its keys and share lock, its own endpoint with
// the blob, record and report protocols, its publisher, the latest version
// served again (or a first pass), its link, the readers' reports keeper, the
// files keeper and the folder watch (or polling). `ProgramServing` is the
// serving the program starts with.
//
// Everything serving starts ends before the share lock is let go: the folder
// task, once told to stop, ends the watch and the activity loop, stops the
// publisher, waits for the keepers and for any blocking work a dropped pass
// or make left running, and only then releases the lock files.
//
// Threading: asynchronous; blocking work runs on the pool for blocking work.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/error/app_error.hpp"
#include "app/inhibit/inhibit.hpp"
#include "app/state/seams.hpp"
#include "lumbrel-core/keys/device_setup.hpp"
#include "lumbrel-core/keys/key_store.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/watcher/watcher.hpp"
#include "platform/net/addr.hpp"
#include "platform/net/endpoint.hpp"

namespace lumbrel_app::serving {

using error::AppError;
using lumbrel_core::base::CofferId;
using lumbrel_core::keys::KeyStore;
using lumbrel_core::store::StateStore;
using platform::shell::AppHandle;

inline constexpr std::string_view log_target = "lumbrel_app::serving";

using SecretsOpener = std::function<std::expected<std::unique_ptr<KeyStore>, AppError>(StateStore&)>;
using WatchOpener = std::function<std::expected<
    std::pair<std::unique_ptr<lumbrel_core::watcher::WatchedFeed>, lumbrel_core::watcher::ChangeSender>,
    platform::error::IoError>(const std::filesystem::path& data_folder)>;

// What the program fixes and tests steer.
struct ServeOptions {
  SecretsOpener open_secrets;  // the device's secret store when empty
  std::vector<platform::net::SocketAddr> bind_addrs;  // every interface when empty
  // Maps the port on the home router, so that receivers outside this network reach it.
  bool map_port = true;
  inhibit::Requester keep_awake;  // the system's when empty
  WatchOpener open_watch;  // the system's change notification when empty
  platform::runtime::Duration poll_period = lumbrel_core::watcher::poll_period;
  lumbrel_core::watcher::WatchTimings timings;
  std::chrono::milliseconds address_wait{30'000};
  int pass_attempts = 5;
  // Set once the secret store passed its self-test: later starts of this
  // run skip it. Empty: every start tests the store.
  std::shared_ptr<std::atomic<bool>> key_store_tested;
};

// The coffer's lock files (the share lock released first) and its keys.
struct ServingKeys {
  std::optional<lumbrel_core::locks::LockFileGuard> node_key_lock;
  lumbrel_core::locks::LockFileGuard share_lock;
  lumbrel_core::keys::CofferKeys keys;
};

// Blocking: opens and tests the secret store (unless `tested_once` says it
// passed already), takes the share lock (and "node-key.lock" for a coffer
// served under the device's key), loads the keys. A failure leaves no lock
// held.
std::expected<ServingKeys, AppError> take_keys_and_share_lock(
    std::filesystem::path data_folder, std::shared_ptr<StateStore> store, CofferId coffer_id,
    const SecretsOpener& open_secrets, const std::shared_ptr<std::atomic<bool>>& tested_once = nullptr);

// The coffer's endpoint with the blob, record and report protocols, on the
// port it was served on before (`kept_port`, in place of each port 0 of
// `bind_addrs`, or both families' when they are empty); on a fresh port when
// there is none or that one cannot be bound. With `map_port`, the port is mapped on the home
// router when the endpoint is bound to every IPv4 address. With relays in `relay_mode`, the
// endpoint keeps a connection to its home relay, whose URL joins its addresses (and so the link).
std::expected<platform::net::Endpoint, platform::net::BindError> bind_serving_endpoint(
    asio::any_io_executor executor, const platform::crypto::SecretKey32& node_key,
    const std::vector<platform::net::SocketAddr>& bind_addrs, std::optional<std::uint16_t> kept_port,
    bool map_port = false, const platform::net::RelayMode& relay_mode = {});

// "cache/<64 hex digits>" in the data folder.
std::filesystem::path coffer_cache_folder(const std::filesystem::path& data_folder, const CofferId& coffer_id);

asio::awaitable<std::expected<std::shared_ptr<state::RunningSharing>, AppError>> serve_coffer(
    AppHandle app, std::filesystem::path data_folder, std::shared_ptr<StateStore> store, CofferId coffer_id,
    ServeOptions options = {});

class ProgramServing final : public state::Serving {
 public:
  // One self-test of the secret store for the whole run: with 100 coffers
  // a test at each start would be most of the program's start-up.
  explicit ProgramServing(ServeOptions options = {}) : options_(std::move(options)) {
    if (!options_.key_store_tested) options_.key_store_tested = std::make_shared<std::atomic<bool>>(false);
  }
  asio::awaitable<std::expected<std::shared_ptr<state::RunningSharing>, AppError>> serve_coffer(
      AppHandle app, std::filesystem::path data_dir, std::shared_ptr<StateStore> store, CofferId coffer_id) override;

 private:
  ServeOptions options_;
};

}  // namespace lumbrel_app::serving
