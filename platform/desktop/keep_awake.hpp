// Keeping the computer from sleeping: a held "sleep" inhibitor of the
// system's login manager (logind, over the system bus). The inhibitor lasts
// while its descriptor is open; dropping `SleepInhibitor` closes it, and the
// process's end closes it too, so no request outlives its holder.
//
// `inhibit_sleep` blocks on the bus: call it from the pool for blocking work.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform::desktop {

class SleepInhibitor {
 public:
  explicit SleepInhibitor(int fd) : fd_(fd) {}
  SleepInhibitor(SleepInhibitor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SleepInhibitor& operator=(SleepInhibitor&& o) noexcept;
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  ~SleepInhibitor();

 private:
  int fd_ = -1;
};

// Asks the login manager to block sleep for `who` and `why`; the failure is
// the bus's or the manager's own text.
std::expected<SleepInhibitor, std::string> inhibit_sleep(std::string_view who, std::string_view why);

}  // namespace platform::desktop
