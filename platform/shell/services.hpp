// The desktop services a shell gives the program beside its windows: the
// clipboard, the opener and the native dialogs. Each shell implementation
// (headless, GTK) supplies its own; failures come back as plain sentences.
//
// Threading: every operation may be called from any thread. An
// implementation whose toolkit is bound to the main thread marshals the call
// there itself; it must not deadlock when called on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

// Success, or a sentence saying what failed.
using Result = std::expected<void, std::string>;

// An image as rows of RGBA bytes, 4 per pixel, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; nullopt when it holds no text (empty, or an image).
  virtual std::expected<std::optional<std::string>, std::string> read_text() = 0;
  virtual Result write_text(std::string_view text) = 0;
  virtual Result write_image(const RgbaImage& image) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a web address, a mailto: link or a settings link with the system's
  // handler; does not wait for the program that shows it.
  virtual Result open_url(std::string_view url) = 0;
  // Opens a file or a folder with the system's default handler. The path is
  // handed on as its bytes (a file URI), never as lossy text.
  virtual Result open_path(const std::filesystem::path& path) = 0;
};

enum class PickKind { folder, folders, file, files };

struct PickRequest {
  PickKind kind = PickKind::folder;
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  // The label of the window the picker belongs to, when it has one.
  std::optional<std::string> parent_window;
};

// The chosen paths; nullopt when the user cancelled.
using PickAnswer = std::optional<std::vector<std::filesystem::path>>;

enum class MessageKind { info, warning, error };

struct MessageRequest {
  MessageKind kind = MessageKind::info;
  std::string title;
  std::string text;
  // Shows "OK" and "Cancel" when set, "OK" alone otherwise.
  bool ask = false;
  std::optional<std::string> parent_window;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows a native picker; `done` is called exactly once, on any thread,
  // when the user has chosen or cancelled.
  virtual void pick(PickRequest request, std::function<void(PickAnswer)> done) = 0;
  // Shows a message box; `done` gets true for "OK".
  virtual void message(MessageRequest request, std::function<void(bool)> done) = 0;
};

// One entry of a tray icon's menu. Labels mark a mnemonic with "_", so a
// plain underscore is written "__".
struct TrayEntry {
  enum class Kind { item, check, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string label;
  bool checked = false;
  friend bool operator==(const TrayEntry&, const TrayEntry&) = default;
};
using TrayMenu = std::vector<TrayEntry>;

// A tray picture; pictures with one name are the same picture.
struct TrayPicture {
  std::string name;
  RgbaImage image;
};

struct TrayIconConfig {
  std::string id;
  std::string tooltip;
  TrayPicture picture;
  TrayMenu menu;
  // A click on the item `id` of the menu, on the main thread.
  std::function<void(const std::string& id)> on_click;
};

// The icons in the desktop's notification area. The menu is replaced
// whole, never edited.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result create(TrayIconConfig config) = 0;
  virtual bool has(std::string_view id) = 0;
  virtual Result set_menu(std::string_view id, const TrayMenu& menu) = 0;
  virtual Result set_picture(std::string_view id, const TrayPicture& picture) = 0;
};

// `Dialogs::pick`, waiting for the answer. Blocks the calling thread: call it
// from the pool for blocking work, never from the main thread or a worker.
PickAnswer pick_blocking(Dialogs& dialogs, PickRequest request);

}  // namespace platform::shell
