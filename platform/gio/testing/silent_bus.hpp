// A message bus that takes the connection and never says a word: a listening
// socket in a folder of the test's own that nobody accepts on. Connecting
// works, and then nothing, as with a bus daemon that hangs.
#pragma once

#include <string>

#include "platform/fs/testing/temp_dir.hpp"

namespace platform::gio::testing {

class SilentBus {
 public:
  SilentBus();
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool ok() const { return ok_; }
  // The bus address to hand a client ("unix:path=…").
  const std::string& address() const { return address_; }

 private:
  platform::fs::testing::TempDir dir_;
  int fd_ = -1;
  bool ok_ = false;
  std::string address_;
};

}  // namespace platform::gio::testing
