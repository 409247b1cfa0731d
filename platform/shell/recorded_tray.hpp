// A tray kept in memory, for shells without a notification area of their
// own (headless, tests): it remembers each icon's menu and picture and
// passes clicks on to the icon's handler.
//
// Thread-safe; `click` calls the handler on the calling thread, which must
// be the shell's main thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/services.hpp"

namespace platform::shell {

class RecordedTray final : public Tray {
 public:
  // `changed` hears of every change with the icon's id (may be empty).
  explicit RecordedTray(std::function<void(const std::string& id)> changed = {}) : changed_(std::move(changed)) {}

  Result create(TrayIconConfig config) override;
  bool has(std::string_view id) override;
  Result set_menu(std::string_view id, const TrayMenu& menu) override;
  Result set_picture(std::string_view id, const TrayPicture& picture) override;

  std::optional<TrayMenu> menu(std::string_view id) const;
  std::optional<std::string> picture(std::string_view id) const;
  std::optional<std::string> tooltip(std::string_view id) const;
  // Reports a click on `item` of the icon's menu; false without the icon.
  bool click(std::string_view id, const std::string& item);

 private:
  struct Icon {
    TrayIconConfig config;
    std::string picture;
  };
  void tell(const std::string& id) const;
  mutable std::mutex m_;
  std::map<std::string, Icon, std::less<>> icons_;
  std::function<void(const std::string&)> changed_;
};

}  // namespace platform::shell
