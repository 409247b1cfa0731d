#include "app/drive/pane.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <regex>

#include "app/testing/scoped_env.hpp"
#include "lumbrel-core/base/coffer_id.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/desktop/reg_import.hpp"
#include "platform/desktop/registry.hpp"
#include "platform/desktop/registry_text.hpp"
#include "platform/error/io_error.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_app::drive {
namespace {

namespace pd = platform::desktop;

CofferId id_of(std::uint8_t fill) {
  lumbrel_core::base::CofferId::Bytes bytes{};
  bytes.fill(fill);
  return CofferId(bytes);
}

// This user's places below a temp folder: configuration, data folder.
struct Pane : ::testing::Test {
  Pane() { std::filesystem::create_directories(dir / "data"); }
  std::string bookmarks() const { return pd::read_text_file(dir / "config" / "gtk-3.0" / "bookmarks").value_or(""); }
  std::optional<std::string> query(const std::string& key) const {
    return pd::reg_query(*pd::user_registry_places(pd::hive_name), key);
  }
  platform::fs::testing::TempDir dir;
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  testing::ScopedEnv data{"LUMBREL_DATA_DIR", (dir / "data").string()};
};

TEST_F(Pane, ClassIdsAreTheCoffersEverywhereAndListsAreTheDataFolders) {
  const auto c = pane_entry_class_id(id_of(7));
  EXPECT_TRUE(std::regex_match(c, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})"))) << c;
  EXPECT_EQ(pane_entry_class_id(id_of(7)), c);
  EXPECT_NE(pane_entry_class_id(id_of(8)), c);
  EXPECT_EQ(folder_tag_of("/a/data").size(), 16u);
  EXPECT_NE(folder_tag_of("/a/data"), folder_tag_of("/b/data"));
}

TEST_F(Pane, AnEntryIsABookmarkBesideTheUsersOwn) {
  std::filesystem::create_directories(dir / "config" / "gtk-3.0");
  const std::string users = "file:///home/u/Music Music\nsftp://host/x  odd  spacing\n";
  std::ofstream(dir / "config" / "gtk-3.0" / "bookmarks", std::ios::binary) << users;
  const auto folder = dir / "Lumbrel" / "Pho\"tos\\1";
  const auto other = dir / "Lumbrel" / "Other";

  ASSERT_TRUE(add_pane_entry(id_of(1), "Old name", folder));
  ASSERT_TRUE(add_pane_entry(id_of(1), "Pho\"tos\\1", folder));
  ASSERT_TRUE(add_pane_entry(id_of(2), "Other", other));
  EXPECT_EQ(bookmarks(), users + pd::file_uri(folder) + " Pho\"tos\\1\n" + pd::file_uri(other) + " Other\n");
  const auto c = pane_entry_class_id(id_of(1));
  auto bag = query("HKEY_CURRENT_USER\\Software\\Classes\\WOW6432Node\\CLSID\\" + c + "\\Instance\\InitPropertyBag");
  ASSERT_TRUE(bag);
  EXPECT_NE(bag->find("TargetFolderPath    REG_SZ    " + folder.string()), std::string::npos);
  auto context = pane_context();
  ASSERT_TRUE(context);
  const auto list = std::string(pane_list_key) + "\\" + context->folder_tag;
  EXPECT_NE(query(list)->find(c + "    REG_SZ    " + id_of(1).to_hex()), std::string::npos);

  ASSERT_TRUE(remove_pane_entry(id_of(1)));
  EXPECT_EQ(bookmarks(), users + pd::file_uri(other) + " Other\n");
  EXPECT_FALSE(query("HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\" + c));
  EXPECT_FALSE(query("HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\" + c + "\\Instance\\InitPropertyBag"));
  EXPECT_EQ(query(list)->find(c), std::string::npos);
  EXPECT_NE(query(list)->find(pane_entry_class_id(id_of(2))), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / ("pane-" + c + ".reg")));
}

TEST_F(Pane, ASidebarThatCouldNotBeWrittenOnceIsMendedByTheNextCall) {
  const auto sidebar = dir / "config" / "gtk-3.0" / "bookmarks";
  const auto photos = dir / "Lumbrel" / "Photos";
  const auto other = dir / "Lumbrel" / "Other";
  ASSERT_TRUE(add_pane_entry(id_of(1), "Photos", photos));

  // Something that is no file stands where the sidebar is.
  std::filesystem::remove(sidebar);
  std::filesystem::create_directory(sidebar);
  auto failed = add_pane_entry(id_of(2), "Other", other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_text(), std::string(cannot_show_in_sidebar) + ": reg import failed: ERROR: cannot write " +
                                            sidebar.string() + ": " +
                                            platform::error::IoError::from_errno(EISDIR).message());

  std::filesystem::remove(sidebar);
  const std::string users = "file:///home/u/Music Music\n";
  std::ofstream(sidebar, std::ios::binary) << users;
  ASSERT_TRUE(remove_pane_entry(id_of(1)));
  EXPECT_EQ(bookmarks(), users + pd::file_uri(other) + " Other\n");

  // The start-up's sync puts back what went missing, and only that.
  std::ofstream(sidebar, std::ios::binary) << users;
  auto places = pd::user_registry_places(pd::hive_name);
  ASSERT_TRUE(places);
  ASSERT_TRUE(pd::sync_sidebar(*places));
  EXPECT_EQ(bookmarks(), users + pd::file_uri(other) + " Other\n");
}

TEST_F(Pane, AFolderNameThatIsNotTextKeepsItsBytes) {
  // "café" in Latin-1: a byte that starts no UTF-8 sequence.
  const auto folder = dir / "Lumbrel" / "caf\xE9";
  ASSERT_TRUE(add_pane_entry(id_of(4), "Caf\xC3\xA9", folder));
  EXPECT_EQ(bookmarks(), pd::file_uri(folder) + " Caf\xC3\xA9\n");
  EXPECT_NE(bookmarks().find("caf%E9 "), std::string::npos);
}

TEST_F(Pane, AFolderWithALineBreakIsRefusedWhole) {
  auto r = add_pane_entry(id_of(3), "Name", dir / "x\n[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full_text().find("cannot show the coffer in the file manager's sidebar"), std::string::npos);
  EXPECT_EQ(bookmarks(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "config" / "Lumbrel" / "registry"));
}

}  // namespace
}  // namespace lumbrel_app::drive
