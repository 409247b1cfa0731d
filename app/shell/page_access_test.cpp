/*
 * Checks the two functions that decide which shell commands a window's page may call, each through
 * one table of inputs and expected answers. The first table drives page_may_call with a window
 * label and a command, the second drives label_matches with a pattern and a label. A failed
 * expectation does not end the loop, so one run reports every row that disagrees.
 */
#include "app/shell/page_access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace lumbrel_app {
namespace {

TEST(PageAccess, AdmitsOnlyTheFourCommandsThePageUsesFromTheProgramsWindows) {
  // Label and command must both fit exactly: "confirm-17" passes, but "confirm" lacks the hyphen,
  // "Main" differs in case, and a trailing space or "APP" in the command is enough for a refusal.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"main", "plugin:event|listen", true},
      {"main", "plugin:event|unlisten", true},
      {"main", "plugin:window|close", true},
      {"main", "plugin:app|version", true},
      {"about", "plugin:app|version", true},
      {"confirm-0", "plugin:window|close", true},
      {"confirm-17", "plugin:event|listen", true},
      // Labels that are none of the program's windows.
      {"confirm", "plugin:window|close", false},
      {"share-1", "plugin:app|version", false},
      {"Main", "plugin:app|version", false},
      {"main2", "plugin:app|version", false},
      {"", "plugin:app|version", false},
      // What the shell offers beyond the page's four stays refused, also from "main".
      {"main", "plugin:window|hide", false},
      {"main", "plugin:window|set_title", false},
      {"main", "plugin:window|create", false},
      {"main", "plugin:opener|open_url", false},
      {"main", "plugin:clipboard-manager|read_text", false},
      {"main", "plugin:dialog|open", false},
      {"main", "plugin:image|from_path", false},
      {"main", "plugin:event|emit_to", false},
      {"main", "plugin:webview|internal_toggle_devtools", false},
      {"main", "plugin:tray|set_menu", false},
      {"main", "plugin:app|version ", false},
      {"main", "plugin:APP|version", false},
  };
  for (const auto& [label, command, admitted] : cases) {
    EXPECT_EQ(page_may_call(label, command), admitted) << label << " " << command;
  }
}

TEST(PageAccess, LabelPatternsMatchTheWholeLabel) {
  // "*" may stand for an empty run, so "confirm-" matches "confirm-*". For "a*c" against "abcbc"
  // the match must not settle for the first "c", which would leave "bc" over; the run has to
  // stretch to "bcb".
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"confirm-*", "confirm-", true},     {"confirm-*", "confirm-3", true},  {"confirm-*", "xconfirm-3", false},
      {"confirm-*", "confirm", false},     {"main", "main", true},            {"main", "mainx", false},
      {"*", "", true},                     {"a*b*c", "aXXbYYc", true},        {"a*b*c", "aXXbYY", false},
      {"a*c", "abcbc", true},
  };
  for (const auto& [pattern, label, matches] : cases) {
    EXPECT_EQ(label_matches(pattern, label), matches) << pattern << " " << label;
  }
}

}  // namespace
}  // namespace lumbrel_app
