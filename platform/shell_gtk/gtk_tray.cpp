/*
 * Shows tray icons with menus through the app indicator library, which finds a picture by name in
 * a folder. Calls are carried to the main thread by `on_main`, where `icons_` is read and changed.
 * A picture is first written as a PNG into a folder private to this run, then named to the
 * indicator; a menu is built from GTK items whose clicks lead back to the icon's `on_click`. A
 * lock on the folder tells later starts whether its run is still alive, so they can delete what
 * ended runs left.
 */
#include "platform/shell_gtk/gtk_tray.hpp"

#include <gtk/gtk.h>
#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>

namespace platform::shell {

namespace {

constexpr auto kMainWait = std::chrono::seconds(5);
// Both the making and the clearing of folders go by this prefix, so a changed value leaves folders
// with the old one uncleared.
constexpr std::string_view kFolderPrefix = "lumbrel-tray-";

// A pictures folder of a run, held by that run (the lock goes with its
// process); -1 when it cannot be opened or another run holds it.
int hold_folder(const std::filesystem::path& folder) {
  // Accepts only a real directory, not a symbolic link of that name. Closing on exec matters for
  // the lock: a started program that inherited the descriptor would keep the folder held after
  // this run ended.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  // Does not wait: a folder in use is passed over at once.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The pictures folders that runs which ended left behind in `parent`.
void clear_left_behind(const std::filesystem::path& parent) {
  std::error_code ec;
  // With `ec`, a parent that cannot be opened gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
    if (!e.path().filename().string().starts_with(kFolderPrefix)) continue;
    const int fd = hold_folder(e.path());
    if (fd < 0) continue;
    std::error_code ignored;
    // Deleted while the lock is still held, so a run waiting in `make_folder` gets the lock only
    // afterwards and can see that its folder is gone.
    std::filesystem::remove_all(e.path(), ignored);
    ::close(fd);
  }
}

// A fresh pictures folder in `parent`, held by this run; empty when none can
// be made. A start that clears at the same moment may take a new folder
// away before it is held: then another is made.
std::filesystem::path make_folder(const std::filesystem::path& parent, int& fd) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // `mkdtemp` replaces the six X in place, so the string must be writable and afterwards holds
    // the real path.
    std::string tmpl = (parent / (std::string(kFolderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    struct stat st {};
    // Waits here, unlike `hold_folder`, until a clearing start lets go. An open descriptor
    // survives the deletion of its folder, so the lock alone proves nothing; a link count of 0
    // shows the folder was removed and leads to another attempt.
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return tmpl;
    ::close(fd);
    // The caller's descriptor must not keep the number of a closed file.
    fd = -1;
  }
  return {};
}

// Menu items keep a pointer to `on_click`, so an icon must stay at its address; the nodes of
// `std::map` do not move when others are added. The tooltip is kept because a later change of
// picture has to pass it again.
struct Icon {
  AppIndicator* indicator = nullptr;
  std::function<void(const std::string&)> on_click;
  std::string tooltip;
};

// Made for one menu item and owned by its signal connection, which frees it through `free_click`.
struct Click {
  std::function<void(const std::string&)>* handler;
  std::string id;
};

class GtkTray final : public Tray {
 public:
  GtkTray(Backend& backend, std::string program_name)
      : backend_(backend), program_name_(std::move(program_name)) {}
  ~GtkTray() override { remove_pictures(); }

  // Takes the pictures folder away; on the main thread, at the end.
  void remove_pictures() {
    std::error_code ec;
    // The folder goes before its lock is released, so no other start meets it half deleted and
    // unheld. Both members are reset, which makes a second call, such as the one from the
    // destructor, do nothing.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    folder_.clear();
    if (folder_fd_ >= 0) ::close(folder_fd_);
    folder_fd_ = -1;
  }

  Result create(TrayIconConfig config) override {
    return on_main([this, config = std::move(config)]() mutable -> Result {
      if (icons_.contains(config.id)) return std::unexpected("a tray icon " + config.id + " already exists");
      // Done before the entry in `icons_` is made: a picture that fails leaves no icon behind, and
      // the same id can be tried again.
      auto file = picture_file(config.picture);
      if (!file) return std::unexpected(file.error());
      auto& icon = icons_[config.id];
      icon.on_click = std::move(config.on_click);
      icon.tooltip = config.tooltip;
      // The indicator gets the name without its ending and the folder to look in: the name "idle"
      // stands for "idle.png" there.
      icon.indicator = app_indicator_new_with_path(program_name_.c_str(), config.picture.name.c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder_.c_str());
      app_indicator_set_title(icon.indicator, config.tooltip.c_str());
      app_indicator_set_icon_full(icon.indicator, config.picture.name.c_str(), config.tooltip.c_str());
      install_menu(icon, config.menu);
      // A new indicator is hidden until it is made active, so it appears with its title, picture
      // and menu already set.
      app_indicator_set_status(icon.indicator, APP_INDICATOR_STATUS_ACTIVE);
      return {};
    });
  }

  bool has(std::string_view id) override {
    // The error with empty text only carries the "no" through `on_main`. A wait that runs out is
    // an error too and so also reads as false.
    auto r = on_main([this, id = std::string(id)]() -> Result {
      if (icons_.contains(id)) return {};
      return std::unexpected(std::string());
    });
    return r.has_value();
  }

  Result set_menu(std::string_view id, const TrayMenu& menu) override {
    // Id and menu are copied, since the job may run after a timed-out caller has returned.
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
      // The file has to exist before the indicator is told its name; if writing fails, the old
      // picture stays.
      auto file = picture_file(picture);
      if (!file) return std::unexpected(file.error());
      app_indicator_set_icon_full(it->second.indicator, picture.name.c_str(), it->second.tooltip.c_str());
      return {};
    });
  }

 private:
  Result on_main(std::function<Result()> f) {
    // Waiting for a posted job on the main thread itself would block the thread that has to run
    // it.
    if (backend_.on_main_thread()) return f();
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    backend_.post([promise, f = std::move(f)] { promise->set_value(f()); });
    // The job stays queued after this error and may still take effect; the shared promise keeps
    // its late result valid.
    if (future.wait_for(kMainWait) != std::future_status::ready) {
      return std::unexpected(std::string("The tray did not answer."));
    }
    return future.get();
  }

  // The picture's file, written the first time the picture is used.
  Result picture_file(const TrayPicture& picture) {
    // The name alone decides: other pixels under a name already written are not saved, so a
    // different picture needs a different name.
    if (written_.contains(picture.name)) return {};
    const auto& image = picture.image;
    // A picture of 22 by 22 needs exactly 1936 bytes.
    if (image.width == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4) {
      return std::unexpected(std::string("The tray picture could not be shown."));
    }
    // The folder is made for the first picture only, and leftovers of ended runs are cleared at
    // that point.
    if (folder_.empty()) {
      const std::filesystem::path parent = g_get_user_runtime_dir();
      clear_left_behind(parent);
      folder_ = make_folder(parent, folder_fd_);
      if (folder_.empty()) return std::unexpected(std::string("The tray picture could not be shown."));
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
    // Noted only after a successful save, so a failed picture is tried again at its next use.
    written_.insert(picture.name);
    return {};
  }

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* click = static_cast<Click*>(data);
    // An icon may have been given no click function. The handler learns the entry's id, not the
    // new state of a check mark.
    if (*click->handler) (*click->handler)(click->id);
  }

  static void free_click(gpointer data, GClosure*) { delete static_cast<Click*>(data); }

  // Builds a whole new menu each time, so changing one label or check mark means passing the full
  // list again.
  void install_menu(Icon& icon, const TrayMenu& menu) {
    GtkWidget* shell = gtk_menu_new();
    for (const auto& entry : menu) {
      GtkWidget* item = nullptr;
      switch (entry.kind) {
        case TrayEntry::Kind::separator: item = gtk_separator_menu_item_new(); break;
        case TrayEntry::Kind::check:
          // An underscore in a label marks the access key: "_Quit" shows as Quit with Q as its
          // key.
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
    // The indicator takes its own reference to the new menu and drops the one it had; when the old
    // items go, their `Click` records are freed with them.
    app_indicator_set_menu(icon.indicator, GTK_MENU(shell));
  }

  Backend& backend_;
  std::string program_name_;
  // This run's pictures, held (flock) while the run lives, so that a later
  // start can tell a folder left behind from one in use.
  std::filesystem::path folder_;
  int folder_fd_ = -1;
  std::set<std::string> written_;
  // Main thread only; icons live as long as the shell.
  std::map<std::string, Icon> icons_;
};

}  // namespace

// The tray keeps a reference to `backend`, which must outlive it.
std::unique_ptr<Tray> make_gtk_tray(Backend& backend, std::string program_name) {
  return std::make_unique<GtkTray>(backend, std::move(program_name));
}

void remove_tray_pictures(Tray& tray) {
  // A tray of another kind is left alone.
  if (auto* gtk = dynamic_cast<GtkTray*>(&tray)) gtk->remove_pictures();
}

}  // namespace platform::shell
