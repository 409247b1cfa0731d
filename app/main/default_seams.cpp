// The seams this build starts with: the real serving of coffers; until the
// receiving and desktop subsystems fill theirs, a desktop with no tray
// and no drive letters but a real login entry, received coffers kept as
// records, and a refresh loop that finishes waiting work every 3 seconds.
#include <map>
#include <mutex>

#include "app/desktop/login_entry.hpp"
#include "app/keys/keys.hpp"
#include "app/local_network/local_network.hpp"
#include "app/main/program.hpp"
#include "app/serving/mod/serve.hpp"
#include "app/startup/waiting.hpp"
#include "lumbrel-core/keys/secret_name.hpp"
#include "platform/runtime/time.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_app::program {

namespace {

using namespace state;

constexpr std::chrono::seconds refresh_period{3};

class PlainDesktop final : public Desktop {
 public:
  std::expected<void, std::string> put_up_tray(const AppHandle&) override { return {}; }
  asio::awaitable<void> refresh_tray(AppHandle) override { co_return; }
  asio::awaitable<void> refresh_loop(AppHandle app) override {
    for (;;) {
      co_await platform::runtime::sleep(refresh_period);
      co_await startup::finish_waiting_work(app);
    }
  }
  std::expected<std::vector<std::string>, AppError> start_up_upkeep(const AppHandle& app) override {
    auto& st = app.state<AppState>();
    keys::finish_key_move(st);
    auto sentences = startup::finish_interrupted_changes(st, app.state<Receivers>());
    local_network::remember_local_network_step_blocking(st);
    return sentences;
  }
  std::expected<std::filesystem::path, AppError> mount_coffer_drive(const OwnedCoffer& coffer) override {
    return coffer.root_path;
  }
  std::vector<char> read_drive_marker(const std::filesystem::path&) override { return {}; }
  std::expected<void, std::string> remove_coffer_drive(const OwnedCoffer&) override { return {}; }
  std::optional<std::filesystem::path> login_command_line() override { return desktop::login_command_line(); }
  std::expected<void, AppError> write_login_entry(LoginDecision decision,
                                                  const std::filesystem::path& program) override {
    switch (decision) {
      case LoginDecision::write: return desktop::write_login_entry(desktop::LoginChange::write, program);
      case LoginDecision::remove: return desktop::write_login_entry(desktop::LoginChange::remove, program);
      case LoginDecision::leave: break;
    }
    return {};
  }
};

class RecordedReceivers final : public Receivers {
 public:
  asio::awaitable<bool> insert_if_absent(AppHandle, CofferId id, std::optional<LockFileGuard> lock) override {
    std::lock_guard lk(m_);
    if (entries_.contains(id)) co_return false;
    entries_.emplace(id, std::move(lock));
    co_return true;
  }
  asio::awaitable<void> start_receiver(AppHandle, CofferId id, Ticket, std::filesystem::path) override {
    set_status(id, "starting", std::nullopt);
    co_return;
  }
  asio::awaitable<void> start_waiting_link(AppHandle, CofferId id, Ticket, std::uint64_t, std::optional<std::string> message,
                                           std::chrono::milliseconds) override {
    set_status(id, "waiting_sender", std::move(message));
    co_return;
  }
  void mark_stopped(const AppHandle& app, const CofferId& id, std::string words) override {
    set_status(id, "stopped", std::move(words));
    emit_received_changed(app);
  }
  void mark_paused(const CofferId& id) override { set_status(id, "paused", std::nullopt); }
  void emit_received_changed(const AppHandle& app) override { app.emit("received-changed", nullptr); }
  asio::awaitable<void> stop_all(std::chrono::milliseconds) override {
    std::lock_guard lk(m_);
    entries_.clear();
    co_return;
  }
  std::expected<Ticket, AppError> load_received_link(const KeyStore& keys, const CofferId& id) override {
    auto secret = keys.get(lumbrel_core::keys::SecretName::ticket(id));
    if (!secret) return std::unexpected(AppError(secret.error()));
    if (!*secret) {
      return std::unexpected(
          AppError::msg("its sharing link is no longer saved on this computer; forget it and add it again"));
    }
    auto bytes = (*secret)->bytes();
    std::string text(bytes.begin(), bytes.end());
    std::optional<Ticket> ticket;
    if (platform::unicode::is_valid_utf8(text)) {
      if (auto t = lumbrel_core::ticket::parse_ticket(text)) ticket = std::move(*t);
    }
    if (!ticket) return std::unexpected(AppError::msg("its saved sharing link is damaged; forget it and add it again"));
    return std::move(*ticket);
  }
  std::expected<std::vector<std::pair<std::string, AppError>>, AppError> forget_received_coffers(
      StateStore&, const KeyStore&, const std::filesystem::path&) override {
    return std::vector<std::pair<std::string, AppError>>{};
  }

 private:
  void set_status(const CofferId& id, std::string status, std::optional<std::string> message) {
    std::lock_guard lk(m_);
    statuses_[id] = {std::move(status), std::move(message)};
  }
  std::mutex m_;
  std::map<CofferId, std::optional<LockFileGuard>> entries_;
  std::map<CofferId, std::pair<std::string, std::optional<std::string>>> statuses_;
};

}  // namespace

Seams default_seams() {
  return Seams{std::make_shared<serving::ProgramServing>(), std::make_shared<PlainDesktop>()};
}
std::shared_ptr<Receivers> default_receivers() { return std::make_shared<RecordedReceivers>(); }

}  // namespace lumbrel_app::program
