/*
 * Checks the parser of the folder file on text held in memory, and the folder lookups through an
 * environment passed in as a function, so that neither test depends on the account running it.
 */
#include "platform/desktop/user_dirs.hpp"

#include <gtest/gtest.h>

namespace platform::desktop {
namespace {

TEST(UserDirs, ReadsTheFileAsTheDesktopWritesIt) {
  // Once C++ has read the literal, the download line still holds the file's own backslash escapes,
  // \" and \\, which the parser must undo to give T"l\chargements.
  const std::string text =
      "# written by the desktop\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/T\\\"l\\\\chargements\"\n"
      "XDG_MUSIC_DIR=\"/srv/music/\"\n"
      "XDG_PUBLICSHARE_DIR=\"$HOME/\"\n"
      "XDG_VIDEOS_DIR=relative\n"
      "XDG_PICTURES_DIR=\"$HOME/a\"\n"
      "XDG_PICTURES_DIR=\"$HOME/b\"\n";
  struct Case {
    const char* key;
    std::optional<std::filesystem::path> want;
  };
  const Case cases[] = {
      {"XDG_DESKTOP_DIR", "/home/u/Desktop"},
      {"XDG_DOWNLOAD_DIR", "/home/u/T\"l\\chargements"},
      {"XDG_MUSIC_DIR", "/srv/music"},
      {"XDG_PUBLICSHARE_DIR", std::nullopt},  // the home folder itself: switched off
      {"XDG_VIDEOS_DIR", std::nullopt},       // not the file's form
      {"XDG_PICTURES_DIR", "/home/u/b"},      // the later line wins
      {"XDG_TEMPLATES_DIR", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_user_dirs(text, c.key, "/home/u"), c.want) << c.key;
}

TEST(UserDirs, DownloadsFallBackToTheHomeFolder) {
  // Only HOME is set, so the config folder has to be derived from it; as no folder file is
  // expected under that path, the download lookup must reach its fallback.
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return "/nonexistent/home";
    return std::nullopt;
  };
  EXPECT_EQ(home_folder(env), std::filesystem::path("/nonexistent/home"));
  EXPECT_EQ(config_folder(env), std::filesystem::path("/nonexistent/home/.config"));
  EXPECT_EQ(download_folder(env), std::filesystem::path("/nonexistent/home/Downloads"));
}

}  // namespace
}  // namespace platform::desktop
