// Runs the real program for process tests: its own home folder (and XDG
// folders inside it), its own data folder or none (a newcomer's start),
// the headless shell, standard error kept in a file. Tests that need a
// keyring run under platform/secrets/testing/with_keyring.sh, whose private
// D-Bus session and keyring the program inherits.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/testing/temp_dir.hpp"
#include "platform/shell/testing/child.hpp"

namespace lumbrel_app::testing {

using platform::shell::testing::Child;
using platform::shell::testing::Json;

class ProgramHome {
 public:
  // `own_data_dir`: set LUMBREL_DATA_DIR to a folder of its own; otherwise
  // the program finds its data folder in the home folder.
  explicit ProgramHome(bool own_data_dir = true);

  const std::filesystem::path& home() const { return home_.path(); }
  // Where the program keeps its data.
  std::filesystem::path data_dir() const;
  std::map<std::string, std::optional<std::string>>& env() { return env_; }
  // A command the program is started through, with its arguments (empty:
  // none), such as one that takes capabilities away from it.
  std::vector<std::string>& launcher() { return launcher_; }

  // Starts the program with `args` after its path; the n-th start's standard
  // error goes to "stderr-<n>" in the home folder.
  std::unique_ptr<Child> start(const std::vector<std::string>& args = {});
  // Standard error of the n-th start (from 1).
  std::string stderr_of(int n) const;

 private:
  platform::fs::testing::TempDir home_;
  std::map<std::string, std::optional<std::string>> env_;
  std::vector<std::string> launcher_;
  int starts_ = 0;
};

}  // namespace lumbrel_app::testing
