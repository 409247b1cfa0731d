/*
 * Builds the tray's menu and picture, puts the icon up and carries out what a click chose. Each
 * clickable entry carries a text id written from a tray item; a click hands the id back, it is
 * parsed into the same item, and the action runs as a task on the runtime. The icon first appears
 * with the theme known so far, while a background task waits for the theme query and redraws if
 * the answer is light. Later picture changes go through the same setter, which does nothing until
 * the icon exists.
 */
#include "app/tray/tray.hpp"

#include "app/tray/refresh.hpp"

#include <mutex>

#include "app/desktop/login_entry.hpp"
#include "app/dialog/windows.hpp"
#include "app/login/login.hpp"
#include "app/problems/problems.hpp"
#include "app/receiving/words/coffer_id_text.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/download/shown.hpp"
#include "platform/log/log.hpp"
#include "platform/unicode/text.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_app::tray {

namespace {

using platform::shell::TrayEntry;

// Joins several lambdas into one visitor for std::visit. The using declaration puts their call
// operators into one overload set, and an alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A text as the menu shows it: controls written out, "_" no mnemonic.
std::string menu_text(std::string_view text) {
  std::string out;
  for (char c : lumbrel_core::download::escape_controls_and_bidi(text)) {
    // Doubling makes the menu show a plain underscore: "my_file" goes out as "my__file". It comes
    // after the escaping, so underscores in the escaped text are doubled as well.
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Clicks are matched by the id alone, so a label can change, as status texts do, without affecting
// what the entry does.
TrayEntry item(const TrayItem& i, std::string_view label) {
  return TrayEntry{TrayEntry::Kind::item, tray_item_id(i), menu_text(label), false};
}

TrayEntry separator() { return TrayEntry{TrayEntry::Kind::separator, {}, {}, false}; }

constexpr std::uint32_t kSize = 64;

// Four bytes a pixel, red, green, blue and alpha, row by row from the top. The zero fill makes a
// new canvas fully transparent, so only what is drawn shows.
struct Canvas {
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(kSize * kSize * 4, 0);
  void put(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    if (x < 0 || y < 0 || x >= static_cast<int>(kSize) || y >= static_cast<int>(kSize)) return;
    // For x = 2 and y = 1 the offset is (1 * 64 + 2) * 4 = 264. The range check above keeps the
    // index inside the buffer.
    auto* p = &px[(static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 4];
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
  }
  void clear(int x, int y) { put(x, y, 0, 0, 0, 0); }
};

// Inside a rectangle with corners rounded by `radius`.
bool in_rounded(int x, int y, int left, int top, int right, int bottom, int radius) {
  if (x < left || x > right || y < top || y > bottom) return false;
  // Moves the point to the nearest spot of the rectangle shrunk by `radius`, then measures the
  // distance to it. With left 17, top 8 and radius 6, pixel (17, 8) is measured from (23, 14): 36
  // + 36 = 72 exceeds 36, so it is outside. Pixel (17, 14) gives 36 and is inside. Away from the
  // corners one of the two distances is 0.
  const int cx = x < left + radius ? left + radius : (x > right - radius ? right - radius : x);
  const int cy = y < top + radius ? top + radius : (y > bottom - radius ? bottom - radius : y);
  const int dx = x - cx;
  const int dy = y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

// The upward arrow cut out of the body: a head and a shaft.
bool in_arrow(int x, int y) {
  const int mid = 32;
  // The head gains one pixel on each side per row, from 1 wide at y = 16 to 25 wide at y = 28. The
  // shaft below it is 7 wide.
  if (y >= 16 && y <= 28 && std::abs(x - mid) <= (y - 16)) return true;
  return y > 28 && y <= 40 && std::abs(x - mid) <= 3;
}

platform::shell::RgbaImage draw(std::uint8_t shade, bool active) {
  Canvas c;
  for (int y = 0; y < static_cast<int>(kSize); ++y) {
    for (int x = 0; x < static_cast<int>(kSize); ++x) {
      const bool body = in_rounded(x, y, 17, 8, 46, 47, 6) && !in_arrow(x, y);
      // A strip of 20 by 8 pixels under the body, with two holes of 4 by 4 left transparent.
      const bool base = y >= 50 && y <= 57 && x >= 22 && x <= 41 &&
                        !((y >= 52 && y <= 55) && ((x >= 25 && x <= 28) || (x >= 35 && x <= 38)));
      if (body || base) c.put(x, y, shade, shade, shade, 255);
    }
  }
  // Must follow the body, because the dot lies partly over it: the ring reaches left to x = 52 -
  // 13 = 39, and the body extends to 46. Pixels at distances above 11 and up to 13 are wiped,
  // which leaves a transparent gap between dot and body.
  if (active) {
    const int cx = 52;
    const int cy = 11;
    for (int y = 0; y < static_cast<int>(kSize); ++y) {
      for (int x = 0; x < static_cast<int>(kSize); ++x) {
        const int d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        if (d <= 11 * 11) {
          c.put(x, y, 46, 164, 79, 255);
        } else if (d <= 13 * 13) {
          c.clear(x, y);
        }
      }
    }
  }
  return platform::shell::RgbaImage{kSize, kSize, std::move(c.px)};
}

}  // namespace

// Has to stay the exact inverse of `parse_tray_item_id`: a new kind of item needs a text here and
// a branch there, or its clicks are dropped. Only items with a coffer id contain a colon.
std::string tray_item_id(const TrayItem& i) {
  return std::visit(Overloaded{
                        [](const Open&) { return std::string("open"); },
                        [](const Sending& s) { return "sending:" + receiving::coffer_id_to_hex(s.coffer_id); },
                        [](const Received& r) { return "received:" + receiving::coffer_id_to_hex(r.coffer_id); },
                        [](const Send&) { return std::string("send"); },
                        [](const Receive&) { return std::string("receive"); },
                        [](const About&) { return std::string("about"); },
                        [](const StartAtLogin&) { return std::string("start-at-login"); },
                        [](const Quit&) { return std::string("quit"); },
                    },
                    i);
}

std::optional<TrayItem> parse_tray_item_id(std::string_view id) {
  // A colon commits the id to the prefixed form, so "open:" followed by a valid coffer id is
  // refused rather than read as "open".
  if (auto colon = id.find(':'); colon != std::string_view::npos) {
    auto prefix = id.substr(0, colon);
    auto coffer_id = receiving::parse_coffer_id(id.substr(colon + 1));
    if (!coffer_id) return std::nullopt;
    if (prefix == "sending") return Sending{*coffer_id};
    if (prefix == "received") return Received{*coffer_id};
    return std::nullopt;
  }
  if (id == "open") return Open{};
  if (id == "send") return Send{};
  if (id == "receive") return Receive{};
  if (id == "about") return About{};
  if (id == "start-at-login") return StartAtLogin{};
  if (id == "quit") return Quit{};
  return std::nullopt;
}

// Rows appear in the order given. Without rows the separator above them is left out, so two
// separators never meet: 8 entries with no rows, and 9 plus the number of rows otherwise.
platform::shell::TrayMenu build_tray_menu(const std::vector<TrayRow>& rows, bool start_at_login) {
  platform::shell::TrayMenu menu;
  menu.push_back(item(Open{}, "Open Lumbrel"));
  if (!rows.empty()) menu.push_back(separator());
  for (const auto& row : rows) menu.push_back(item(row.item, row.name + " \u2014 " + row.status));
  menu.push_back(separator());
  menu.push_back(item(Send{}, "Send\u2026"));
  menu.push_back(item(Receive{}, "Receive\u2026"));
  menu.push_back(separator());
  menu.push_back(item(About{}, "About Lumbrel"));
  // Built by hand because `item` makes only plain, unchecked entries.
  menu.push_back(
      TrayEntry{TrayEntry::Kind::check, tray_item_id(StartAtLogin{}), "Open when the computer starts", start_at_login});
  menu.push_back(item(Quit{}, "Quit\u2026"));
  return menu;
}

// Looks for the value's line in the query's text and compares its last word. A line such as
// "SystemUsesLightTheme REG_DWORD 0x1" gives true; another last word gives false. The first
// matching line decides, and text without one counts as not light.
bool light_theme_in_query(std::string_view output) {
  const std::u32string text = platform::unicode::decode_utf8(output);
  std::u32string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find(U'\n');
    // With no newline left, `nl` is npos and substr takes all that remains, so a last line without
    // an ending is read too.
    std::u32string_view line = rest.substr(0, nl);
    rest = nl == std::u32string_view::npos ? std::u32string_view{} : rest.substr(nl + 1);
    if (line.ends_with(U'\r')) line.remove_suffix(1);
    while (!line.empty() && platform::unicode::is_white_space(line.front())) line.remove_prefix(1);
    if (!line.starts_with(U"SystemUsesLightTheme")) continue;
    while (!line.empty() && platform::unicode::is_white_space(line.back())) line.remove_suffix(1);
    // Walks back from the end to the blank before the last word, so the width of the columns does
    // not matter.
    auto start = line.size();
    while (start > 0 && !platform::unicode::is_white_space(line[start - 1])) --start;
    return line.substr(start) == U"0x1";
  }
  return false;
}

bool ThemeProbe::answer() {
  // The query runs once even when several threads ask together; the others wait here until the
  // answer is stored.
  std::call_once(once_, [this] { known_.store(query_() ? 1 : 0); });
  return known_.load() == 1;
}

// One probe for the process, so the registry is queried through it at most once successfully. A
// query that fails reads as not light.
ThemeProbe& theme_probe() {
  static ThemeProbe probe([] {
    return light_theme_in_query(
        login::reg_query("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize").value_or(""));
  });
  return probe;
}

bool system_uses_light_theme() { return theme_probe().answer(); }

platform::shell::TrayPicture tray_picture(bool light, bool active) {
  // The name spells out both choices, as in "lumbrel-tray-light-idle", which is drawn in shade 0.
  const std::string name = std::string("lumbrel-tray-") + (light ? "light" : "dark") + (active ? "-active" : "-idle");
  // White on dark panels; black, or mid grey beside the dot, on light ones.
  const std::uint8_t shade = !light ? 255 : (active ? 138 : 0);
  return platform::shell::TrayPicture{name, draw(shade, active)};
}

namespace {

// Once the probe has answered light, the dark picture put up meanwhile goes.
asio::awaitable<void> learn_theme(AppHandle app, ThemeProbe& theme) {
  auto light = co_await state::blocking([&theme] { return theme.answer(); });
  if (!light || !*light) co_return;
  set_tray_icon(app, co_await anyone_reading(app), theme);
}

}  // namespace

// The icon must be created before the theme task is spawned, because setting a picture without an
// icon does nothing. The menu starts with no rows and the check mark off until a refresh fills it.
// If creation fails, its error is returned and no task is started.
std::expected<void, std::string> put_up_tray(const AppHandle& app, ThemeProbe& theme) {
  platform::shell::TrayIconConfig config;
  config.id = std::string(icon_id);
  config.tooltip = "Lumbrel";
  config.picture = tray_picture(theme.light_known(), false);
  config.menu = build_tray_menu({}, false);
  config.on_click = [app](const std::string& id) { on_tray_menu_event(app, id); };
  if (auto made = app.tray().create(std::move(config)); !made) return made;
  app.runtime().spawn(learn_theme(app, theme)).detach();
  return {};
}

void set_tray_icon(const AppHandle& app, bool active, const ThemeProbe& theme) {
  auto& tray = app.tray();
  if (!tray.has(icon_id)) return;
  // A picture that cannot be shown leaves the one the icon has.
  (void)tray.set_picture(icon_id, tray_picture(theme.light_known(), active));
}

// Ids that do not parse are ignored. The action is detached, so the click handler returns without
// waiting for it.
void on_tray_menu_event(const AppHandle& app, const std::string& id) {
  auto item = parse_tray_item_id(id);
  if (!item) return;
  app.runtime().spawn(run_tray_action(app, *item)).detach();
}

namespace {

std::expected<void, std::string> emit_show_event(const AppHandle& app, std::string_view kind,
                                                 std::optional<CofferId> coffer_id) {
  // The window is shown before the event is sent to it. The payload has the form {"kind":
  // "sending", "id": hex}, with a null id for actions that concern no single coffer.
  dialog::show_main_window(app);
  platform::shell::Json payload = platform::shell::Json::object();
  payload["kind"] = kind;
  payload["id"] = coffer_id ? platform::shell::Json(receiving::coffer_id_to_hex(*coffer_id)) : nullptr;
  app.emit_to("main", "show", payload);
  return {};
}

}  // namespace

asio::awaitable<void> run_tray_action(AppHandle app, TrayItem item) {
  auto& st = app.state<state::AppState>();
  const bool needs_start = std::holds_alternative<Sending>(item) || std::holds_alternative<Received>(item) ||
                           std::holds_alternative<Send>(item) || std::holds_alternative<Receive>(item);
  // While the flag is set, these four items bring up the main window and do nothing more. Opening,
  // the about window, the login switch and quitting still work.
  if (needs_start && st.keys_move_held.load()) {
    dialog::show_main_window(app);
    co_return;
  }
  // Starts out as success, so branches that assign nothing log nothing. The login switch is such a
  // branch: a plain lambda cannot await it, so it is spawned and reports its own failures.
  std::expected<void, std::string> r;
  std::visit(Overloaded{
                 [&](const Open&) { dialog::show_main_window(app); },
                 [&](const Sending& s) { r = emit_show_event(app, "sending", s.coffer_id); },
                 [&](const Received& c) { r = emit_show_event(app, "received", c.coffer_id); },
                 [&](const Send&) { r = emit_show_event(app, "send", std::nullopt); },
                 [&](const Receive&) { r = emit_show_event(app, "receive", std::nullopt); },
                 [&](const About&) { r = dialog::open_about_window(app); },
                 [&](const StartAtLogin&) { app.runtime().spawn(toggle_start_at_login(app)).detach(); },
                 [&](const Quit&) { r = dialog::open_dialog_window(app, dialog::QuitDialog{}); },
             },
             item);
  if (!r) LOG_WARN(log_target, "tray menu action failed", {{"error", r.error()}});
}

asio::awaitable<void> toggle_start_at_login(AppHandle app) {
  auto store = app.state<state::AppState>().store;
  // Reads the present state and writes its opposite in one pool job, so the switch follows the
  // actual entry and not the check mark in the menu.
  auto work = [store] { return desktop::set_login_entry(*store, !desktop::login_entry_present(*store)); };
  auto r = co_await state::blocking(std::move(work));
  // There are two layers of result: the outer says whether the job ran, the inner whether the
  // entry was changed. Only an inner failure is logged and raised as a problem.
  if (r && !*r) {
    LOG_WARN(log_target, "start at login was not changed", {{"error", r->error().full_text()}});
    problems::set_problem(app, std::nullopt, problems::Failed{words::error_to_words(r->error())});
  }
  // Reached after success and failure alike.
  co_await login::announce_start_at_login(app);
}

}  // namespace lumbrel_app::tray
