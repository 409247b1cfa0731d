/*
 * Stands in for a desktop shell by keeping records: one thread started by the constructor runs
 * posted functions in order, and calls on windows, events, clipboard, opener and pickers only
 * change or read members under the one mutex `m_`. Changes a test may wait for also notify `cv_`,
 * on which the wait methods check their condition again. Callbacks (posted functions, `ready`,
 * `done`) are called with the mutex free, so they may call back into the backend. Nothing removes
 * recorded events or window changes, so waits look at the whole history.
 */
#include "platform/shell/testing/fake_backend.hpp"

#include <algorithm>
#include <future>

#include "platform/desktop/opener.hpp"

namespace platform::shell::testing {

// Returns only once `loop()` has stored its thread id. From then on `main_id_` does not change,
// which is why `on_main_thread()` can read it without the lock.
FakeBackend::FakeBackend() {
  main_ = std::thread([this] { loop(); });
  std::unique_lock lk(m_);
  cv_.wait(lk, [this] { return main_id_ != std::thread::id(); });
}

// Work still queued is run before the join returns, so whatever the posted functions refer to must
// still be alive here. The destructor must not run on the backend's own main thread, since a
// thread cannot join itself.
FakeBackend::~FakeBackend() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  main_.join();
}

void FakeBackend::loop() {
  {
    std::lock_guard lk(m_);
    main_id_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (;;) {
    std::function<void()> f;
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end the loop, an empty queue does: with three functions queued at
      // destruction, all three run, and so does anything they post, before this returns.
      if (queue_.empty()) return;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called outside the lock because `m_` is not recursive: a function that posts, emits or opens
    // a window would otherwise block on itself.
    f();
  }
}

// Does not block for the life of the program as an event loop would: `ready` runs on the caller's
// thread, not on `main_`, and then this returns.
void FakeBackend::run(Host&, std::function<void()> ready) { ready(); }

void FakeBackend::post(std::function<void()> f) {
  {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(f));
  }
  cv_.notify_all();
}

bool FakeBackend::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

// `windows_`, `configs_` and `order_` hold the same labels and must change together, here and on
// destroy. A duplicate label is refused before any of them is touched. `order_` exists because the
// maps sort by label, while `window_labels()` answers in order of creation.
Result FakeBackend::create_window(const WindowConfig& config) {
  std::lock_guard lk(m_);
  if (windows_.contains(config.label)) return std::unexpected("a window labelled " + config.label + " already exists");
  windows_[config.label] = WindowInfo{config.visible, false, config.visible};
  configs_[config.label] = config;
  order_.push_back(config.label);
  window_changes_.push_back(config.label + " created " + config.url);
  cv_.notify_all();
  return {};
}

// Each operation sets its own flag and leaves the others: hiding a focused window keeps `focused`
// true. The change is recorded even when the flag already had that value, so showing "main" twice
// gives "main shown" twice. A destroyed label is free to be created again.
Result FakeBackend::window_op(const std::string& label, WindowOp op) {
  std::lock_guard lk(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("the window " + label + " does not exist");
  const char* change = "";
  switch (op) {
    case WindowOp::show: it->second.visible = true; change = "shown"; break;
    case WindowOp::hide: it->second.visible = false; change = "hidden"; break;
    case WindowOp::minimize: it->second.minimized = true; change = "minimized"; break;
    case WindowOp::unminimize: it->second.minimized = false; change = "unminimized"; break;
    case WindowOp::focus: it->second.focused = true; change = "focused"; break;
    case WindowOp::destroy:
      windows_.erase(it);
      configs_.erase(label);
      std::erase(order_, label);
      change = "destroyed";
      break;
  }
  window_changes_.push_back(label + " " + change);
  cv_.notify_all();
  return {};
}

std::optional<WindowInfo> FakeBackend::window_info(const std::string& label) const {
  std::lock_guard lk(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<WindowConfig> FakeBackend::window_config(const std::string& label) const {
  std::lock_guard lk(m_);
  auto it = configs_.find(label);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeBackend::window_labels() const {
  std::lock_guard lk(m_);
  return order_;
}

void FakeBackend::emit(const std::optional<std::string>& target, std::string_view event, const Json& payload) {
  {
    std::lock_guard lk(m_);
    events_.push_back(EmittedEvent{target, std::string(event), payload});
  }
  cv_.notify_all();
}

namespace {

// Keeps what the command sends, under the channel's id.
class RecordingChannel final : public ChannelSink {
 public:
  // Holds references into the backend, so a sink must not outlive it. The list stays in place
  // while other channels are added, since a std::map does not move its elements and no entry is
  // erased.
  RecordingChannel(std::mutex& m, std::vector<Json>& messages) : m_(m), messages_(messages) {}
  bool send(const Json& message) override {
    std::lock_guard lk(m_);
    messages_.push_back(message);
    return true;
  }

 private:
  std::mutex& m_;
  std::vector<Json>& messages_;
};

}  // namespace

// Accepts only an object whose single key is `$channel`; anything else gives null. The id's JSON
// text is the map key, so the number 7 and the string "7" are different channels, while two sinks
// for the same id append to one list.
std::shared_ptr<ChannelSink> FakeBackend::channel(const Json& value) {
  if (!value.is_object() || value.size() != 1 || !value.contains("$channel")) return nullptr;
  std::lock_guard lk(m_);
  return std::make_shared<RecordingChannel>(m_, channels_[value["$channel"].dump()]);
}

// Takes the bare id or the whole object the page passed: 7 and {"$channel": 7} both look up the
// key 7. An id without a channel gives an empty list and creates no entry.
std::vector<Json> FakeBackend::channel_messages(const Json& id) const {
  std::lock_guard lk(m_);
  auto it = channels_.find(id.is_object() && id.contains("$channel") ? id["$channel"].dump() : id.dump());
  return it == channels_.end() ? std::vector<Json>{} : it->second;
}

void FakeBackend::before_exit(int code) {
  {
    std::lock_guard lk(m_);
    exit_code_ = code;
  }
  cv_.notify_all();
}

std::expected<std::optional<std::string>, std::string> FakeBackend::read_text() {
  std::lock_guard lk(m_);
  return clipboard_;
}
Result FakeBackend::write_text(std::string_view text) {
  std::lock_guard lk(m_);
  // Checked before anything changes, so a failed write leaves the earlier clipboard content in
  // place. A write that succeeds drops the other kind: text clears the image, and an image clears
  // the text.
  if (clipboard_failure_) return std::unexpected(*clipboard_failure_);
  clipboard_ = std::string(text);
  clipboard_image_.reset();
  return {};
}
Result FakeBackend::write_image(const RgbaImage& image) {
  std::lock_guard lk(m_);
  if (clipboard_failure_) return std::unexpected(*clipboard_failure_);
  clipboard_.reset();
  clipboard_image_ = image;
  return {};
}
void FakeBackend::set_clipboard_failure(std::optional<std::string> failure) {
  std::lock_guard lk(m_);
  clipboard_failure_ = std::move(failure);
}
std::optional<RgbaImage> FakeBackend::clipboard_image() const {
  std::lock_guard lk(m_);
  return clipboard_image_;
}
// Replaces the script: answers left over from an earlier call are dropped, not queued ahead of
// these.
void FakeBackend::script_picks(std::vector<PickAnswer> answers) {
  std::lock_guard lk(m_);
  pick_script_.assign(answers.begin(), answers.end());
}
std::vector<PickRequest> FakeBackend::picks() const {
  std::lock_guard lk(m_);
  return picks_;
}
Result FakeBackend::open_url(std::string_view url) {
  std::lock_guard lk(m_);
  if (opener_failure_) return std::unexpected(*opener_failure_);
  opened_.emplace_back(url);
  return {};
}
Result FakeBackend::open_path(const std::filesystem::path& path) {
  std::lock_guard lk(m_);
  if (opener_failure_) return std::unexpected(*opener_failure_);
  // Recorded as a file URI in the same list as `open_url`, so `opened()` shows both kinds in the
  // order they were asked for.
  opened_.push_back(platform::desktop::file_uri(path));
  return {};
}
// Answers before returning, on the caller's thread. With the script used up, the answer stays a
// default-constructed `PickAnswer`. The lock is released before `done`, which may ask for another
// pick.
void FakeBackend::pick(PickRequest request, std::function<void(PickAnswer)> done) {
  PickAnswer answer;
  {
    std::lock_guard lk(m_);
    picks_.push_back(std::move(request));
    if (!pick_script_.empty()) {
      answer = std::move(pick_script_.front());
      pick_script_.pop_front();
    }
  }
  done(std::move(answer));
}
// Answers false at once and keeps no record of the request.
void FakeBackend::message(MessageRequest, std::function<void(bool)> done) { done(false); }

std::vector<EmittedEvent> FakeBackend::events() const {
  std::lock_guard lk(m_);
  return events_;
}

std::size_t FakeBackend::count(std::string_view event) const {
  std::lock_guard lk(m_);
  std::size_t n = 0;
  for (const auto& e : events_) n += e.event == event ? 1 : 0;
  return n;
}

// Counts from the backend's creation, not from this call: if the event was already emitted twice,
// waiting for `times` = 2 returns at once, and waiting for one more needs 3. At the limit the
// result is the condition's last value.
bool FakeBackend::wait_for(std::string_view event, std::size_t times, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.event == event ? 1 : 0;
    return n >= times;
  });
}

// Relies on the queue being first in, first out: the marker posted here runs after everything
// queued before it. Calling this on the main thread would wait forever, as the marker could not
// run until the caller returned. The promise is shared because std::function needs a copyable
// callable and a promise can only be moved.
void FakeBackend::drain() {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  post([p] { p->set_value(); });
  f.wait();
}

std::vector<std::string> FakeBackend::opened() const {
  std::lock_guard lk(m_);
  return opened_;
}
std::vector<std::string> FakeBackend::window_changes() const {
  std::lock_guard lk(m_);
  return window_changes_;
}
// Matches any part of a record, past ones included: "main" is also found in "main2 shown", so a
// needle should carry both label and change.
bool FakeBackend::wait_for_change(std::string_view needle, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] {
    return std::any_of(window_changes_.begin(), window_changes_.end(),
                       [&](const std::string& c) { return c.find(needle) != std::string::npos; });
  });
}

std::optional<int> FakeBackend::exit_code() const {
  std::lock_guard lk(m_);
  return exit_code_;
}
// Puts text in place directly, without regard to a failure set for clipboard writes; nullopt means
// there is no text to read.
void FakeBackend::set_clipboard(std::optional<std::string> text) {
  std::lock_guard lk(m_);
  clipboard_ = std::move(text);
}
void FakeBackend::set_opener_failure(std::optional<std::string> failure) {
  std::lock_guard lk(m_);
  opener_failure_ = std::move(failure);
}

}  // namespace platform::shell::testing
