// A bus of its own (a private dbus-daemon) on which the test plays the
// session manager and the login manager, as far as a program asks them to
// tell it of the session's and the system's end. Start the program with
// DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS set to `address()`.
//
// Thread-safe; the services answer on a thread of their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace platform::shell::testing {

class FakeDesktopBus {
 public:
  FakeDesktopBus();
  ~FakeDesktopBus();
  FakeDesktopBus(const FakeDesktopBus&) = delete;
  FakeDesktopBus& operator=(const FakeDesktopBus&) = delete;

  const std::string& address() const;

  // Waits until a program registered with the session manager (true) and
  // took the login manager's delay lock.
  bool wait_watched(std::chrono::milliseconds limit);
  // The application id the program registered with.
  std::string registered_as() const;

  // The session manager asks whether the session may end / ends it / stops
  // the program; the login manager announces the shutdown.
  void query_end_session();
  void end_session();
  void stop();
  void prepare_for_shutdown();

  // Waits until the program answered the session manager `count` times in
  // all (each answer saying it may go on).
  bool wait_answers(int count, std::chrono::milliseconds limit);
  // Waits until the program let go of its delay lock.
  bool wait_delay_lock_released(std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::shell::testing
