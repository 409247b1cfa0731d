/*
 * Checks the choice of the data folder against made-up environments, so the variables of the
 * process running the tests play no part, and checks the exact paths of the entries built from a
 * coffer id.
 */
#include "lumbrel-core/locks/data_folder.hpp"

#include <map>

#include <gtest/gtest.h>

namespace lumbrel_core::locks {
namespace {

// The lookup owns its map, so it stays valid after the argument is gone.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DataFolder, FollowsTheVariablesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string folder;
  };
  // Most cases also set a variable of lower rank, which shows that the earlier one wins or, when
  // empty or relative where that is not allowed, is passed over.
  const std::vector<Case> cases = {
      {{{"LUMBREL_DATA_DIR", "/srv/lumbrel"}, {"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, "/srv/lumbrel"},
      {{{"LUMBREL_DATA_DIR", "relative/dir"}}, "relative/dir"},
      {{{"LUMBREL_DATA_DIR", ""}, {"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}}, "/l/Lumbrel"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/Lumbrel"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/Lumbrel"},
      {{{"XDG_DATA_HOME", "not/absolute"}, {"HOME", "/h"}}, "/h/.local/share/Lumbrel"},
  };
  for (const Case& c : cases) {
    const auto folder = data_folder(env_of(c.env));
    ASSERT_TRUE(folder.has_value()) << c.folder;
    EXPECT_EQ(folder->string(), c.folder);
  }
}

TEST(DataFolder, NoUsableVariableIsNoHome) {
  // Nothing set and everything set but empty must end the same way.
  for (const auto& env : {std::map<std::string, std::string>{},
                          std::map<std::string, std::string>{
                              {"LUMBREL_DATA_DIR", ""}, {"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", ""}}}) {
    const auto folder = data_folder(env_of(env));
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message(), "cannot find your home folder (%LOCALAPPDATA% is not set)");
    EXPECT_TRUE(folder.error().is<errors::SetupError::NoHome>());
  }
}

TEST(DataFolder, EntryPaths) {
  CofferId::Bytes bytes{};
  bytes[0] = 0xAB;
  bytes[31] = 0x01;
  const CofferId id(bytes);
  // The first byte gives "ab", the thirty zero bytes give 60 digits and the last gives "01": 64 in
  // all, with leading zeros kept.
  const std::string hex = "ab" + std::string(60, '0') + "01";
  EXPECT_EQ(share_lock_path("/d", id), std::filesystem::path("/d/share-" + hex + ".lock"));
  EXPECT_EQ(download_lock_path("/d", id), std::filesystem::path("/d/download-" + hex + ".lock"));
  EXPECT_EQ(sent_folder_path("/d", id), std::filesystem::path("/d/sent/" + hex));
}

}  // namespace
}  // namespace lumbrel_core::locks
