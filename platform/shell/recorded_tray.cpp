/*
 * Keeps tray icons in a map keyed by id, with one mutex guarding every access to it. A change is
 * made in two steps: the map is updated under the lock, then `tell` runs the change callback once
 * the lock is released, so the callback may call the tray again. The getters hand out copies, so
 * nothing they return refers into the map.
 */
#include "platform/shell/recorded_tray.hpp"

namespace platform::shell {

Result RecordedTray::create(TrayIconConfig config) {
  // Copied first, because `config` is moved into the map while the id is still needed as key and
  // for `tell`.
  std::string id = config.id;
  {
    std::lock_guard lk(m_);
    if (icons_.contains(id)) return std::unexpected("a tray icon " + id + " already exists");
    std::string picture = config.picture.name;
    icons_.emplace(id, Icon{std::move(config), std::move(picture)});
  }
  tell(id);
  return {};
}

bool RecordedTray::has(std::string_view id) {
  std::lock_guard lk(m_);
  return icons_.find(id) != icons_.end();
}

Result RecordedTray::set_menu(std::string_view id, const TrayMenu& menu) {
  {
    std::lock_guard lk(m_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return std::unexpected("there is no tray icon " + std::string(id));
    it->second.config.menu = menu;
  }
  tell(std::string(id));
  return {};
}

Result RecordedTray::set_picture(std::string_view id, const TrayPicture& picture) {
  {
    std::lock_guard lk(m_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return std::unexpected("there is no tray icon " + std::string(id));
    // Pictures are compared by name alone: setting "idle" twice in a row calls `tell` once.
    // `set_menu` makes no such comparison and tells each time.
    if (it->second.picture == picture.name) return {};
    it->second.picture = picture.name;
  }
  tell(std::string(id));
  return {};
}

std::optional<TrayMenu> RecordedTray::menu(std::string_view id) const {
  std::lock_guard lk(m_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::nullopt;
  return it->second.config.menu;
}

std::optional<std::string> RecordedTray::picture(std::string_view id) const {
  std::lock_guard lk(m_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::nullopt;
  return it->second.picture;
}

std::optional<std::string> RecordedTray::tooltip(std::string_view id) const {
  std::lock_guard lk(m_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::nullopt;
  return it->second.config.tooltip;
}

bool RecordedTray::click(std::string_view id, const std::string& item) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lk(m_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return false;
    // The handler is copied out and runs unlocked, since one that calls `set_menu` would otherwise
    // block on the mutex its own thread holds.
    handler = it->second.config.on_click;
  }
  if (handler) handler(item);
  return true;
}

void RecordedTray::tell(const std::string& id) const {
  if (changed_) changed_(id);
}

}  // namespace platform::shell
