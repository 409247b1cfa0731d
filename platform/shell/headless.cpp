/*
 * Runs the program without a display by exchanging JSON lines: requests come in on standard input,
 * effects go out on standard output. A detached thread reads and checks the lines; handle_line
 * queues host calls and tray clicks with post, while clipboard, opener and dialog lines act on
 * HeadlessServices at once. The thread that called run takes the queued jobs one by one, in a loop
 * that has no exit of its own. Windows are map entries, changed first and then announced. Backend,
 * services and channels share one Out, whose mutex keeps lines whole.
 */
#include "platform/shell/headless.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/desktop/opener.hpp"
#include "platform/shell/recorded_tray.hpp"

namespace platform::shell {

namespace {

std::string pick_name(PickKind k) {
  switch (k) {
    case PickKind::folder: return "folder";
    case PickKind::folders: return "folders";
    case PickKind::file: return "file";
    case PickKind::files: return "files";
  }
  return "folder";
}

// Standard output, one whole line per message.
class Out {
 public:
  void write(const Json& message) {
    // dump escapes line breaks inside strings, so the newline added below is the only one in the
    // line. `replace` puts U+FFFD where a string is not valid UTF-8; the default handler would
    // throw.
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    std::lock_guard lk(m_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Standard output to a pipe is normally buffered in blocks, so without the flush a reader
    // could wait for a line that is already written.
    std::fflush(stdout);
  }

 private:
  std::mutex m_;
};

// Control lines arrive on the input thread while the program calls the services from its own
// threads, so m_ guards the state below. It is not held while a line is written or a callback
// runs.
class HeadlessServices final : public Clipboard, public Opener, public Dialogs {
 public:
  explicit HeadlessServices(Out& out) : out_(out) {}

  std::expected<std::optional<std::string>, std::string> read_text() override {
    std::lock_guard lk(m_);
    // A failure wins over the text. It also stays in force through write_text, until the next
    // clipboard line replaces it.
    if (clipboard_fail_) return std::unexpected(*clipboard_fail_);
    return clipboard_text_;
  }
  Result write_text(std::string_view text) override {
    {
      std::lock_guard lk(m_);
      clipboard_text_ = std::string(text);
    }
    out_.write(Json{{"type", "clipboard_written"}, {"text", std::string(text)}});
    return {};
  }
  Result write_image(const RgbaImage& image) override {
    {
      std::lock_guard lk(m_);
      // An image leaves no text behind, so a later read_text succeeds with an empty optional.
      clipboard_text_.reset();
    }
    out_.write(Json{{"type", "clipboard_written"}, {"image", Json::array({image.width, image.height})}});
    return {};
  }

  Result open_url(std::string_view url) override {
    // A failing open writes no `open` line; the caller gets the sentence instead.
    if (auto f = opener_fail(); f) return std::unexpected(*f);
    out_.write(Json{{"type", "open"}, {"url", std::string(url)}});
    return {};
  }
  Result open_path(const std::filesystem::path& path) override {
    if (auto f = opener_fail(); f) return std::unexpected(*f);
    out_.write(Json{{"type", "open"}, {"path", platform::desktop::file_uri(path)}});
    return {};
  }

  // The dialog line goes out first, even when an answer is already queued. A queued answer is used
  // at once, so `done` runs before pick returns; otherwise `done` is kept until answer_pick calls
  // it from the input thread.
  void pick(PickRequest request, std::function<void(PickAnswer)> done) override {
    out_.write(Json{{"type", "dialog"}, {"dialog", "pick"}, {"pick", pick_name(request.kind)}, {"title", request.title}});
    std::unique_lock lk(m_);
    if (!pick_answers_.empty()) {
      auto a = std::move(pick_answers_.front());
      pick_answers_.pop_front();
      // `done` may open another picker, which locks m_ again and would deadlock if it were still
      // held here.
      lk.unlock();
      done(std::move(a));
      return;
    }
    pick_waiting_.push_back(std::move(done));
  }
  // Works as pick does but with queues of its own, so a message answer cannot be taken by a
  // picker.
  void message(MessageRequest request, std::function<void(bool)> done) override {
    out_.write(Json{{"type", "dialog"}, {"dialog", "message"}, {"title", request.title}, {"text", request.text}});
    std::unique_lock lk(m_);
    if (!message_answers_.empty()) {
      bool a = message_answers_.front();
      message_answers_.pop_front();
      lk.unlock();
      done(a);
      return;
    }
    message_waiting_.push_back(std::move(done));
  }

  // Control lines from standard input.
  void set_clipboard(std::optional<std::string> text, std::optional<std::string> fail) {
    std::lock_guard lk(m_);
    clipboard_text_ = std::move(text);
    clipboard_fail_ = std::move(fail);
  }
  void set_opener_fail(std::optional<std::string> fail) {
    std::lock_guard lk(m_);
    opener_fail_ = std::move(fail);
  }
  // The picker that has waited longest gets the answer. With none waiting the answer is kept: two
  // pick lines sent ahead serve the next two pickers in the order sent.
  void answer_pick(PickAnswer a) {
    std::unique_lock lk(m_);
    if (pick_waiting_.empty()) {
      pick_answers_.push_back(std::move(a));
      return;
    }
    auto done = std::move(pick_waiting_.front());
    pick_waiting_.pop_front();
    lk.unlock();
    done(std::move(a));
  }
  void answer_message(bool ok) {
    std::unique_lock lk(m_);
    if (message_waiting_.empty()) {
      message_answers_.push_back(ok);
      return;
    }
    auto done = std::move(message_waiting_.front());
    message_waiting_.pop_front();
    lk.unlock();
    done(ok);
  }

 private:
  std::optional<std::string> opener_fail() {
    std::lock_guard lk(m_);
    return opener_fail_;
  }

  Out& out_;
  std::mutex m_;
  std::optional<std::string> clipboard_text_;
  std::optional<std::string> clipboard_fail_;
  std::optional<std::string> opener_fail_;
  // This queue and pick_waiting_ are never both filled: each side looks into the other's queue
  // under m_ before it adds to its own. The two message queues keep the same rule.
  std::deque<PickAnswer> pick_answers_;
  std::deque<std::function<void(PickAnswer)>> pick_waiting_;
  std::deque<bool> message_answers_;
  std::deque<std::function<void(bool)>> message_waiting_;
};

class HeadlessChannel final : public ChannelSink {
 public:
  HeadlessChannel(Out& out, Json id) : out_(out), id_(std::move(id)) {}
  bool send(const Json& message) override {
    out_.write(Json{{"type", "progress"}, {"channel", id_}, {"message", message}});
    return true;
  }

 private:
  Out& out_;
  Json id_;
};

struct HeadlessWindow {
  WindowConfig config;
  WindowInfo info;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend()
      : services_(out_), tray_([this](const std::string& id) {
          // Each change sends the icon's whole menu, not the difference. `checked` appears on
          // check entries only, and a missing menu or picture goes out as an empty one.
          Json menu = Json::array();
          for (const auto& e : tray_.menu(id).value_or(TrayMenu{})) {
            const char* kind = e.kind == TrayEntry::Kind::separator ? "separator"
                               : e.kind == TrayEntry::Kind::check   ? "check"
                                                                    : "item";
            Json entry{{"kind", kind}, {"id", e.id}, {"label", e.label}};
            if (e.kind == TrayEntry::Kind::check) entry["checked"] = e.checked;
            menu.push_back(std::move(entry));
          }
          out_.write(Json{{"type", "tray"}, {"id", id}, {"picture", tray_.picture(id).value_or("")}, {"menu", menu}});
        }) {}

  void run(Host& host, std::function<void()> ready) override {
    // Both members are set before `ready`, which may already call on_main_thread or destroy a
    // window. The input thread starts after it, so no line reaches a host that is still being set
    // up.
    main_id_ = std::this_thread::get_id();
    host_ = &host;
    ready();
    out_.write(Json{{"type", "ready"}});
    std::thread([this] { read_input(); }).detach();
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [this] { return !queue_.empty(); });
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      // Run with the mutex released, so a job can itself call post.
      f();
    }
  }

  void post(std::function<void()> f) override {
    {
      std::lock_guard lk(m_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }

  Result create_window(const WindowConfig& config) override {
    // Labels are unique: a second window with the same label is refused before anything is changed
    // or written.
    if (windows_.contains(config.label)) {
      return std::unexpected("a window labelled " + config.label + " already exists");
    }
    HeadlessWindow w{config, WindowInfo{config.visible, false, config.visible}};
    windows_[config.label] = w;
    order_.push_back(config.label);
    out_.write(Json{{"type", "window"},
                    {"window", config.label},
                    {"change", "created"},
                    {"url", config.url},
                    {"visible", config.visible}});
    return {};
  }

  Result window_op(const std::string& label, WindowOp op) override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected("the window " + label + " does not exist");
    auto& info = it->second.info;
    const char* change = "";
    // Hiding and minimizing also take the focus away; showing and unminimizing do not give it
    // back.
    switch (op) {
      case WindowOp::show: info.visible = true; change = "shown"; break;
      case WindowOp::hide: info.visible = false; info.focused = false; change = "hidden"; break;
      case WindowOp::minimize: info.minimized = true; info.focused = false; change = "minimized"; break;
      case WindowOp::unminimize: info.minimized = false; change = "unminimized"; break;
      case WindowOp::focus: info.focused = true; change = "focused"; break;
      case WindowOp::destroy:
        // `it` and `info` are dead after the erase, so this case returns and does not reach the
        // shared write below. The host is told last, when window_info and window_labels no longer
        // know the window.
        windows_.erase(it);
        std::erase(order_, label);
        out_.write(Json{{"type", "window"}, {"window", label}, {"change", "destroyed"}});
        host_->on_window_destroyed(label);
        return {};
    }
    out_.write(Json{{"type", "window"}, {"window", label}, {"change", change}});
    return {};
  }

  std::optional<WindowInfo> window_info(const std::string& label) const override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.info;
  }

  std::vector<std::string> window_labels() const override { return order_; }

  void emit(const std::optional<std::string>& target, std::string_view event, const Json& payload) override {
    out_.write(Json{{"type", "event"},
                    {"event", std::string(event)},
                    {"window", target ? Json(*target) : Json(nullptr)},
                    {"payload", payload}});
  }

  std::shared_ptr<ChannelSink> channel(const Json& value) override {
    // `$channel` must be the only key: {"$channel":3} gives a sink whose lines carry 3, while
    // {"$channel":3,"x":1} gives null. The test also protects the lookup below, which on a const
    // value needs the key to exist.
    if (!value.is_object() || value.size() != 1 || !value.contains("$channel")) return nullptr;
    return std::make_shared<HeadlessChannel>(out_, value["$channel"]);
  }

  Clipboard& clipboard() override { return services_; }
  Opener& opener() override { return services_; }
  Dialogs& dialogs() override { return services_; }
  Tray& tray() override { return tray_; }

  void before_exit(int code) override { out_.write(Json{{"type", "exit"}, {"code", code}}); }

 private:
  void read_input() {
    pthread_setname_np(pthread_self(), "shell-input");
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      // With exceptions switched off, broken text gives a discarded value. That is not an object,
      // so it is answered as a bad line and reading goes on.
      Json msg = Json::parse(line, nullptr, false);
      if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) {
        out_.write(Json{{"type", "bad_line"}, {"error", "not a JSON object with a type"}});
        continue;
      }
      handle_line(std::move(msg));
    }
  }

  static std::optional<std::string> text_of(const Json& msg, const char* key) {
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  // The key `key` is absent or null, or holds a value `fits` accepts.
  template <typename Fits>
  static bool fits_or_absent(const Json& msg, const char* key, Fits fits) {
    auto it = msg.find(key);
    return it == msg.end() || it->is_null() || fits(*it);
  }

  // The first key of this line's type whose value has the wrong type; none
  // when the line has the shape its type needs.
  static std::optional<std::string> wrong_key(const std::string& type, const Json& msg) {
    const auto text = [](const Json& v) { return v.is_string(); };
    const auto flag = [](const Json& v) { return v.is_boolean(); };
    // The exit code is later read as an int. 1.0 is a floating point value and fails, and so does
    // 3000000000, which is above 2147483647.
    const auto whole = [](const Json& v) {
      return v.is_number_integer() && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
    };
    const auto texts = [](const Json& v) {
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& p) { return p.is_string(); });
    };
    // `args` and `id` are not listed, as they may be any JSON. A type without a list passes here
    // and ends in the last branch of handle_line.
    std::vector<std::pair<const char*, std::function<bool(const Json&)>>> keys;
    if (type == "invoke") {
      keys = {{"cmd", text}, {"window", text}};
    } else if (type == "close") {
      keys = {{"window", text}};
    } else if (type == "exit_request") {
      keys = {{"code", whole}};
    } else if (type == "clipboard") {
      keys = {{"text", text}, {"fail", text}};
    } else if (type == "opener") {
      keys = {{"fail", text}};
    } else if (type == "pick") {
      keys = {{"cancel", flag}, {"paths", texts}};
    } else if (type == "tray_click") {
      keys = {{"id", text}, {"item", text}};
    } else if (type == "message") {
      keys = {{"ok", flag}};
    }
    for (const auto& [key, fits] : keys) {
      // For {"type":"invoke","window":5} the absent `cmd` passes and `window` is returned, so the
      // sender hears of the wrong type before the missing cmd.
      if (!fits_or_absent(msg, key, fits)) return std::string(key);
    }
    return std::nullopt;
  }

  void handle_line(Json msg) {
    const std::string type = msg["type"].get<std::string>();
    // A line of the wrong shape is answered, never taken apart: a wrong
    // type read as another would end the program.
    if (auto key = wrong_key(type, msg)) {
      out_.write(Json{{"type", "bad_line"}, {"error", type + " line: `" + *key + "` has the wrong type"}});
      return;
    }
    if (type == "invoke") {
      auto cmd = text_of(msg, "cmd");
      if (!cmd) {
        out_.write(Json{{"type", "bad_line"}, {"error", "an invoke needs a cmd"}});
        return;
      }
      std::string window = text_of(msg, "window").value_or("main");
      // Only an absent `args` becomes {}; an explicit null is passed on as null.
      Json args = msg.contains("args") ? msg["args"] : Json::object();
      Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
      // Queued so that the host is called on the thread of run. The answer callback has its own
      // copy of `id`, since it can outlive this job.
      post([this, window = std::move(window), cmd = std::move(*cmd), args = std::move(args), id]() mutable {
        host_->on_invoke(std::move(window), std::move(cmd), std::move(args), [this, id](bool ok, Json value) {
          if (ok) {
            out_.write(Json{{"type", "answer"}, {"id", id}, {"ok", true}, {"value", std::move(value)}});
          } else {
            out_.write(Json{{"type", "answer"}, {"id", id}, {"ok", false}, {"error", std::move(value)}});
          }
        });
      });
    } else if (type == "close") {
      std::string label = text_of(msg, "window").value_or("main");
      post([this, label] { host_->on_close_requested(label); });
    } else if (type == "exit_request") {
      // An absent or null code means 0; get<int> on a null would throw.
      const int code = msg.contains("code") && !msg["code"].is_null() ? msg["code"].get<int>() : 0;
      post([this, code] { host_->on_exit_requested(code); });
    } else if (type == "clipboard") {
      // Text and failure are replaced together, at once and not through the queue: a line with
      // only `fail` drops the text, and one with only `image` drops both.
      services_.set_clipboard(text_of(msg, "text"), text_of(msg, "fail"));
    } else if (type == "opener") {
      services_.set_opener_fail(text_of(msg, "fail"));
    } else if (type == "pick") {
      // A line without `paths`, or with null there, counts as cancelled. An empty array does not:
      // it answers with an empty list of paths.
      if (flag_of(msg, "cancel") || !msg.contains("paths") || !msg["paths"].is_array()) {
        services_.answer_pick(std::nullopt);
      } else {
        std::vector<std::filesystem::path> paths;
        // wrong_key has let only strings through, so get<std::string> does not throw here.
        for (const auto& p : msg["paths"]) paths.emplace_back(p.get<std::string>());
        services_.answer_pick(std::move(paths));
      }
    } else if (type == "tray_click") {
      std::string id = text_of(msg, "id").value_or("main");
      std::string item = text_of(msg, "item").value_or("");
      post([this, id, item] { tray_.click(id, item); });
    } else if (type == "message") {
      services_.answer_message(flag_of(msg, "ok"));
    } else {
      out_.write(Json{{"type", "bad_line"}, {"error", "unknown type " + type}});
    }
  }

  // Absent and null both read as false, so a bare {"type":"message"} answers the message box with
  // false.
  static bool flag_of(const Json& msg, const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_boolean() && it->get<bool>();
  }

  // Must stay declared before services_, which keeps a reference to it: members are built in this
  // order and destroyed in reverse.
  Out out_;
  HeadlessServices services_;
  RecordedTray tray_;
  Host* host_ = nullptr;
  std::thread::id main_id_;
  // Guards queue_ only. windows_ and order_ are used without a lock, so the window calls belong on
  // one thread.
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, HeadlessWindow> windows_;
  // Labels in order of creation, which the map, sorted by label, does not keep. create_window and
  // destroy must change both together.
  std::vector<std::string> order_;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace platform::shell
