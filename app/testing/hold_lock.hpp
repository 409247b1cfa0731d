// Another process holding a file locked, for tests of what waits for or
// refuses a lock that is taken elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/shell/testing/child.hpp"

namespace lumbrel_app::testing {

// A child that holds `path` locked for `seconds` (or until it is killed);
// answered once it says it holds the lock.
inline std::unique_ptr<platform::shell::testing::Child> hold_lock(const std::filesystem::path& path,
                                                                  double seconds) {
  platform::shell::testing::ChildOptions o;
  o.argv = {"/usr/bin/env", "python3", "-c",
            "import fcntl, sys, time\n"
            "f = open(sys.argv[1], 'a')\n"
            "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
            "print('\"held\"', flush=True)\n"
            "time.sleep(float(sys.argv[2]))\n",
            path.string(), std::to_string(seconds)};
  auto c = std::make_unique<platform::shell::testing::Child>(o);
  auto line = c->next();
  EXPECT_TRUE(line && *line == "held");
  return c;
}

}  // namespace lumbrel_app::testing
