// The tray icon "main": its four pictures and the theme that picks between
// them, its menu's layout and item ids, and what a click on an item does.
// What the coffer lines say and when the tray is brought up to date is
// refresh.hpp's.
//
// Threading: `on_tray_menu_event` runs on the main thread and only spawns;
// the actions run as tasks; the theme is probed once per run, on the pool.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumbrel-core/base/coffer_id.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::tray {

using lumbrel_core::base::CofferId;
using platform::shell::AppHandle;

inline constexpr std::string_view icon_id = "main";
inline constexpr std::string_view log_target = "lumbrel_app::tray";

struct Open {};
struct Sending {
  CofferId coffer_id;
};
struct Received {
  CofferId coffer_id;
};
struct Send {};
struct Receive {};
struct About {};
struct StartAtLogin {};
struct Quit {};
using TrayItem = std::variant<Open, Sending, Received, Send, Receive, About, StartAtLogin, Quit>;

// One coffer's line: `item` is `Sending` or `Received`.
struct TrayRow {
  TrayItem item;
  std::string name;
  std::string status;
};

std::string tray_item_id(const TrayItem& item);
// The item a clicked id names; none for every other id.
std::optional<TrayItem> parse_tray_item_id(std::string_view id);

// The menu's entries: "Open Lumbrel", the rows between separators, "Send…",
// "Receive…", "About Lumbrel", the start-at-login check and "Quit…". Names
// are shown as plain text: control characters are replaced and "_" (the
// menu's mnemonic mark) is doubled.
platform::shell::TrayMenu build_tray_menu(const std::vector<TrayRow>& rows, bool start_at_login);

// The first line of a theme query's output that begins (after white space)
// with "SystemUsesLightTheme" decides: light when its last word is "0x1".
bool light_theme_in_query(std::string_view output);
// The system's theme, asked at most once: the first `answer` runs the query
// (callers meanwhile wait for it), later ones give what it said.
class ThemeProbe {
 public:
  explicit ThemeProbe(std::function<bool()> query) : query_(std::move(query)) {}
  // Blocking (the query may take up to a second): on the pool.
  bool answer();
  // The answer once it is in; dark until then. Never waits.
  bool light_known() const { return known_.load() == 1; }

 private:
  std::function<bool()> query_;
  std::once_flag once_;
  std::atomic<int> known_{-1};
};
// This run's probe of the desktop's setting.
ThemeProbe& theme_probe();
// `theme_probe().answer()`.
bool system_uses_light_theme();

// The picture for the theme and whether somebody is getting a coffer now.
platform::shell::TrayPicture tray_picture(bool light, bool active);

// Puts the icon up with the idle picture, the tooltip "Lumbrel" and the
// menu of no rows; the shell's error when it cannot. Returns at once: the
// theme is probed on the pool, the dark pictures shown until it answers.
std::expected<void, std::string> put_up_tray(const AppHandle& app, ThemeProbe& theme = theme_probe());
// The picture of the theme as far as it is known.
void set_tray_icon(const AppHandle& app, bool active, const ThemeProbe& theme = theme_probe());

void on_tray_menu_event(const AppHandle& app, const std::string& id);
asio::awaitable<void> run_tray_action(AppHandle app, TrayItem item);
asio::awaitable<void> toggle_start_at_login(AppHandle app);

}  // namespace lumbrel_app::tray
