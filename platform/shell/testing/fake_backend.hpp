// A shell backend for in-process tests: a "main thread" of its own runs what
// is posted, windows are records, and every event, opened address and
// clipboard write is kept for the test to look at and wait for.
//
// Use with `Builder::build_for_tests`. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/recorded_tray.hpp"
#include "platform/shell/shell.hpp"

namespace platform::shell::testing {

struct EmittedEvent {
  std::optional<std::string> target;
  std::string event;
  Json payload;
};

class FakeBackend final : public Backend, public Clipboard, public Opener, public Dialogs {
 public:
  FakeBackend();
  ~FakeBackend() override;

  // Backend
  void run(Host& host, std::function<void()> ready) override;
  void post(std::function<void()> f) override;
  bool on_main_thread() const override;
  Result create_window(const WindowConfig& config) override;
  Result window_op(const std::string& label, WindowOp op) override;
  std::optional<WindowInfo> window_info(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  void emit(const std::optional<std::string>& target, std::string_view event, const Json& payload) override;
  std::shared_ptr<ChannelSink> channel(const Json& value) override;
  Clipboard& clipboard() override { return *this; }
  Opener& opener() override { return *this; }
  Dialogs& dialogs() override { return *this; }
  Tray& tray() override { return tray_; }
  void before_exit(int code) override;

  // Clipboard, Opener, Dialogs
  std::expected<std::optional<std::string>, std::string> read_text() override;
  Result write_text(std::string_view text) override;
  Result write_image(const RgbaImage& image) override;
  Result open_url(std::string_view url) override;
  Result open_path(const std::filesystem::path& path) override;
  void pick(PickRequest request, std::function<void(PickAnswer)> done) override;
  void message(MessageRequest request, std::function<void(bool)> done) override;

  // For the test.
  RecordedTray& recorded_tray() { return tray_; }
  std::vector<EmittedEvent> events() const;
  std::size_t count(std::string_view event) const;
  // Waits until `event` was emitted at least `times` times.
  bool wait_for(std::string_view event, std::size_t times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until everything posted so far has run on the main thread.
  void drain();
  std::vector<std::string> opened() const;
  // Window changes as "<label> <change>" ("<label> created <url>" for new ones).
  std::vector<std::string> window_changes() const;
  // Waits until a window change holding `needle` happened.
  bool wait_for_change(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // What the window was made with, while it exists.
  std::optional<WindowConfig> window_config(const std::string& label) const;
  std::optional<int> exit_code() const;
  void set_clipboard(std::optional<std::string> text);
  void set_opener_failure(std::optional<std::string> failure);
  // Makes clipboard writes fail with `failure` (none: they succeed).
  void set_clipboard_failure(std::optional<std::string> failure);
  // The last image written to the clipboard, while it holds one.
  std::optional<RgbaImage> clipboard_image() const;
  // Answers the next pickers with these answers, in turn (then: cancelled),
  // and keeps every request.
  void script_picks(std::vector<PickAnswer> answers);
  std::vector<PickRequest> picks() const;
  // Progress messages sent on the channel the page passed as `{"$channel": id}`, in order.
  std::vector<Json> channel_messages(const Json& id) const;

 private:
  void loop();

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread main_;
  std::thread::id main_id_;

  std::map<std::string, WindowInfo> windows_;
  std::map<std::string, WindowConfig> configs_;
  std::vector<std::string> order_;
  std::vector<std::string> window_changes_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> opened_;
  RecordedTray tray_;
  std::optional<std::string> clipboard_;
  std::optional<std::string> opener_failure_;
  std::optional<std::string> clipboard_failure_;
  std::optional<RgbaImage> clipboard_image_;
  std::deque<PickAnswer> pick_script_;
  std::vector<PickRequest> picks_;
  std::map<std::string, std::vector<Json>> channels_;
  std::optional<int> exit_code_;
};

}  // namespace platform::shell::testing
