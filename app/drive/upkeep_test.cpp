#include "app/drive/upkeep.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/desktop/registry_script.hpp"
#include "app/drive/coffer_folders.hpp"
#include "app/drive/pane.hpp"
#include "app/login/login.hpp"
#include "app/testing/fakes.hpp"
#include "app/testing/scoped_env.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/locks/drive_marker.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_app::drive {
namespace {

namespace fs = std::filesystem;

TEST(UpkeepNames, FoldersAreNamedAsTheyMoveIn) {
  struct Case {
    std::string name;
    std::string folder;
  };
  for (const auto& c : std::vector<Case>{{". . .", "Coffer"}, {"a/b.", "a_b"}, {"Photos", "Photos"}, {"x\\y", "x_y"}}) {
    EXPECT_EQ(coffer_folder_name(c.name), c.folder) << c.name;
  }
  platform::fs::testing::TempDir dir;
  for (const char* taken : {"a.txt", "a (2).txt", ".hidden"}) std::ofstream(dir / taken) << "";
  EXPECT_EQ(first_free_place(dir.path(), "a.txt"), dir / "a (3).txt");
  EXPECT_EQ(first_free_place(dir.path(), ".hidden"), dir / ".hidden (2)");
  EXPECT_EQ(first_free_place(dir.path(), "b"), dir / "b");
}

TEST(UpkeepPreviews, OnlyFoldersNoOneHoldsGo) {
  platform::fs::testing::TempDir dir;
  const auto previews = dir / "previews";
  fs::create_directories(previews / "live");
  fs::create_directories(previews / "left");
  auto held = lumbrel_core::locks::try_lock_file(previews / "live.lock");
  ASSERT_TRUE(held && *held);
  clear_unused_previews(dir.path());
  EXPECT_TRUE(fs::exists(previews / "live"));
  EXPECT_FALSE(fs::exists(previews / "left"));
}

struct Upkeep : ::testing::Test {
  Upkeep() { fs::create_directories(f.dir / "home" / "Lumbrel"); }
  testing::AppFixture f;
  testing::ScopedEnv home{"HOME", (f.dir / "home").string()};
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (f.dir / "config").string()};
  testing::ScopedEnv data{"LUMBREL_DATA_DIR", f.data_dir.string()};
};

TEST_F(Upkeep, EntriesLeftBehindAndOddValuesGoAndOursStay) {
  auto kept = f.add_owned("Kept");
  const auto gone = testing::fresh_coffer_id();
  ASSERT_TRUE(add_pane_entry(kept.coffer_id, "Kept", kept.root_path));
  ASSERT_TRUE(add_pane_entry(gone, "Gone", f.dir / "gone"));
  auto context = *pane_context();
  const auto list = std::string(pane_list_key) + "\\" + context.folder_tag;
  // A value of a coffer id under another class id is not ours.
  auto odd = "Windows Registry Editor Version 5.00\r\n\r\n[" + list + "]\r\n\"{odd}\"=\"" + gone.to_hex() + "\"\r\n";
  ASSERT_TRUE(desktop::run_reg_import(*platform::desktop::user_registry_places(platform::desktop::hive_name),
                                      f.data_dir, "test", odd));

  platform::log::testing::CaptureLog log("lumbrel_app=info");
  clean_pane_list(*state::filter_owned_coffers(*f.state->store));
  auto now = login::reg_query(list).value_or("");
  EXPECT_NE(now.find(pane_entry_class_id(kept.coffer_id)), std::string::npos);
  EXPECT_EQ(now.find(pane_entry_class_id(gone)), std::string::npos);
  EXPECT_EQ(now.find("{odd}"), std::string::npos);
  EXPECT_FALSE(login::reg_query("HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\" + pane_entry_class_id(gone)));
  EXPECT_TRUE(log.contains("removed a File Explorer entry left behind"));
  EXPECT_TRUE(log.contains("1 value(s) in the File Explorer list are not entries of ours; only they go"));
}

TEST_F(Upkeep, AFolderWhoseMoveWasCutShortIsFound) {
  auto staged = f.add_owned("Trip.2024", true, lumbrel_core::store::CofferKind::App, true);
  auto renamed = f.add_owned("Notes", true, lumbrel_core::store::CofferKind::App, true);
  const auto home = f.dir / "home" / "Lumbrel";
  fs::create_directories(home / staging_folder_name);
  ASSERT_TRUE(lumbrel_core::locks::write_drive_marker(home / staging_folder_name, staged.coffer_id));
  fs::create_directories(home / "Trip.2024");
  fs::create_directories(home / "Notes by hand");
  ASSERT_TRUE(lumbrel_core::locks::write_drive_marker(home / "Notes by hand", renamed.coffer_id));
  fs::remove_all(staged.root_path);
  fs::remove_all(renamed.root_path);

  ASSERT_TRUE(find_moved_folders(*f.state->store, *state::filter_owned_coffers(*f.state->store)));
  EXPECT_EQ((*f.state->store->get_owned_coffer(staged.coffer_id))->root_path, home / "Trip (2).2024");
  EXPECT_TRUE(lumbrel_core::locks::drive_marker_matches(home / "Trip (2).2024", staged.coffer_id));
  EXPECT_EQ((*f.state->store->get_owned_coffer(renamed.coffer_id))->root_path, home / "Notes by hand");
}

TEST_F(Upkeep, AKeyStoreThatCannotBeReachedIsToldAtStart) {
  lumbrel_core::store::Device device;
  device.secret_backend = lumbrel_core::store::SecretBackend{lumbrel_core::store::SecretBackend::Kind::SecretService, {}};
  ASSERT_TRUE(f.state->store->insert_device(device));
  // No session bus answers there.
  testing::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (f.dir / "no-bus").string()};
  auto kept = start_up_upkeep(*f.state, *f.receivers);
  ASSERT_FALSE(kept);
  EXPECT_EQ(words::error_to_words(kept.error()), words::passwords_sentence);
}

}  // namespace
}  // namespace lumbrel_app::drive
