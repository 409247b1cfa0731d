// Fakes of the serving, desktop and receiving sides for in-process tests,
// and a fixture that makes an AppState over a real state database in a
// temporary data folder, managed by a shell on the fake backend.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/problems/problems.hpp"
#include "app/state/app_state.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/testing/fake_backend.hpp"

namespace lumbrel_app::testing {

using namespace state;

// A running sharing whose stop can be made to never return.
class FakeRunning final : public RunningSharing {
 public:
  explicit FakeRunning(bool ignores_stop = false, std::uint64_t readers = 0)
      : ignores_stop_(ignores_stop), readers_(readers) {}
  FakeRunning(bool ignores_stop, std::uint64_t readers, std::string link)
      : ignores_stop_(ignores_stop), readers_(readers), link_(std::move(link)) {}
  asio::awaitable<void> stop() override;
  lumbrel_core::transport::ReaderActivity activity() const override {
    lumbrel_core::transport::ReaderActivity a;
    a.readers = readers_;
    return a;
  }
  std::optional<std::string> link() const override { return link_; }
  bool unreachable_outside() const override { return unreachable_outside_; }
  void set_unreachable_outside(bool v) { unreachable_outside_ = v; }
  void notify() override { notifies_++; }
  int stops() const { return stops_.load(); }
  int notifies() const { return notifies_.load(); }

 private:
  bool ignores_stop_;
  std::uint64_t readers_;
  std::optional<std::string> link_;
  std::atomic<bool> unreachable_outside_{false};
  std::atomic<int> stops_{0};
  std::atomic<int> notifies_{0};
  platform::runtime::Notify never_;
};

// Serving whose next starts follow a script: succeed, fail, wait for
// `release()`, or never return. Without a script each start succeeds.
class FakeServing final : public Serving {
 public:
  enum class Outcome { succeed, fail, wait, never, succeed_ignoring_stop };
  void script(std::vector<Outcome> outcomes);
  // Lets the earliest start still held by `wait` go on (and succeed).
  void release();
  int serves() const { return serves_.load(); }
  // Serves that have begun (including the ones still waiting).
  bool wait_for_serves(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::vector<std::shared_ptr<FakeRunning>> started() const;

  asio::awaitable<std::expected<std::shared_ptr<RunningSharing>, AppError>> serve_coffer(
      AppHandle app, std::filesystem::path data_dir, std::shared_ptr<StateStore> store, CofferId coffer_id) override;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<Outcome> script_;
  std::atomic<int> serves_{0};
  platform::runtime::Notify released_;
  int releases_ = 0;
  int waits_ = 0;
  std::vector<std::shared_ptr<FakeRunning>> started_;
  platform::runtime::Notify never_;
};

class FakeDesktop final : public Desktop {
 public:
  std::expected<void, std::string> put_up_tray(const AppHandle&) override { return {}; }
  asio::awaitable<void> refresh_tray(AppHandle) override;
  asio::awaitable<void> show_tray_activity(AppHandle) override;
  asio::awaitable<void> refresh_loop(AppHandle) override { co_return; }
  std::expected<std::vector<std::string>, AppError> start_up_upkeep(const AppHandle&) override;
  std::expected<std::filesystem::path, AppError> mount_coffer_drive(const OwnedCoffer& coffer) override;
  std::vector<char> read_drive_marker(const std::filesystem::path& folder) override;
  std::expected<void, std::string> remove_coffer_drive(const OwnedCoffer& coffer) override;
  std::expected<void, std::string> remove_pane_entry(const CofferId& coffer_id) override;
  std::optional<std::filesystem::path> login_command_line() override { return std::nullopt; }
  std::expected<void, AppError> write_login_entry(LoginDecision, const std::filesystem::path&) override {
    return {};
  }
  // The letters that show `folder` from now on.
  void set_drive_letters(const std::filesystem::path& folder, std::vector<char> letters);
  // Waits until the letters were asked for `n` times in all.
  bool wait_for_drive_reads(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  int drive_reads() const;
  int tray_refreshes() const { return tray_refreshes_.load(); }
  int tray_activity_shown() const { return tray_activity_shown_.load(); }
  // What the next upkeeps answer (empty sentences by default).
  void set_upkeep(std::expected<std::vector<std::string>, AppError> answer);
  std::vector<std::string> calls() const;
  // Makes the next calls of these fail with the words (none: succeed).
  void fail_remove_drive(std::optional<std::string> words);
  void fail_mount(std::optional<std::string> words);
  void fail_pane(std::optional<std::string> words);

 private:
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::atomic<int> tray_refreshes_{0};
  std::atomic<int> tray_activity_shown_{0};
  std::expected<std::vector<std::string>, AppError> upkeep_{std::vector<std::string>{}};
  std::optional<std::string> remove_drive_failure_;
  std::optional<std::string> mount_failure_;
  std::optional<std::string> pane_failure_;
  std::map<std::filesystem::path, std::vector<char>> letters_;
  int drive_reads_ = 0;
  mutable std::condition_variable drive_read_;
};

// Received coffers as records: what was registered, started and stopped.
class FakeReceivers final : public Receivers {
 public:
  struct Entry {
    bool has_lock = false;
    std::string status;
    std::optional<std::string> message;
    bool started = false;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  // Its stop is ignored: `stop_all` waits for the limit.
  void ignore_stops() { ignore_stops_ = true; }
  void fail_link_of(const CofferId& id, std::string text);

  asio::awaitable<bool> insert_if_absent(AppHandle app, CofferId coffer_id,
                                         std::optional<LockFileGuard> lock) override;
  asio::awaitable<void> start_receiver(AppHandle app, CofferId coffer_id, Ticket ticket,
                                       std::filesystem::path output_dir) override;
  asio::awaitable<void> start_waiting_link(AppHandle app, CofferId coffer_id, Ticket ticket,
                                           std::uint64_t added_at_ms, std::optional<std::string> message,
                                           std::chrono::milliseconds delay) override;
  void mark_stopped(const AppHandle& app, const CofferId& coffer_id, std::string words) override;
  void mark_paused(const CofferId& coffer_id) override;
  void emit_received_changed(const AppHandle& app) override;
  std::vector<CofferId> coffers_receiving_now() const override;
  void set_receiving_now(std::vector<CofferId> ids);
  bool following() const override;
  ReceivedProgress progress_of(const CofferId& id) const override;
  void set_progress(const CofferId& id, std::string state, std::uint64_t done = 0, std::uint64_t total = 0);
  asio::awaitable<void> stop_all(std::chrono::milliseconds limit) override;
  std::expected<Ticket, AppError> load_received_link(const KeyStore& keys, const CofferId& coffer_id) override;
  std::expected<std::vector<std::pair<std::string, AppError>>, AppError> forget_received_coffers(
      StateStore& store, const KeyStore& keys, const std::filesystem::path& data_dir) override;

  std::map<CofferId, Entry> entries() const;
  // Puts an entry in as a command would.
  void register_running(const CofferId& id);
  int received_changed() const { return received_changed_.load(); }
  std::vector<std::string> forget_failures;  // names that stay unfinished

 private:
  mutable std::mutex m_;
  std::map<CofferId, Entry> entries_;
  std::map<CofferId, std::string> link_failures_;
  std::vector<LockFileGuard> locks_;
  bool ignore_stops_ = false;
  std::vector<CofferId> receiving_now_;
  std::atomic<int> received_changed_{0};
  platform::runtime::Notify never_;
};

// An AppState over a real database in a temporary data folder, with the
// fakes above, managed (with Problems and the receivers) by a shell on the
// fake backend whose resource folder is "resources" in the temporary folder.
struct AppFixture {
  AppFixture();
  // Manages `managed` (when not null) as the received coffers instead of
  // the fake.
  explicit AppFixture(std::shared_ptr<Receivers> managed);
  // As above, with the state database seen through what `wrap` makes of
  // it (a fault injector over the real one).
  using StoreWrap = std::function<std::shared_ptr<StateStore>(std::shared_ptr<StateStore>)>;
  AppFixture(std::shared_ptr<Receivers> managed, const StoreWrap& wrap);
  ~AppFixture();

  platform::fs::testing::TempDir dir;
  std::filesystem::path data_dir;
  platform::runtime::Runtime runtime;
  std::shared_ptr<FakeServing> serving = std::make_shared<FakeServing>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeReceivers> receivers = std::make_shared<FakeReceivers>();
  std::shared_ptr<AppState> state;
  platform::shell::testing::FakeBackend* shell = nullptr;
  std::optional<AppHandle> app;

  // Runs `body` on the runtime and waits for it.
  template <class T>
  T run(asio::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }
  // Stores an owned coffer of kind "app" (or "cli"), by default with no
  // folder of its own.
  OwnedCoffer add_owned(const std::string& name, bool sharing_wanted = true,
                        lumbrel_core::store::CofferKind kind = lumbrel_core::store::CofferKind::App,
                        bool own_folder = false);
  // Puts `entry` in the sharing map as the coffer's.
  void set_sharing(const CofferId& id, SharingEntry entry);
  // Takes the coffer's entry out of the sharing map.
  void erase_sharing(const CofferId& id);
  // The coffer's entry in the sharing map, or none.
  std::optional<SharingEntry> sharing_of(const CofferId& id);
};

CofferId fresh_coffer_id();

}  // namespace lumbrel_app::testing
