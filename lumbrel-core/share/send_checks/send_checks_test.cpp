#include "lumbrel-core/share/send_checks/send_checks.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/testing/special_files.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::share::send_checks {
namespace {

namespace fs = std::filesystem;

std::string verdict_text(const SendableCheck& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SendableCheck::AskMain>) return "ask main " + v.name;
        if constexpr (std::is_same_v<V, SendableCheck::AskDisk>) return "ask disk " + v.name;
        if constexpr (std::is_same_v<V, SendableCheck::Fine>) return "fine";
        if constexpr (std::is_same_v<V, SendableCheck::Refuse>) return v.sentence;
      },
      c.verdict);
}

struct Home {
  platform::fs::testing::TempDir dir;
  fs::path top = fs::canonical(dir.path());
  fs::path home = top / "home" / "ann";
  fs::path own = top / "coffers" / "own";
  FolderCheckContext context;

  Home() {
    for (const char* d : {".ssh/keys", ".config/app", "Music/Live", "Photos", "Projects/.hidden/x"}) {
      fs::create_directories(home / d);
    }
    fs::create_directories(top / "conf" / "app");
    fs::create_directories(own);
    fs::create_directory_symlink(home / "Photos", home / "Photos link");
    std::ofstream(home / "notes.txt") << "n";
    const auto env = [this](const std::string& v) -> std::optional<std::string> {
      if (v == "XDG_CONFIG_HOME") return (top / "conf").string();
      return std::nullopt;
    };
    context = protected_roots(home, {home / "Music", home / "Photos"}, {{own, "the coffer “Own”"}}, env);
  }
};

TEST(CheckFolderSendable, Sentences) {
  Home h;
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {"Photos", "“Photos” is not a full path."},
      {h.home / "gone", "“gone” is not there any more."},
      {h.home / "Photos link", "“Photos link” is a shortcut. Choose what it points to instead."},
      {h.home, "Your whole home folder cannot be sent. Choose folders inside it."},
      {h.top / "home", "Your whole home folder cannot be sent. Choose folders inside it."},
      {"/", "Your whole home folder cannot be sent. Choose folders inside it."},
      {h.own, "“own” is Lumbrel's own folder and cannot be sent."},
      {h.top / "coffers", "“coffers” holds Lumbrel's own folder and cannot be sent."},
      {h.home / ".ssh" / "keys", "“.ssh” holds private settings and cannot be sent."},
      {h.home / ".config" / "app", "“.config” holds private settings and cannot be sent."},
      {h.top / "conf" / "app", "“conf” holds private settings and cannot be sent."},
      {h.home / "Projects" / ".hidden" / "x", "“.hidden” holds private settings and cannot be sent."},
      {"/usr/share", "“usr” is part of the system and cannot be sent."},
      {h.home / "Music", "ask main Music"},
      {h.home / "Photos" / "", "ask main Photos"},
      {h.home / "Music" / "Live", "fine"},
      {h.home / "notes.txt", "fine"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(verdict_text(check_folder_sendable(path, h.context)), text) << path;
}

// What a page can send: a separator after a link, NUL, dot components,
// controls and names that are not UTF-8, FIFOs and sockets.
TEST(CheckFolderSendable, BadPathsAreJudgedInTheirNormalForm) {
  Home h;
  platform::fs::testing::make_fifo(h.home / "pipe");
  platform::fs::testing::make_socket_file(h.home / "sock");
  fs::create_directory(h.home / "in\x01side\u202e");
  fs::create_directory(h.home / std::string("bad\xff"));
  const std::string link = (h.home / "Photos link").string();
  const std::string shortcut = "“Photos link” is a shortcut. Choose what it points to instead.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {link + "/", shortcut},
      {link + "//", shortcut},
      {link + "/.", shortcut},
      {link + "/./", shortcut},
      {(h.home / "Photos").string() + "/../Photos link/", "“Photos link” is not a full path."},
      {(h.home / "Photos").string() + "/./", "ask main Photos"},
      {(h.home / "Music").string() + "/./Live", "“Live” is not a full path."},
      {(h.home / "Music").string() + std::string("\0/../../.ssh", 12), "This path holds a character that no path can hold."},
      {(h.home / "Music").string() + std::string("\0", 1), "This path holds a character that no path can hold."},
      {(h.home / "pipe").string(), "“pipe” is neither a file nor a folder and cannot be sent."},
      {(h.home / "sock").string() + "/", "“sock” is neither a file nor a folder and cannot be sent."},
      {(h.home / "in\x01side\u202e").string(), "fine"},
      {(h.home / std::string("bad\xff")).string(), "fine"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(verdict_text(check_folder_sendable(path, h.context)), text);
  }
  // Counting follows the judging: the link behind "/" is not walked.
  std::ofstream(h.home / "Photos" / "a.jpg") << "abc";
  EXPECT_EQ(walk_folder_totals(link + "/", 0, {}), Totals{});
  EXPECT_EQ(walk_folder_totals(link + "/.", 0, {}), Totals{});
  EXPECT_EQ(walk_folder_totals((h.home / "Photos").string() + "/", 0, {}), (Totals{1, 3}));
}

TEST(CheckFolderSendable, AgainstTheListAlready) {
  Home h;
  h.context.listed = {h.home / "Music"};
  EXPECT_EQ(verdict_text(check_folder_sendable(h.home / "Music", h.context)), "“Music” is in the list already.");
  EXPECT_EQ(verdict_text(check_folder_sendable(h.home / "Music" / "Live", h.context)),
            "“Live” is inside “Music”, so it comes along already.");
  h.context.listed = {h.home / "Music" / "Live"};
  EXPECT_EQ(verdict_text(check_folder_sendable(h.home / "Music", h.context)),
            "“Music” holds “Live”, which is in the list already. Take “Live” out first.");
}

TEST(SendChecks, DisplayNamesAndWholeDisks) {
  EXPECT_EQ(path_display_name("/home/ann/Photos"), "Photos");
  EXPECT_EQ(path_display_name("/home/ann/Photos/"), "Photos");
  EXPECT_EQ(path_display_name("/"), "/");
  EXPECT_EQ(path_display_name(std::string("/x/bad\xFF", 7)), "bad\uFFFD");
  EXPECT_TRUE(is_root_folder("/"));
  EXPECT_TRUE(is_root_folder("/proc"));  // a mounted file system's top
  platform::fs::testing::TempDir dir;
  EXPECT_FALSE(is_root_folder(dir.path()));
  EXPECT_EQ(hidden_folder_above("/a/.b/c", true, 0), std::nullopt);  // depth 0 looks at none
}

TEST(WalkFolderTotals, CountsFilesAndBytesWithProgressEveryStep) {
  platform::fs::testing::TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  fs::create_directories(dir.path() / "$RECYCLE.BIN");
  for (int i = 0; i < 1'200; ++i) {
    std::string name = std::to_string(i);
    std::ofstream(dir.path() / (i % 2 == 0 ? "a" : "a/b") / name.append(".txt")) << "xy";
  }
  std::ofstream(dir.path() / "$RECYCLE.BIN" / "skipped") << "zzzz";
  std::ofstream(dir.path() / "Thumbs.db") << "zzzz";
  fs::create_symlink(dir.path() / "a", dir.path() / "link");
  std::vector<Totals> seen;
  const Totals totals = walk_folder_totals(dir.path(), 500, [&](const Totals& t) { seen.push_back(t); });
  EXPECT_EQ(totals, (Totals{1'200, 2'400}));
  EXPECT_EQ(seen, (std::vector<Totals>{{500, 1'000}, {1'000, 2'000}}));
  EXPECT_EQ(walk_folder_totals(dir.path() / "a" / "0.txt", 0, {}), (Totals{1, 2}));
  EXPECT_EQ(walk_folder_totals(dir.path() / "gone", 500, {}), Totals{});
}

}  // namespace
}  // namespace lumbrel_core::share::send_checks
