/*
 * Keeps scripted answers and records of calls for in-process tests, and wires the objects that
 * hold them to an AppState. Test code sets answers and reads records on its own thread while the
 * app's coroutines may call the same objects on the runtime, so each fake has a mutex for its
 * shared records and atomics for simple counters. No such mutex is held over a co_await or an
 * emitted event. The fixture hands the serving and desktop fakes to the state as its seams, lets
 * the shell manage the receivers, and reaches the sharing map by running small coroutines to their
 * end.
 */
#include "app/testing/fakes.hpp"

#include <algorithm>

#include "lumbrel-core/store/sqlite/open.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_app::testing {

// Takes the public half of a newly generated key pair and drops the private half, so nothing can
// later be signed as this coffer.
CofferId fresh_coffer_id() { return CofferId(platform::crypto::Ed25519SigningKey::generate().public_key()); }

asio::awaitable<void> FakeRunning::stop() {
  // Counted before the possible hang, so `stops()` shows the request even when this coroutine does
  // not return.
  stops_++;
  if (ignores_stop_) co_await never_.notified();
}

void FakeServing::script(std::vector<Outcome> outcomes) {
  std::lock_guard lk(m_);
  script_.assign(outcomes.begin(), outcomes.end());
}

// The count goes up before the notification, so a woken start finds it raised. A release that
// comes first is not lost: with `releases_` at 1, the start that then draws number 1 passes
// without waiting.
void FakeServing::release() {
  {
    std::lock_guard lk(m_);
    releases_++;
  }
  released_.notify_one();  // kept as a permit when no start waits yet
}

bool FakeServing::wait_for_serves(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  // `serves_` is raised under `m_`, so no start can slip in between the check of the count and the
  // sleep. The result is false when the limit passes with fewer than `n` serves.
  return cv_.wait_for(lk, limit, [&] { return serves_.load() >= n; });
}

std::vector<std::shared_ptr<FakeRunning>> FakeServing::started() const {
  std::lock_guard lk(m_);
  return started_;
}

// Takes one outcome off the script, reports the start as begun, then acts on the outcome. Only
// starts that succeed get into `started_`, which shares the running object with the caller, so a
// test can later ask it how often it was stopped.
asio::awaitable<std::expected<std::shared_ptr<RunningSharing>, AppError>> FakeServing::serve_coffer(
    AppHandle, std::filesystem::path, std::shared_ptr<StateStore>, CofferId) {
  Outcome o = Outcome::succeed;
  {
    std::lock_guard lk(m_);
    if (!script_.empty()) {
      o = script_.front();
      script_.pop_front();
    }
    serves_++;
  }
  // Told before the outcome is acted on, so that `wait_for_serves` also sees starts that will
  // hang, wait or fail.
  cv_.notify_all();
  if (o == Outcome::never) {
    // Nothing in this class notifies `never_`, so the start stays suspended here.
    co_await never_.notified();
  }
  if (o == Outcome::wait) {
    int mine = 0;
    {
      std::lock_guard lk(m_);
      // Each waiting start draws the next number and passes once as many releases were made. With
      // two starts holding 1 and 2, the first release sets `releases_` to 1: start 1 may go on,
      // while start 2, if woken, finds 1 < 2 and waits again.
      mine = ++waits_;
    }
    for (;;) {
      {
        std::lock_guard lk(m_);
        // The count decides, not the wake-up: a permit left over from an earlier release costs
        // just one more turn of the loop.
        if (releases_ >= mine) break;
      }
      co_await released_.notified();
    }
  }
  if (o == Outcome::fail) co_return std::unexpected(AppError::msg("the folder is gone"));
  auto running = std::make_shared<FakeRunning>(o == Outcome::succeed_ignoring_stop);
  {
    std::lock_guard lk(m_);
    started_.push_back(running);
  }
  co_return std::shared_ptr<RunningSharing>(running);
}

asio::awaitable<void> FakeDesktop::refresh_tray(AppHandle) {
  tray_refreshes_++;
  co_return;
}

asio::awaitable<void> FakeDesktop::show_tray_activity(AppHandle) {
  tray_activity_shown_++;
  co_return;
}

std::vector<char> FakeDesktop::read_drive_marker(const std::filesystem::path& folder) {
  std::vector<char> letters;
  {
    std::lock_guard lk(m_);
    // A read counts even when the folder has no letters set and the answer is empty.
    ++drive_reads_;
    if (auto it = letters_.find(folder); it != letters_.end()) letters = it->second;
  }
  drive_read_.notify_all();
  return letters;
}

bool FakeDesktop::wait_for_drive_reads(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return drive_read_.wait_for(lk, limit, [&] { return drive_reads_ >= n; });
}

int FakeDesktop::drive_reads() const {
  std::lock_guard lk(m_);
  return drive_reads_;
}

void FakeDesktop::set_drive_letters(const std::filesystem::path& folder, std::vector<char> letters) {
  std::lock_guard lk(m_);
  letters_[folder] = std::move(letters);
}

std::expected<std::vector<std::string>, AppError> FakeDesktop::start_up_upkeep(const AppHandle&) {
  std::lock_guard lk(m_);
  calls_.push_back("upkeep");
  return upkeep_;
}

void FakeDesktop::set_upkeep(std::expected<std::vector<std::string>, AppError> answer) {
  std::lock_guard lk(m_);
  upkeep_ = std::move(answer);
}

// The attempt is recorded before the failure is looked at, so `calls()` lists failed mounts too,
// in order with the other recorded calls. A set failure stays in force until `fail_mount` is given
// none. Success answers the coffer's own root folder; nothing is mounted.
std::expected<std::filesystem::path, AppError> FakeDesktop::mount_coffer_drive(const OwnedCoffer& coffer) {
  std::lock_guard lk(m_);
  calls_.push_back("mount " + coffer.name);
  if (mount_failure_) return std::unexpected(AppError::msg(*mount_failure_));
  return coffer.root_path;
}

std::expected<void, std::string> FakeDesktop::remove_coffer_drive(const OwnedCoffer& coffer) {
  std::lock_guard lk(m_);
  calls_.push_back("unmount " + coffer.name);
  if (remove_drive_failure_) return std::unexpected(*remove_drive_failure_);
  return {};
}

std::expected<void, std::string> FakeDesktop::remove_pane_entry(const CofferId& coffer_id) {
  std::lock_guard lk(m_);
  calls_.push_back("unpane " + coffer_id.to_hex());
  if (pane_failure_) return std::unexpected(*pane_failure_);
  return {};
}

void FakeDesktop::fail_remove_drive(std::optional<std::string> words) {
  std::lock_guard lk(m_);
  remove_drive_failure_ = std::move(words);
}
void FakeDesktop::fail_mount(std::optional<std::string> words) {
  std::lock_guard lk(m_);
  mount_failure_ = std::move(words);
}
void FakeDesktop::fail_pane(std::optional<std::string> words) {
  std::lock_guard lk(m_);
  pane_failure_ = std::move(words);
}

std::vector<std::string> FakeDesktop::calls() const {
  std::lock_guard lk(m_);
  return calls_;
}

void FakeReceivers::fail_link_of(const CofferId& id, std::string text) {
  std::lock_guard lk(m_);
  link_failures_[id] = std::move(text);
}

// Answers false and leaves the existing entry as it was when the coffer is already there. A new
// entry has an empty status until a start or a mark sets one. The body never suspends, so holding
// a std::mutex to its end is fine in a coroutine.
asio::awaitable<bool> FakeReceivers::insert_if_absent(AppHandle, CofferId coffer_id, std::optional<LockFileGuard> lock) {
  std::lock_guard lk(m_);
  if (entries_.contains(coffer_id)) co_return false;
  entries_[coffer_id].has_lock = lock.has_value();
  // Kept so that the lock outlives this call; `stop_all` drops it. `has_lock` has to be read
  // before this move.
  if (lock) locks_.push_back(std::move(*lock));
  co_return true;
}

asio::awaitable<void> FakeReceivers::start_receiver(AppHandle, CofferId coffer_id, Ticket, std::filesystem::path) {
  std::lock_guard lk(m_);
  // Indexing makes the entry when `insert_if_absent` was not called first; such an entry shows
  // `has_lock` false.
  entries_[coffer_id].started = true;
  entries_[coffer_id].status = "starting";
  co_return;
}

asio::awaitable<void> FakeReceivers::start_waiting_link(AppHandle, CofferId coffer_id, Ticket, std::uint64_t,
                                                        std::optional<std::string>, std::chrono::milliseconds) {
  std::lock_guard lk(m_);
  entries_[coffer_id].started = true;
  entries_[coffer_id].status = "waiting_sender";
  co_return;
}

void FakeReceivers::mark_stopped(const AppHandle& app, const CofferId& coffer_id, std::string words) {
  {
    std::lock_guard lk(m_);
    entries_[coffer_id].status = "stopped";
    entries_[coffer_id].message = std::move(words);
  }
  // Emitted after the mutex is released: a listener that reads this fake during the event would
  // otherwise lock a mutex its own thread already holds.
  emit_received_changed(app);
}

// Clears the message of an earlier stop and, unlike `mark_stopped`, emits no event.
void FakeReceivers::mark_paused(const CofferId& coffer_id) {
  std::lock_guard lk(m_);
  entries_[coffer_id].status = "paused";
  entries_[coffer_id].message.reset();
}

void FakeReceivers::emit_received_changed(const AppHandle& app) {
  received_changed_++;
  app.emit("received-changed", nullptr);
}

std::vector<CofferId> FakeReceivers::coffers_receiving_now() const {
  std::lock_guard lock(m_);
  // A list of its own, set by `set_receiving_now`; entries whose status is "receiving" do not show
  // up in it by themselves.
  return receiving_now_;
}

bool FakeReceivers::following() const {
  std::lock_guard lock(m_);
  return std::ranges::any_of(entries_, [](const auto& e) { return is_following_state(e.second.status); });
}

ReceivedProgress FakeReceivers::progress_of(const CofferId& id) const {
  std::lock_guard lock(m_);
  // Looked up with `find`, since indexing would add an entry; an unknown coffer gets a default
  // progress.
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  return {it->second.status, it->second.done, it->second.total};
}

void FakeReceivers::set_progress(const CofferId& id, std::string state, std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(m_);
  auto& e = entries_[id];
  e.status = std::move(state);
  e.done = done;
  e.total = total;
}

void FakeReceivers::set_receiving_now(std::vector<CofferId> ids) {
  std::lock_guard lock(m_);
  receiving_now_ = std::move(ids);
}

// Entries and locks are gone before the wait begins, even when stops are ignored. The mutex is
// released first, so other calls go through during the sleep.
asio::awaitable<void> FakeReceivers::stop_all(std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(m_);
    entries_.clear();
    locks_.clear();
  }
  if (ignore_stops_) {
    // A receiver that ignores its stop holds the caller until the limit.
    co_await platform::runtime::sleep(limit);
  }
}

std::expected<Ticket, AppError> FakeReceivers::load_received_link(const KeyStore&, const CofferId& coffer_id) {
  std::lock_guard lk(m_);
  if (auto it = link_failures_.find(coffer_id); it != link_failures_.end()) {
    return std::unexpected(AppError::msg(it->second));
  }
  // Only the coffer id is filled in, and the coffer need not have been registered.
  Ticket t;
  t.coffer_id = coffer_id;
  return t;
}

std::expected<std::vector<std::pair<std::string, AppError>>, AppError> FakeReceivers::forget_received_coffers(
    StateStore&, const KeyStore&, const std::filesystem::path&) {
  std::vector<std::pair<std::string, AppError>> out;
  // Each name in `forget_failures` becomes one failure in the list; the call as a whole still
  // succeeds.
  for (const auto& n : forget_failures) out.emplace_back(n, AppError::msg("its folder is in use"));
  return out;
}

std::map<CofferId, FakeReceivers::Entry> FakeReceivers::entries() const {
  std::lock_guard lk(m_);
  return entries_;
}

void FakeReceivers::register_running(const CofferId& id) {
  std::lock_guard lk(m_);
  entries_[id].status = "receiving";
  entries_[id].started = true;
}

AppFixture::AppFixture() : AppFixture(nullptr) {}

AppFixture::AppFixture(std::shared_ptr<Receivers> managed) : AppFixture(std::move(managed), nullptr) {}

// `dir` is declared before `data_dir`, so it exists when the path is made from it. A database that
// does not open throws, which keeps a test from running on a half-made fixture. An empty `wrap`
// leaves the store as opened.
AppFixture::AppFixture(std::shared_ptr<Receivers> managed, const StoreWrap& wrap) : data_dir(dir / "data") {
  auto store = lumbrel_core::store::sqlite::open_state_database(data_dir);
  if (!store) throw std::runtime_error(store.error().message());
  auto clock = std::make_shared<lumbrel_core::disk::SystemSteadyClock>();
  auto disks = std::make_shared<lumbrel_core::disk::DiskRegistry>(lumbrel_core::disk::new_disk_registry(clock));
  state = std::make_shared<AppState>(data_dir, wrap ? wrap(*store) : *store, disks, false, Seams{serving, desktop});
  platform::shell::WindowConfig main_window;
  main_window.label = "main";
  main_window.visible = false;
  platform::shell::Config config;
  config.product_name = "Lumbrel";
  config.windows.push_back(main_window);
  config.resource_folder = dir / "resources";
  platform::shell::Builder b(config, runtime.handle());
  b.manage(state);
  b.manage(std::make_shared<problems::Problems>());
  // The cast gives both arms the type shared_ptr<Receivers>. When `managed` is given, the
  // `receivers` member still exists, but the shell does not manage it.
  b.manage(managed ? std::move(managed) : std::static_pointer_cast<Receivers>(receivers));
  auto backend = std::make_unique<platform::shell::testing::FakeBackend>();
  // Taken before ownership moves on in the next statement; `shell` only borrows the backend and
  // must not be used after its owner is gone.
  shell = backend.get();
  app.emplace(b.build_for_tests(std::move(backend)));
}

// Runs before any member is destroyed, so the runtime is shut down while the state, the app and
// the fakes that its coroutines use still exist.
AppFixture::~AppFixture() { runtime.shutdown(); }

void AppFixture::set_sharing(const CofferId& id, SharingEntry entry) {
  // The key and the entry go in as parameters, so the coroutine's frame holds them, and `run`
  // blocks until it ends, which keeps the reference to the state valid.
  run([](AppState& st, CofferId key, SharingEntry value) -> asio::awaitable<void> {
    auto map = co_await st.sharing.lock();
    (*map)[key] = std::move(value);
  }(*state, id, std::move(entry)));
}

void AppFixture::erase_sharing(const CofferId& id) {
  run([](AppState& st, CofferId key) -> asio::awaitable<void> {
    auto map = co_await st.sharing.lock();
    map->erase(key);
  }(*state, id));
}

std::optional<SharingEntry> AppFixture::sharing_of(const CofferId& id) {
  return run([](AppState& st, CofferId key) -> asio::awaitable<std::optional<SharingEntry>> {
    auto map = co_await st.sharing.lock();
    auto it = map->find(key);
    if (it == map->end()) co_return std::nullopt;
    // Copies the entry out, as the map may change once the lock is released; later changes do not
    // reach the copy.
    co_return it->second;
  }(*state, id));
}

// Makes the folder on disk whatever `own_folder` says, and answers the row as it was stored. Every
// row gets the same creation time, so a test cannot tell coffers apart or order them by it.
OwnedCoffer AppFixture::add_owned(const std::string& name, bool sharing_wanted, lumbrel_core::store::CofferKind kind,
                                  bool own_folder) {
  OwnedCoffer row;
  row.coffer_id = fresh_coffer_id();
  row.name = name;
  row.root_path = dir / name;
  std::filesystem::create_directories(row.root_path);
  row.cipher = 1;
  row.created_at_ms = 1000;
  row.kind = kind;
  row.has_own_folder = own_folder;
  row.sharing_wanted = sharing_wanted;
  if (auto r = state->store->insert_owned_coffer(row); !r) throw std::runtime_error(r.error().message());
  return row;
}

}  // namespace lumbrel_app::testing
