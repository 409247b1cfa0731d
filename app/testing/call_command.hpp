// Calls a command through a table as the shell would, from the window
// `window`, and waits for its one answer: (resolved, value). And a fixture
// of an AppFixture with a command table to call through.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "app/commands/table.hpp"
#include "app/testing/fakes.hpp"

namespace lumbrel_app::testing {

inline std::pair<bool, platform::shell::Json> call_command(const commands::CommandTable& table,
                                                           const platform::shell::AppHandle& app,
                                                           const std::string& name, platform::shell::Json args,
                                                           const std::string& window = "main") {
  auto answer = std::make_shared<std::promise<std::pair<bool, platform::shell::Json>>>();
  auto got = answer->get_future();
  platform::shell::Invocation inv(app, window, name, std::move(args), [answer](bool ok, platform::shell::Json value) {
    answer->set_value({ok, std::move(value)});
  });
  EXPECT_TRUE(table.dispatch(inv)) << name;
  return got.get();
}

// The deriving fixture adds its rows to `table`; `call` asks from "main".
struct CommandFixture : AppFixture {
  commands::CommandTable table;
  std::pair<bool, platform::shell::Json> call(const std::string& name,
                                              platform::shell::Json args = platform::shell::Json::object()) {
    return call_command(table, *app, name, std::move(args));
  }
};

}  // namespace lumbrel_app::testing
