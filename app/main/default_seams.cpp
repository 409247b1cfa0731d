// The seams this build starts with: the real serving of coffers and the
// received coffers' holder; until the desktop subsystem fills its own, a
// desktop with no tray and no drive letters but a real login entry, and a
// refresh loop that finishes waiting work every 3 seconds.
#include "app/desktop/login_entry.hpp"
#include "app/keys/keys.hpp"
#include "app/local_network/local_network.hpp"
#include "app/main/program.hpp"
#include "app/receiving/start.hpp"
#include "app/serving/mod/serve.hpp"
#include "app/startup/waiting.hpp"
#include "platform/runtime/time.hpp"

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

}  // namespace

Seams default_seams() {
  return Seams{std::make_shared<serving::ProgramServing>(), std::make_shared<PlainDesktop>()};
}
std::shared_ptr<Receivers> default_receivers() { return std::make_shared<receiving::AppReceivers>(); }

}  // namespace lumbrel_app::program
