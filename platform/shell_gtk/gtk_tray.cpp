#include "platform/shell_gtk/gtk_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>

namespace platform::shell {

namespace {

constexpr auto kMainWait = std::chrono::seconds(5);

struct Icon {
  AppIndicator* indicator = nullptr;
  std::function<void(const std::string&)> on_click;
  std::string tooltip;
};

struct Click {
  std::function<void(const std::string&)>* handler;
  std::string id;
};

class GtkTray final : public Tray {
 public:
  GtkTray(Backend& backend, std::string program_name)
      : backend_(backend), program_name_(std::move(program_name)) {}
  ~GtkTray() override {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  Result create(TrayIconConfig config) override {
    return on_main([this, config = std::move(config)]() mutable -> Result {
      if (icons_.contains(config.id)) return std::unexpected("a tray icon " + config.id + " already exists");
      auto file = picture_file(config.picture);
      if (!file) return std::unexpected(file.error());
      auto& icon = icons_[config.id];
      icon.on_click = std::move(config.on_click);
      icon.tooltip = config.tooltip;
      icon.indicator = app_indicator_new_with_path(program_name_.c_str(), config.picture.name.c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder_.c_str());
      app_indicator_set_title(icon.indicator, config.tooltip.c_str());
      app_indicator_set_icon_full(icon.indicator, config.picture.name.c_str(), config.tooltip.c_str());
      install_menu(icon, config.menu);
      app_indicator_set_status(icon.indicator, APP_INDICATOR_STATUS_ACTIVE);
      return {};
    });
  }

  bool has(std::string_view id) override {
    auto r = on_main([this, id = std::string(id)]() -> Result {
      if (icons_.contains(id)) return {};
      return std::unexpected(std::string());
    });
    return r.has_value();
  }

  Result set_menu(std::string_view id, const TrayMenu& menu) override {
    return on_main([this, id = std::string(id), menu]() -> Result {
      auto it = icons_.find(id);
      if (it == icons_.end()) return std::unexpected("there is no tray icon " + id);
      install_menu(it->second, menu);
      return {};
    });
  }

  Result set_picture(std::string_view id, const TrayPicture& picture) override {
    return on_main([this, id = std::string(id), picture]() -> Result {
      auto it = icons_.find(id);
      if (it == icons_.end()) return std::unexpected("there is no tray icon " + id);
      auto file = picture_file(picture);
      if (!file) return std::unexpected(file.error());
      app_indicator_set_icon_full(it->second.indicator, picture.name.c_str(), it->second.tooltip.c_str());
      return {};
    });
  }

 private:
  Result on_main(std::function<Result()> f) {
    if (backend_.on_main_thread()) return f();
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    backend_.post([promise, f = std::move(f)] { promise->set_value(f()); });
    if (future.wait_for(kMainWait) != std::future_status::ready) {
      return std::unexpected(std::string("The tray did not answer."));
    }
    return future.get();
  }

  // The picture's file, written the first time the picture is used.
  Result picture_file(const TrayPicture& picture) {
    if (written_.contains(picture.name)) return {};
    const auto& image = picture.image;
    if (image.width == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4) {
      return std::unexpected(std::string("The tray picture could not be shown."));
    }
    if (folder_.empty()) {
      std::string tmpl = (std::filesystem::path(g_get_user_runtime_dir()) / "lumbrel-tray-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(std::string("The tray picture could not be shown."));
      folder_ = tmpl;
    }
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    const auto path = (folder_ / (picture.name + ".png")).string();
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      if (error) g_error_free(error);
      return std::unexpected(std::string("The tray picture could not be shown."));
    }
    written_.insert(picture.name);
    return {};
  }

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* click = static_cast<Click*>(data);
    if (*click->handler) (*click->handler)(click->id);
  }

  static void free_click(gpointer data, GClosure*) { delete static_cast<Click*>(data); }

  void install_menu(Icon& icon, const TrayMenu& menu) {
    GtkWidget* shell = gtk_menu_new();
    for (const auto& entry : menu) {
      GtkWidget* item = nullptr;
      switch (entry.kind) {
        case TrayEntry::Kind::separator: item = gtk_separator_menu_item_new(); break;
        case TrayEntry::Kind::check:
          item = gtk_check_menu_item_new_with_mnemonic(entry.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
          break;
        case TrayEntry::Kind::item: item = gtk_menu_item_new_with_mnemonic(entry.label.c_str()); break;
      }
      if (entry.kind != TrayEntry::Kind::separator) {
        // Connected after the check mark is set, so setting it is no click.
        g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new Click{&icon.on_click, entry.id},
                              free_click, GConnectFlags{});
      }
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
    }
    app_indicator_set_menu(icon.indicator, GTK_MENU(shell));
  }

  Backend& backend_;
  std::string program_name_;
  std::filesystem::path folder_;
  std::set<std::string> written_;
  // Main thread only; icons live as long as the shell.
  std::map<std::string, Icon> icons_;
};

}  // namespace

std::unique_ptr<Tray> make_gtk_tray(Backend& backend, std::string program_name) {
  return std::make_unique<GtkTray>(backend, std::move(program_name));
}

}  // namespace platform::shell
