/*
 * Checks the steps of a pass over a coffer against a fixture database and folder: which edits make
 * two loaded layouts unequal, when the stop check fires and with what text, whether hashing a
 * batch on the crew equals hashing file by file, and which recorded rows pruning leaves. Each
 * test, and each layout case, builds its own fixture, so no rows or files carry over. The expected
 * hashes come from running the one-file path on the same bytes, not from stored values.
 */
#include "lumbrel-core/share/pass/steps.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "lumbrel-core/disk/clock.hpp"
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
    // Captures by copy: `mutate` is a parameter and is gone by the time the case runs.
    return [=](testing::CofferDb& f) {
      ASSERT_TRUE(f.db->remove_linked_entry(f.coffer.coffer_id, "a"));
      auto e = entry(f, "a");
      mutate(e);
      ASSERT_TRUE(f.db->add_linked_entry(f.coffer.coffer_id, e));
    };
  };
  // The last row is the control for the other replacing rows: taking "a" out and putting it back
  // is not in itself a change, so only the mutated field can make those layouts differ.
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
  // A coffer the database does not hold is an error, not an empty layout.
  testing::CofferDb f;
  auto none = load_coffer_layout(f.store, CofferId{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<StoreError::CofferNotFound>());
}

TEST(PassStopCheck, Texts) {
  testing::CofferDb f;
  ASSERT_TRUE(locks::write_drive_marker(f.coffer.root_path, f.coffer.coffer_id));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Both checks share one flag and differ only in the last argument, which decides whether the
  // marker is read.
  const auto app = pass_stop_check(f.coffer.root_path, flag, f.coffer.coffer_id, true);
  const auto cli = pass_stop_check(f.coffer.root_path, flag, f.coffer.coffer_id, false);
  EXPECT_EQ(app(), std::nullopt);
  fs::remove(f.coffer.root_path / locks::drive_marker_name);
  EXPECT_EQ(app()->message(), "the coffer's drive is gone");
  EXPECT_EQ(cli(), std::nullopt);  // a command-line coffer never reads the marker
  // The marker is still missing here, yet `app` now gives the stop text: a raised flag takes
  // precedence over a lost drive.
  flag->store(true);
  EXPECT_EQ(app()->message(), "the coffer stopped");
  EXPECT_EQ(cli()->message(), "the coffer stopped");
}

// A batch of small files and a large one, their reads in the disk's turns
// and their work on the crew: the hashes and outboards of one file hashed
// after another on one thread.
TEST(CatalogueBatch, SharedOutGivesTheOneThreadResult) {
  testing::CofferDb f;
  const fs::path shared = f.coffer.root_path;
  std::mt19937 rng(5);
  std::vector<std::string> names;
  // The sizes run from empty to (9 << 20) + 77 = 9,437,261 bytes, 77 past a whole 9 MiB, with a
  // small file after the large one.
  for (const std::size_t len : {std::size_t{0}, std::size_t{100}, std::size_t{20'000}, std::size_t{300'000},
                                std::size_t{(9u << 20) + 77}, std::size_t{70'000}}) {
    names.push_back("f" + std::to_string(len));
    std::vector<char> bytes(len);
    for (char& c : bytes) c = static_cast<char>(rng());
    std::ofstream(shared / names.back(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(len));
  }
  auto walk = walk_coffer_layout(load_coffer_layout(f.store, f.coffer.coffer_id).value(), {}, f.cache / "batch", false,
                                 {})
                  .value();
  HashingContext context{disk::new_disk_registry(std::make_shared<disk::SystemSteadyClock>()),
                         [] { return std::optional<platform::error::IoError>(); },
                         {}};
  // The context is moved in and handed back in the result, so the disks seen are read from
  // `batch.context`, not from `context`.
  BatchResult batch = catalogue_batch(std::move(walk), f.cipher, std::move(context));
  ASSERT_TRUE(batch.items) << batch.items.error().message();
  ASSERT_EQ(batch.items->size(), names.size());
  EXPECT_EQ(batch.context.seen.size(), 1u);  // the reads took the disk's turns
  for (const RefreshedFile& item : *batch.items) {
    // `std::get` throws on any other verdict, so every file must also have been found present.
    const auto& got = std::get<RefreshedFile::Present>(item.verdict);
    // Uses its own cache folder, so the outboard compared below cannot be the one the batch wrote.
    auto one = manifest::hash_shared_file(got.path, shared / got.path, f.cipher, nullptr, f.cache / "one");
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(got.manifest_entry(), one->entry) << got.path;
    EXPECT_EQ(got.plaintext_hash, one->plaintext_hash) << got.path;
    const fs::path outboard = manifest::outboard_file_path(f.cache / "one", one->entry.hash);
    // A file may have no outboard; both ways must agree on that before the contents are compared.
    ASSERT_EQ(fs::exists(manifest::outboard_file_path(f.cache / "batch", got.hash)), fs::exists(outboard)) << got.path;
    if (fs::exists(outboard)) {
      EXPECT_TRUE(manifest::files_equal(manifest::outboard_file_path(f.cache / "batch", got.hash), outboard))
          << got.path;
    }
  }
}

TEST(PruneRecordedFiles, NothingKeptDeletesEveryRow) {
  testing::CofferDb f;
  std::vector<store::OwnedFile> rows{{"a", 1, 1, 0, {}, std::nullopt}, {"b", 1, 1, 0, {}, std::nullopt}};
  ASSERT_TRUE(record_files_step(f.store, f.coffer.coffer_id, rows));
  ASSERT_TRUE(prune_recorded_files(f.store, f.coffer.coffer_id, {"b"}));
  EXPECT_EQ(f.db->list_owned_files(f.coffer.coffer_id)->size(), 1u);
  // An empty list of names to keep means keep none; it is not read as no filter.
  ASSERT_TRUE(prune_recorded_files(f.store, f.coffer.coffer_id, {}));
  EXPECT_TRUE(f.db->list_owned_files(f.coffer.coffer_id)->empty());
}

}  // namespace
}  // namespace lumbrel_core::share::pass
