#include "app/receiving/list/marks.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include "app/state/app_state.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_app::receiving::list {

namespace {

std::atomic<bool> refresh_pending{false};

// Clears the flag however the task ends, so that a task cut off in its
// sleep (the runtime shutting down) does not stop later refreshes.
struct ClearPending {
  ~ClearPending() { refresh_pending.store(false); }
};

asio::awaitable<void> refresh_tray_later(AppHandle app) {
  {
    ClearPending clear;
    co_await platform::runtime::sleep(std::chrono::seconds(1));
  }
  auto* app_state = app.try_state<state::AppState>();
  if (app_state != nullptr && app_state->seams.desktop) co_await app_state->seams.desktop->refresh_tray(app);
}

void mark(const AppHandle& app, const CofferId& coffer_id, ReceivedStatus status) {
  app.state<state::Receivers>().set_status(coffer_id, std::move(status));
  emit_received_changed(app);
}

}  // namespace

void emit_received_changed(const AppHandle& app) {
  try {
    app.emit(received_changed, nullptr);
  } catch (...) {
    // A window that cannot be told reads the list at its next event.
  }
  if (refresh_pending.exchange(true)) return;
  app.runtime().spawn(refresh_tray_later(app)).detach();
}

bool tray_refresh_pending() { return refresh_pending.load(); }

void mark_received_stopped(const AppHandle& app, const CofferId& coffer_id, std::string words) {
  ReceivedStatus s;
  s.state = "stopped";
  s.message = std::move(words);
  mark(app, coffer_id, std::move(s));
}

void mark_waiting_sender(const AppHandle& app, const CofferId& coffer_id, std::uint64_t since_ms,
                         std::optional<std::string> message) {
  ReceivedStatus s;
  s.state = "waiting_sender";
  s.message = std::move(message);
  s.since_ms = since_ms;
  mark(app, coffer_id, std::move(s));
}

void mark_wait_ended(const AppHandle& app, const CofferId& coffer_id, std::uint64_t since_ms,
                     std::optional<std::string> message) {
  ReceivedStatus s;
  s.state = "wait_ended";
  s.message = std::move(message);
  s.since_ms = since_ms;
  mark(app, coffer_id, std::move(s));
}

ReceivedStatus paused_status() {
  ReceivedStatus s;
  s.state = "paused";
  return s;
}

}  // namespace lumbrel_app::receiving::list
