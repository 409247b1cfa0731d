// The seams this build starts with: the real serving of coffers, the
// received coffers' holder, and the desktop: tray, refresh loop, login
// entry, drive letters and pane entries.
#include "app/desktop/login_entry.hpp"
#include "app/drive/drives.hpp"
#include "app/drive/pane.hpp"
#include "app/drive/upkeep.hpp"
#include "app/keys/keys.hpp"
#include "app/local_network/local_network.hpp"
#include "app/main/program.hpp"
#include "app/receiving/start.hpp"
#include "app/serving/mod/serve.hpp"
#include "app/startup/waiting.hpp"
#include "app/tray/refresh.hpp"
#include "lumbrel-core/watcher/watcher.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_app::program {

namespace {

using namespace state;

// Holds no state of its own: every override passes straight on to the tray, drive or desktop
// functions, and the drive calls ask for this_drives_folder() anew each time. What is added here
// is only the fitting of arguments and error types to the Desktop interface.
class PlainDesktop final : public Desktop {
 public:
  std::expected<void, std::string> put_up_tray(const AppHandle& app) override { return tray::put_up_tray(app); }
  // The coroutines take the handle by value, so a copy lives in the coroutine frame for as long as
  // the tray code is suspended. With a reference, the caller's handle could be gone by the time it
  // resumes.
  asio::awaitable<void> refresh_tray(AppHandle app) override { co_await tray::refresh_tray(app); }
  asio::awaitable<void> show_tray_activity(AppHandle app) override { co_await tray::show_tray_activity(app); }
  asio::awaitable<void> refresh_loop(AppHandle app) override { co_await tray::refresh_loop(app); }
  std::expected<std::vector<std::string>, AppError> start_up_upkeep(const AppHandle& app) override {
    // Both objects come from what the app manages, so they must have been handed to the builder
    // before this is called, as main does ahead of the run.
    return drive::start_up_upkeep(app.state<AppState>(), app.state<Receivers>());
  }
  std::expected<std::filesystem::path, AppError> mount_coffer_drive(const OwnedCoffer& coffer) override {
    return drive::mount_coffer_drive(drive::this_drives_folder(), coffer);
  }
  std::vector<char> read_drive_marker(const std::filesystem::path& folder) override {
    return drive::read_drive_marker(drive::this_drives_folder(), folder);
  }
  std::expected<void, std::string> remove_coffer_drive(const OwnedCoffer& coffer) override {
    auto r = drive::unmount_coffer_drive(drive::this_drives_folder(), coffer);
    // The interface reports a plain string here, so the AppError is flattened to its full text and
    // its type is lost to the caller.
    if (!r) return std::unexpected(r.error().full_text());
    return {};
  }
  std::expected<void, std::string> remove_pane_entry(const CofferId& coffer_id) override {
    auto r = drive::remove_pane_entry(coffer_id);
    if (!r) return std::unexpected(r.error().full_text());
    return {};
  }
  std::optional<std::filesystem::path> login_command_line() override { return desktop::login_command_line(); }
  std::expected<void, AppError> write_login_entry(LoginDecision decision,
                                                  const std::filesystem::path& program) override {
    switch (decision) {
      case LoginDecision::write: return desktop::write_login_entry(desktop::LoginChange::write, program);
      case LoginDecision::remove: return desktop::write_login_entry(desktop::LoginChange::remove, program);
      // Leaving the entry alone is a success that touches nothing: it falls out of the switch to
      // the empty result. There is no default case, so a new decision needs its own line here or
      // it would end the same way.
      case LoginDecision::leave: break;
    }
    return {};
  }
};

}  // namespace

Seams default_seams() {
  serving::ServeOptions serve;
  // The timings must be set before the options are moved into ProgramServing on the next line.
  serve.timings = lumbrel_core::watcher::program_watch_timings();
  return Seams{std::make_shared<serving::ProgramServing>(std::move(serve)), std::make_shared<PlainDesktop>()};
}
std::shared_ptr<Receivers> default_receivers() { return std::make_shared<receiving::AppReceivers>(); }

}  // namespace lumbrel_app::program
