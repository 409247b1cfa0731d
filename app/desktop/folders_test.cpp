/*
 * Checks how the Lumbrel folder and the receiving folder are worked out from an environment handed
 * in as a lookup, so the variables of the test process play no part. One test follows a usable
 * home, the other the cases where HOME names none.
 */
#include "app/desktop/folders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_app::desktop {
namespace {

// The lookup owns its map, so it stays usable after the caller's variables are gone.
platform::desktop::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Folders, BuiltFromHomeAtEachCall) {
  platform::fs::testing::TempDir home;
  const auto config = home.path() / "config";
  auto env = env_of({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", config.string()}});

  EXPECT_EQ(home_folder(env).value(), home.path() / "Lumbrel");
  auto plain = default_receive_folder(std::nullopt, env).value();
  EXPECT_EQ(plain.folder, home.path() / "Downloads");
  EXPECT_FALSE(plain.given);

  // The desktop's own download folder wins once it names one.
  std::filesystem::create_directories(config);
  // The $HOME in this line is filled in from the injected lookup, giving Incoming under the temp
  // folder.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n";
  EXPECT_EQ(default_receive_folder(std::nullopt, env).value().folder, home.path() / "Incoming");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Lumbrel"));
}

TEST(Folders, WithoutHomeOnlyAGivenFolderWorks) {
  // Unset, empty and relative all count as having no home.
  for (const auto& vars : {std::map<std::string, std::string>{}, {{"HOME", ""}}, {{"HOME", "relative/home"}}}) {
    auto env = env_of(vars);
    EXPECT_EQ(home_folder(env).error(), "cannot find your home folder");
    EXPECT_EQ(default_receive_folder(std::nullopt, env).error(), "Lumbrel cannot find your home folder.");
    // A given folder is returned before HOME is looked at.
    auto given = default_receive_folder(std::filesystem::path("/srv/in"), env).value();
    EXPECT_EQ(given.folder, "/srv/in");
    EXPECT_TRUE(given.given);
  }
}

}  // namespace
}  // namespace lumbrel_app::desktop
