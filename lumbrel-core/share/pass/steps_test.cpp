#include "lumbrel-core/share/pass/steps.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/locks/drive_marker.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"

namespace lumbrel_core::share::pass {
namespace {

TEST(CofferLayoutCheck, WhatChangesTheLayout) {
  struct Case {
    const char* what;
    std::function<void(testing::CofferDb&)> change;
    bool changed;
  };
  const auto entry = [](testing::CofferDb& f, const std::string& name) {
    return store::LinkedEntry{name, f.root / name, true, std::nullopt, 1, false};
  };
  // Entry "a" taken out and put back changed by `mutate`.
  const auto replace_a = [&](std::function<void(store::LinkedEntry&)> mutate) {
    return [=](testing::CofferDb& f) {
      ASSERT_TRUE(f.db->remove_linked_entry(f.coffer.coffer_id, "a"));
      auto e = entry(f, "a");
      mutate(e);
      ASSERT_TRUE(f.db->add_linked_entry(f.coffer.coffer_id, e));
    };
  };
  const std::vector<Case> cases = {
      {"an entry added",
       [&](testing::CofferDb& f) { ASSERT_TRUE(f.db->add_linked_entry(f.coffer.coffer_id, entry(f, "b"))); }, true},
      {"an entry removed", [](testing::CofferDb& f) { ASSERT_TRUE(f.db->remove_linked_entry(f.coffer.coffer_id, "a")); },
       true},
      {"an entry renamed", replace_a([](store::LinkedEntry& e) { e.name = "A2"; }), true},
      {"only the disk recorded changed", replace_a([](store::LinkedEntry& e) { e.disk = 7; }), true},
      {"the root folder moved",
       [](testing::CofferDb& f) { ASSERT_TRUE(f.db->set_root_path(f.coffer.coffer_id, f.root / "moved")); }, true},
      {"only the added time changed", replace_a([](store::LinkedEntry& e) { e.added_at_ms = 99; }), false},
  };
  for (const Case& c : cases) {
    testing::CofferDb f;
    ASSERT_TRUE(f.db->add_linked_entry(f.coffer.coffer_id, entry(f, "a")));
    const auto before = load_coffer_layout(f.store, f.coffer.coffer_id).value();
    c.change(f);
    const auto after = load_coffer_layout(f.store, f.coffer.coffer_id).value();
    EXPECT_EQ(before != after, c.changed) << c.what;
  }
  testing::CofferDb f;
  auto none = load_coffer_layout(f.store, CofferId{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<StoreError::CofferNotFound>());
}

TEST(PassStopCheck, Texts) {
  testing::CofferDb f;
  ASSERT_TRUE(locks::write_drive_marker(f.coffer.root_path, f.coffer.coffer_id));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const auto app = pass_stop_check(f.coffer.root_path, flag, f.coffer.coffer_id, true);
  const auto cli = pass_stop_check(f.coffer.root_path, flag, f.coffer.coffer_id, false);
  EXPECT_EQ(app(), std::nullopt);
  fs::remove(f.coffer.root_path / locks::drive_marker_name);
  EXPECT_EQ(app()->message(), "the coffer's drive is gone");
  EXPECT_EQ(cli(), std::nullopt);  // a command-line coffer never reads the marker
  flag->store(true);
  EXPECT_EQ(app()->message(), "the coffer stopped");
  EXPECT_EQ(cli()->message(), "the coffer stopped");
}

TEST(PruneRecordedFiles, NothingKeptDeletesEveryRow) {
  testing::CofferDb f;
  std::vector<store::OwnedFile> rows{{"a", 1, 1, 0, {}, std::nullopt}, {"b", 1, 1, 0, {}, std::nullopt}};
  ASSERT_TRUE(record_files_step(f.store, f.coffer.coffer_id, rows));
  ASSERT_TRUE(prune_recorded_files(f.store, f.coffer.coffer_id, {"b"}));
  EXPECT_EQ(f.db->list_owned_files(f.coffer.coffer_id)->size(), 1u);
  ASSERT_TRUE(prune_recorded_files(f.store, f.coffer.coffer_id, {}));
  EXPECT_TRUE(f.db->list_owned_files(f.coffer.coffer_id)->empty());
}

}  // namespace
}  // namespace lumbrel_core::share::pass
