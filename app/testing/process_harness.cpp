/*
 * Builds a closed environment in a temporary home and starts the real program in it. The
 * constructor fills the variables, a test may change them or the launcher, and each start copies
 * both as they then stand, so changes must come before `start`.
 */
#include "app/testing/process_harness.hpp"

#include <fstream>
#include <sstream>

#include "platform/testing/test_data.hpp"

namespace lumbrel_app::testing {

ProgramHome::ProgramHome(bool own_data_dir) {
  const auto h = home_.path();
  std::filesystem::create_directories(h / "run");
  // The XDG rules want the runtime folder open to its owner alone.
  std::filesystem::permissions(h / "run", std::filesystem::perms::owner_all);
  env_ = {
      {"HOME", h.string()},
      {"XDG_CONFIG_HOME", (h / ".config").string()},
      {"XDG_DATA_HOME", std::nullopt},
      {"XDG_CACHE_HOME", (h / ".cache").string()},
      {"XDG_RUNTIME_DIR", (h / "run").string()},
      {"LOCALAPPDATA", std::nullopt},
      {"LUMBREL_DATA_DIR", own_data_dir ? std::optional<std::string>((h / "data").string()) : std::nullopt},
      {"LUMBREL_SHELL", "headless"},
      {"LUMBREL_LOG", std::nullopt},
      {"NO_COLOR", "1"},
      {"APPIMAGE", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
  };
}

std::filesystem::path ProgramHome::data_dir() const {
  // Read from `env_` each time, so a change made through `env()` counts.
  auto it = env_.find("LUMBREL_DATA_DIR");
  if (it != env_.end() && it->second) return *it->second;
  return home() / ".local" / "share" / "Lumbrel";
}

std::unique_ptr<Child> ProgramHome::start(const std::vector<std::string>& args) {
  platform::shell::testing::ChildOptions o;
  o.argv = launcher_;
  o.argv.push_back((platform::test_data::build_folder() / "app" / "lumbrel").string());
  for (const auto& a : args) o.argv.push_back(a);
  o.env = env_;
  o.cwd = home();
  // Raised before use, so the first start writes "stderr-1".
  o.stderr_file = home() / ("stderr-" + std::to_string(++starts_));
  return std::make_unique<Child>(o);
}

// A start that never happened gives an empty string, just like one that wrote nothing.
std::string ProgramHome::stderr_of(int n) const {
  std::ifstream in(home() / ("stderr-" + std::to_string(n)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace lumbrel_app::testing
